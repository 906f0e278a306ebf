// DUT configuration engine: byte packing, header checks against the device and its clocking, the
// format library's bitstream checker, failure cycles and the EKP key file.
#include "dut_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "orvant_formats.h"

namespace khsim {

namespace {

// passive_msel falls back to this when the device is not in the format library's table or lists a
// bus width of 0, so an x32 MSEL value is refused on such a device.
constexpr unsigned k_default_bus_width = 16; // widest bus of a device the DUT table does not list

// Eight digits with leading zeros, in uppercase, as the IDCODE messages print them: 0x2E0000 gives
// "0x002E0000".
std::string hex8(std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

// Two digits is a minimum, not a limit: 0x5 prints "0x05" and 0x1A5 prints "0x1A5".
std::string hex2(std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", value);
    return buf;
}

// Names a variant for the header error texts; `any`, and any value outside the enum, reads "any".
const char* variant_name(stream_variant v) {
    switch (v) {
    case stream_variant::plain:
        return "plain";
    case stream_variant::encrypted:
        return "encrypted";
    case stream_variant::compressed:
        return "compressed";
    default:
        return "any";
    }
}

// Strips one pair of enclosing double quotes, and only when both ends carry one; a lone quote
// character, or a text quoted at one end only, comes back unchanged.
std::string unquote(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// A design-record parameter written as a Verilog number (32'h002E0000, 'hFF, 42); none when absent or bad.
std::optional<std::uint32_t> verilog_number(const std::map<std::string, std::string>& record,
                                            const std::string& key) {
    const auto it = record.find(key);
    if (it == record.end()) {
        return std::nullopt;
    }
    std::string text = unquote(it->second);
    int base = 10;
    // For a based literal, the size before the tick and the radix letter are both dropped, and the
    // size is not checked: 32'h002E_0000 leaves "002E_0000" in base 16. An unknown radix letter is
    // still skipped but the digits read as decimal. A tick as the last character leaves the text
    // as it is, so the parse below fails.
    const auto tick = text.find('\'');
    if (tick != std::string::npos && tick + 1 < text.size()) {
        const char radix = static_cast<char>(std::tolower(static_cast<unsigned char>(text[tick + 1])));
        base = radix == 'h' ? 16 : radix == 'b' ? 2 : radix == 'o' ? 8 : 10;
        text = text.substr(tick + 2);
    }
    // Underscores are Verilog digit separators, so they are removed before the digits are
    // converted.
    text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // Rejects an empty digit string, any character strtoull left unread, and anything above 32
    // bits, so 33'h1_0000_0000 gives none.
    if (text.empty() || end != text.c_str() + text.size() || value > 0xFFFFFFFFULL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Whether a device takes a stream encrypted under the key `key` (its check value).
bool key_accepted(const config_device& device, std::uint32_t key) {
    // `ignored` takes the stream even when no key is programmed; `any_held` needs some key,
    // whatever its value; `matching` falls through to the equality test below.
    switch (device.keys) {
    case key_rule::ignored:
        return true;
    case key_rule::any_held:
        return device.key_check.has_value();
    case key_rule::matching:
        break;
    }
    return device.key_check && *device.key_check == key;
}

} // namespace

// Plain and PS (`any`) streams share index 0. The ratios per width are: x8 takes 1 for plain or
// encrypted and 2 for compressed; x16 takes 1, 2 or 4; x32 takes 1, 4 or 8; x1 and any other width
// take 1. For example, x16 compressed gives 4, so CLOCK_RATIO must read 3.
unsigned required_ratio(unsigned width, stream_variant variant) {
    const unsigned index = variant == stream_variant::compressed  ? 2
                           : variant == stream_variant::encrypted ? 1
                                                                  : 0;
    switch (width) {
    case 8:
        return index == 2 ? 2 : 1;
    case 16:
        return index == 2 ? 4 : index == 1 ? 2 : 1;
    case 32:
        return index == 2 ? 8 : index == 1 ? 4 : 1;
    default:
        return 1;
    }
}

// Finds the row of the MSEL value and refuses it when that row's bus is wider than the device's
// widest, so 0x0E (x32 compressed) on a 16-bit device gives none. An MSEL value in no row also
// gives none. The returned ratio comes from required_ratio, which is 1 for PS at 0x11.
std::optional<msel_scheme> passive_msel(std::uint32_t msel, std::uint32_t idcode) {
    struct row {
        std::uint32_t msel;
        unsigned width;
        stream_variant variant;
    };
    static constexpr row k_rows[] = {
        {0x11, 1, stream_variant::any},         {0x18, 8, stream_variant::plain},
        {0x19, 8, stream_variant::encrypted},   {0x1A, 8, stream_variant::compressed},
        {0x04, 16, stream_variant::plain},      {0x05, 16, stream_variant::encrypted},
        {0x06, 16, stream_variant::compressed}, {0x0C, 32, stream_variant::plain},
        {0x0D, 32, stream_variant::encrypted},  {0x0E, 32, stream_variant::compressed},
    };
    const orvant::device_info* device = orvant::find_device(idcode);
    const unsigned widest = device && device->bus_width != 0 ? device->bus_width : k_default_bus_width;
    for (const row& r : k_rows) {
        if (r.msel == msel) {
            if (r.width > widest) {
                return std::nullopt;
            }
            return msel_scheme{r.width, r.variant, required_ratio(r.width, r.variant)};
        }
    }
    return std::nullopt;
}

// head_checked makes check_header run once per stream, on the first byte after the reader reports
// that its header is read.
struct config_engine::checker {
    orvant::bitstream_reader reader; // the incremental check of the format library
    bool head_checked = false;       // device checks done
};

config_engine::config_engine() : m_checker(std::make_unique<checker>()) {}

config_engine::~config_engine() = default;

// A fresh checker discards the reader's state, and any half-assembled byte is dropped along with
// m_byte and m_fill. The corrupt-cycle fault is left as it was set, so it also applies to every
// later stream.
void config_engine::restart() {
    m_checker = std::make_unique<checker>();
    m_phase = phase::receiving;
    m_bytes = 0;
    m_cycles = 0;
    m_failed_at = 0;
    m_byte = 0;
    m_fill = 0;
    m_error.clear();
    m_design = configured_design{};
}

// Register values of 16 and above count as ratio 1 here (check_header fails them), and a width of
// 0 counts as 1 so the division is defined. Byte 3 on x16 at ratio 1 gives (31 / 16 + 1) * 1 = 2;
// byte 0 on x8 at ratio 2 gives (7 / 8 + 1) * 2 = 2.
std::uint64_t config_engine::byte_cycle(const config_clocking& clocking, std::uint64_t byte_index) const {
    const std::uint64_t ratio = clocking.ratio_register < 16 ? clocking.ratio_register + 1 : 1;
    const std::uint64_t width = clocking.width == 0 ? 1 : clocking.width;
    return ((8 * byte_index + 7) / width + 1) * ratio;
}

// Once the phase is failed, data stops taking bits, so the first failure's cycle and text stay
// latched until restart.
void config_engine::fail(std::uint64_t cycle, const std::string& why) {
    m_phase = phase::failed;
    m_failed_at = cycle;
    m_error = why;
}

// Bits go in low-first, above the m_fill bits already held, and a partial byte carries over into
// the next call: with 5 bits held and 10 given, 3 complete a byte and 7 wait. The loop ends as
// soon as the phase leaves receiving, so bits after a failure or after a complete stream are
// dropped, including the rest of the current call.
void config_engine::data(const config_clocking& clocking, const config_device& device, const bit_vector& bits,
                         std::size_t offset, std::size_t count) {
    std::size_t i = 0;
    while (i < count && m_phase == phase::receiving) {
        const std::size_t take = std::min<std::size_t>(8 - m_fill, count - i);
        m_byte |= static_cast<std::uint32_t>(bits.get_bits(offset + i, take)) << m_fill;
        m_fill += static_cast<unsigned>(take);
        i += take;
        if (m_fill == 8) {
            const auto byte = static_cast<std::uint8_t>(m_byte);
            m_byte = 0;
            m_fill = 0;
            take_byte(clocking, device, byte);
        }
    }
}

void config_engine::take_byte(const config_clocking& clocking, const config_device& device,
                              std::uint8_t byte) {
    // m_cycles becomes the cycle at which this byte completes, and it is set before any check, so
    // cycles() also counts a failing byte.
    const std::uint64_t index = m_bytes++;
    m_cycles = byte_cycle(clocking, index);
    // The fault fires on the first byte that completes at or after its cycle. It latches the
    // fault's own cycle, not the byte's, so failed_at reads exactly N. A stream that is done
    // before N never reaches this check.
    if (m_corrupt_cycle && m_cycles >= *m_corrupt_cycle) {
        fail(*m_corrupt_cycle, "stream corrupted at cycle " + std::to_string(*m_corrupt_cycle) + " (fault)");
        return;
    }
    checker& c = *m_checker;
    const auto state = c.reader.feed(byte);
    if (state == orvant::bitstream_reader::failed) {
        // The reader's error offset is passed to byte_cycle as a byte index, so the latched cycle
        // is the one where that byte completed.
        fail(byte_cycle(clocking, c.reader.error_offset()), c.reader.error());
        return;
    }
    // The header check comes before the done test, so a stream whose header completes on its last
    // byte is still checked before it can count as done.
    if (!c.head_checked && c.reader.header_read()) {
        c.head_checked = true;
        std::string why;
        if (!check_header(clocking, device, why)) {
            fail(m_cycles, why);
            return;
        }
    }
    if (state == orvant::bitstream_reader::done) {
        const orvant::bitstream& s = c.reader.result();
        m_design.compressed = s.compressed;
        m_design.encrypted = s.encrypted;
        const auto kind = s.design.find("DESIGN_KIND");
        m_design.kind = kind == s.design.end() ? "" : unquote(kind->second);
        const auto type = s.design.find("DUT_DESIGN_TYPE");
        // Without DUT_DESIGN_TYPE, a compressed stream gives CONST-1 and any other stream gives
        // CONST-0; with it, only the unquoted value "1" gives CONST-1.
        const bool one = type == s.design.end() ? s.compressed : unquote(type->second) == "1";
        m_design.const_string = one ? "CONST-1" : "CONST-0";
        m_design.ru_address = verilog_number(s.design, "DUT_RU_ADDR");
        // The done phase stops data, so padding after the stream is never fed to the reader.
        m_phase = phase::done;
    }
}

bool config_engine::check_header(const config_clocking& clocking, const config_device& device,
                                 std::string& why) {
    const orvant::bitstream& head = m_checker->reader.result();
    const std::uint32_t idcode = head.idcode, hash = head.device_hash, key = head.key_check;
    if (idcode != device.idcode) {
        why = "stream built for IDCODE " + hex8(idcode) + ", device is " + hex8(device.idcode);
        return false;
    }
    // Every table row with the device's IDCODE must hash-match the stream; a device absent from
    // the table skips this check.
    for (const orvant::device_info& d : orvant::device_table()) {
        if (d.idcode == device.idcode && orvant::device_hash(d.name) != hash) {
            why = "stream built for another part than " + d.name;
            return false;
        }
    }
    // Compressed takes precedence: a stream that is both compressed and encrypted counts as
    // compressed for MSEL and ratio, while the key tests still look at the encrypted flag.
    const stream_variant variant = head.compressed  ? stream_variant::compressed
                                   : head.encrypted ? stream_variant::encrypted
                                                    : stream_variant::plain;
    if (clocking.active) {
        // The device reads its own flash: only an encrypted image still needs the matching key.
        if (head.encrypted && !key_accepted(device, key)) {
            why = "encrypted image in the serial configuration device, no matching key programmed";
            return false;
        }
        return true;
    }
    const auto scheme = passive_msel(clocking.msel, device.idcode);
    if (!scheme) {
        why = "MSEL " + hex2(clocking.msel) + " selects no passive scheme of this device";
        return false;
    }
    // The MSEL value's bus must match the width actually driven: MSEL 0x04 (x16) with data on x8
    // fails here.
    if (scheme->width != clocking.width) {
        why = "MSEL " + hex2(clocking.msel) + " selects a " + std::to_string(scheme->width) +
              "-bit bus, data comes " + std::to_string(clocking.width) + " bits wide";
        return false;
    }
    if (scheme->variant != stream_variant::any && scheme->variant != variant) {
        why = "MSEL " + hex2(clocking.msel) + " expects a " + variant_name(scheme->variant) +
              " stream, got " + variant_name(variant);
        return false;
    }
    // PS needs ratio 1. Any other scheme has, by this point, a variant equal to the stream's, so
    // the ratio is the one for that width and variant: x32 encrypted needs 4, so CLOCK_RATIO must
    // be 3.
    const unsigned needed =
        scheme->variant == stream_variant::any ? 1 : required_ratio(clocking.width, variant);
    if (clocking.ratio_register >= 16 || clocking.ratio_register + 1 != needed) {
        why = "clock ratio register " + std::to_string(clocking.ratio_register) + ", a " +
              variant_name(variant) + " stream needs ratio " + std::to_string(needed);
        return false;
    }
    // The key is checked last, so a stream that is wrong in MSEL or ratio reports that rather than
    // its key. The message tells a missing key from a wrong one by whether a key is held.
    if (head.encrypted && !key_accepted(device, key)) {
        why = device.key_check ? "encrypted stream, the programmed key does not match"
                               : "encrypted stream, no key programmed";
        return false;
    }
    return true;
}

bool parse_key_file(const std::vector<std::uint8_t>& bytes, std::uint32_t idcode, std::uint32_t& key_check,
                    std::string& error) {
    // Trailing zero bytes are trimmed before parsing; a file of zeros only becomes empty and goes
    // to parse_object as such.
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) {
        --end;
    }
    const std::vector<std::uint8_t> file(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    orvant::object_file object;
    if (!orvant::parse_object(file, object, error)) {
        error = "EKP: " + error;
        return false;
    }
    if (object.kind != "EKP") {
        error = "a " + object.kind + " file is not a key file";
        return false;
    }
    std::uint32_t file_idcode = 0;
    // A missing or unparsable idcode field fails the same way as a mismatch, and the message
    // repeats the field's text as written.
    if (!orvant::parse_hex(object.field("idcode"), file_idcode) || file_idcode != idcode) {
        error = "key file for IDCODE " + object.field("idcode") + ", device is " + hex8(idcode);
        return false;
    }
    if (!orvant::parse_hex(object.field("key_check"), key_check)) {
        error = "key file has no key_check";
        return false;
    }
    return true;
}

} // namespace khsim
