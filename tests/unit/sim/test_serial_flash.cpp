// The serial configuration device model: identification, status, reads with 3- and 4-byte addresses,
// page programming (write enable, page wrap, AND-programming), erases and the program fault.
#include "serial_flash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using khsim::flash_type;
using khsim::serial_flash;

// One chip-select cycle, MSB first, as the loader's bridge clocks it.
std::vector<std::uint8_t> transfer(serial_flash& flash, const std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> in;
    flash.select();
    for (std::uint8_t byte : out) {
        std::uint8_t got = 0;
        // MISO is sampled before each clock, so the byte received for command byte i is what the
        // device drove while byte i was shifted in. in[0] is the byte that came back during the
        // opcode.
        for (int bit = 7; bit >= 0; --bit) {
            got = static_cast<std::uint8_t>((got << 1) | (flash.miso() ? 1 : 0));
            flash.clock(((byte >> bit) & 1) != 0);
        }
        in.push_back(got);
    }
    flash.deselect();
    return in;
}

// Builds the opcode followed by the address, big-endian, in the given number of bytes. For
// example, (0x13, 0x1000, 4) gives 13 00 00 10 00.
std::vector<std::uint8_t> with_address(std::uint8_t command, std::uint64_t address, unsigned bytes) {
    std::vector<std::uint8_t> out{command};
    for (int i = static_cast<int>(bytes) - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    }
    return out;
}

// 0x13 is the 4-byte-address read. The count zero bytes only clock the data out. The first five
// received bytes came back during the opcode and address and are dropped.
std::vector<std::uint8_t> read4(serial_flash& flash, std::uint64_t address, std::size_t count) {
    auto out = with_address(0x13, address, 4);
    out.resize(out.size() + count, 0);
    const auto in = transfer(flash, out);
    return std::vector<std::uint8_t>(in.begin() + 5, in.end());
}

// Command 0x05 returns the status byte after the opcode. The tests use bit 0 as write-in-progress
// (WIP) and bit 1 as write-enable latch (WEL).
std::uint8_t status(serial_flash& flash) {
    return transfer(flash, {0x05, 0})[1];
}

void wait_ready(serial_flash& flash) {
    // Polls at most ten times and stops early once WIP clears. It does not fail if the device is
    // still busy; the later data checks catch that.
    for (int i = 0; i < 10 && (status(flash) & 1); ++i) {
    }
}

// Write enable (0x06), then a 4-byte-address page program (0x12), then a wait until the program
// completes.
void program4(serial_flash& flash, std::uint64_t address, const std::vector<std::uint8_t>& data) {
    transfer(flash, {0x06});
    auto out = with_address(0x12, address, 4);
    out.insert(out.end(), data.begin(), data.end());
    transfer(flash, out);
    wait_ready(flash);
}

// 0xDC is the 4-byte-address sector erase, preceded by a write enable like every program or erase
// here.
void erase4(serial_flash& flash, std::uint64_t address) {
    transfer(flash, {0x06});
    transfer(flash, with_address(0xDC, address, 4));
    wait_ready(flash);
}

struct id_case {
    flash_type type;
    std::uint32_t id;
    std::uint64_t size;
    bool quad;
};

class serial_flash_id : public testing::TestWithParam<id_case> {};

TEST_P(serial_flash_id, AnswersItsIdentificationAndSize) {
    serial_flash flash(GetParam().type);
    const auto in = transfer(flash, {0x9F, 0, 0, 0});
    // 0x9F returns three ID bytes after the opcode. They are assembled big-endian into the 24-bit
    // id.
    EXPECT_EQ((std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3], GetParam().id);
    EXPECT_EQ(flash.size(), GetParam().size);
    EXPECT_EQ(flash.quad(), GetParam().quad);
}

// 16u << 20 is 16 MiB. An unknown type still answers an id and reports 16 MiB with quad mode.
INSTANTIATE_TEST_SUITE_P(types, serial_flash_id,
                         testing::Values(id_case{flash_type::sfm128, 0x4B2018, 16u << 20, false},
                                         id_case{flash_type::qfm128, 0x4BBA18, 16u << 20, true},
                                         id_case{flash_type::qfm256, 0x4BBA19, 32u << 20, true},
                                         id_case{flash_type::qfm512, 0x4BBA20, 64u << 20, true},
                                         id_case{flash_type::unknown, 0x4B7118, 16u << 20, true}));

TEST(serial_flash, ErasedDeviceReadsAllOnes) {
    serial_flash flash(flash_type::qfm128);
    EXPECT_EQ(read4(flash, 0x123456, 8), std::vector<std::uint8_t>(8, 0xFF));
    // Reading does not allocate storage: used_sectors stays 0 after a read of erased space.
    EXPECT_EQ(flash.used_sectors(), 0u);
}

TEST(serial_flash, ProgramNeedsWriteEnableAndClearsIt) {
    serial_flash flash(flash_type::qfm128);
    // Page program without a preceding 0x06 leaves the byte erased.
    transfer(flash, {0x12, 0, 0, 0x10, 0, 0x55});
    EXPECT_EQ(read4(flash, 0x1000, 1)[0], 0xFF) << "programmed without WEL";

    transfer(flash, {0x06});
    EXPECT_EQ(status(flash) & 2, 2) << "WEL";
    // 0x04 (write disable) clears WEL again.
    transfer(flash, {0x04});
    EXPECT_EQ(status(flash) & 2, 0) << "write disable";

    program4(flash, 0x1000, {0x55, 0xAA});
    EXPECT_EQ(read4(flash, 0x1000, 3), (std::vector<std::uint8_t>{0x55, 0xAA, 0xFF}));
    // A completed program clears WEL by itself, so each program or erase needs its own write
    // enable.
    EXPECT_EQ(status(flash) & 3, 0) << "WEL cleared, WIP done";
}

TEST(serial_flash, WipIsSetAfterProgramAndBlocksOtherCommands) {
    serial_flash flash(flash_type::qfm128);
    transfer(flash, {0x06});
    transfer(flash, {0x12, 0, 0, 0, 0, 0x00});
    // While busy a read is ignored (it does not return the data).
    const auto in = transfer(flash, {0x13, 0, 0, 0, 0, 0});
    EXPECT_EQ(in[5], 0xFF);
    EXPECT_EQ(status(flash) & 1, 1);
    wait_ready(flash);
    EXPECT_EQ(read4(flash, 0, 1)[0], 0x00);
}

TEST(serial_flash, PageProgramWrapsInsideThePage) {
    serial_flash flash(flash_type::qfm256);
    std::vector<std::uint8_t> data(8);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The page is 256 bytes. From 0x20FC only 0x20FC to 0x20FF remain, so bytes 5 to 8 wrap to
    // 0x2000 to 0x2003.
    program4(flash, 0x20FC, data); // 4 bytes to the page end, 4 wrap to its start
    EXPECT_EQ(read4(flash, 0x20FC, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(read4(flash, 0x2000, 5), (std::vector<std::uint8_t>{5, 6, 7, 8, 0xFF}));
    EXPECT_EQ(read4(flash, 0x2100, 1)[0], 0xFF) << "next page untouched";
}

TEST(serial_flash, ProgrammingOnlyClearsBits) {
    serial_flash flash(flash_type::qfm128);
    program4(flash, 0x40, {0xF0});
    program4(flash, 0x40, {0x3C});
    // Programming ANDs the data in: 0xF0 & 0x3C = 0x30.
    EXPECT_EQ(read4(flash, 0x40, 1)[0], 0x30);
}

TEST(serial_flash, SectorAndBulkErase) {
    serial_flash flash(flash_type::qfm256);
    program4(flash, 0x10000, {0x00});
    program4(flash, 0x1FFFF, {0x00});
    program4(flash, 0x20000, {0x00});
    // 0x10000 and 0x1FFFF fall in the same 64 KiB sector as 0x1ABCD, while 0x20000 starts the next
    // one.
    erase4(flash, 0x1ABCD); // any address inside the sector
    EXPECT_EQ(read4(flash, 0x10000, 1)[0], 0xFF);
    EXPECT_EQ(read4(flash, 0x1FFFF, 1)[0], 0xFF);
    EXPECT_EQ(read4(flash, 0x20000, 1)[0], 0x00) << "neighbour sector kept";

    transfer(flash, {0x06});
    // 0xC7 erases the whole device and frees every stored sector.
    transfer(flash, {0xC7});
    wait_ready(flash);
    EXPECT_EQ(read4(flash, 0x20000, 1)[0], 0xFF);
    EXPECT_EQ(flash.used_sectors(), 0u);
}

TEST(serial_flash, ThreeByteAddressesReachOnlyTheFirst16MiB) {
    serial_flash flash(flash_type::qfm512);
    program4(flash, 0x01000010, {0x11}); // above 16 MiB
    program4(flash, 0x00000010, {0x22});
    auto out = with_address(0x03, 0x000010, 3);
    out.push_back(0);
    // 0x03 is a 3-byte read. At 0x10 it returns 0x22, not the 0x11 stored at 0x01000010, so 3-byte
    // addresses stay below 16 MiB. in[4] is the first data byte after the opcode and three address
    // bytes.
    EXPECT_EQ(transfer(flash, out)[4], 0x22);
    EXPECT_EQ(read4(flash, 0x01000010, 1)[0], 0x11);

    // A 3-byte page program lands below 16 MiB too.
    transfer(flash, {0x06});
    // 0x02 is the 3-byte-address page program.
    transfer(flash, {0x02, 0x00, 0x00, 0x20, 0x33});
    wait_ready(flash);
    EXPECT_EQ(read4(flash, 0x20, 1)[0], 0x33);
}

TEST(serial_flash, ReadWrapsAtTheEndOfTheDevice) {
    serial_flash flash(flash_type::qfm128);
    program4(flash, 0, {0x42});
    // A read that runs past the last byte continues at address 0.
    EXPECT_EQ(read4(flash, flash.size() - 1, 2), (std::vector<std::uint8_t>{0xFF, 0x42}));
}

TEST(serial_flash, PartialByteCommandIsIgnored) {
    serial_flash flash(flash_type::qfm128);
    flash.select();
    // Clocks only six of WREN's eight bits. Deselecting drops the partial byte, so WEL stays
    // clear.
    for (int bit = 7; bit >= 2; --bit) {
        flash.clock(((0x06 >> bit) & 1) != 0);
    }
    flash.deselect();
    EXPECT_EQ(status(flash) & 2, 0);
}

TEST(serial_flash, ProgramFaultChangesNothingButLooksNormal) {
    serial_flash flash(flash_type::qfm128);
    program4(flash, 0x100, {0x12});
    flash.set_program_fault(true);
    program4(flash, 0x200, {0x34});
    erase4(flash, 0);
    // Under the fault, status reports neither WIP nor WEL, just as after a normal completed
    // program or erase.
    EXPECT_EQ(status(flash) & 3, 0);
    EXPECT_EQ(read4(flash, 0x100, 1)[0], 0x12);
    EXPECT_EQ(read4(flash, 0x200, 1)[0], 0xFF);
}

} // namespace
