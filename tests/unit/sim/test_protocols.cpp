// XVC, remote_bitbang and control sessions fed with raw bytes, and the design image format.
#include "bench.h"
#include "design_image.h"
#include "protocols.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "orvant_formats.h"

using namespace khsim;
using namespace khsim_test;

namespace {

// Each test gets its own bench loaded with the built-in default scenario. XVC and remote_bitbang
// sessions sit on its hub cable, and control sessions sit on the bench itself.
class SimProtocols : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
    }
    // Builds an XVC "shift:" command: the bit count as four little-endian bytes, then the TMS
    // bytes, then the TDI bytes. For example, a 10-bit scan gives the count bytes 0A 00 00 00,
    // followed by 2 bytes of TMS and 2 bytes of TDI.
    static std::string shift_command(const scan_builder& s) {
        const std::uint32_t n = static_cast<std::uint32_t>(s.size());
        std::string cmd = "shift:";
        for (int i = 0; i < 4; ++i) {
            cmd += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        // (n + 7) / 8 rounds up, so a last partial byte still gets a byte of its own (10 bits give
        // 2 bytes).
        std::string tms((n + 7) / 8, '\0'), tdi((n + 7) / 8, '\0');
        s.tms().to_bytes(reinterpret_cast<std::uint8_t*>(tms.data()));
        s.tdi().to_bytes(reinterpret_cast<std::uint8_t*>(tdi.data()));
        return cmd + tms + tdi;
    }
    // Adapts a std::string to the session's pointer-and-length feed and passes its result through
    // unchanged.
    static bool feed(session& x, const std::string& bytes, std::string& reply) {
        return x.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), reply);
    }
    bench b;
};

TEST_F(SimProtocols, XvcGetinfoSettckAndShiftInPieces) {
    xvc_session x(b.hub_cable(), k_default_xvc_vector_bytes);
    std::string reply;
    ASSERT_TRUE(feed(x, "getinfo:", reply));
    EXPECT_EQ(reply, "xvcServer_v1.0:1048576\n");
    reply.clear();
    // The settck argument is a 4-byte little-endian period (0x64 = 100). The string needs its
    // explicit length of 11 because the argument holds NUL bytes. The session answers with the
    // same 4 bytes.
    ASSERT_TRUE(feed(x, std::string("settck:\x64\x00\x00\x00", 11), reply));
    EXPECT_EQ(reply, std::string("\x64\x00\x00\x00", 4));
    reply.clear();

    scan_builder s;
    s.reset();
    s.ir(0x006, 10);
    // The expected capture below equals the IDCODE that parse_design_image is given further down
    // as the controller's device.
    const auto k = s.dr(0, 32);
    const std::string cmd = shift_command(s);
    // Byte by byte: nothing is answered until the whole command has arrived.
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i) {
        ASSERT_TRUE(feed(x, cmd.substr(i, 1), reply));
        ASSERT_TRUE(reply.empty()) << i;
    }
    // The last byte completes the command. The reply carries one TDO bit per shifted bit, rounded
    // up to whole bytes.
    ASSERT_TRUE(feed(x, cmd.substr(cmd.size() - 1), reply));
    ASSERT_EQ(reply.size(), (s.size() + 7) / 8);
    // Unpacks TDO back into the scan so captured_value can pick out the 32 bits of the DR shift.
    s.set_tdo(bit_vector::from_bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), s.size()));
    EXPECT_EQ(s.captured_value(k), 0x0310D6B5U);
}

TEST_F(SimProtocols, XvcRejectsOversizeShiftAndGarbage) {
    std::string reply;
    xvc_session x(b.hub_cable(), k_default_xvc_vector_bytes);
    // One bit more than the session's vector limit holds in bytes. The header alone must make feed
    // fail, before any TMS or TDI arrives.
    const std::uint32_t n = k_default_xvc_vector_bytes * 8 + 1;
    std::string cmd = "shift:";
    for (int i = 0; i < 4; ++i) {
        cmd += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    EXPECT_FALSE(feed(x, cmd, reply));
    // A fresh session, because the first one has already refused input. "hello" matches no XVC
    // command, and nothing is answered.
    xvc_session y(b.hub_cable(), k_default_xvc_vector_bytes);
    EXPECT_FALSE(feed(y, "hello", reply));
    EXPECT_TRUE(reply.empty());
}

// Each bit is sent in the remote_bitbang way: a write digit '0'+(TCK<<2|TMS<<1|TDI) with TCK low,
// an 'R' to sample TDO, then the same digit with TCK high. Only 'R' produces a reply byte; the
// trailing 'B' adds none, as the size check shows.
TEST_F(SimProtocols, RemoteBitbangReadsIdcodeBitByBit) {
    bitbang_session rb(b.hub_cable());
    scan_builder s;
    s.reset();
    const auto k = s.dr(0, 32);
    std::string in;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const int v = (s.tms().get(i) ? 2 : 0) | (s.tdi().get(i) ? 1 : 0);
        in += static_cast<char>('0' + v);
        in += 'R';
        in += static_cast<char>('0' + (4 | v));
    }
    in += "B";
    std::string reply;
    ASSERT_TRUE(feed(rb, in, reply));
    // One '0' or '1' character comes back per 'R', so the reply holds exactly one character per
    // shifted bit.
    ASSERT_EQ(reply.size(), s.size());
    bit_vector tdo(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        tdo.set(i, reply[i] == '1');
    }
    s.set_tdo(tdo);
    EXPECT_EQ(s.captured_value(k), 0x0310D6B5U);
    // 'Q' ends the remote_bitbang session, so feed reports false.
    EXPECT_FALSE(feed(rb, "Q", reply));
}

TEST_F(SimProtocols, RemoteBitbangTrstResetsTaps) {
    bitbang_session rb(b.hub_cable());
    std::string reply;
    // Walk to Shift-IR, then assert TRST: the controller is back in Test-Logic-Reset.
    ASSERT_TRUE(feed(rb, "0426260404", reply));
    EXPECT_EQ(b.controller().state(), tap_state::SIR);
    // 't' then 'r' pulses TRST, which puts the TAP back into Test-Logic-Reset without any TMS
    // clocks.
    ASSERT_TRUE(feed(rb, "tr", reply));
    EXPECT_EQ(b.controller().state(), tap_state::RST);
}

// A control session is line-oriented. Each command gets "ok" or "error " plus the scenario error
// text, without the file:line prefix that load_scenario adds. A failing command does not end the
// session.
TEST_F(SimProtocols, ControlRunsCommandsAndReportsErrors) {
    control_session c(b);
    std::string reply;
    ASSERT_TRUE(feed(c, "fault nstatus_stuck 1\nslot 9 empty\n", reply));
    EXPECT_EQ(reply,
              "ok\nerror usage: slot <0-3> empty|dut <idcode> [card <code>]|flash <code>|eeprom <code>\n");
    reply.clear();
    // A CRLF line end is accepted. The rail report of the second command follows the "ok" of the
    // first.
    ASSERT_TRUE(feed(c, "powercntl off\r\npowercntl\n", reply));
    EXPECT_EQ(reply.substr(0, 3), "ok\n");
    EXPECT_NE(reply.find("Rail: 3  1.8V  OFF\n"), std::string::npos);
    reply.clear();
    ASSERT_TRUE(feed(c, "state\n", reply));
    EXPECT_NE(reply.find("slot.1.faults nstatus_stuck\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 3), "ok\n");
    reply.clear();
    // reset goes back to the loaded scenario: the slot fault is cleared and rail 3 is on again at
    // 1.8 V after the earlier "powercntl off".
    ASSERT_TRUE(feed(c, "reset\nstate\n", reply));
    EXPECT_NE(reply.find("slot.1.faults -\n"), std::string::npos);
    EXPECT_NE(reply.find("supply.rail.3 on 1.8\n"), std::string::npos);
    // shutdown makes feed return false and leaves a flag the server side can poll.
    EXPECT_FALSE(feed(c, "shutdown\n", reply));
    EXPECT_TRUE(c.shutdown_requested());
    control_session d(b);
    // A fresh session is used because the previous one has shut down. 5000 bytes with no newline
    // exceed the line buffer, so the session refuses them.
    EXPECT_FALSE(feed(d, std::string(5000, 'x'), reply));
}

struct image_case {
    std::string bytes;
    bool valid;
    const char* error;
};

TEST(SimDesignImage, ParsesHeaderAndDesign) {
    // Unknown lines such as "builder test" are skipped, and an "end" line stops parsing before a
    // design line is read. "none" is not accepted as a design, and empty input fails the header
    // check.
    const image_case cases[] = {
        {"KHSIM-IMAGE 1\ndesign kestrel_default\nend\n", true, ""},
        {std::string("KHSIM-IMAGE 1\ndesign kestrel_ru_application\n\0\0\0", 45), true, ""},
        {"KHSIM-IMAGE 1\nbuilder test\ndesign kestrel_default\n", true, ""},
        {"KHSIM-IMAGE 2\ndesign kestrel_default\n", false, "not a design image (bad header)"},
        {"KHSIM-IMAGE 1\ndesign none\n", false, "unknown design 'none'"},
        {"KHSIM-IMAGE 1\ndesign blinky\n", false, "unknown design 'blinky'"},
        {"KHSIM-IMAGE 1\nend\ndesign kestrel_default\n", false, "image names no design"},
        {"", false, "not a design image (bad header)"},
    };
    for (const auto& c : cases) {
        // The second argument is the device IDCODE that an image must have been built for (see the
        // IDCODE mismatch case in SuiteSofErrors).
        const image_result r =
            parse_design_image(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()), 0x0310D6B5);
        EXPECT_EQ(r.design.has_value(), c.valid) << c.bytes;
        EXPECT_EQ(r.error, c.error) << c.bytes;
    }
    // Round trip: an image made by make_design_image parses back to the same design.
    EXPECT_EQ(parse_design_image(
                  [] {
                      const std::string s = make_design_image(design_kind::kestrel_ru_factory);
                      return std::vector<std::uint8_t>(s.begin(), s.end());
                  }(),
                  0x0310D6B5)
                  .design,
              design_kind::kestrel_ru_factory);
}

// Wraps an encoded bitstream in an orvant object of the given kind, with a device field and a
// "bitstream" section. Passing "POF" as the kind gives a file of the wrong type.
std::vector<std::uint8_t> sof_with(const orvant::bitstream& stream, const std::string& kind = "SOF") {
    orvant::object_file object;
    object.kind = kind;
    object.set_field("device", "VV5GXC9N2F40C3");
    object.add_section("bitstream", orvant::encode_bitstream(stream));
    return orvant::serialize_object(object);
}

// The build writes this SOF into the data directory. Configuring from it must give the same slot
// info, 0x4EDC, as the built-in default design does in SimHub.
TEST(SimDesignImage, SuiteSofOfTheDefaultImageConfiguresTheController) {
    std::ifstream in(std::string(KHBENCH_DATA_DIR) + "/pgm_db/kestrel_hub_simple_default_image.sof",
                     std::ios::binary);
    ASSERT_TRUE(in) << "the build makes this SOF";
    const std::string sof((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bench b;
    std::string error;
    ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error));
    hub_driver hub(local_cable(b.hub_cable()));
    hub.reset();
    hub.configure(sof);
    EXPECT_EQ(b.controller().design(), design_kind::kestrel_default) << b.controller().load_error();
    EXPECT_EQ(hub.read(1, 16), 0x4EDCU);
}

// Each error case differs from the good bitstream in one respect. The good one itself must parse
// first, so that each failure comes from that single change.
TEST(SimDesignImage, SuiteSofErrors) {
    orvant::bitstream good;
    good.idcode = 0x0310D6B5;
    good.design = {{"DESIGN_KIND", "kestrel_ru_application"}};
    good.filler_size = 64;
    EXPECT_EQ(parse_design_image(sof_with(good), 0x0310D6B5).design, design_kind::kestrel_ru_application);

    orvant::bitstream dut = good;
    dut.design = {{"DESIGN_KIND", "dut_test"}};
    orvant::bitstream other = good;
    other.idcode = 0x02A156B5;
    orvant::bitstream unnamed = good;
    unnamed.design = {{"TOP", "blinky"}};
    std::vector<std::uint8_t> corrupt_stream = orvant::encode_bitstream(good);
    // Flipping one byte inside the encoded bitstream breaks its checksum. The error is prefixed
    // with the section name "bitstream: ".
    corrupt_stream[70] ^= 0xFF;
    orvant::object_file corrupt;
    corrupt.kind = "SOF";
    corrupt.add_section("bitstream", corrupt_stream);
    std::vector<std::uint8_t> broken_container = sof_with(good);
    // Flipping a bit in the container bytes can trip different container checks. Only the "SOF: "
    // prefix is relied on, and rfind(prefix, 0) == 0 tests that the message starts with it.
    broken_container[20] ^= 0x01;

    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {sof_with(dut), "design 'dut_test' does not run on the controller"},
        {sof_with(other), "design built for IDCODE 0x02A156B5, device is 0x0310D6B5"},
        {sof_with(unnamed), "design record has no DESIGN_KIND"},
        {sof_with(good, "POF"), "a POF file is not a design image"},
        {orvant::serialize_object(corrupt), "bitstream: bitstream checksum mismatch"},
    };
    for (const auto& [bytes, text] : cases) {
        const image_result r = parse_design_image(bytes, 0x0310D6B5);
        EXPECT_FALSE(r.design.has_value()) << text;
        EXPECT_EQ(r.error, text);
    }
    const image_result r = parse_design_image(broken_container, 0x0310D6B5);
    EXPECT_FALSE(r.design.has_value());
    EXPECT_EQ(r.error.rfind("SOF: ", 0), 0U) << r.error;
}

} // namespace
