// Flash cards of the simulated bench: erased state, programming that only clears bits, sector erase, the
// interleaving of side-by-side chips, the "card programming fails" fault and the PFL wiring read from a
// design's fields.
#include "flash_card.h"
#include "pfl_design.h"

#include <gtest/gtest.h>

using namespace khsim;

namespace {

unsigned memory(const char* name) {
    return *flash_memory_index(name);
}

TEST(SimFlashCard, StartsErasedAndProgrammingOnlyClearsBits) {
    flash_card card(0x4);
    const unsigned cfi1 = memory("cfi1");
    EXPECT_EQ(card.read(cfi1, 0x1234), 0xFF);
    card.program(cfi1, 0x1234, 0xF0);
    card.program(cfi1, 0x1234, 0x3C); // a second write cannot set bits again
    EXPECT_EQ(card.read(cfi1, 0x1234), 0x30);
    card.erase_sector(cfi1, 0x1234);
    EXPECT_EQ(card.read(cfi1, 0x1234), 0xFF);
    EXPECT_EQ(card.used_blocks(), 0U);
}

TEST(SimFlashCard, EraseClearsOnlyTheSectorHoldingTheAddress) {
    flash_card card(0x4);
    const unsigned qspi1 = memory("qspi1");
    const std::uint64_t sector = card.sector_size(qspi1);
    card.program(qspi1, 0, 0x00);
    card.program(qspi1, sector, 0x00);
    card.erase_sector(qspi1, sector + 17);
    EXPECT_EQ(card.read(qspi1, 0), 0x00);
    EXPECT_EQ(card.read(qspi1, sector), 0xFF);
}

TEST(SimFlashCard, SideBySideChipsShareTheirBytes) {
    // cfi2 interleaves two 16-bit chips: bytes 0-1 in chip 0 (which cfi1 is alone), bytes 2-3 in chip 1,
    // bytes 4-5 in chip 0 at chip address 2.
    flash_card card(0x4);
    for (std::uint64_t a = 0; a < 6; ++a) {
        card.program(memory("cfi2"), a, static_cast<std::uint8_t>(0x10 + a));
    }
    EXPECT_EQ(card.read(memory("cfi1"), 0), 0x10);
    EXPECT_EQ(card.read(memory("cfi1"), 1), 0x11);
    EXPECT_EQ(card.read(memory("cfi1"), 2), 0x14);
    EXPECT_EQ(card.read(memory("cfi1"), 3), 0x15);
    EXPECT_EQ(card.memory_size(memory("cfi2")), 2 * card.memory_size(memory("cfi1")));
    EXPECT_EQ(card.sector_size(memory("qspi3")), 4 * card.sector_size(memory("qspi1")));
}

TEST(SimFlashCard, ProgramFaultIgnoresWritesAndErases) {
    flash_card card(0x4);
    const unsigned nand1 = memory("nand1");
    card.program(nand1, 8, 0x00);
    card.set_program_fault(true);
    card.program(nand1, 9, 0x00);
    card.erase_sector(nand1, 8);
    EXPECT_EQ(card.read(nand1, 8), 0x00);
    EXPECT_EQ(card.read(nand1, 9), 0xFF);
}

TEST(SimFlashCard, OnlyFlashCardOneCarriesMemoriesAndAddressesOutsideReadErased) {
    flash_card empty(0x5);
    EXPECT_FALSE(empty.has_memory(memory("cfi1")));
    EXPECT_EQ(empty.memory_size(memory("cfi1")), 0U);
    flash_card card(0x4);
    const unsigned qspi1 = memory("qspi1");
    const std::uint64_t end = card.memory_size(qspi1);
    card.program(qspi1, end, 0x00);
    EXPECT_EQ(card.read(qspi1, end), 0xFF);
    EXPECT_EQ(card.used_blocks(), 0U);
}

TEST(SimPflWiring, SlotsComeFromThePinTableAndTheMemoryFromTheParameters) {
    // Pins of row 78 (QSPI1_IO0) in slot 3 and row 136 (NCONFIG) in slot 1.
    const std::map<std::string, std::string> fields = {{"param.FLASH_TYPE", "QUAD_SPI_FLASH"},
                                                       {"param.QSPI_FLASH_COUNT", "2"},
                                                       {"param.FPGA_DATA_WIDTH", "8"},
                                                       {"param.FPGA_MSEL", "24"},
                                                       {"param.FPGA_MSEL_CMP", "26"},
                                                       {"pin.flash_qspi1_io0", "AL18"},
                                                       {"pin.dut_nconfig", "N36"}};
    pfl_wiring wiring;
    std::string error;
    ASSERT_TRUE(pfl_wiring_from_fields(fields, wiring, error)) << error;
    EXPECT_EQ(wiring.card_slot, 3U);
    EXPECT_EQ(wiring.dut_slot, 1U);
    EXPECT_EQ(wiring.memory, memory("qspi2"));
    EXPECT_EQ(wiring.data_width, 8U);
    EXPECT_EQ(wiring.msel_cmp, 26U);

    auto split = fields;
    split["pin.dut_nstatus"] = "D16"; // row 136 in slot 0
    EXPECT_FALSE(pfl_wiring_from_fields(split, wiring, error));
    EXPECT_EQ(error, "PFL design's DUT pins lie in more than one slot");
    auto unknown = fields;
    unknown["pin.flash_qspi1_ncs"] = "ZZ99";
    EXPECT_FALSE(pfl_wiring_from_fields(unknown, wiring, error));
    EXPECT_EQ(error, "pin ZZ99 of flash_qspi1_ncs is not a bench pin");
}

} // namespace
