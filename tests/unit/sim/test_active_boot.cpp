// Serial configuration devices on the DUT boards, driven through the bench with raw TMS/TDI vectors: the
// DUT's serial flash loader and its SPI bridge on the DUT cable, and the active boot from the device after
// an MSEL change, after NCONFIG and through the test design's remote update, with good, foreign, blank and
// missing images.
#include "bench.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include "orvant_formats.h"

using namespace khsim;
using namespace khsim_test;

namespace {

// The first IDCODE is the one images need to boot slot 0. The second belongs to another part, and
// its image is refused with that IDCODE quoted in the boot state.
constexpr std::uint32_t k_velmor = 0x02A156B5, k_quenda = 0x02B126B5;
// The MSEL value these tests write to start an active boot from the flash; 0x11 elsewhere selects
// passive serial.
constexpr std::uint32_t k_as_msel = 0x13;
// Values the test design returns for usermode selector 0, before and after the remote update. They
// are compared whole.
constexpr std::uint64_t k_const0 = 0x00302D54534E4F43, k_const1 = 0x00312D54534E4F43;
// Flash address of the second page, which the first image names as its remote update address.
constexpr std::uint32_t k_page1 = 0x00100000;

// compressed also sets DUT_DESIGN_TYPE to 1, and an empty ru_address leaves out the DUT_RU_ADDR
// entry.
std::vector<std::uint8_t> make_image(std::uint32_t idcode, const char* part, bool compressed,
                                     const std::string& ru_address) {
    orvant::bitstream b;
    b.idcode = idcode;
    b.device_hash = orvant::device_hash(part);
    b.compressed = compressed;
    b.design = {{"DESIGN_KIND", "dut_test"}, {"DUT_DESIGN_TYPE", compressed ? "1" : "0"}};
    if (!ru_address.empty()) {
        b.design["DUT_RU_ADDR"] = ru_address;
    }
    b.filler_size = 512;
    return orvant::encode_bitstream(b);
}

// Writes bytes into a device the way a programmer would: write enable, page program, wait.
void program(serial_flash& flash, std::uint32_t address, const std::vector<std::uint8_t>& data) {
    // Sends a byte most significant bit first, one clock call per bit.
    auto clock_byte = [&flash](std::uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            flash.clock(((byte >> bit) & 1) != 0);
        }
    };
    for (std::size_t done = 0; done < data.size();) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        // No page program crosses a 256-byte boundary. For example, 300 bytes from 0x40 go as 192
        // bytes, then 108 bytes from 0x100.
        const std::size_t n = std::min<std::size_t>(256 - at % 256, data.size() - done);
        // Write enable gets its own chip-select cycle, so it is latched before the program command
        // that follows.
        flash.select();
        clock_byte(0x06);
        flash.deselect();
        flash.select();
        // Command byte, then a four-byte address with the most significant byte first.
        for (std::uint8_t b : {std::uint8_t{0x12}, std::uint8_t(at >> 24), std::uint8_t(at >> 16),
                               std::uint8_t(at >> 8), std::uint8_t(at)}) {
            clock_byte(b);
        }
        for (std::size_t i = 0; i < n; ++i) {
            clock_byte(data[done + i]);
        }
        flash.deselect();
        // Status is read with a dummy byte in its own cycle until busy clears, so the next page is
        // only sent once the flash is done.
        while (flash.busy()) {
            flash.select();
            clock_byte(0x05);
            clock_byte(0);
            flash.deselect();
        }
        done += n;
    }
}

class SimActive : public ::testing::Test {
protected:
    // Each test starts from the default scenario with the kestrel design loaded through the hub
    // cable, and slot 0 alone on the DUT chain and selected, so dut scans reach slot 0's device.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
        hub.reset();
        hub.configure(make_design_image(design_kind::kestrel_default));
        ASSERT_EQ(b.controller().design(), design_kind::kestrel_default);
        hub.write(2, 15, (1U << 0) | 0x1000); // slot 0 alone on the DUT chain
        hub.write(3, 8, 1U);                  // slot 0 selected
    }
    void run(const std::string& line) {
        std::vector<std::string> out;
        ASSERT_TRUE(b.run(line, out)) << line << ": " << (out.empty() ? "" : out.back());
    }
    // Returns the text after the first space of the first state line whose key matches, or "?"
    // when none does.
    std::string state(const std::string& key) const {
        for (const auto& line : b.state()) {
            const auto sp = line.find(' ');
            if (line.substr(0, sp) == key) {
                return line.substr(sp + 1);
            }
        }
        return "?";
    }
    serial_flash& flash0() { return *b.slot(0).config_flash; }
    // Node instruction 13 selects a usermode value, which instruction 14 then reads back 64 bits
    // wide.
    std::uint64_t usermode(std::uint32_t selector) {
        hub.write(13, 4, selector);
        return hub.read(14, 64);
    }

    bench b;
    // Two drivers on separate cables: hub reaches the controller and its hub, dut reaches the
    // device chain of the selected slot.
    hub_driver hub{local_cable(b.hub_cable())};
    hub_driver dut{local_cable(b.dut_cable())};
};

TEST_F(SimActive, AnActiveMselBootsTheDutFromItsFlash) {
    program(flash0(), 0, make_image(k_velmor, "VV5GXB7N2F40C2", false, ""));
    hub.write(10, 6, k_as_msel);
    // The status bits read 3 after a successful boot, against 1 for a blank device and 0 for a
    // failed one in BadBlankAndMissingImages.
    EXPECT_EQ(hub.read(5, 2), 3U);
    EXPECT_EQ(state("slot.0.boot"), "as@0x00000000 configured");
    EXPECT_EQ(usermode(0), k_const0);
    // Writing the same MSEL again to a configured device does not boot it again.
    run("flash 0 qfm128");
    hub.write(10, 6, k_as_msel);
    EXPECT_EQ(state("slot.0.config"), "usermode");
}

TEST_F(SimActive, NconfigBootsWhenMselIsActiveAndNotOtherwise) {
    program(flash0(), 0, make_image(k_velmor, "VV5GXB7N2F40C2", false, ""));
    hub.write(10, 6, 0x11); // passive serial: nothing is read from the flash
    // load_vir(4) pulses NCONFIG. Under passive MSEL the four reads pass without any boot being
    // recorded.
    hub.load_vir(4);
    for (int i = 0; i < 4; ++i) {
        hub.read(5, 2);
    }
    EXPECT_EQ(state("slot.0.boot"), "-");
    EXPECT_EQ(hub.read(5, 2), 1U);
    hub.write(10, 6, k_as_msel);
    hub.load_vir(4); // NSTATUS rises after two reads, then the device reads its flash
    EXPECT_EQ(hub.read(5, 2), 0U);
    EXPECT_EQ(hub.read(5, 2), 0U);
    EXPECT_EQ(hub.read(5, 2), 3U);
    EXPECT_EQ(state("slot.0.boot"), "as@0x00000000 configured");
}

// Each case sets the device type and writes MSEL 0, so the following k_as_msel write is a change.
// It then programs the image when there is one and checks the status, the start of the boot state
// and that usermode selector 2 reads 0.
TEST_F(SimActive, BadBlankAndMissingImages) {
    struct image_case {
        const char* name;
        const char* device;
        std::vector<std::uint8_t> image;
        std::uint32_t status;
        const char* boot;
    };
    std::vector<std::uint8_t> corrupt = make_image(k_velmor, "VV5GXB7N2F40C2", false, "");
    // One byte in the middle is altered, so the expected report is a checksum mismatch rather than
    // an IDCODE refusal.
    corrupt[corrupt.size() / 2] ^= 0x5A;
    const image_case cases[] = {
        {"image of another device", "qfm256", make_image(k_quenda, "QV5GXA5N1F35C2", false, ""), 0,
         "as@0x00000000 failed: stream built for IDCODE 0x02B126B5"},
        {"corrupt image", "qfm256", corrupt, 0, "as@0x00000000 failed: bitstream checksum mismatch"},
        {"blank device", "qfm256", {}, 1, "as@0x00000000 empty"},
        {"no device", "none", {}, 0, "as@0x00000000 no serial configuration device"},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        run(std::string("flash 0 ") + c.device);
        hub.write(10, 6, 0x00);
        if (!c.image.empty()) {
            program(flash0(), 0, c.image);
        }
        hub.write(10, 6, k_as_msel);
        EXPECT_EQ(hub.read(5, 2), c.status);
        // rfind at position 0 only checks that the boot state starts with the expected text.
        EXPECT_EQ(state("slot.0.boot").rfind(c.boot, 0), 0U) << state("slot.0.boot");
        EXPECT_EQ(usermode(2), 0U);
    }
}

// The first image names page 1; the compressed image there names address 0. After the update the
// second constant shows that the page 1 design runs.
TEST_F(SimActive, RemoteUpdateLoadsThePageAtTheDesignsAddress) {
    program(flash0(), 0, make_image(k_velmor, "VV5GXB7N2F40C2", false, "32'h00100000"));
    program(flash0(), k_page1, make_image(k_velmor, "VV5GXB7N2F40C2", true, "32'h00000000"));
    hub.write(10, 6, k_as_msel);
    ASSERT_EQ(usermode(0), k_const0);
    // Selector 3 written through instruction 13 starts the remote update.
    hub.write(13, 4, 3);
    EXPECT_EQ(hub.read(5, 2), 3U);
    EXPECT_EQ(state("slot.0.boot"), "ru@0x00100000 configured");
    EXPECT_EQ(usermode(0), k_const1);
}

TEST_F(SimActive, TheLoaderBridgesJtagToTheFlashUntilNconfig) {
    // Loader image for another device: refused.
    ASSERT_EQ(state("dut_chain"), "slot0");
    dut.reset();
    dut.configure("KHSIM-IMAGE 1\ndesign sfl\nidcode 0x02B126B5\nend\n");
    // The low two bits read 2 for a refused loader. For an accepted loader, bit 0 is set and the
    // design kind sits from bit 8.
    EXPECT_EQ(dut.read_dr(0x005, 32) & 3U, 2U);
    EXPECT_NE(state("slot.0.sfl_error").find("loader built for IDCODE 0x02B126B5"), std::string::npos);

    // The version fault is set before the loader starts, since faults only take effect at the next
    // start.
    run("fault sfl_version 0 7");
    dut.configure("KHSIM-IMAGE 1\ndesign sfl\nidcode 0x02A156B5\nend\n");
    EXPECT_EQ(dut.read_dr(0x005, 32), 1U | (static_cast<std::uint32_t>(design_kind::sfl) << 8));
    EXPECT_EQ(state("slot.0.sfl"), "running");
    // Fields are taken by bit position: the low byte of word 0 holds the instruction width, and
    // bits 19 to 26 hold the node count in word 0 and the node id in word 1. The top five bits of
    // word 1 hold the version.
    const auto words = dut.hub_words(2);
    EXPECT_EQ(words[0] & 0xFF, 2U) << "virtual instruction width";
    EXPECT_EQ((words[0] >> 19) & 0xFF, 1U) << "one node";
    EXPECT_EQ((words[1] >> 19) & 0xFF, 4U) << "node id";
    EXPECT_EQ(words[1] >> 27, 7U) << "version from the fault";

    // Read id through the bridge: node 1, instruction 1, one chip-select cycle per USER0 scan.
    program(flash0(), 0x40, {0xC3});
    // Node 1 with one address bit and a two-bit instruction, matching the width of 2 the hub
    // reported.
    dut.set_node(1, 1, 2);
    dut.load_vir(1);
    // Shifts the bytes most significant bit first in one USER0 DR scan, which is one chip-select
    // cycle, and rebuilds the received bytes the same way.
    auto spi = [this](const std::vector<std::uint8_t>& out) {
        bit_vector bits(out.size() * 8);
        for (std::size_t k = 0; k < bits.size(); ++k) {
            bits.set(k, ((out[k / 8] >> (7 - k % 8)) & 1) != 0);
        }
        scan_builder s;
        s.ir(k_user0, 10);
        const auto scan = s.dr_bits(bits);
        dut.run(s);
        const bit_vector got = s.captured(scan);
        std::vector<std::uint8_t> in(out.size(), 0);
        for (std::size_t k = 0; k < got.size(); ++k) {
            in[k / 8] = static_cast<std::uint8_t>(in[k / 8] | (got.get(k) ? 0x80 >> (k % 8) : 0));
        }
        return in;
    };
    EXPECT_EQ(spi({0x9F, 0, 0, 0}), (std::vector<std::uint8_t>{0xFF, 0x4B, 0xBA, 0x19}));
    // Read command with the four address bytes 0 0 0 0x40: the sixth byte back is the 0xC3
    // programmed at 0x40.
    EXPECT_EQ(spi({0x13, 0, 0, 0, 0x40, 0})[5], 0xC3);

    hub.load_vir(4); // NCONFIG ends the loader
    EXPECT_EQ(state("slot.0.sfl"), "-");
    EXPECT_EQ(dut.read_dr(0x005, 32) & 1U, 0U);
}

// The loader's node id and virtual instruction width come from the faults when the loader starts.
TEST_F(SimActive, FaultsSflNodeIdAndVirWidthTakeEffectAtTheNextStart) {
    const std::string image = "KHSIM-IMAGE 1\ndesign sfl\nidcode 0x02A156B5\nend\n";
    dut.reset();
    dut.configure(image);
    run("fault sfl_node_id 0 9");
    run("fault sfl_vir_width 0 12");
    // Faults set while the loader runs leave its reported width unchanged until it is configured
    // again.
    EXPECT_EQ(dut.hub_words(2)[0] & 0xFF, 2U) << "the running loader keeps its hub";
    dut.configure(image);
    auto words = dut.hub_words(2);
    EXPECT_EQ(words[0] & 0xFF, 12U);
    EXPECT_EQ((words[1] >> 19) & 0xFF, 9U);
    EXPECT_EQ(state("slot.0.faults"), "sfl_node_id=9 sfl_vir_width=12");

    // Clearing the faults brings back the width of 2 and node id of 4 at the next start.
    run("clear all");
    dut.configure(image);
    words = dut.hub_words(2);
    EXPECT_EQ(words[0] & 0xFF, 2U);
    EXPECT_EQ((words[1] >> 19) & 0xFF, 4U);
}

} // namespace
