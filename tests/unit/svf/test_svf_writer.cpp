// The SVF writer: the statements a trace becomes, that they replay the trace's scans
// (through the machine), the reads --svf-check compares (and the ones it leaves
// alone), and the trace errors it reports.
#include "svf_test_support.h"

#include <algorithm>

namespace {

using namespace svf_test;

using EVENTS = std::vector<std::string>;

// Writes the SVF of `trace`; its text, or "" when the writing failed (with `error`).
std::string svf_of(const FOLDER& folder, const std::string& trace, bool check = false,
                   std::string* error = nullptr, const std::string& start = "") {
    SVF_WRITE_SETTINGS settings;
    settings.trace_path = folder.write("trace.csv", trace);
    settings.output_path = folder.path("out.svf");
    settings.check_reads = check;
    settings.start_state = start;
    settings.title = "a test trace";
    std::string message;
    settings.message = [&message](const std::string& line) { message = line; };
    std::filesystem::remove(settings.output_path);
    if (!svf_write(settings)) {
        if (error) {
            *error = message;
        }
        return "";
    }
    return folder.read("out.svf");
}

// The statements of an SVF text, comments and the fixed opening left out.
std::vector<std::string> statements(const std::string& svf) {
    std::vector<std::string> lines;
    std::istringstream in(svf);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '!') {
            lines.push_back(line);
        }
    }
    const std::vector<std::string> opening = {"ENDIR IDLE;", "ENDDR IDLE;", "HIR 0;",
                                              "HDR 0;",      "TIR 0;",      "TDR 0;"};
    EXPECT_TRUE(lines.size() >= opening.size() && std::equal(opening.begin(), opening.end(), lines.begin()));
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(lines.size(), opening.size())));
    return lines;
}

// What a trace and the replay of its SVF do, resets left out (SVF resets with five
// TMS-high cycles, wherever the trace spent more or fewer in Test-Logic-Reset).
EVENTS without_resets(EVENTS events) {
    events.erase(
        std::remove_if(events.begin(), events.end(),
                       [](const std::string& e) { return e.rfind("RESET x", 0) == 0 || e == "-> RESET"; }),
        events.end());
    return events;
}

// `trace` answers TDO when given: replay cycle i gets the TDO of trace cycle i - offset.
EVENTS replayed(const FOLDER& folder, const std::string& svf, const TRACE* trace = nullptr,
                uint64_t offset = 0) {
    RECORDING_TARGET target;
    if (trace) {
        target.answer = [trace, offset](uint64_t index, const CYCLE&) {
            return index >= offset && index - offset < trace->cycles().size() &&
                   trace->cycles()[index - offset].tdo;
        };
    }
    std::vector<std::string> messages;
    EXPECT_EQ(play_text(folder, svf, &target, messages), SVF_RESULT::OK)
        << (messages.empty() ? "" : messages[0]);
    return without_resets(walk(target.cycles, TPC_TAP_RTI));
}

TEST(SvfWriter, WritesScansRunsPausesAndResetsAndReplaysThem) {
    TRACE trace;
    trace.moves("111110"); // reset, then Run-Test/Idle
    trace.scan(true, 10, 0x006);
    trace.scan(false, 32, 0, 0x0310D6B5);
    trace.moves("000");
    trace.moves("100");   // into Shift-DR
    trace.shift(8, 0xA5); // out through Exit1-DR
    trace.moves("0001");  // Pause-DR for two more cycles, then Exit2-DR
    trace.moves("0");     // Shift-DR again
    trace.shift(4, 0x5);
    trace.moves("10");
    FOLDER folder;
    const std::string svf = svf_of(folder, trace.text());
    EXPECT_EQ(svf.substr(0, svf.find("ENDIR")),
              "! SVF written by khbench from a test trace\n! TAP state at the first sample: RST\n");
    EXPECT_EQ(statements(svf),
              (std::vector<std::string>{"STATE RESET;", "STATE IDLE;", "SIR 10 TDI (006);",
                                        "SDR 32 TDI (00000000);", "RUNTEST 3 TCK;", "ENDDR DRPAUSE;",
                                        "SDR 8 TDI (A5);", "RUNTEST DRPAUSE 2 TCK ENDSTATE DRPAUSE;",
                                        "ENDDR IDLE;", "SDR 4 TDI (5);"}));
    EXPECT_EQ(replayed(folder, svf), without_resets(walk(trace.cycles(), TPC_TAP_RST)));
}

TEST(SvfWriter, UnusualPathsAreWrittenAsPathsAndBackToBackScansFromIdle) {
    TRACE trace;
    trace.moves("0");
    trace.moves("10110"); // an empty DR scan: Capture-DR, Exit1-DR, Update-DR, Run-Test/Idle
    trace.moves("100");   // a scan ...
    trace.shift(3, 0x6);
    trace.moves("1100"); // ... straight into the next: Update-DR, Select-DR, Capture-DR, Shift-DR
    trace.shift(3, 0x1);
    trace.moves("1110"); // Update-DR, Select-DR, Select-IR, Capture-IR ...
    trace.moves("10");   // ... Exit1-IR, Pause-IR: SVF's own way from Exit1-DR to IRPAUSE
    trace.moves("110");  // Exit2-IR, Update-IR, Run-Test/Idle
    FOLDER folder;
    const std::string svf = svf_of(folder, trace.text(), false, nullptr, "rti");
    EXPECT_EQ(statements(svf),
              (std::vector<std::string>{"STATE IDLE;", "RUNTEST 1 TCK;",
                                        "STATE DRSELECT DRCAPTURE DREXIT1 DRUPDATE IDLE;", "SDR 3 TDI (6);",
                                        "ENDDR IRPAUSE;", "SDR 3 TDI (1);", "STATE IDLE;"}));
    // The same scans; the back-to-back pair with one Run-Test/Idle cycle between them.
    EXPECT_EQ(replayed(folder, svf), (EVENTS{"IDLE x1", "SDR 3 6", "SDR 3 1", "-> IRPAUSE"}));
}

TEST(SvfWriter, ATraceEndingInsideAScanLeavesItOutWithAComment) {
    TRACE trace;
    trace.moves("0100");
    trace.cycle(false, true);
    trace.cycle(false, true);
    FOLDER folder;
    const std::string svf = svf_of(folder, trace.text());
    EXPECT_NE(svf.find("! the trace ends inside a scan of 2 bits, which is left out\n"), std::string::npos)
        << svf;
}

// A debug hub traced as the bench's flows use it: USER1 loads the VIR, USER0 reaches
// the selected node; after VIR 0 the 4-bit reads are the hub's information words.
class HUB_TRACE : public TRACE {
public:
    HUB_TRACE() {
        moves("0");
        scan(true, 10, k_user1);
        scan(false, 32, 0); // VIR 0: the hub itself
        scan(true, 10, k_user0);
        // Hub word: virtual instruction width 8, the 0x6E mark, one node; then node 1: id 15.
        for (const uint32_t word : {0x00086E08u, 0x18780000u}) {
            for (unsigned nibble = 0; nibble < 8; ++nibble) {
                scan(false, 4, 0, (word >> (4 * nibble)) & 0xF);
            }
        }
    }
    // A kestrel register access: VIR = instruction | address 1 << 8 (9 bits), then the
    // USER0 data scan (none for `bits` 0: an instruction that acts by being loaded).
    void kestrel(uint32_t instruction, unsigned bits, uint64_t tdi = 0, uint64_t tdo = 0) {
        scan(true, 10, k_user1);
        scan(false, 9, instruction | 0x100);
        if (bits != 0) {
            scan(true, 10, k_user0);
            scan(false, bits, tdi, tdo);
        }
    }

private:
    static constexpr uint32_t k_user0 = 0x00C;
    static constexpr uint32_t k_user1 = 0x00E;
};

// The statements of the checked reads (those with TDO), with the comment before each.
std::vector<std::string> checked_reads(const std::string& svf) {
    std::vector<std::string> found;
    std::istringstream in(svf);
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line) {
        if (line.find(" TDO (") != std::string::npos) {
            found.push_back(previous);
            found.push_back(line);
        }
    }
    return found;
}

TEST(SvfWriter, SvfCheckComparesTheReadsTheFlowsCheckAndNoOthers) {
    HUB_TRACE trace;
    trace.kestrel(5, 2, 0, 1); // status before the NCONFIG pulse: the flow's access check
    trace.kestrel(4, 0);       // the NCONFIG pulse
    trace.kestrel(5, 2, 0, 0); // NSTATUS low ...
    trace.kestrel(5, 2, 0, 0);
    trace.kestrel(5, 2, 0, 1); // ... and high: the poll's last read
    trace.kestrel(10, 6, 0x18, 0);
    trace.kestrel(12, 32, 0, 0x1234); // the data count: never
    trace.kestrel(13, 4, 0, 0);       // select the CONST string
    trace.kestrel(14, 64, 0, 0x00302D54534E4F43ull);
    trace.kestrel(13, 4, 1, 0); // the oscillator: never
    trace.kestrel(14, 64, 0, 0x0000000000435330ull);
    trace.kestrel(13, 4, 2, 0); // the JTAG atom value: its low 32 bits
    trace.kestrel(14, 64, 0, 0xABCD000002A156B5ull);
    trace.kestrel(5, 2, 0, 3); // a poll that the trace's end closes
    FOLDER folder;
    const std::string svf = svf_of(folder, trace.text(), true);
    EXPECT_EQ(
        checked_reads(svf),
        (std::vector<std::string>{
            "! --svf-check: configuration status (NSTATUS, CONDONE)", "SDR 2 TDI (0) TDO (1) MASK (3);",
            "! --svf-check: user-mode CONST string",
            "SDR 64 TDI (0000000000000000) TDO (00302D54534E4F43) MASK (FFFFFFFFFFFFFFFF);",
            "! --svf-check: user-mode JTAG atom value",
            "SDR 64 TDI (0000000000000000) TDO (0000000002A156B5) MASK (00000000FFFFFFFF);",
            "! --svf-check: configuration status (NSTATUS, CONDONE)", "SDR 2 TDI (0) TDO (3) MASK (3);"}))
        << svf;
    // Held-back reads keep their place: the file replays the trace's scans in order, and its
    // comparisons pass against the traced TDO (the replay's STATE RESET and STATE IDLE take
    // six cycles where the trace took one: an offset of five).
    EXPECT_EQ(replayed(folder, svf, &trace, 5), without_resets(walk(trace.cycles(), TPC_TAP_RST)));
    // Without --svf-check nothing is compared.
    EXPECT_EQ(checked_reads(svf_of(folder, trace.text())), std::vector<std::string>{});
}

TEST(SvfWriter, SvfCheckComparesIdcodesThroughBypassedDevices) {
    TRACE trace;
    trace.moves("0");
    // Three devices: BYPASS (nearest TDO), IDCODE, BYPASS.
    trace.scan(true, 30, 0x3FFu | (0x006u << 10) | (0x3FFu << 20));
    trace.scan(false, 34, 0, uint64_t(0x02B126B5) << 1);
    trace.scan(true, 30, 0x3FFFFFFF);
    trace.scan(false, 3, 0, 0);
    FOLDER folder;
    EXPECT_EQ(checked_reads(svf_of(folder, trace.text(), true)),
              (std::vector<std::string>{"! --svf-check: IDCODE",
                                        "SDR 34 TDI (000000000) TDO (005624D6A) MASK (1FFFFFFFE);"}));
}

TEST(SvfWriter, TraceErrorsNameTheFileAndLineAndLeaveNoFile) {
    struct CASE {
        std::string trace;
        std::string error; // after "FILE:"
    };
    const CASE cases[] = {
        {"TMS TCK TDI\n0 0 0\n", "1: the first line must name the four columns TMS, TCK, TDI and TDO"},
        {"TMS TCK TDI TDO\n0 0 0 0\n0 1 0 2\n", "3: expected four values 0 or 1 (TMS, TCK, TDI and TDO)"},
        {"TMS TCK TDI TDO\n0 0 0 0\n1 1 0 0\n", "3: TMS or TDI changes at a rising edge of TCK"},
        {"\n\n", "2: the trace holds no samples"},
    };
    FOLDER folder;
    for (const CASE& c : cases) {
        std::string error;
        EXPECT_EQ(svf_of(folder, c.trace, false, &error), "") << c.trace;
        EXPECT_EQ(error, folder.path("trace.csv") + ":" + c.error) << c.trace;
        EXPECT_FALSE(std::filesystem::exists(folder.path("out.svf")));
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.path("."))) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
}

} // namespace
