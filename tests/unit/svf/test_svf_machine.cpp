// The SVF machine: what the statements mean on the pins (paths, scans with header and
// trailer, end states, RUNTEST), what carries over between scans, TDO comparison and
// its reports, pieces of long scans, and the statements it refuses with their line.
#include "svf_test_support.h"

namespace {

using namespace svf_test;

using EVENTS = std::vector<std::string>;

EVENTS played(const std::string& text, std::vector<std::string>* messages_out = nullptr) {
    FOLDER folder;
    RECORDING_TARGET target;
    std::vector<std::string> messages;
    const SVF_RESULT result = play_text(folder, text, &target, messages);
    EXPECT_EQ(result, SVF_RESULT::OK) << text << (messages.empty() ? "" : messages.front());
    if (messages_out) {
        *messages_out = messages;
    }
    return walk(target.cycles, TPC_TAP_RTI);
}

TEST(SvfMachine, ScansGoFromTheCurrentStateByTheShortestPathToTheirEndStates) {
    struct CASE {
        const char* text;
        EVENTS events;
    };
    const CASE cases[] = {
        // From Run-Test/Idle and back.
        {"SIR 10 TDI (006); SDR 32 TDI (12345678);", {"SIR 10 006", "SDR 32 12345678"}},
        // ENDDR DRPAUSE: the next DR scan goes on through Exit2-DR, without a new capture, and
        // the IR scan after it passes Update-DR.
        {"ENDDR DRPAUSE; SDR 4 TDI (A); SDR 4 TDI (5); SIR 10 TDI (3FF);",
         {"SDR 4 A", "-> DRPAUSE", "SDR 4 5", "-> DRPAUSE", "SIR 10 3FF"}},
        // STATE with and without a path; RESET is five TMS-high cycles.
        {"STATE RESET; STATE IDLE; STATE DRSELECT DRCAPTURE DREXIT1 DRPAUSE; STATE IRPAUSE;",
         {"-> RESET", "RESET x2", "-> DRPAUSE", "-> IRPAUSE"}},
        // RUNTEST: the count in the run state, then the end state; a run state becomes the default end.
        {"RUNTEST 5 TCK; RUNTEST DRPAUSE 3 TCK; RUNTEST 2 TCK ENDSTATE IDLE;",
         {"IDLE x5", "-> DRPAUSE", "DRPAUSE x5"}},
        {"RUNTEST RESET 2 TCK ENDSTATE IDLE;", {"-> RESET", "RESET x4"}},
        // Header and trailer: the header is shifted first.
        {"HIR 5 TDI (1F); TIR 3 TDI (5); SIR 10 TDI (006);", {"SIR 18 280DF"}},
        {"HDR 2 TDI (0); TDR 1 TDI (1); SDR 8 TDI (FF);", {"SDR 11 7FC"}},
        // Values left out carry over from the last scan of that kind of the same length.
        {"SDR 8 TDI (A5); SDR 8; SIR 10 TDI (001); SDR 8 TDO (00) MASK (00);",
         {"SDR 8 A5", "SDR 8 A5", "SIR 10 001", "SDR 8 A5"}},
        // Statements that move nothing.
        {"TRST ABSENT; FREQUENCY 1E6 HZ; FREQUENCY; ENDIR IDLE; SDR 0;", {}},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(played(c.text), c.events) << c.text;
    }
}

TEST(SvfMachine, RefusesAScanLongerThanTheServerTakesWithItsHeader) {
    FOLDER folder;
    std::vector<std::string> messages;
    EXPECT_EQ(play_text(folder, "HDR 200000000 TDI (0);\nSDR 100000000 TDI (0);\n", nullptr, messages),
              SVF_RESULT::INVALID_FILE);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            folder.path("play.svf") +
                            ":2: SDR 100000000: with its header and trailer 300000000 bits, longer than the "
                            "268435456 bits a scan may have"}));
}

TEST(SvfMachine, RefusesWhatCannotBePlayedWithItsLine) {
    struct CASE {
        const char* text;
        const char* error; // after "FILE:"
    };
    const CASE cases[] = {
        {"SDR 8 TDI (00);\nSDR 16 TDO (0000);\n",
         "2: SDR 16 gives no TDI, and no SDR of 16 bits before it gives one to carry over"},
        {"SIR 10;\n", "1: SIR 10 gives no TDI, and no SIR of 10 bits before it gives one to carry over"},
        {"STATE IDLE;\nSTATE DRSELECT DRPAUSE;\n", "2: STATE: DRPAUSE cannot follow DRSELECT in one TCK"},
        {"STATE IRPAUSE;\n\nSTATE IRSELECT IDLE;\n", "3: STATE: IRSELECT cannot follow IRPAUSE in one TCK"},
        {"RUNTEST 100 SCK;\n", "1: RUNTEST: counts of the system clock (SCK) cannot be played: the bench's "
                               "cables have no system clock "
                               "(give TCK or a time in SEC)"},
    };
    for (const bool check_only : {false, true}) {
        for (const CASE& c : cases) {
            FOLDER folder;
            RECORDING_TARGET target;
            std::vector<std::string> messages;
            const SVF_RESULT result = play_text(folder, c.text, check_only ? nullptr : &target, messages);
            EXPECT_EQ(result, SVF_RESULT::INVALID_FILE) << c.text;
            ASSERT_FALSE(messages.empty()) << c.text;
            EXPECT_EQ(messages.back(), folder.path("play.svf") + ":" + c.error) << c.text;
        }
    }
}

// A chain of one device that answers TDO with the TDI it got one cycle before (a
// bypass register), in Shift-DR only.
std::function<bool(uint64_t, const CYCLE&)> bypass_answer(RECORDING_TARGET& target) {
    return [&target](uint64_t index, const CYCLE&) {
        TPC_TAP_STATE state = TPC_TAP_RTI;
        bool last_tdi = false;
        for (uint64_t i = 0; i < index; ++i) {
            state = tpc_tap_next_state(state, target.cycles[i].tms);
            last_tdi = target.cycles[i].tdi;
        }
        return state == TPC_TAP_SDR ? last_tdi : true;
    };
}

TEST(SvfMachine, ComparesTdoUnderTheMaskAndReportsTheValues) {
    FOLDER folder;
    RECORDING_TARGET target;
    target.answer = bypass_answer(target);
    std::vector<std::string> messages;
    // The bypass bit delays TDI by one: TDI 0x81 comes out as 0x02 (the first bit out is the
    // register's capture, 0).
    const SVF_RESULT result = play_text(folder,
                                        "SDR 8 TDI (81) TDO (02) MASK (FF);\n"
                                        "SDR 8 TDI (81) TDO (00) MASK (FD);\n" // the mask hides bit 1
                                        "SDR 8 TDI (81) TDO (00);\n"           // MASK FD carries over
                                        "SDR 8 TDI (81) TDO (04) MASK (FF);\n"
                                        "SDR 8 TDI (00);\n",
                                        &target, messages);
    EXPECT_EQ(result, SVF_RESULT::MISMATCH);
    const std::string where = folder.path("play.svf") + ":";
    ASSERT_EQ(messages, (std::vector<std::string>{where + "4: TDO mismatch", "  expected 04", "  read     02",
                                                  "  mask     FF"}));
    // The play stopped at the mismatch: the last scan was not clocked.
    EXPECT_EQ(walk(target.cycles, TPC_TAP_RTI).size(), 4u);
}

TEST(SvfMachine, KeepGoingReportsEveryMismatchAndHeaderTdoIsComparedInEveryScan) {
    FOLDER folder;
    RECORDING_TARGET target; // TDO reads 1 everywhere
    std::vector<std::string> messages;
    const SVF_RESULT result = play_text(folder,
                                        "HDR 4 TDI (0) TDO (F);\n"
                                        "SDR 4 TDI (0) TDO (E);\n"
                                        "SDR 4 TDI (0);\n"
                                        "HDR 4 TDI (0) TDO (7) MASK (E);\n"
                                        "SDR 4 TDI (0);\n",
                                        &target, messages, true);
    EXPECT_EQ(result, SVF_RESULT::MISMATCH);
    const std::string where = folder.path("play.svf") + ":";
    EXPECT_EQ(messages, (std::vector<std::string>{
                            where + "2: TDO mismatch", "  expected E", "  read     F", "  mask     F",
                            where + "5: TDO mismatch in the header bits (HDR of line 4)", "  expected 7",
                            "  read     F", "  mask     E"}));
    EXPECT_EQ(walk(target.cycles, TPC_TAP_RTI).size(), 3u);
}

TEST(SvfMachine, LongScansGoOutInPiecesAndAreComparedWhole) {
    // 5 Mbit, more than one stream: the TAP stays in Shift-DR between the pieces.
    const uint64_t bits = 5u << 20;
    std::string hex((bits + 3) / 4, '0');
    hex[0] = '8';              // the last bit shifted
    hex[hex.size() - 1] = '1'; // the first
    FOLDER folder;
    RECORDING_TARGET target;
    std::vector<std::string> messages;
    const std::string tdo(hex.size(), 'F');
    std::string expected = tdo;
    expected[100] = '7';
    const SVF_RESULT result =
        play_text(folder, "SDR " + std::to_string(bits) + " TDI (" + hex + ") TDO (" + expected + ");\n",
                  &target, messages);
    EXPECT_EQ(result, SVF_RESULT::MISMATCH);
    EXPECT_GE(target.calls, 2);
    const EVENTS events = walk(target.cycles, TPC_TAP_RTI);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "SDR " + std::to_string(bits) + " " + hex);
    // The report shows a window around the first difference.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1], "  bits " + std::to_string(bits - 4 * 101 - 128) + " to " +
                               std::to_string(bits - 4 * 101 - 128 + 255) + " of " + std::to_string(bits) +
                               " (the first difference is bit " + std::to_string(bits - 4 * 101 + 3) + ")");
    EXPECT_EQ(messages[2].size(), 2 + 9 + 64u);
}

TEST(SvfMachine, DevicePaddingFillsHeaderAndTrailerWithBypassAndRefusesTheFilesOwn) {
    FOLDER folder;
    RECORDING_TARGET target;
    std::vector<std::string> messages;
    // Device 2 of three with 10-bit instruction registers: one device nearer TDO, one nearer TDI.
    const SVF_DEVICE_PADDING padding{10, 1, 10, 1};
    EXPECT_EQ(play_text(folder, "HIR 0; TDR 0;\nSIR 10 TDI (006);\nSDR 32 TDI (0);\n", &target, messages,
                        false, &padding),
              SVF_RESULT::OK);
    EXPECT_EQ(walk(target.cycles, TPC_TAP_RTI), (EVENTS{"SIR 30 3FF01BFF", "SDR 34 000000000"}));
    messages.clear();
    EXPECT_EQ(play_text(folder, "SIR 10 TDI (006);\nHIR 8 TDI (FF);\n", &target, messages, false, &padding),
              SVF_RESULT::INVALID_FILE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              folder.path("play.svf") +
                  ":2: HIR 8: --device makes the header and trailer scans itself (BYPASS for the "
                  "other devices); play a file with headers or trailers of its own without --device");
}

TEST(SvfMachine, NotesWhatTheCableCannotDoOnceAndWaitsForMinimumTimes) {
    FOLDER folder;
    RECORDING_TARGET target;
    std::vector<std::string> messages;
    EXPECT_EQ(play_text(folder,
                        "TRST ON;\nTRST OFF;\nTRST ON;\nFREQUENCY 1E6 HZ;\nFREQUENCY 1E6 HZ;\n"
                        "RUNTEST 10 TCK 2E-3 SEC;\nRUNTEST 5E-4 SEC MAXIMUM 1 SEC;\n",
                        &target, messages),
              SVF_RESULT::OK);
    const std::string where = folder.path("play.svf") + ":";
    EXPECT_EQ(
        messages,
        (std::vector<std::string>{
            where + "1: note: TRST ON ignored: the hub cable 'KH-Hub' has no TRST pin (STATE RESET resets "
                    "the TAPs through TMS)",
            where + "4: note: FREQUENCY 1e+06 HZ noted: the hub cable 'KH-Hub' keeps the TCK the JTAG "
                    "server sets"}));
    EXPECT_EQ(target.waits, (std::vector<double>{2e-3, 5e-4}));
    EXPECT_EQ(walk(target.cycles, TPC_TAP_RTI), (EVENTS{"IDLE x10"}));
}

TEST(SvfMachine, ACableFailureStopsThePlayWithTheStatementsLine) {
    FOLDER folder;
    RECORDING_TARGET target;
    target.fail_after = 0;
    std::vector<std::string> messages;
    EXPECT_EQ(
        play_text(folder, "SIR 10 TDI (006);\nSDR 32 TDI (0) TDO (0);\nSDR 32 TDI (0);\n", &target, messages),
        SVF_RESULT::BENCH_ERROR);
    EXPECT_EQ(messages, (std::vector<std::string>{folder.path("play.svf") + ":2: the cable went away"}));
}

} // namespace
