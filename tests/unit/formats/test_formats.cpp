// The file-format library: bitstreams with every option combination, the
// incremental checker's verdicts on damaged streams (and its header fields
// before the end), the object container, and the device table against the
// bench library's tables.
#include "orvant_formats.h"
#include "pgmd_common.h"

#include <gtest/gtest.h>

namespace {

orvant::bitstream sample(bool compressed, bool encrypted) {
    orvant::bitstream b;
    b.idcode = 0x02A156B5;
    b.device_hash = orvant::device_hash("VV5GXB7N2F40C2");
    b.compressed = compressed;
    b.encrypted = encrypted;
    b.key_check = encrypted ? 0x1234ABCD : 0;
    b.options = 0x1400A;
    b.design = {{"DESIGN_KIND", "dut_test"}, {"DUT_DESIGN_TYPE", "1"}};
    b.filler_size = 5000;
    return b;
}

// Covers all four combinations of compressed and encrypted. Each one encodes, decodes and compares
// every field that sample sets except device_hash.
TEST(Formats, BitstreamsRoundTripWithEveryOption) {
    for (bool compressed : {false, true}) {
        for (bool encrypted : {false, true}) {
            const orvant::bitstream in = sample(compressed, encrypted);
            const std::vector<uint8_t> bytes = orvant::encode_bitstream(in);
            orvant::bitstream out;
            std::string error;
            ASSERT_TRUE(orvant::decode_bitstream(bytes, out, error)) << error;
            EXPECT_EQ(out.compressed, compressed);
            EXPECT_EQ(out.encrypted, encrypted);
            EXPECT_EQ(out.key_check, in.key_check);
            EXPECT_EQ(out.idcode, in.idcode);
            EXPECT_EQ(out.options, in.options);
            EXPECT_EQ(out.design, in.design);
            EXPECT_EQ(out.filler_size, in.filler_size);
            if (compressed) {
                // A compressed stream must be under half the size of the uncompressed encoding
                // with the same encryption. A compressed stream of N bytes passes only if 2N is
                // smaller.
                EXPECT_LT(bytes.size() * 2, orvant::encode_bitstream(sample(false, encrypted)).size());
            }
        }
    }
}

// Each case flips bit 0x40 of one byte of a compressed, encrypted stream. The reader must fail
// with the named verdict at the offset where it notices, which can lie well after the flipped
// byte.
TEST(Formats, ReaderReportsWhereAStreamGoesWrong) {
    const std::vector<uint8_t> good = orvant::encode_bitstream(sample(true, true));
    struct CASE {
        size_t position;   // byte flipped
        std::string error; // expected verdict
        size_t offset;     // where the reader notices
    };
    // Index of the last header byte: the padding, the four bytes after it that hold the sync word,
    // then the header.
    const size_t header_end = orvant::k_bitstream_padding + 4 + orvant::k_bitstream_header_size - 1;
    // A sync byte fails at the flipped byte itself. The version byte is the first header byte, yet
    // it is judged only at header_end. A flip in the middle shows only as a checksum mismatch at
    // the last byte. Flipping the last byte breaks the end word.
    const CASE cases[] = {
        {orvant::k_bitstream_padding + 1, "sync word not found", orvant::k_bitstream_padding + 1},
        {orvant::k_bitstream_padding + 4, "unsupported bitstream version", header_end},
        {good.size() / 2, "bitstream checksum mismatch", good.size() - 1},
        {good.size() - 1, "end word not found", good.size() - 1},
    };
    // Each case starts from a fresh copy of the good stream, so flips never pile up.
    for (const CASE& c : cases) {
        std::vector<uint8_t> bad = good;
        bad[c.position] ^= 0x40;
        orvant::bitstream_reader reader;
        reader.feed(bad.data(), bad.size());
        // The whole damaged stream goes in one feed call, and the flipped position is printed to
        // name the failing case.
        ASSERT_EQ(reader.state(), orvant::bitstream_reader::failed) << c.position;
        EXPECT_EQ(reader.error(), c.error);
        EXPECT_EQ(reader.error_offset(), c.offset);
    }
    // Trailing 0xFF after the end word is ignored; a truncated stream is still reading.
    std::vector<uint8_t> padded = good;
    // Sixty-four bytes of 0xFF after the end word must still end in done.
    padded.insert(padded.end(), 64, 0xFF);
    orvant::bitstream_reader reader;
    EXPECT_EQ(reader.feed(padded.data(), padded.size()), orvant::bitstream_reader::done);
    orvant::bitstream_reader partial;
    // With the last byte missing, the reader is still waiting, not failed.
    EXPECT_EQ(partial.feed(good.data(), good.size() - 1), orvant::bitstream_reader::reading);
}

// No header field is published until the last header byte arrives. That byte exposes every header
// field while the state stays reading and the design record stays empty.
TEST(Formats, HeaderFieldsAreKnownBeforeTheStreamEnds) {
    const orvant::bitstream in = sample(true, true);
    const std::vector<uint8_t> bytes = orvant::encode_bitstream(in);
    // Unlike the previous test, this counts the bytes up to and including the last header byte.
    // Feeding header_end - 1 bytes leaves exactly one header byte unread.
    const size_t header_end = orvant::k_bitstream_padding + 4 + orvant::k_bitstream_header_size;
    orvant::bitstream_reader reader;
    reader.feed(bytes.data(), header_end - 1);
    EXPECT_FALSE(reader.header_read());
    // An idcode of 0 shows that nothing from the partial header has been copied into result yet.
    EXPECT_EQ(reader.result().idcode, 0u);
    // The single remaining header byte goes through the one-byte overload of feed.
    reader.feed(bytes[header_end - 1]);
    ASSERT_TRUE(reader.header_read());
    EXPECT_EQ(reader.state(), orvant::bitstream_reader::reading);
    EXPECT_EQ(reader.result().idcode, in.idcode);
    EXPECT_EQ(reader.result().device_hash, in.device_hash);
    EXPECT_EQ(reader.result().key_check, in.key_check);
    EXPECT_EQ(reader.result().options, in.options);
    EXPECT_TRUE(reader.result().compressed);
    EXPECT_TRUE(reader.result().encrypted);
    EXPECT_TRUE(reader.result().design.empty()); // the record comes with the end
}

// One section holds a newline and a zero byte and the other is empty. The round trip must keep
// both exactly, along with the kind and both fields.
TEST(Formats, ObjectContainerRoundTripAndChecksum) {
    orvant::object_file object;
    object.kind = "JIC";
    object.set_field("page0_address", "00000000");
    object.set_field("page1_address", "006E0000");
    object.add_section("page0", {1, 2, 3, '\n', 0});
    object.add_section("page1", {});
    const std::vector<uint8_t> bytes = orvant::serialize_object(object);
    orvant::object_file back;
    std::string error;
    ASSERT_TRUE(orvant::parse_object(bytes, back, error)) << error;
    EXPECT_EQ(back.kind, "JIC");
    EXPECT_EQ(back.fields, object.fields);
    EXPECT_EQ(back.sections, object.sections);
    std::vector<orvant::flash_page> pages;
    // Pages are taken from the parsed container. The second page's address must come from the hex
    // text of page1_address.
    ASSERT_TRUE(orvant::flash_pages(back, pages, error)) << error;
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].address, 0x006E0000u);

    std::vector<uint8_t> damaged = bytes;
    // Flipping the low bit of byte 20 must make parsing fail.
    damaged[20] ^= 1;
    EXPECT_FALSE(orvant::parse_object(damaged, back, error));
}

// Every DUT in the bench list must be in the device table, found both by name and by JTAG id. The
// table must hold only those DUTs plus the controller.
TEST(Formats, DeviceTableAgreesWithTheBenchTables) {
    for (DWORD dut = 0; dut < PGMD_KH_DUT_COUNT; ++dut) {
        const orvant::device_info* device = orvant::find_device(PGMD_KH_DUT_LIST[dut].name);
        ASSERT_NE(device, nullptr) << PGMD_KH_DUT_LIST[dut].name;
        // The info list is offset by one: DUT n of PGMD_KH_DUT_LIST pairs with entry n + 1.
        const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
        EXPECT_EQ(device->idcode, info.jtag_id);
        // Looking up by idcode must return the same entry pointer as looking up by name.
        EXPECT_EQ(orvant::find_device(info.jtag_id), device);
        // MSEL settings: index 10 is the active serial scheme; FPP x32 is the 32-bit bus.
        EXPECT_EQ(device->active_msel, (*info.msel)[10]) << device->name;
        // Expected bus width is 32 when the DUT's passive schemes include FPP x32, otherwise 16.
        const unsigned widest = (info.passive_scheme & PGMD_KH_SCHEME_FPPX32) != 0 ? 32 : 16;
        EXPECT_EQ(device->bus_width, widest) << device->name;
    }
    // The table holds the DUTs and the controller, nothing else.
    EXPECT_EQ(orvant::device_table().size(), PGMD_KH_DUT_COUNT + 1);
    const orvant::device_info* controller = orvant::find_device(orvant::k_controller_device);
    ASSERT_NE(controller, nullptr);
    // The controller entry records 0 as its active serial MSEL setting.
    EXPECT_EQ(controller->active_msel, 0u);
    // Only the first four rows of the active flash list are compared. quad must be set exactly
    // where quad_type is the text "Quad".
    for (DWORD row = 0; row < 4; ++row) {
        const orvant::config_device_info* device =
            orvant::find_config_device(PGMD_KH_ACTIVE_FLASH_LIST[row].name);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->density, PGMD_KH_ACTIVE_FLASH_LIST[row].density);
        EXPECT_EQ(device->quad, PGMD_KH_ACTIVE_FLASH_LIST[row].quad_type == "Quad");
    }
}

} // namespace
