// Template substitution tables: fictional board wiring of the Kestrel Hub
// (controller package pins per slot, DUT board pins) and the DUT design names.
// The pin location rows after the 116 PFL rows carry the 71 slot signals in
// signal-table order (rows 117 to 187); rows 188 to 190 are the alternative
// controller pins that the Tamrin V board uses for CLKUSR, AS_NCSO and AS_DCLK.
#include "pgmd_kh_template_tables.h"

// The tables below write their not-wired cells as the literal "-" rather than through this
// constant, so changing its text would not change them. Examples are DUT_LED3 for DUT 2 and
// PCNTL_3.+ for DUT 1.
const std::string PGMD_KH_NOT_WIRED = "-";

// clang-format off
const PGMD_KH_DUT_TEMPLATE_ROW PGMD_KH_DUT_PIN_LIST[PGMD_KH_DUT_PIN_COUNT] = {
    {"OSC_CLK", {"AJ18", "AB14", "M9"}},
    {"DUT_PB0", {"AK21", "AC17", "N12"}},
    {"DUT_PB1", {"AL21", "AD17", "P12"}},
    {"DUT_PB2", {"AM22", "AE18", "-"}},
    {"DUT_PB3", {"AN22", "AF18", "-"}},
    {"DUT_LED0", {"B27", "G22", "D15"}},
    {"DUT_LED1", {"C27", "H22", "E15"}},
    {"DUT_LED2", {"D28", "J23", "F16"}},
    {"DUT_LED3", {"E28", "-", "G16"}},
    {"DUT_STATUS_FB0", {"W31", "T25", "K19"}},
    {"DUT_STATUS_FB1", {"Y31", "U25", "L19"}},
};

// FAMILY differs per DUT, but FAKE_FAMILY is VELMORV for all three DUTs. DUT_FAMILY_ATOM_NAME is
// the lower-case form of FAMILY, e.g. "TAMRINV" becomes "tamrinv", so the two rows change
// together. Each table here has a declared size. With fewer initializers than that size, the
// missing rows still compile and are filled with empty strings. Only extra rows fail to build, so
// adding a row also means raising its count constant.
const PGMD_KH_DUT_TEMPLATE_ROW PGMD_KH_DUT_DESIGN_LIST[PGMD_KH_DUT_DESIGN_COUNT] = {
    {"DUT_NAME", {"VV5GXB7N2F40C2", "QV5GXA5N1F35C2", "TV5GXA3N2F27C3"}},
    {"DUT_FAMILY", {"Velmor V", "Quenda V", "Tamrin V"}},
    {"FAMILY", {"VELMORV", "QUENDAV", "TAMRINV"}},
    {"FAKE_FAMILY", {"VELMORV", "VELMORV", "VELMORV"}},
    {"DUT_FAMILY_ATOM_NAME", {"velmorv", "quendav", "tamrinv"}},
};

// The 116 names fill the single card block (116 × 1). They are 27 CFI_ADDR, 32 CFI_DATA and 10 CFI
// control names, then 24 QSPI names, then 16 NAND_IO and 7 NAND control names. Name index i pairs
// with pin location row i+1, so index 0, CFI_ADDR0, goes with row 1 {"A1", "K21", "Y1", "AJ21"},
// and index 115, NAND_NRYBY, goes with row 116. The QSPI names are grouped by signal and then by
// card: all four SCLK, then all four NCS, and so on. Reordering them moves the pins each card
// gets.
const std::string PGMD_KH_PFL_PIN_NAME_LIST[PGMD_KH_PFL_PIN_NAME_COUNT * PGMD_KH_PFL_PIN_NAME_CARD_COUNT] = {
    "CFI_ADDR0", "CFI_ADDR1", "CFI_ADDR2", "CFI_ADDR3", "CFI_ADDR4", "CFI_ADDR5",
    "CFI_ADDR6", "CFI_ADDR7", "CFI_ADDR8", "CFI_ADDR9", "CFI_ADDR10", "CFI_ADDR11",
    "CFI_ADDR12", "CFI_ADDR13", "CFI_ADDR14", "CFI_ADDR15", "CFI_ADDR16", "CFI_ADDR17",
    "CFI_ADDR18", "CFI_ADDR19", "CFI_ADDR20", "CFI_ADDR21", "CFI_ADDR22", "CFI_ADDR23",
    "CFI_ADDR24", "CFI_ADDR25", "CFI_ADDR26", "CFI_DATA0", "CFI_DATA1", "CFI_DATA2",
    "CFI_DATA3", "CFI_DATA4", "CFI_DATA5", "CFI_DATA6", "CFI_DATA7", "CFI_DATA8",
    "CFI_DATA9", "CFI_DATA10", "CFI_DATA11", "CFI_DATA12", "CFI_DATA13", "CFI_DATA14",
    "CFI_DATA15", "CFI_DATA16", "CFI_DATA17", "CFI_DATA18", "CFI_DATA19", "CFI_DATA20",
    "CFI_DATA21", "CFI_DATA22", "CFI_DATA23", "CFI_DATA24", "CFI_DATA25", "CFI_DATA26",
    "CFI_DATA27", "CFI_DATA28", "CFI_DATA29", "CFI_DATA30", "CFI_DATA31", "CFI_NCE0",
    "CFI_NCE1", "CFI_NWE", "CFI_NOE", "CFI_CLK", "CFI_NADV", "CFI_NRST",
    "CFI_NWP", "CFI_NRYBY0", "CFI_NRYBY1", "QSPI1_SCLK", "QSPI2_SCLK", "QSPI3_SCLK",
    "QSPI4_SCLK", "QSPI1_NCS", "QSPI2_NCS", "QSPI3_NCS", "QSPI4_NCS", "QSPI1_IO0",
    "QSPI2_IO0", "QSPI3_IO0", "QSPI4_IO0", "QSPI1_IO1", "QSPI2_IO1", "QSPI3_IO1",
    "QSPI4_IO1", "QSPI1_IO2", "QSPI2_IO2", "QSPI3_IO2", "QSPI4_IO2", "QSPI1_IO3",
    "QSPI2_IO3", "QSPI3_IO3", "QSPI4_IO3", "NAND_IO0", "NAND_IO1", "NAND_IO2",
    "NAND_IO3", "NAND_IO4", "NAND_IO5", "NAND_IO6", "NAND_IO7", "NAND_IO8",
    "NAND_IO9", "NAND_IO10", "NAND_IO11", "NAND_IO12", "NAND_IO13", "NAND_IO14",
    "NAND_IO15", "NAND_NCE", "NAND_NWE", "NAND_NOE", "NAND_CLE", "NAND_ALE",
    "NAND_NWP", "NAND_NRYBY",
};

// Each slot column walks one package grid, 40 pins to a letter row. Slot 0 runs A1…E30, slot 1
// starts at K21 and steps L, M, N, P, R, slot 2 runs Y1…AD30, and slot 3 starts at AJ21 and steps
// AK, AL, AM, AN, AP. The signal table names rows by their 1-based number. Inserting or removing a
// row anywhere before row 190 therefore shifts every later row under the numbers stored there. New
// rows belong at the end, with the count constant raised.
const PGMD_KH_PIN_LOCATION PGMD_KH_PIN_LOCATION_LIST[PGMD_KH_PIN_LOCATION_COUNT] = {
    {{"A1", "K21", "Y1", "AJ21"}}, // 1 CFI_ADDR0
    {{"A2", "K22", "Y2", "AJ22"}}, // 2 CFI_ADDR1
    {{"A3", "K23", "Y3", "AJ23"}}, // 3 CFI_ADDR2
    {{"A4", "K24", "Y4", "AJ24"}}, // 4 CFI_ADDR3
    {{"A5", "K25", "Y5", "AJ25"}}, // 5 CFI_ADDR4
    {{"A6", "K26", "Y6", "AJ26"}}, // 6 CFI_ADDR5
    {{"A7", "K27", "Y7", "AJ27"}}, // 7 CFI_ADDR6
    {{"A8", "K28", "Y8", "AJ28"}}, // 8 CFI_ADDR7
    {{"A9", "K29", "Y9", "AJ29"}}, // 9 CFI_ADDR8
    {{"A10", "K30", "Y10", "AJ30"}}, // 10 CFI_ADDR9
    {{"A11", "K31", "Y11", "AJ31"}}, // 11 CFI_ADDR10
    {{"A12", "K32", "Y12", "AJ32"}}, // 12 CFI_ADDR11
    {{"A13", "K33", "Y13", "AJ33"}}, // 13 CFI_ADDR12
    {{"A14", "K34", "Y14", "AJ34"}}, // 14 CFI_ADDR13
    {{"A15", "K35", "Y15", "AJ35"}}, // 15 CFI_ADDR14
    {{"A16", "K36", "Y16", "AJ36"}}, // 16 CFI_ADDR15
    {{"A17", "K37", "Y17", "AJ37"}}, // 17 CFI_ADDR16
    {{"A18", "K38", "Y18", "AJ38"}}, // 18 CFI_ADDR17
    {{"A19", "K39", "Y19", "AJ39"}}, // 19 CFI_ADDR18
    {{"A20", "K40", "Y20", "AJ40"}}, // 20 CFI_ADDR19
    {{"A21", "L1", "Y21", "AK1"}}, // 21 CFI_ADDR20
    {{"A22", "L2", "Y22", "AK2"}}, // 22 CFI_ADDR21
    {{"A23", "L3", "Y23", "AK3"}}, // 23 CFI_ADDR22
    {{"A24", "L4", "Y24", "AK4"}}, // 24 CFI_ADDR23
    {{"A25", "L5", "Y25", "AK5"}}, // 25 CFI_ADDR24
    {{"A26", "L6", "Y26", "AK6"}}, // 26 CFI_ADDR25
    {{"A27", "L7", "Y27", "AK7"}}, // 27 CFI_ADDR26
    {{"A28", "L8", "Y28", "AK8"}}, // 28 CFI_DATA0
    {{"A29", "L9", "Y29", "AK9"}}, // 29 CFI_DATA1
    {{"A30", "L10", "Y30", "AK10"}}, // 30 CFI_DATA2
    {{"A31", "L11", "Y31", "AK11"}}, // 31 CFI_DATA3
    {{"A32", "L12", "Y32", "AK12"}}, // 32 CFI_DATA4
    {{"A33", "L13", "Y33", "AK13"}}, // 33 CFI_DATA5
    {{"A34", "L14", "Y34", "AK14"}}, // 34 CFI_DATA6
    {{"A35", "L15", "Y35", "AK15"}}, // 35 CFI_DATA7
    {{"A36", "L16", "Y36", "AK16"}}, // 36 CFI_DATA8
    {{"A37", "L17", "Y37", "AK17"}}, // 37 CFI_DATA9
    {{"A38", "L18", "Y38", "AK18"}}, // 38 CFI_DATA10
    {{"A39", "L19", "Y39", "AK19"}}, // 39 CFI_DATA11
    {{"A40", "L20", "Y40", "AK20"}}, // 40 CFI_DATA12
    {{"B1", "L21", "AA1", "AK21"}}, // 41 CFI_DATA13
    {{"B2", "L22", "AA2", "AK22"}}, // 42 CFI_DATA14
    {{"B3", "L23", "AA3", "AK23"}}, // 43 CFI_DATA15
    {{"B4", "L24", "AA4", "AK24"}}, // 44 CFI_DATA16
    {{"B5", "L25", "AA5", "AK25"}}, // 45 CFI_DATA17
    {{"B6", "L26", "AA6", "AK26"}}, // 46 CFI_DATA18
    {{"B7", "L27", "AA7", "AK27"}}, // 47 CFI_DATA19
    {{"B8", "L28", "AA8", "AK28"}}, // 48 CFI_DATA20
    {{"B9", "L29", "AA9", "AK29"}}, // 49 CFI_DATA21
    {{"B10", "L30", "AA10", "AK30"}}, // 50 CFI_DATA22
    {{"B11", "L31", "AA11", "AK31"}}, // 51 CFI_DATA23
    {{"B12", "L32", "AA12", "AK32"}}, // 52 CFI_DATA24
    {{"B13", "L33", "AA13", "AK33"}}, // 53 CFI_DATA25
    {{"B14", "L34", "AA14", "AK34"}}, // 54 CFI_DATA26
    {{"B15", "L35", "AA15", "AK35"}}, // 55 CFI_DATA27
    {{"B16", "L36", "AA16", "AK36"}}, // 56 CFI_DATA28
    {{"B17", "L37", "AA17", "AK37"}}, // 57 CFI_DATA29
    {{"B18", "L38", "AA18", "AK38"}}, // 58 CFI_DATA30
    {{"B19", "L39", "AA19", "AK39"}}, // 59 CFI_DATA31
    {{"B20", "L40", "AA20", "AK40"}}, // 60 CFI_NCE0
    {{"B21", "M1", "AA21", "AL1"}}, // 61 CFI_NCE1
    {{"B22", "M2", "AA22", "AL2"}}, // 62 CFI_NWE
    {{"B23", "M3", "AA23", "AL3"}}, // 63 CFI_NOE
    {{"B24", "M4", "AA24", "AL4"}}, // 64 CFI_CLK
    {{"B25", "M5", "AA25", "AL5"}}, // 65 CFI_NADV
    {{"B26", "M6", "AA26", "AL6"}}, // 66 CFI_NRST
    {{"B27", "M7", "AA27", "AL7"}}, // 67 CFI_NWP
    {{"B28", "M8", "AA28", "AL8"}}, // 68 CFI_NRYBY0
    {{"B29", "M9", "AA29", "AL9"}}, // 69 CFI_NRYBY1
    {{"B30", "M10", "AA30", "AL10"}}, // 70 QSPI1_SCLK
    {{"B31", "M11", "AA31", "AL11"}}, // 71 QSPI2_SCLK
    {{"B32", "M12", "AA32", "AL12"}}, // 72 QSPI3_SCLK
    {{"B33", "M13", "AA33", "AL13"}}, // 73 QSPI4_SCLK
    {{"B34", "M14", "AA34", "AL14"}}, // 74 QSPI1_NCS
    {{"B35", "M15", "AA35", "AL15"}}, // 75 QSPI2_NCS
    {{"B36", "M16", "AA36", "AL16"}}, // 76 QSPI3_NCS
    {{"B37", "M17", "AA37", "AL17"}}, // 77 QSPI4_NCS
    {{"B38", "M18", "AA38", "AL18"}}, // 78 QSPI1_IO0
    {{"B39", "M19", "AA39", "AL19"}}, // 79 QSPI2_IO0
    {{"B40", "M20", "AA40", "AL20"}}, // 80 QSPI3_IO0
    {{"C1", "M21", "AB1", "AL21"}}, // 81 QSPI4_IO0
    {{"C2", "M22", "AB2", "AL22"}}, // 82 QSPI1_IO1
    {{"C3", "M23", "AB3", "AL23"}}, // 83 QSPI2_IO1
    {{"C4", "M24", "AB4", "AL24"}}, // 84 QSPI3_IO1
    {{"C5", "M25", "AB5", "AL25"}}, // 85 QSPI4_IO1
    {{"C6", "M26", "AB6", "AL26"}}, // 86 QSPI1_IO2
    {{"C7", "M27", "AB7", "AL27"}}, // 87 QSPI2_IO2
    {{"C8", "M28", "AB8", "AL28"}}, // 88 QSPI3_IO2
    {{"C9", "M29", "AB9", "AL29"}}, // 89 QSPI4_IO2
    {{"C10", "M30", "AB10", "AL30"}}, // 90 QSPI1_IO3
    {{"C11", "M31", "AB11", "AL31"}}, // 91 QSPI2_IO3
    {{"C12", "M32", "AB12", "AL32"}}, // 92 QSPI3_IO3
    {{"C13", "M33", "AB13", "AL33"}}, // 93 QSPI4_IO3
    {{"C14", "M34", "AB14", "AL34"}}, // 94 NAND_IO0
    {{"C15", "M35", "AB15", "AL35"}}, // 95 NAND_IO1
    {{"C16", "M36", "AB16", "AL36"}}, // 96 NAND_IO2
    {{"C17", "M37", "AB17", "AL37"}}, // 97 NAND_IO3
    {{"C18", "M38", "AB18", "AL38"}}, // 98 NAND_IO4
    {{"C19", "M39", "AB19", "AL39"}}, // 99 NAND_IO5
    {{"C20", "M40", "AB20", "AL40"}}, // 100 NAND_IO6
    {{"C21", "N1", "AB21", "AM1"}}, // 101 NAND_IO7
    {{"C22", "N2", "AB22", "AM2"}}, // 102 NAND_IO8
    {{"C23", "N3", "AB23", "AM3"}}, // 103 NAND_IO9
    {{"C24", "N4", "AB24", "AM4"}}, // 104 NAND_IO10
    {{"C25", "N5", "AB25", "AM5"}}, // 105 NAND_IO11
    {{"C26", "N6", "AB26", "AM6"}}, // 106 NAND_IO12
    {{"C27", "N7", "AB27", "AM7"}}, // 107 NAND_IO13
    {{"C28", "N8", "AB28", "AM8"}}, // 108 NAND_IO14
    {{"C29", "N9", "AB29", "AM9"}}, // 109 NAND_IO15
    {{"C30", "N10", "AB30", "AM10"}}, // 110 NAND_NCE
    {{"C31", "N11", "AB31", "AM11"}}, // 111 NAND_NWE
    {{"C32", "N12", "AB32", "AM12"}}, // 112 NAND_NOE
    {{"C33", "N13", "AB33", "AM13"}}, // 113 NAND_CLE
    {{"C34", "N14", "AB34", "AM14"}}, // 114 NAND_ALE
    {{"C35", "N15", "AB35", "AM15"}}, // 115 NAND_NWP
    {{"C36", "N16", "AB36", "AM16"}}, // 116 NAND_NRYBY
    {{"C37", "N17", "AB37", "AM17"}}, // 117 PCNTL_INT
    {{"C38", "N18", "AB38", "AM18"}}, // 118 PCNTL_1.5
    {{"C39", "N19", "AB39", "AM19"}}, // 119 PCNTL_2.5
    {{"C40", "N20", "AB40", "AM20"}}, // 120 PCNTL_3.+
    {{"D1", "N21", "AC1", "AM21"}}, // 121 FB0
    {{"D2", "N22", "AC2", "AM22"}}, // 122 FB1
    {{"D3", "N23", "AC3", "AM23"}}, // 123 NCE
    {{"D4", "N24", "AC4", "AM24"}}, // 124 NCE0
    {{"D5", "N25", "AC5", "AM25"}}, // 125 TRST
    {{"D6", "N26", "AC6", "AM26"}}, // 126 TCK
    {{"D7", "N27", "AC7", "AM27"}}, // 127 TMS
    {{"D8", "N28", "AC8", "AM28"}}, // 128 TDI
    {{"D9", "N29", "AC9", "AM29"}}, // 129 TDO
    {{"D10", "N30", "AC10", "AM30"}}, // 130 MSEL0
    {{"D11", "N31", "AC11", "AM31"}}, // 131 MSEL1
    {{"D12", "N32", "AC12", "AM32"}}, // 132 MSEL2
    {{"D13", "N33", "AC13", "AM33"}}, // 133 MSEL3
    {{"D14", "N34", "AC14", "AM34"}}, // 134 MSEL4
    {{"D15", "N35", "AC15", "AM35"}}, // 135 MSEL5
    {{"D16", "N36", "AC16", "AM36"}}, // 136 NCONFIG
    {{"D17", "N37", "AC17", "AM37"}}, // 137 NSTATUS
    {{"D18", "N38", "AC18", "AM38"}}, // 138 CONF_DONE
    {{"D19", "N39", "AC19", "AM39"}}, // 139 INIT_DONE
    {{"D20", "N40", "AC20", "AM40"}}, // 140 DCLK
    {{"D21", "P1", "AC21", "AN1"}}, // 141 CLKUSR
    {{"D22", "P2", "AC22", "AN2"}}, // 142 DEV_CLRN
    {{"D23", "P3", "AC23", "AN3"}}, // 143 DEV_OE
    {{"D24", "P4", "AC24", "AN4"}}, // 144 DATA0
    {{"D25", "P5", "AC25", "AN5"}}, // 145 DATA1
    {{"D26", "P6", "AC26", "AN6"}}, // 146 DATA2
    {{"D27", "P7", "AC27", "AN7"}}, // 147 DATA3
    {{"D28", "P8", "AC28", "AN8"}}, // 148 DATA4
    {{"D29", "P9", "AC29", "AN9"}}, // 149 DATA5
    {{"D30", "P10", "AC30", "AN10"}}, // 150 DATA6
    {{"D31", "P11", "AC31", "AN11"}}, // 151 DATA7
    {{"D32", "P12", "AC32", "AN12"}}, // 152 DATA8
    {{"D33", "P13", "AC33", "AN13"}}, // 153 DATA9
    {{"D34", "P14", "AC34", "AN14"}}, // 154 DATA10
    {{"D35", "P15", "AC35", "AN15"}}, // 155 DATA11
    {{"D36", "P16", "AC36", "AN16"}}, // 156 DATA12
    {{"D37", "P17", "AC37", "AN17"}}, // 157 DATA13
    {{"D38", "P18", "AC38", "AN18"}}, // 158 DATA14
    {{"D39", "P19", "AC39", "AN19"}}, // 159 DATA15
    {{"D40", "P20", "AC40", "AN20"}}, // 160 DATA16
    {{"E1", "P21", "AD1", "AN21"}}, // 161 DATA17
    {{"E2", "P22", "AD2", "AN22"}}, // 162 DATA18
    {{"E3", "P23", "AD3", "AN23"}}, // 163 DATA19
    {{"E4", "P24", "AD4", "AN24"}}, // 164 DATA20
    {{"E5", "P25", "AD5", "AN25"}}, // 165 DATA21
    {{"E6", "P26", "AD6", "AN26"}}, // 166 DATA22
    {{"E7", "P27", "AD7", "AN27"}}, // 167 DATA23
    {{"E8", "P28", "AD8", "AN28"}}, // 168 DATA24
    {{"E9", "P29", "AD9", "AN29"}}, // 169 DATA25
    {{"E10", "P30", "AD10", "AN30"}}, // 170 DATA26
    {{"E11", "P31", "AD11", "AN31"}}, // 171 DATA27
    {{"E12", "P32", "AD12", "AN32"}}, // 172 DATA28
    {{"E13", "P33", "AD13", "AN33"}}, // 173 DATA29
    {{"E14", "P34", "AD14", "AN34"}}, // 174 DATA30
    {{"E15", "P35", "AD15", "AN35"}}, // 175 DATA31
    {{"E16", "P36", "AD16", "AN36"}}, // 176 CRC_ERROR
    {{"E17", "P37", "AD17", "AN37"}}, // 177 PR_REQUEST
    {{"E18", "P38", "AD18", "AN38"}}, // 178 PR_DONE
    {{"E19", "P39", "AD19", "AN39"}}, // 179 PR_ERROR
    {{"E20", "P40", "AD20", "AN40"}}, // 180 PR_READY
    {{"E21", "R1", "AD21", "AP1"}}, // 181 AS_NCSO
    {{"E22", "R2", "AD22", "AP2"}}, // 182 AS_DCLK
    {{"E23", "R3", "AD23", "AP3"}}, // 183 AS_DATA0
    {{"E24", "R4", "AD24", "AP4"}}, // 184 AS_DATA1
    {{"E25", "R5", "AD25", "AP5"}}, // 185 AS_DATA2
    {{"E26", "R6", "AD26", "AP6"}}, // 186 AS_DATA3
    {{"E27", "R7", "AD27", "AP7"}}, // 187 SLOT_PRESENT
    {{"E28", "R8", "AD28", "AP8"}}, // 188 CLKUSR (alt)
    {{"E29", "R9", "AD29", "AP9"}}, // 189 AS_NCSO (alt)
    {{"E30", "R10", "AD30", "AP10"}}, // 190 AS_DCLK (alt)
};

// Signal row k (0-based) names pin location row 117+k by default: PCNTL_INT is 117, and
// SLOT_PRESENT, the 71st row, is 117+70 = 187. The DUT 3 column differs in three places. CLKUSR is
// "188", so DUT 3 uses PGMD_KH_PIN_LOCATION_LIST[187], whose slot 0 pin is "E28" rather than row
// 141's "D21". AS_NCSO uses 189 and AS_DCLK uses 190. The unwired cells are PCNTL_3.+ on DUT 1,
// DATA16 to DATA31 on DUTs 2 and 3, and the four PR_ signals on DUT 3. The numbers are decimal
// text, so any number outside 1 to 190 would name a row the location table does not have.
const PGMD_KH_DUT_TEMPLATE_ROW PGMD_KH_SIGNAL_LIST[PGMD_KH_SIGNAL_COUNT] = {
    {"PCNTL_INT", {"117", "117", "117"}},
    {"PCNTL_1.5", {"118", "118", "118"}},
    {"PCNTL_2.5", {"119", "119", "119"}},
    {"PCNTL_3.+", {"-", "120", "120"}},
    {"FB0", {"121", "121", "121"}},
    {"FB1", {"122", "122", "122"}},
    {"NCE", {"123", "123", "123"}},
    {"NCE0", {"124", "124", "124"}},
    {"TRST", {"125", "125", "125"}},
    {"TCK", {"126", "126", "126"}},
    {"TMS", {"127", "127", "127"}},
    {"TDI", {"128", "128", "128"}},
    {"TDO", {"129", "129", "129"}},
    {"MSEL0", {"130", "130", "130"}},
    {"MSEL1", {"131", "131", "131"}},
    {"MSEL2", {"132", "132", "132"}},
    {"MSEL3", {"133", "133", "133"}},
    {"MSEL4", {"134", "134", "134"}},
    {"MSEL5", {"135", "135", "135"}},
    {"NCONFIG", {"136", "136", "136"}},
    {"NSTATUS", {"137", "137", "137"}},
    {"CONF_DONE", {"138", "138", "138"}},
    {"INIT_DONE", {"139", "139", "139"}},
    {"DCLK", {"140", "140", "140"}},
    {"CLKUSR", {"141", "141", "188"}},
    {"DEV_CLRN", {"142", "142", "142"}},
    {"DEV_OE", {"143", "143", "143"}},
    {"DATA0", {"144", "144", "144"}},
    {"DATA1", {"145", "145", "145"}},
    {"DATA2", {"146", "146", "146"}},
    {"DATA3", {"147", "147", "147"}},
    {"DATA4", {"148", "148", "148"}},
    {"DATA5", {"149", "149", "149"}},
    {"DATA6", {"150", "150", "150"}},
    {"DATA7", {"151", "151", "151"}},
    {"DATA8", {"152", "152", "152"}},
    {"DATA9", {"153", "153", "153"}},
    {"DATA10", {"154", "154", "154"}},
    {"DATA11", {"155", "155", "155"}},
    {"DATA12", {"156", "156", "156"}},
    {"DATA13", {"157", "157", "157"}},
    {"DATA14", {"158", "158", "158"}},
    {"DATA15", {"159", "159", "159"}},
    {"DATA16", {"160", "-", "-"}},
    {"DATA17", {"161", "-", "-"}},
    {"DATA18", {"162", "-", "-"}},
    {"DATA19", {"163", "-", "-"}},
    {"DATA20", {"164", "-", "-"}},
    {"DATA21", {"165", "-", "-"}},
    {"DATA22", {"166", "-", "-"}},
    {"DATA23", {"167", "-", "-"}},
    {"DATA24", {"168", "-", "-"}},
    {"DATA25", {"169", "-", "-"}},
    {"DATA26", {"170", "-", "-"}},
    {"DATA27", {"171", "-", "-"}},
    {"DATA28", {"172", "-", "-"}},
    {"DATA29", {"173", "-", "-"}},
    {"DATA30", {"174", "-", "-"}},
    {"DATA31", {"175", "-", "-"}},
    {"CRC_ERROR", {"176", "176", "176"}},
    {"PR_REQUEST", {"177", "177", "-"}},
    {"PR_DONE", {"178", "178", "-"}},
    {"PR_ERROR", {"179", "179", "-"}},
    {"PR_READY", {"180", "180", "-"}},
    {"AS_NCSO", {"181", "181", "189"}},
    {"AS_DCLK", {"182", "182", "190"}},
    {"AS_DATA0", {"183", "183", "183"}},
    {"AS_DATA1", {"184", "184", "184"}},
    {"AS_DATA2", {"185", "185", "185"}},
    {"AS_DATA3", {"186", "186", "186"}},
    {"SLOT_PRESENT", {"187", "187", "187"}},
};
// clang-format on
