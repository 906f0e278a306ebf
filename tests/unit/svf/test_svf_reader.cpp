// The SVF reader: statements, values and their bit order, and every syntax error with
// its file and line, in the play pass (values kept) and the check pass alike.
#include "svf_test_support.h"

namespace {

using namespace svf_test;

// Reads `text`; the statements, or the error.
struct READ_RESULT {
    // Every statement next() handed out, in file order; when reading stops at an error, the
    // statements read before it stay here.
    std::vector<SVF_STATEMENT> statements;
    // Empty when the whole file was read; otherwise the reader's message, which starts with the
    // file's path and line.
    std::string error;
};

// Writes `text` to f.svf in `folder`, replacing whatever an earlier call left there, and reads it
// to the end. keep_values false gives the check pass, which must find the same statements and
// errors.
READ_RESULT read_all(const FOLDER& folder, const std::string& text, bool keep_values = true) {
    READ_RESULT result;
    SVF_READER reader(folder.write("f.svf", text), keep_values);
    SVF_STATEMENT statement;
    // next() returns false both at the end of the file and at an error, so only error() tells the
    // two apart.
    while (reader.next(statement)) {
        result.statements.push_back(statement);
    }
    result.error = reader.error();
    return result;
}

// Prints the bytes from the last to the first, two digits each, so the most significant byte comes
// first as in an SVF value. For example, bytes {0xBC, 0x0A} print as "0ABC"; an empty vector
// prints "".
std::string bytes_hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = bytes.size(); i-- > 0;) {
        static constexpr char k_digits[] = "0123456789ABCDEF";
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 0xF];
    }
    return text;
}

// Bit 0 of a value lands in the low bit of bytes[0]. For example, "SDR 16 TDI (1)" gives bytes
// {0x01, 0x00}, printed "0001". Zeros above the length are accepted and stored nowhere.
TEST(SvfReader, ValuesTurnIntoBitsLeastSignificantFirst) {
    struct CASE {
        const char* text;
        const char* bytes; // the value's bytes, last byte first
    };
    const CASE cases[] = {
        {"SDR 8 TDI (A5);", "A5"},
        {"SDR 12 TDI (ABC);", "0ABC"},
        {"SDR 12 TDI (0ABC);", "0ABC"},         // a leading zero more than the length needs
        {"SDR 12 TDI (000000000ABC);", "0ABC"}, // many
        {"SDR 16 TDI (1);", "0001"},            // leading zeros left out
        {"SDR 9 TDI (1FF);", "01FF"},
        {"SDR 3 TDI (7);", "07"},
        {"SDR 40 TDI (12 3456\n 789A);", "123456789A"}, // blanks and line ends inside a value
        {"sdr 8 tdi (a5);", "A5"},                      // any case
        {"SDR 0 TDI ();", ""},
        {"SDR 4 TDI(F);", "0F"}, // no blank before '('
    };
    // One folder serves every case; each read rewrites f.svf.
    FOLDER folder;
    for (const CASE& c : cases) {
        const READ_RESULT read = read_all(folder, c.text);
        ASSERT_EQ(read.error, "") << c.text;
        ASSERT_EQ(read.statements.size(), 1u) << c.text;
        // A 3-bit value still fills a whole byte, so it prints "07", and a 12-bit one prints
        // "0ABC".
        EXPECT_EQ(bytes_hex(read.statements[0].tdi.bits), c.bytes) << c.text;
    }
}

// The text holds 16 statements: the "!" and "//" comments and the empty statements of ";;" yield
// none, and the last STATE spans three lines.
TEST(SvfReader, ReadsEveryStatementOfTheSubset) {
    FOLDER folder;
    const READ_RESULT read =
        read_all(folder, "! a comment\n"
                         "TRST OFF;\n"
                         "ENDIR IRPAUSE; // another comment\n"
                         "ENDDR DRPAUSE;\n"
                         "HIR 4 TDI (F); HDR 1 TDI (0); TIR 0; TDR 2 TDI (0) TDO (3) MASK (1);\n"
                         "FREQUENCY 1.0E+06 HZ;\n"
                         "FREQUENCY;\n"
                         "STATE RESET IDLE;\n"
                         "SIR 10 TDI (006) SMASK (3FF);\n"
                         "SDR 32 TDI (0) TDO (0310D6B5) MASK (FFFFFFFF);\n"
                         "RUNTEST IDLE 100 TCK 1E-3 SEC MAXIMUM 1 SEC ENDSTATE DRPAUSE;\n"
                         "RUNTEST 50021E-6 SEC;\n"
                         "RUNTEST 1.0E+03 TCK;\n"
                         ";;\n"
                         "STATE\n  DRPAUSE\n;\n");
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.statements.size(), 16u);
    EXPECT_EQ(read.statements[0].command, SVF_COMMAND::TRST);
    EXPECT_EQ(read.statements[0].trst, SVF_TRST::OFF);
    EXPECT_EQ(read.statements[1].states, std::vector<TPC_TAP_STATE>{TPC_TAP_PIR});
    EXPECT_EQ(read.statements[2].line, 4u);
    EXPECT_EQ(read.statements[6].command, SVF_COMMAND::TDR);
    // The TDR line gives TDO and MASK but no SMASK, so only those two report given.
    EXPECT_TRUE(read.statements[6].tdo.given && read.statements[6].mask.given);
    EXPECT_FALSE(read.statements[6].smask.given);
    EXPECT_TRUE(read.statements[7].has_frequency);
    EXPECT_DOUBLE_EQ(read.statements[7].frequency, 1e6);
    // A FREQUENCY with no value reads as a statement without a frequency, not as an error.
    EXPECT_FALSE(read.statements[8].has_frequency);
    EXPECT_EQ(read.statements[9].states, (std::vector<TPC_TAP_STATE>{TPC_TAP_RST, TPC_TAP_RTI}));
    EXPECT_TRUE(read.statements[10].smask.given);
    // Index 12 is the RUNTEST that uses every optional part: run state, count, minimum, maximum
    // and end state.
    const SVF_STATEMENT& runtest = read.statements[12];
    EXPECT_TRUE(runtest.has_run_state && runtest.has_count && runtest.has_min_time && runtest.has_max_time &&
                runtest.has_end_state);
    EXPECT_EQ(runtest.run_count, 100u);
    EXPECT_DOUBLE_EQ(runtest.min_time, 1e-3);
    EXPECT_EQ(runtest.end_state, TPC_TAP_PDR);
    EXPECT_TRUE(read.statements[13].has_min_time && !read.statements[13].has_count);
    // A time alone, with no TCK count, reads as a minimum time only.
    EXPECT_DOUBLE_EQ(read.statements[13].min_time, 50021e-6);
    // A count written with an exponent, 1.0E+03, still reads as the whole number 1000.
    EXPECT_EQ(read.statements[14].run_count, 1000u);
    EXPECT_EQ(read.statements[15].line, 15u);
}

// Each message must be the file's full path, a colon, then the expected text starting with the
// line number.
TEST(SvfReader, EveryErrorNamesItsFileAndLine) {
    struct CASE {
        const char* text;
        const char* error; // after "FILE:"
    };
    const CASE cases[] = {
        {"SIR 8 TDI (00);\nFOO 1;\n", "2: unknown statement 'FOO'"},
        {"PIO (HLX);\n", "1: PIO is not supported: the bench's cables have no parallel test pins"},
        {"\n\nPIOMAP (IN A OUT B);\n",
         "3: PIOMAP is not supported: the bench's cables have no parallel test pins"},
        {"SDR 8 TDI (1FF);\n", "1: SDR 8: the TDI value does not fit in 8 bits"},
        {"SDR 3 TDI (8);\n", "1: SDR 3: the TDI value does not fit in 3 bits"},
        {"SDR 8 TDI (0A)\n TDO (\n G0);\n", "3: SDR: 'G' in the TDO value is not a hex digit"},
        {"SDR 8 TDI (00) TDI (01);\n", "1: SDR: TDI is given twice"},
        {"SDR x TDI (00);\n", "1: SDR: the length 'X' is not a whole number"},
        {"SDR 8 TDO 00;\n", "1: SDR: '(' should follow TDO"},
        {"SDR 8 TDI (00) BOGUS (1);\n", "1: SDR: 'BOGUS' where TDI, TDO, MASK, SMASK or ';' should follow"},
        {"SDR 8 TDI (00)\n", "1: the file ends inside this SDR statement (a ';' is missing)"},
        {"SDR 8 TDI (00\n\n", "1: the file ends inside the TDI value of SDR (a ')' is missing)"},
        {"SDR 268435457 TDI (0);\n", "1: SDR 268435457: longer than the 268435456 bits a scan may have"},
        {"ENDDR DRSHIFT;\n", "1: ENDDR: DRSHIFT is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)"},
        {"ENDIR IDLE IRPAUSE;\n", "1: ENDIR takes one state"},
        {"STATE DRSELECT DRCAPTURE;\n",
         "1: STATE: DRCAPTURE is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)"},
        {"STATE IDEL;\n", "1: STATE: 'IDEL' is not a TAP state"},
        {"STATE;\n", "1: STATE names no state"},
        {"RUNTEST;\n", "1: RUNTEST: a clock count (100 TCK) or a minimum time (1E-3 SEC) must be given"},
        {"RUNTEST 1.5 TCK;\n", "1: RUNTEST: the clock count '1.5' is not a whole number"},
        {"RUNTEST 10 TCK ENDSTATE;\n", "1: RUNTEST: ENDSTATE must be followed by a TAP state"},
        {"RUNTEST 10 TCK 1 SEC MAXIMUM 2;\n",
         "1: RUNTEST: MAXIMUM must be followed by a time in seconds (MAXIMUM 1E-3 SEC)"},
        {"RUNTEST 10 TCK LATER;\n", "1: RUNTEST: 'LATER' is out of place"},
        {"RUNTEST DRSHIFT 10 TCK;\n",
         "1: RUNTEST: DRSHIFT is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)"},
        {"FREQUENCY 1E6;\n", "1: ';' where HZ should follow"},
        {"FREQUENCY -5 HZ;\n", "1: FREQUENCY: '-5' is not a frequency in Hz"},
        {"TRST MAYBE;\n", "1: TRST: 'MAYBE' where ON, OFF, Z or ABSENT should follow"},
        {"TRST ON\nSIR 8 TDI (0);\n", "2: 'SIR' where the ';' that ends TRST should follow"},
        {"SIR 8 TDI (00); / SIR 8 TDI (00);\n", "1: '/' cannot start a statement"},
        {"(00);\n", "1: '(' cannot start a statement"},
    };
    FOLDER folder;
    // Each case runs in both passes, because the check pass keeps no values yet must refuse the
    // same text with the same message.
    for (const bool keep : {true, false}) {
        for (const CASE& c : cases) {
            // read_all rewrites f.svf for each case, so the path in the message stays the same
            // across cases.
            const READ_RESULT read = read_all(folder, c.text, keep);
            EXPECT_EQ(read.error, folder.path("f.svf") + ":" + c.error)
                << c.text << (keep ? "" : " (check pass)");
        }
    }
}

// The padded case has four million zeros before a "1" in a 1-bit scan. It must read without error,
// and its TDI must keep a single byte.
TEST(SvfReader, AValuePaddedWithZerosCostsNoMemoryAndAnOverlongOneStopsEarly) {
    FOLDER folder;
    // Four million leading zeros before a one-bit value: fine, and nothing of it is kept.
    const READ_RESULT padded = read_all(folder, "SDR 1 TDI (" + std::string(4000000, '0') + "1);");
    ASSERT_EQ(padded.error, "");
    EXPECT_EQ(padded.statements[0].tdi.bits.size(), 1u);
    // A value that grows past its length is refused at the digit that does not fit.
    const READ_RESULT overlong = read_all(folder, "SDR 8 TDI (\n123" + std::string(4000000, '4') + ");");
    EXPECT_EQ(overlong.error, folder.path("f.svf") + ":2: SDR 8: the TDI value does not fit in 8 bits");
}

TEST(SvfReader, MissingFileIsReported) {
    // No such file exists, so opening fails at construction: is_open() is false and error() gives
    // the path and the system's reason.
    SVF_READER reader("/nonexistent/x.svf", true);
    EXPECT_FALSE(reader.is_open());
    EXPECT_EQ(reader.error(), "/nonexistent/x.svf: cannot be opened for reading: No such file or directory");
}

} // namespace
