// Bench: the serial configuration device on each DUT board, the DUT's serial flash loader and active boot.
//
// Lines: `slot <s> dut <idcode> [card <c>] [flash <type>]` (a DUT board comes with a QFM256 unless told),
// `flash <s> <type>` (a new, erased device). The faults `flash_program` and `sfl_version` (faults.h)
// reach the device and the DUT's loader through apply_active_faults.
//
// Active boot: a DUT samples its MSEL pins (the kestrel's MSEL register of its slot) after power-on and when
// NSTATUS rises after an NCONFIG pulse. A DUT that holds no design also samples them when the kestrel
// drives a new MSEL value (the pins settle while the device waits to configure). When MSEL selects the
// active scheme of the DUT's row, the DUT reads its serial configuration device from address 0 and
// configures itself; the test design's remote update reads the image at its DUT_RU_ADDR.
#include "bench.h"

#include "orvant_formats.h"

#include <algorithm>
#include <cstdio>

namespace khsim {

namespace {

// Whether `msel` selects the active serial scheme of the DUT part answering `idcode` (AS x1 and AS x4
// share it); a device the DUT table does not list never boots from its flash.
bool active_msel(std::uint32_t idcode, std::uint32_t msel) {
    const orvant::device_info* device = orvant::find_device(idcode);
    return device != nullptr && device->active_msel != 0 && device->active_msel == msel;
}

constexpr std::size_t k_boot_chunk = 4096;                            // bytes read from the flash at a time
constexpr std::uint64_t k_empty_limit = serial_flash::k_sector_bytes; // erased bytes: the device is blank

std::string hex8(std::uint64_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
    return buf;
}

bool fail_line(std::vector<std::string>& out, const std::string& message) {
    out.push_back(message);
    return false;
}

} // namespace

bool bench::is_active_line(const std::vector<std::string>& w) {
    if (w.empty()) {
        return false;
    }
    return w[0] == "slot" || w[0] == "flash";
}

bool bench::run_active_line(const std::vector<std::string>& w, std::vector<std::string>& out) {
    std::uint64_t s = 0;
    if (w[0] == "flash") {
        if (w.size() != 3 || !parse_number(w[1], 3, s)) {
            return fail_line(out, "usage: flash <0-3> sfm128|qfm128|qfm256|qfm512|unknown|none");
        }
        const auto type = flash_type_from_name(w[2]);
        if (!type) {
            return fail_line(out, "unknown serial configuration device '" + w[2] + "'");
        }
        if (m_slots[s].content != slot_content::dut) {
            return fail_line(out, "slot " + w[1] + " holds no DUT board");
        }
        m_slots[s].flash_kind = *type;
        fit_serial_flash(static_cast<unsigned>(s));
        return true;
    }
    // slot line: an optional trailing "flash <type>" for a DUT board.
    std::vector<std::string> words = w;
    flash_type type = flash_type::qfm256;
    if (words.size() >= 6 && words[2] == "dut" && words[words.size() - 2] == "flash") {
        const auto named = flash_type_from_name(words.back());
        if (!named) {
            return fail_line(out, "unknown serial configuration device '" + words.back() + "'");
        }
        type = *named;
        words.resize(words.size() - 2);
    }
    if (words.size() < 2 || !parse_number(words[1], 3, s)) {
        return run_slot(words, out);
    }
    if (!run_slot(words, out)) {
        return false;
    }
    slot_state& slot = m_slots[s];
    slot.flash_kind = type;
    fit_serial_flash(static_cast<unsigned>(s));
    return true;
}

void bench::fit_serial_flash(unsigned s) {
    slot_state& slot = m_slots[s];
    if (slot.dut) {
        slot.dut->loader().set_flash(nullptr); // let go of the old device while it still exists
    }
    slot.config_flash.reset();
    slot.boot = "-";
    if (slot.content != slot_content::dut || !slot.dut) {
        return;
    }
    if (slot.flash_kind != flash_type::none) {
        slot.config_flash = std::make_unique<serial_flash>(slot.flash_kind);
    }
    slot.dut->loader().set_flash(slot.config_flash.get());
    slot.dut->set_boot_hook([this, s](dut_device&) { dut_booting(s); });
    slot.dut->set_remote_update_hook([this, s](dut_device&, unsigned) { dut_remote_update(s); });
    apply_active_faults(s);
}

void bench::apply_active_faults(unsigned s) {
    slot_state& slot = m_slots[s];
    if (slot.config_flash) {
        slot.config_flash->set_program_fault(slot.faults.has("flash_program"));
    }
    if (slot.dut) {
        slot.dut->loader().set_version(static_cast<std::uint32_t>(
            slot.faults.value("sfl_version").value_or(sfl_node::k_default_version)));
        slot.dut->loader().set_node_id(
            static_cast<std::uint32_t>(slot.faults.value("sfl_node_id").value_or(sfl_node::k_id)));
        slot.dut->loader().set_vir_width(
            static_cast<unsigned>(slot.faults.value("sfl_vir_width").value_or(sfl_node::k_default_ir_width)));
    }
}

void bench::msel_changed(unsigned s) {
    slot_state& slot = m_slots[s];
    dut_device* dut = powered_dut(s);
    const std::uint32_t msel = m_kestrel.registers().msel[s];
    if (dut == nullptr || slot.sampled_msel == msel) {
        return;
    }
    slot.sampled_msel = msel;
    const bool waiting = dut->config().state() != config_engine::phase::done && !dut->loader().running();
    if (waiting && active_msel(slot.answered_idcode(), msel)) {
        boot_from_flash(s, 0, "as");
    }
}

void bench::dut_booting(unsigned s) {
    slot_state& slot = m_slots[s];
    const std::uint32_t msel = m_kestrel.registers().msel[s];
    slot.sampled_msel = msel;
    if (active_msel(slot.answered_idcode(), msel)) {
        boot_from_flash(s, 0, "as");
    }
}

void bench::dut_remote_update(unsigned s) {
    slot_state& slot = m_slots[s];
    if (!slot.dut) {
        return;
    }
    const auto address = slot.dut->config().design().ru_address;
    if (!address) {
        slot.boot = "ru design has no DUT_RU_ADDR";
        return;
    }
    boot_from_flash(s, *address, "ru");
}

void bench::boot_from_flash(unsigned s, std::uint64_t address, const std::string& source) {
    slot_state& slot = m_slots[s];
    dut_device& dut = *slot.dut;
    const std::string label = source + "@" + hex8(address) + " ";
    dut.begin_active_boot();
    if (!slot.config_flash) {
        dut.end_active_boot();
        slot.boot = label + "no serial configuration device";
        return;
    }
    const serial_flash& flash = *slot.config_flash;
    std::vector<std::uint8_t> bytes(k_boot_chunk);
    // Erased cells only: no sync word comes, the device keeps waiting (NSTATUS high, CONDONE low).
    bool data_seen = false;
    for (std::uint64_t at = 0; at < k_empty_limit && !data_seen; at += k_boot_chunk) {
        flash.read(address + at, bytes.data(), k_boot_chunk);
        data_seen = std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
    }
    if (!data_seen) {
        slot.boot = label + "empty";
        return;
    }
    for (std::uint64_t done = 0; done < flash.size();) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(k_boot_chunk, flash.size() - done));
        flash.read(address + done, bytes.data(), n);
        done += n;
        const bit_vector bits = bit_vector::from_bytes(bytes.data(), n * 8);
        if (!dut.active_boot_data(1, bits, 0, n * 8)) {
            break;
        }
    }
    dut.end_active_boot();
    if (dut.config().state() == config_engine::phase::done) {
        slot.boot = label + "configured";
    } else {
        slot.boot =
            label + "failed: " + (dut.config().error().empty() ? "incomplete image" : dut.config().error());
    }
}

void bench::add_active_state(std::vector<std::string>& lines, unsigned s) const {
    const slot_state& slot = m_slots[s];
    if (slot.content != slot_content::dut) {
        return;
    }
    const std::string p = "slot." + std::to_string(s) + ".";
    lines.push_back(p + "flash " +
                    flash_type_name(slot.config_flash ? slot.config_flash->type() : flash_type::none));
    lines.push_back(p + "boot " + slot.boot);
    if (slot.dut) {
        const dut_loader& loader = slot.dut->loader();
        lines.push_back(p + "sfl " + (loader.running() ? "running" : "-"));
        lines.push_back(p + "sfl_error " + (loader.load_error().empty() ? "-" : loader.load_error()));
    }
    if (slot.config_flash) {
        lines.push_back(p + "flash_programs " + std::to_string(slot.config_flash->programs()));
        lines.push_back(p + "flash_erases " + std::to_string(slot.config_flash->erases()));
    }
}

} // namespace khsim
