// PGMD_TOOL_MANAGER / PGMD_JTAG_EXTRACTOR through the library API: results,
// printed text, the process-wide debug-port tracking, option words, both ways
// of reading a sample line, long lines, raw-vector arrays and the internal
// errors of broken preconditions. (Every printed form is also pinned by the
// golden files of the trace command.)
#include "pgmd_tool_manager.h"
#include "test_support.h"
#include "trace_test_support.h"

#include <memory>

namespace {

struct RUN_RESULT {
    bool ok;
    std::string out;
};

// Runs extract_jtag_info on a new PGMD_TOOL_MANAGER and captures what it prints. Because the
// manager is new on each call, anything one trace passes to the next, such as the debug-port
// selection, cannot live in the manager instance.
RUN_RESULT interpret(const std::string& path, const std::string& start = "",
                     const std::string& options = "") {
    PGMD_TOOL_MANAGER tools;
    RUN_RESULT result{false, ""};
    result.out = stdout_of([&] { result.ok = tools.extract_jtag_info(path, start, options); });
    return result;
}

// The column report that opens the output of every trace here whose header names TMS, TCK, TDI and
// TDO in that order, before any statement.
const std::string k_columns = "TMS position is at column 0\nTCK position is at column 1\n"
                              "TDI position is at column 2\nTDO position is at column 3\n";

// 35-bit DPACC/APACC scan-in word.
uint64_t access_word(unsigned rnw, unsigned address, uint32_t data) {
    // RnW sits in bit 0, the two address bits in bits 1–2 and the data in bits 3–34. For example,
    // access_word(1, 3, 0) = 1 | 6 = 7, which prints as TDI (000000007). An address above 3 would
    // run into the data field.
    return rnw | (address << 1) | (static_cast<uint64_t>(data) << 3);
}

TEST(TraceInterpreter, PrintsStatementsOfAResetIdleAndScans) {
    TEMP_FOLDER folder;
    TRACE_WRITER trace;
    trace.cycles("11111000");
    // This TRACE_WRITER::scan takes (ir, tdi, bits, tdo), so this is a 4-bit SIR of 0x3. The
    // expected text shows one RUNTEST IDLE 1 TCK after each scan.
    trace.scan(true, 0x3, 4);
    trace.scan(false, 0x1234, 16, 0xBEEF);
    const RUN_RESULT run = interpret(folder.write("t.trace", trace.text()));
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, k_columns +
                           "STATE (RESET);\nRUNTEST IDLE 3 TCK;\nSIR 4 TDI (3);\nRUNTEST IDLE 1 TCK;\n"
                           "SDR 16 TDI (1234)  TDO (BEEF);\nRUNTEST IDLE 1 TCK;\n");
}

TEST(TraceInterpreter, DebugPortSelectionCarriesFromOneTraceToTheNext) {
    TEMP_FOLDER folder;
    // First trace: DPACC selected, access port 0 bank 0 chosen by a SELECT write.
    TRACE_WRITER first;
    // Instruction 10 (0xA) is the DPACC selection named above. Instruction 11 (0xB) in the third
    // trace is APACC.
    first.cycles("10");
    first.scan(true, 10, 4);
    // A write to address 2 with data 0, which the comment above reads as SELECT choosing access
    // port 0, bank 0. TDO 2 is what the decoder reports as status 1.
    first.scan(false, access_word(0, 2, 0x00000000), 35, 2);
    // ASSERT rather than EXPECT, because the later traces only decode as expected if this
    // selection was recorded.
    ASSERT_TRUE(interpret(folder.write("first.trace", first.text()), "", "armcs-dp").ok);
    // Second trace, on a new tool manager, has no instruction scan: its data
    // scan is still read as a DPACC access.
    TRACE_WRITER second;
    second.cycles("10");
    // TDO = 2 | 0x12345678 << 3 = 0x91A2B3C2. The decoder takes the scan-out 0x12345678 from bits
    // 3–34 and the status from bits 0–2.
    second.scan(false, access_word(1, 3, 0), 35, 2 | (0x12345678ull << 3));
    EXPECT_EQ(interpret(folder.write("second.trace", second.text()), "", "armcs-dp").out,
              k_columns + "STATE (RESET);\nRUNTEST IDLE 1 TCK;\nSDR 35 TDI (000000007)  TDO (091A2B3C2);"
                          "\t! Read from RDBUF register with a scan-in 0x00000000, status is 1, scan-out "
                          "0x12345678\nRUNTEST IDLE 1 TCK;\n");
    // Third trace selects APACC: the register names use the port and bank of the first trace.
    TRACE_WRITER third;
    third.cycles("10");
    third.scan(true, 11, 4);
    // Address 1 under APACC is decoded as TAR. The port and bank in its name can only come from
    // the first trace's SELECT write.
    third.scan(false, access_word(0, 1, 0x20000000), 35, 2);
    const std::string out = interpret(folder.write("third.trace", third.text()), "", "armcs-dp").out;
    EXPECT_NE(out.find("\t! Write to TAR register with scan-in 0x20000000, status is 1"), std::string::npos)
        << out;
    // Without the option the scans end with a bare newline and nothing is decoded.
    const std::string plain = interpret(folder.path("third.trace")).out;
    EXPECT_NE(plain.find("SIR 4 TDI (B);\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find('!'), std::string::npos) << plain;
}

struct OPTIONS_CASE {
    const char* options;
    bool debug_lines;
    bool annotation;
    // The warning's wording is matched exactly as printed, spelling included.
    const char* warning; // text of the TDO warning, "" when none is printed
    const char* tdo;     // scanned TDO bits
};

TEST(TraceInterpreter, OptionWordsAreFoundAnywhereInTheOptionsText) {
    TEMP_FOLDER folder;
    TRACE_WRITER trace;
    trace.cycles("10");
    // IR scan of 0xE (4 bits). With armcs-dp it is annotated as the IDCODE instruction.
    trace.scan(true, 14, 4);
    // One DR edge whose TDO rises with the edge sample.
    trace.cycles("100");
    trace.line("1 0 0 0");
    trace.line("1 1 0 1");
    trace.cycles("10");
    const std::string path = folder.write("t.trace", trace.text());
    // The words are found as plain substrings: "xxno_warningxx" still turns warnings off, and
    // "debugarmcs-dpno_warning" turns on all three options. ctdo makes the scan report the edge's
    // TDO (1) instead of the previous one (0).
    const OPTIONS_CASE cases[] = {
        {"", false, false, "previous TDO value", "0"},
        {"debug", true, false, "previous TDO value", "0"},
        {"armcs-dp,ctdo", false, true, "cuurent TDO value", "1"},
        {"xxno_warningxx ctdo", false, false, "", "1"},
        {"debugarmcs-dpno_warning", true, true, "", "0"},
        {"DEBUG ARMCS-DP", false, false, "previous TDO value", "0"}, // the words are case-sensitive
    };
    for (const OPTIONS_CASE& c : cases) {
        const RUN_RESULT run = interpret(path, "", c.options);
        SCOPED_TRACE(c.options);
        EXPECT_TRUE(run.ok);
        // The debug option adds a tagged line per cycle. The test looks only for the one that
        // names SIR with two zero bits.
        EXPECT_EQ(run.out.find(" *** PGMD JTAG DEBUG *** SIR 0 0\n") != std::string::npos, c.debug_lines);
        EXPECT_EQ(run.out.find("! Issued IDCODE IR") != std::string::npos, c.annotation);
        EXPECT_NE(run.out.find(std::string("SDR 1 TDI (0)  TDO (") + c.tdo + ");"), std::string::npos)
            << run.out;
        // An empty warning means no "Warning" may appear anywhere in the output.
        if (*c.warning != '\0') {
            EXPECT_NE(
                run.out.find(std::string(" !!! Warning !!! Line 32: expect TDO to be stable at rising edge "
                                         "of TCK, will used ") +
                             c.warning + "\n"),
                std::string::npos)
                << run.out;
        } else {
            EXPECT_EQ(run.out.find("Warning"), std::string::npos) << run.out;
        }
    }
}

TEST(TraceInterpreter, EverySpellingOfASampleLineReadsTheSame) {
    TEMP_FOLDER folder;
    TRACE_WRITER trace;
    trace.cycles("11010");
    trace.scan(false, 0x2D, 6, 0x11);
    const RUN_RESULT reference = interpret(folder.write("plain.trace", trace.text()));
    ASSERT_TRUE(reference.ok);
    // Respell every sample line: tabs, runs of blanks, leading and trailing
    // white space, carriage returns, form feeds at the ends.
    const char* spellings[] = {"%c\t%c\t%c\t%c", "  %c   %c %c\t %c  ", "%c %c %c %c\r", "\f%c %c %c %c\v",
                               "\t%c %c %c %c\t"};
    for (const char* spelling : spellings) {
        // The header is respelt too, with mixed case, padding and a CR, so column names must be
        // matched without regard to case or spacing.
        std::string text = "  tms\ttck TDI   tdo \r\n";
        // This relies on the writer's layout: each sample line is exactly 7 characters, "b b b b",
        // plus a newline. Line k therefore starts 8·k bytes after the header, and its four bits
        // sit at offsets 0, 2, 4 and 6.
        size_t start = trace.text().find('\n') + 1;
        while (start < trace.text().size()) {
            const std::string_view line(trace.text().data() + start, 7);
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), spelling, line[0], line[2], line[4], line[6]);
            // A blank line follows every sample, so blank lines must be skipped without changing
            // the result.
            text += std::string(buffer) + "\n\n";
            start += 8;
        }
        SCOPED_TRACE(spelling);
        const RUN_RESULT run = interpret(folder.write("respelt.trace", text));
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.out, reference.out);
    }
}

TEST(TraceInterpreter, InPlaceDecodingAgreesWithLineByLineAcrossBlocks) {
    // Over a megabyte of usual sample lines (several reader blocks), with blank
    // lines and carriage-return lines here and there, ending in a TMS change at
    // an edge: read in place, then with every line respelt for the general
    // path, the statements and the quoted line number must be the same.
    TEMP_FOLDER folder;
    TRACE_WRITER trace;
    trace.cycles("111110");
    // 4000 scans: every fifth one is a 4-bit IR scan and the rest are 35-bit DR scans. The
    // products of i give varied bit patterns in every scan.
    for (unsigned i = 0; i < 4000; ++i) {
        trace.scan(i % 5 == 0, 0x9E3779B97F4A7C15ull * (i + 1), i % 5 == 0 ? 4 : 35,
                   0xC2B2AE3D27D4EB4Full * i);
    }
    // The trace ends with TMS going from 0 to 1 at a rising edge of TCK, so both reads must fail
    // with the same message.
    trace.line("0 0 0 0");
    trace.line("1 1 0 0");
    std::string usual = "TMS TCK TDI TDO\n";
    std::string respelt = usual;
    size_t start = usual.size();
    // Both texts get the same blank line before each sample whose index is a multiple of 1499.
    // Only the usual text gets CRLF endings, on every 997th sample. The respelt text uses tabs
    // throughout, which forces the general line reader.
    for (unsigned n = 0; start < trace.text().size(); ++n, start += 8) {
        const std::string_view line(trace.text().data() + start, 7);
        if (n % 1499 == 0) {
            usual += "\n";
            respelt += "\n";
        }
        usual += std::string(line) + (n % 997 == 0 ? "\r\n" : "\n");
        respelt += std::string{line[0], '\t', line[2], '\t', line[4], '\t', line[6], '\n'};
    }
    // Over 1 MiB, so the in-place reader has to cross several block boundaries.
    ASSERT_GT(usual.size(), 1u << 20);
    const RUN_RESULT in_place = interpret(folder.write("usual.trace", usual));
    const RUN_RESULT by_line = interpret(folder.write("respelt.trace", respelt));
    EXPECT_FALSE(in_place.ok);
    EXPECT_FALSE(by_line.ok);
    EXPECT_EQ(in_place.out, by_line.out);
    // This counts two sample lines per TCK cycle: 6 reset cycles, 800 IR scans at 10 cycles and
    // 3200 DR scans at 40 cycles, plus the final pair. That gives 268014, with no header or blank
    // lines counted.
    const std::string last_line = std::to_string(2 * (6 + 800 * 10 + 3200 * 40) + 2);
    EXPECT_NE(in_place.out.find("Line " + last_line + ": expect TMS and TDI"), std::string::npos)
        << in_place.out.substr(in_place.out.size() - 200);
}

TEST(TraceInterpreter, LinesLongerThanTheOldBufferAreReadWhole) {
    TEMP_FOLDER folder;
    // The header pads TMS with 700 blanks, and the samples carry 1000 tabs or 600 blanks. Each
    // line is longer than the old buffer, so it must be read whole.
    TRACE_WRITER trace("TMS" + std::string(700, ' ') + "TCK TDI TDO");
    trace.line("1 0 0 0" + std::string(1000, '\t'));
    trace.line(std::string(600, ' ') + "1 1 0 0");
    // A fifth value follows 600 blanks. It is only seen if the whole line is read, and it makes
    // the run fail with the value-count message.
    trace.line("0 0 0 0 " + std::string(600, ' ') + "1");
    const RUN_RESULT run = interpret(folder.write("long.trace", trace.text()));
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.out,
              k_columns + "STATE (RESET);\nExpected tms, tck, tdi and tdo are \"0\" or \"1\"\n5 0 0 0 0\n");
}

TEST(TraceInterpreter, UnreadableInputFails) {
    TEMP_FOLDER folder;
    // A folder exists but cannot be read as a trace.
    const RUN_RESULT run = interpret(folder.path(""));
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.out, "");
}

// The short state names are accepted in any case. SVF names such as RESET and IDLE, a trailing
// blank and the empty string are rejected, and the list of valid names is printed.
TEST(TraceInterpreter, StateNamesAreCheckedWithoutRegardToCase) {
    PGMD_TOOL_MANAGER tools;
    for (const char* name : {"RST", "rti", "e2Dr", "UIR", "sir"}) {
        bool ok = false;
        EXPECT_EQ(stdout_of([&] { ok = tools.check_jtag_state_name(name); }), "");
        EXPECT_TRUE(ok) << name;
    }
    for (const char* name : {"", "RESET", "SDR ", "IDLE"}) {
        bool ok = true;
        EXPECT_EQ(stdout_of([&] { ok = tools.check_jtag_state_name(name); }),
                  "Invalid JTAG State\n   Valid JTAG State:\n\t\tRST  RTI  DR  CDR  SDR  E1DR  PDR  E2DR  "
                  "\n\t\tUDR  IR  CIR  SIR  E1IR  PIR  E2IR  UIR  \n");
        EXPECT_FALSE(ok) << name;
    }
}

// Each broken precondition is reported as the text of the failed check. The missing file, the
// unknown start state "SHIFT", and a non-null *tms or *tdi for extract_raw_jtag are each caught.
TEST(TraceInterpreter, BrokenPreconditionsAreInternalErrors) {
    TEMP_FOLDER folder;
    const std::string path = folder.write("t.trace", "TMS TCK TDI TDO\n");
    PGMD_TOOL_MANAGER tools;
    EXPECT_EQ(internal_error_of([&] { tools.extract_jtag_info(folder.path("missing"), "", ""); }),
              "FIO_FILE_SYSTEM::exists(input.c_str())");
    EXPECT_EQ(internal_error_of([&] { tools.extract_jtag_info(path, "SHIFT", ""); }),
              "m_current_state >= RST && m_current_state < PGMD_MAX_STATE");
    BYTE byte = 0;
    BYTE* used = &byte;
    BYTE* none = nullptr;
    const std::string expected = "FIO_FILE_SYSTEM::exists(input.c_str()) && *tms == NULL && *tdi == NULL";
    EXPECT_EQ(internal_error_of([&] { tools.extract_raw_jtag(folder.path("missing"), &none, &none); }),
              expected);
    BYTE* tdi = nullptr;
    EXPECT_EQ(internal_error_of([&] { tools.extract_raw_jtag(path, &used, &tdi); }), expected);
    // After the failure, the caller's pointers are left as they were.
    EXPECT_EQ(used, &byte);
    EXPECT_EQ(tdi, nullptr);
    EXPECT_EQ(internal_error_of([&] { tools.extract_raw_jtag(path, "SHIFT", &none, &tdi); }),
              "start >= RST && start < PGMD_MAX_STATE");
    EXPECT_EQ(tdi, nullptr);
}

// ---------------------------------------------------------------------------
// Raw extraction
// ---------------------------------------------------------------------------

struct RAW_RESULT {
    unsigned long cycles;
    std::vector<BYTE> tms;
    std::vector<BYTE> tdi;
    std::string out;
};

// Owns the two arrays extract_raw_jtag hands back by freeing them as BYTE[]. It checks that both
// are null exactly when the cycle count is 0, then copies (cycles + 7) / 8 bytes of each.
RAW_RESULT extract(const std::string& path) {
    PGMD_TOOL_MANAGER tools;
    BYTE* tms = nullptr;
    BYTE* tdi = nullptr;
    RAW_RESULT result{0, {}, {}, ""};
    result.out = stdout_of([&] { result.cycles = tools.extract_raw_jtag(path, &tms, &tdi); });
    const std::unique_ptr<BYTE[]> tms_owner(tms);
    const std::unique_ptr<BYTE[]> tdi_owner(tdi);
    EXPECT_EQ(tms == nullptr, result.cycles == 0);
    EXPECT_EQ(tdi == nullptr, result.cycles == 0);
    if (result.cycles != 0) {
        result.tms.assign(tms, tms + (result.cycles + 7) / 8);
        result.tdi.assign(tdi, tdi + (result.cycles + 7) / 8);
    }
    return result;
}

// Packs bit i into byte i / 8 at bit i % 8, low bit first. For example, nine bits with only the
// last set give {0x00, 0x01}.
std::vector<BYTE> pack(const std::vector<bool>& bits) {
    std::vector<BYTE> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) {
            bytes[i / 8] |= static_cast<BYTE>(1u << (i % 8));
        }
    }
    return bytes;
}

TEST(RawExtraction, RebuildsTheVectorsOfAnInterpretedTrace) {
    TEMP_FOLDER folder;
    TRACE_WRITER trace;
    trace.cycles("111110");
    trace.scan(true, 0x2A5, 10);
    trace.scan(false, 0xF0F0F0F0F0ull, 40, 0x123);
    trace.cycles("10100001111");
    // The tagged lines of the debug option are fed back in as the raw input. The decoded armcs-dp
    // comments in the same text must not disturb extraction.
    const std::string tagged = interpret(folder.write("t.trace", trace.text()), "", "debug,armcs-dp").out;
    const RAW_RESULT raw = extract(folder.write("t.tagged", tagged));
    EXPECT_EQ(raw.out, "");
    ASSERT_EQ(raw.cycles, trace.tms().size());
    EXPECT_EQ(raw.tms, pack(trace.tms()));
    EXPECT_EQ(raw.tdi, pack(trace.tdi()));
}

TEST(RawExtraction, RejectsWhatCannotBeRebuilt) {
    TEMP_FOLDER folder;
    const std::string keyword = " *** PGMD JTAG DEBUG *** ";
    struct CASE {
        const char* name;
        std::string text;
        const char* out;
    } cases[] = {
        {"no tagged lines", "SDR 1 TDI (1)  TDO (0);\n\n", "Unable extract any raw JTAG\n"},
        {"two tokens", keyword + "RTI 1\n", "JTAG Debug Keyword error: state bool bool\n"},
        {"four tokens", keyword + "RTI 1 0 0\n", "JTAG Debug Keyword error: state bool bool\n"},
        {"tdo not a bit", keyword + "RTI 1 x\n", "JTAG Debug Keyword error: state bool bool\n"},
        {"first state unreachable", keyword + "CDR 0 0\n",
         "Unable extract raw JTAG: tagged line 1 names state CDR, which cannot follow RST (Test-Logic-Reset) "
         "in "
         "one TCK cycle\n"},
        {"later state unreachable", keyword + "RTI 0 0\n" + keyword + "UDR 0 0\n",
         "Unable extract raw JTAG: tagged line 2 names state UDR, which cannot follow RTI in one TCK "
         "cycle\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const RAW_RESULT raw = extract(folder.write("t.tagged", c.text));
        EXPECT_EQ(raw.cycles, 0u);
        EXPECT_EQ(raw.out, c.out);
    }
}

TEST(RawExtraction, NineCyclesFillTwoBytes) {
    TEMP_FOLDER folder;
    const std::string keyword = " *** PGMD JTAG DEBUG *** ";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += keyword + "RST 0 0\n";
    }
    // TMS is rebuilt from the states: staying in RST for eight cycles needs TMS 1 (0xFF), and
    // moving to RTI needs 0. The ninth cycle's TDI of 1 lands in bit 0 of the second byte.
    text += keyword + "RTI 1 1\n";
    const RAW_RESULT raw = extract(folder.write("t.tagged", text));
    ASSERT_EQ(raw.cycles, 9u);
    EXPECT_EQ(raw.tms, (std::vector<BYTE>{0xFF, 0x00}));
    EXPECT_EQ(raw.tdi, (std::vector<BYTE>{0x00, 0x01}));
}

} // namespace
