// Template substitution tables of the file generator: the board wiring and
// device data that fill the "&KH_AUTO_<keyword>&" markers of the DUT and PFL
// design templates.
//
// - DUT pin table: keyword, then the DUT FPGA pin on the board of DUT 1, 2, 3.
// - DUT design table: keyword, then the value for DUT 1, 2, 3.
// - PFL pin-name table: one keyword per row, one block of rows per flash card.
// - Pin location table: the controller FPGA package pin of a wired connection
//   for each bench slot 0 to 3; row r belongs to PFL pin-name row r, the rows
//   after the PFL rows carry the slot signals.
// - Signal table: keyword, then for DUT 1, 2, 3 the 1-based pin location row
//   (decimal text) that carries the signal.
// A value "-" means "not wired": the template line holding the marker is left
// out. The same tables are kept as text in the data folder
// (pgm_db/wiring/*.csv) for tools beside the library.
#pragma once

#include "pgmd_common.h"

#include <string>

constexpr DWORD PGMD_KH_DUT_PIN_COUNT = 11;
constexpr DWORD PGMD_KH_DUT_DESIGN_COUNT = 5;
constexpr DWORD PGMD_KH_PFL_PIN_NAME_COUNT = 116;    // rows of one flash card's block
constexpr DWORD PGMD_KH_PFL_PIN_NAME_CARD_COUNT = 1; // blocks: one per real flash card
constexpr DWORD PGMD_KH_PIN_LOCATION_COUNT = 190;
constexpr DWORD PGMD_KH_SIGNAL_COUNT = 71;
constexpr DWORD PGMD_KH_BENCH_SLOT_COUNT = 4;
extern const std::string PGMD_KH_NOT_WIRED; // "-"

struct PGMD_KH_DUT_TEMPLATE_ROW {
    std::string keyword;                  // marker keyword
    std::string value[PGMD_KH_DUT_COUNT]; // DUT 1, DUT 2, DUT 3
};

struct PGMD_KH_PIN_LOCATION {
    std::string slot[PGMD_KH_BENCH_SLOT_COUNT]; // controller package pin per bench slot
};

extern const PGMD_KH_DUT_TEMPLATE_ROW PGMD_KH_DUT_PIN_LIST[PGMD_KH_DUT_PIN_COUNT];
extern const PGMD_KH_DUT_TEMPLATE_ROW PGMD_KH_DUT_DESIGN_LIST[PGMD_KH_DUT_DESIGN_COUNT];
extern const std::string
    PGMD_KH_PFL_PIN_NAME_LIST[PGMD_KH_PFL_PIN_NAME_COUNT * PGMD_KH_PFL_PIN_NAME_CARD_COUNT];
extern const PGMD_KH_PIN_LOCATION PGMD_KH_PIN_LOCATION_LIST[PGMD_KH_PIN_LOCATION_COUNT];
extern const PGMD_KH_DUT_TEMPLATE_ROW PGMD_KH_SIGNAL_LIST[PGMD_KH_SIGNAL_COUNT];
