// khbench trace and khbench raw as a user runs them: every case of
// tests/golden/trace/cases.txt against its golden file (exit status, standard
// output, standard error), the round trip trace -> tagged lines -> raw vectors
// -> binary files, a long scan through the command line, captures that start
// in another state, and hostile input (overlong lines, long bad samples, a
// byte-order mark).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path k_golden_dir = std::filesystem::path(KHBENCH_SOURCE_DIR) / "tests/golden/trace";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct RUN {
    int status;
    std::string out;
    std::string err;
};

// Runs khbench with `arguments` (split by the shell) in `folder`.
RUN run_khbench(const std::filesystem::path& folder, const std::string& arguments,
                const std::filesystem::path& scratch) {
    const std::filesystem::path out = scratch / "stdout.txt";
    const std::filesystem::path err = scratch / "stderr.txt";
    const std::string command = "cd '" + folder.string() + "' && '" + KHBENCH_EXE + "' " + arguments + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

class TraceCli : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("khbench_e2e_trace_") + info->name();
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        // A folder of its own (mkdtemp), so that two runs of the suite at once never share one.
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / (name + ".XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
        m_scratch = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_scratch, ec);
    }
    std::filesystem::path m_scratch; // files of the test
};

struct GOLDEN_CASE {
    std::string name;
    std::string arguments;
};

std::vector<GOLDEN_CASE> read_cases() {
    std::vector<GOLDEN_CASE> cases;
    std::istringstream lines(read_file(k_golden_dir / "cases.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t blank = line.find(' ');
        cases.push_back({line.substr(0, blank), line.substr(blank + 1)});
    }
    return cases;
}

class GoldenTrace : public TraceCli, public ::testing::WithParamInterface<GOLDEN_CASE> {};

TEST_P(GoldenTrace, MatchesGoldenFile) {
    const GOLDEN_CASE& c = GetParam();
    const RUN run = run_khbench(k_golden_dir, c.arguments, m_scratch);
    const std::string actual =
        "== exit " + std::to_string(run.status) + "\n== stdout\n" + run.out + "== stderr\n" + run.err;
    EXPECT_EQ(actual, read_file(k_golden_dir / (c.name + ".golden")))
        << "khbench " << c.arguments
        << "\nRegenerate with tests/golden/trace/regenerate.sh PATH/TO/khbench after checking the change.";
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTrace, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<GOLDEN_CASE>& param) { return param.param.name; });

TEST(GoldenTraceFiles, EveryGoldenFileHasACase) {
    size_t golden_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(k_golden_dir)) {
        golden_files += entry.path().extension() == ".golden";
    }
    EXPECT_EQ(golden_files, read_cases().size());
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t b : bytes) {
        text += "0123456789ABCDEF"[b >> 4];
        text += "0123456789ABCDEF"[b & 0xF];
    }
    return text;
}

// A trace of random TAP traffic (permuted header): the vectors rebuilt from its
// tagged lines must be the TMS and TDI of every cycle, both printed and written.
TEST_F(TraceCli, TraceDebugLinesRebuildTheRawVectors) {
    std::mt19937 random(11);
    const unsigned cycles = 5003;
    std::vector<uint8_t> tms((cycles + 7) / 8, 0);
    std::vector<uint8_t> tdi((cycles + 7) / 8, 0);
    std::string trace = "tck tdi TDO tms\n";
    for (unsigned i = 0; i < cycles; ++i) {
        const bool tms_bit = random() % 4 == 0;
        const bool tdi_bit = random() & 1;
        const char tdo_bit = (random() & 1) ? '1' : '0';
        tms[i / 8] |= static_cast<uint8_t>(tms_bit << (i % 8));
        tdi[i / 8] |= static_cast<uint8_t>(tdi_bit << (i % 8));
        for (const char tck : {'0', '1'}) {
            trace += {tck, ' ', tdi_bit ? '1' : '0', ' ', tdo_bit, ' ', tms_bit ? '1' : '0', '\n'};
        }
    }
    std::ofstream(m_scratch / "random.trace") << trace;
    const RUN interpreted = run_khbench(m_scratch, "trace random.trace --options debug", m_scratch);
    ASSERT_EQ(interpreted.status, 0) << interpreted.err;
    std::ofstream(m_scratch / "random.tagged") << interpreted.out;
    const RUN raw = run_khbench(m_scratch, "raw random.tagged -o vectors", m_scratch);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out,
              "cycles: " + std::to_string(cycles) + "\ntms: " + hex_of(tms) + "\ntdi: " + hex_of(tdi) + "\n");
    const std::string tms_file = read_file(m_scratch / "vectors.tms");
    const std::string tdi_file = read_file(m_scratch / "vectors.tdi");
    EXPECT_EQ(std::vector<uint8_t>(tms_file.begin(), tms_file.end()), tms);
    EXPECT_EQ(std::vector<uint8_t>(tdi_file.begin(), tdi_file.end()), tdi);
}

// A scan far longer than 64 bits prints every bit, in full hex.
TEST_F(TraceCli, LongScanPrintsItsFullHexText) {
    const unsigned bits = 100003;
    std::string trace = "TMS TCK TDI TDO\n";
    auto cycle = [&trace](bool tms, bool tdi_bit) {
        trace += tms ? "1 0 " : "0 0 ";
        trace += tdi_bit ? "1 0\n" : "0 0\n";
        trace += tms ? "1 1 " : "0 1 ";
        trace += tdi_bit ? "1 0\n" : "0 0\n";
    };
    for (const bool tms : {false, true, false, false}) { // RTI, DR, CDR, SDR
        cycle(tms, false);
    }
    for (unsigned i = 0; i < bits; ++i) {
        cycle(i + 1 == bits, i % 3 == 0); // bits 0, 3, 6, ... set
    }
    cycle(true, false); // UDR
    std::ofstream(m_scratch / "long.trace") << trace;
    const RUN run = run_khbench(m_scratch, "trace long.trace", m_scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    // Digit k from the right holds bits 4k..4k+3; the pattern repeats every 12 bits: 9, 4, 2.
    std::string expected((bits + 3) / 4, '0');
    for (size_t k = 0; k < expected.size(); ++k) {
        unsigned value = 0;
        for (unsigned b = 0; b < 4; ++b) {
            const size_t i = 4 * k + b;
            value |= (i < bits && i % 3 == 0) ? 1u << b : 0u;
        }
        expected[expected.size() - 1 - k] = "0123456789ABCDEF"[value];
    }
    const std::string line = "SDR " + std::to_string(bits) + " TDI (" + expected + ")  TDO (" +
                             std::string(expected.size(), '0') + ");\n";
    EXPECT_NE(run.out.find(line), std::string::npos);
}

const std::string k_columns = "TMS position is at column 0\nTCK position is at column 1\n"
                              "TDI position is at column 2\nTDO position is at column 3\n";

// A line far longer than any trace line ends the run with a message naming the
// file and line; a line just inside the limit is read (and is a bad sample).
TEST_F(TraceCli, OverlongLineEndsTheRunWithFileAndLine) {
    const std::string limit = std::to_string(1 << 20);
    std::ofstream(m_scratch / "long.trace") << "TMS TCK TDI TDO\n1 0 0 0\n\n"
                                            << std::string((1 << 20) + 1, '0') << "\n1 1 0 0\n";
    RUN run = run_khbench(m_scratch, "trace long.trace", m_scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, k_columns + "long.trace:4: line longer than " + limit + " bytes\n");
    EXPECT_EQ(run.err, "khbench: long.trace:4: line longer than " + limit + " bytes\n");

    std::ofstream(m_scratch / "one_line.trace") << std::string(3 << 20, '1');
    run = run_khbench(m_scratch, "trace one_line.trace", m_scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "one_line.trace:1: line longer than " + limit + " bytes\n");

    std::ofstream(m_scratch / "limit.trace") << "TMS TCK TDI TDO\n" << std::string(1 << 20, '1') << "\r\n";
    run = run_khbench(m_scratch, "trace limit.trace", m_scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, k_columns + "Expected tms, tck, tdi and tdo are \"0\" or \"1\"\n1 " +
                           std::string(20, '1') + "...\n");

    const std::string keyword = " *** PGMD JTAG DEBUG *** ";
    std::ofstream(m_scratch / "long.tagged") << keyword << "RTI 0 0\n"
                                             << keyword << std::string(2 << 20, 'x');
    run = run_khbench(m_scratch, "raw long.tagged", m_scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "long.tagged:2: line longer than " + limit + " bytes\n");
    EXPECT_EQ(run.err, "khbench: long.tagged:2: line longer than " + limit + " bytes\n");
}

// Standard output keeps the interpretation's own account of a bad line; standard error
// names the file and the line as an editor counts it (blank lines too, also in a long
// run of usual samples read in place), and a control character of the file reaches
// neither stream as it is.
TEST_F(TraceCli, ErrorsNameFileAndLineOnStandardError) {
    std::string samples; // 40 usual lines from line 4 on, then TDI changes at an edge (line 44)
    for (int i = 0; i < 40; ++i) {
        samples += "0 0 0 0\n";
    }
    struct CASE {
        std::string name;
        std::string text;
        std::string command;
        std::string out_tail; // how standard output ends
        std::string err;
    };
    const CASE cases[] = {
        {"fast.trace", "TMS TCK TDI TDO\n\n\n" + samples + "0 1 1 0\n", "trace",
         "Line 41: expect TMS and TDI to be stable at rising edge of TCK\n",
         "khbench: fast.trace:44: TDI changes at a rising edge of TCK; it must be stable there\n"},
        {"escape.trace", "TMS TCK TDI TDO\r\n1 0 0 0\r\n\r\n1 1 \x1b[2J\x1b]0;x\x07 0\r\n", "trace",
         "Expected tms, tck, tdi and tdo are \"0\" or \"1\"\n4 1 1 \\x1b[2J\\x1b]0;x\\x07 0\n",
         "khbench: escape.trace:4: a sample must be four values, each 0 or 1; this line has 4: 1 1 "
         "\\x1b[2J\\x1b]0;x\\x07 0\n"},
        {"header.trace", "\n \t\nTMS TCK TDI\n", "trace",
         "Expected string for first line contains keywords from\n\t\"TMS TCK TDI TDO\"\n",
         "khbench: header.trace:3: the first non-blank line must name the four columns TMS, TCK, TDI and "
         "TDO (any order, any case)\n"},
        {"state.tagged",
         "noise\n *** PGMD JTAG DEBUG *** RTI 0 0\n\n *** PGMD JTAG DEBUG *** \x1b[1mUDR 0 0\n", "raw",
         "JTAG Debug Keyword error: state bool bool\n",
         "khbench: state.tagged:4: a tagged line holds a TAP state name and two bits, TDI and TDO\n"},
        {"jump.tagged", "x\n *** PGMD JTAG DEBUG *** RTI 0 0\n *** PGMD JTAG DEBUG *** SIR 0 0\n", "raw",
         "which cannot follow RTI in one TCK cycle\n",
         "khbench: jump.tagged:3: tagged line 2 names state SIR, which cannot follow RTI in one TCK cycle\n"},
    };
    for (const CASE& c : cases) {
        std::ofstream(m_scratch / c.name, std::ios::binary) << c.text;
        const RUN run = run_khbench(m_scratch, c.command + " " + c.name, m_scratch);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(run.out.size() >= c.out_tail.size() &&
                    run.out.compare(run.out.size() - c.out_tail.size(), std::string::npos, c.out_tail) == 0)
            << c.name << ": " << run.out;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << c.name;
    }
}

// A bad sample is echoed with each token cut to a readable length.
TEST_F(TraceCli, BadSampleEchoIsCutShort) {
    std::ofstream(m_scratch / "bad.trace")
        << "TMS TCK TDI TDO\n1 0 " << std::string(100000, 'x') << " 0 1 1\n";
    const RUN run = run_khbench(m_scratch, "trace bad.trace", m_scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, k_columns + "Expected tms, tck, tdi and tdo are \"0\" or \"1\"\n6 1 0 " +
                           std::string(20, 'x') + "... 0\n");
}

// Spreadsheet exports put a UTF-8 byte-order mark before the header; tagged
// files saved by an editor may carry one before their first line.
TEST_F(TraceCli, ByteOrderMarkBeforeTheFirstLineIsIgnored) {
    const std::string bom = "\xEF\xBB\xBF";
    std::string samples = "1 0 0 0\n1 1 0 0\n0 0 0 0\n0 1 0 0\n";
    std::ofstream(m_scratch / "plain.trace") << "TMS TCK TDI TDO\n" << samples;
    std::ofstream(m_scratch / "bom.trace") << bom << "TMS TCK TDI TDO\r\n" << samples;
    const RUN plain = run_khbench(m_scratch, "trace plain.trace --options debug", m_scratch);
    const RUN marked = run_khbench(m_scratch, "trace bom.trace --options debug", m_scratch);
    EXPECT_EQ(marked.status, 0) << marked.out;
    EXPECT_EQ(marked.out, plain.out);
    EXPECT_EQ(marked.out, k_columns + " *** PGMD JTAG DEBUG *** RST 0 0\nSTATE (RESET);\n"
                                      " *** PGMD JTAG DEBUG *** RTI 0 0\nRUNTEST IDLE 1 TCK;\n");

    std::ofstream(m_scratch / "bom.tagged") << bom << " *** PGMD JTAG DEBUG *** RTI 1 0\n";
    const RUN raw = run_khbench(m_scratch, "raw bom.tagged", m_scratch);
    EXPECT_EQ(raw.status, 0) << raw.out;
    EXPECT_EQ(raw.out, "cycles: 1\ntms: 00\ntdi: 01\n");
}

// A capture that starts mid-stream: raw walks from the state given with
// --start, as trace does, and rebuilds the same vectors.
TEST_F(TraceCli, RawStartsFromTheGivenState) {
    // From Shift-DR: Shift-DR twice, Exit1-DR, Update-DR, Run-Test/Idle twice.
    const std::string tms = "001100";
    const std::string tdi = "101000";
    std::string trace = "TMS TCK TDI TDO\n";
    for (size_t i = 0; i < tms.size(); ++i) {
        for (const char tck : {'0', '1'}) {
            trace += {tms[i], ' ', tck, ' ', tdi[i], ' ', '0', '\n'};
        }
    }
    std::ofstream(m_scratch / "mid.trace") << trace;
    const RUN interpreted = run_khbench(m_scratch, "trace mid.trace --start sdr --options debug", m_scratch);
    ASSERT_EQ(interpreted.status, 0) << interpreted.out;
    std::ofstream(m_scratch / "mid.tagged") << interpreted.out;

    RUN raw = run_khbench(m_scratch, "raw mid.tagged", m_scratch);
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.out, "Unable extract raw JTAG: tagged line 1 names state SDR, which cannot follow RST "
                       "(Test-Logic-Reset) in one TCK cycle\n");

    // TMS 0 0 1 1 0 0 and TDI 1 0 1 0 0 0, bit i of the sequence at bit i%8.
    raw = run_khbench(m_scratch, "raw mid.tagged --start sdr", m_scratch);
    EXPECT_EQ(raw.status, 0) << raw.out;
    EXPECT_EQ(raw.out, "cycles: 6\ntms: 0C\ntdi: 05\n");

    raw = run_khbench(m_scratch, "raw mid.tagged --start E1DR", m_scratch);
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.out,
              "Unable extract raw JTAG: tagged line 1 names state SDR, which cannot follow E1DR (the "
              "start state) in one TCK cycle\n");

    raw = run_khbench(m_scratch, "raw mid.tagged --start SHIFT", m_scratch);
    EXPECT_EQ(raw.status, 4);
    EXPECT_EQ(raw.out,
              "Invalid JTAG State\n   Valid JTAG State:\n\t\tRST  RTI  DR  CDR  SDR  E1DR  PDR  E2DR  "
              "\n\t\tUDR  IR  CIR  SIR  E1IR  PIR  E2IR  UIR  \n");
    EXPECT_EQ(raw.err, "khbench: invalid start state 'SHIFT'\n");
}

} // namespace
