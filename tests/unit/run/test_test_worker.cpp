// The packet a test's worker sends back: every field survives the trip whatever it holds,
// and a packet that is cut short, padded or forged is refused rather than taken for a
// result. The worker process itself: its packet arrives, a worker past its time limit is
// stopped, and one that dies without a word yields an empty packet.
#include "test_worker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

WORKER_RESULT sample_result() {
    WORKER_RESULT result;
    result.kind = "ran";
    result.results = {
        "RESULT 3 ==> CMD as1 @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz - Fail",
        "Fail to determine DUT location", ""};
    result.run.previous_dut = 7;
    result.run.previous_memory = 0xFFFFFFFF;
    result.run.flash_valid = true;
    result.run.sequence = 4;
    result.run.refusal = "Invalid VCCPGM";
    // Texts that look like the encoding itself, line ends and bytes of every value.
    result.posted = {"12:not a field", "a\nb", std::string("\0\x01\xff", 3)};
    result.alerts = {"warning: 3:abc"};
    result.reports = {};
    result.faults = {"power control: supply refused 'powercntl 1 2.5'"};
    result.unwritten = {"/w/powercntl.pl: cannot be written (No space left on device)"};
    result.warnings = {
        "slot 0 (VV5GXB7N2F40C2 at 2.5 V) may still be powered: the switch-off after the test failed"};
    result.timeouts = {THR_TIMEOUT{"orvant_pgm --program x.pof", 900}, THR_TIMEOUT{"perl p.pl a b", 0}};
    result.tools = {"orvant_pgm: Error: page 1 does not fit"};
    result.reason = "orvant_pgm: Error: page 1 does not fit";
    return result;
}

TEST(TestWorker, EveryFieldSurvivesTheTrip) {
    const WORKER_RESULT sent = sample_result();
    WORKER_RESULT got;
    ASSERT_TRUE(decode_worker_result(encode_worker_result(sent), got));
    EXPECT_EQ(got.kind, sent.kind);
    EXPECT_EQ(got.internal_error, sent.internal_error);
    EXPECT_EQ(got.results, sent.results);
    EXPECT_EQ(got.run.previous_dut, sent.run.previous_dut);
    EXPECT_EQ(got.run.previous_memory, sent.run.previous_memory);
    EXPECT_EQ(got.run.flash_valid, sent.run.flash_valid);
    EXPECT_EQ(got.run.sequence, sent.run.sequence);
    EXPECT_EQ(got.run.refusal, sent.run.refusal);
    EXPECT_EQ(got.posted, sent.posted);
    EXPECT_EQ(got.alerts, sent.alerts);
    EXPECT_EQ(got.reports, sent.reports);
    EXPECT_EQ(got.faults, sent.faults);
    EXPECT_EQ(got.unwritten, sent.unwritten);
    EXPECT_EQ(got.warnings, sent.warnings);
    ASSERT_EQ(got.timeouts.size(), 2u);
    EXPECT_EQ(got.timeouts[0].command, "orvant_pgm --program x.pof");
    EXPECT_EQ(got.timeouts[0].seconds, 900u);
    EXPECT_EQ(got.timeouts[1].command, "perl p.pl a b");
    EXPECT_EQ(got.tools, sent.tools);
    EXPECT_EQ(got.reason, sent.reason);
}

TEST(TestWorker, OnlyWholePacketsOfAKnownKindAreResults) {
    const std::string whole = encode_worker_result(sample_result());
    WORKER_RESULT got;
    // Every cut of the packet is refused: a worker that died while writing sent nothing usable.
    for (size_t size = 0; size < whole.size(); ++size) {
        EXPECT_FALSE(decode_worker_result(whole.substr(0, size), got)) << "cut at " << size;
    }
    WORKER_RESULT kinds = sample_result();
    const struct {
        const char* kind;
        bool with_results;
        bool accepted;
    } cases[] = {{"ran", true, true},       {"ran", false, false}, {"blank", false, true},
                 {"internal", false, true}, {"", true, false},     {"done", true, false}};
    for (const auto& c : cases) {
        kinds.kind = c.kind;
        kinds.results = c.with_results ? std::vector<std::string>{"RESULT 0 ==> CMD x - Pass"}
                                       : std::vector<std::string>{};
        EXPECT_EQ(decode_worker_result(encode_worker_result(kinds), got), c.accepted) << c.kind;
    }
}

TEST(TestWorker, ForgedFieldsAreRefused) {
    const std::string ran = "3:ran0:"
                            "1:1"
                            "25:RESULT 0 ==> CMD x - Pass";
    // refusal, posted, reports, faults, time-outs, tools, reason, alerts, bench warnings, files
    // not written
    const std::string tail = "0:"
                             "1:0"
                             "1:0"
                             "1:0"
                             "1:0"
                             "1:0"
                             "0:"
                             "1:0"
                             "1:0"
                             "1:0";
    const struct {
        const char* what;
        std::string packet;
    } cases[] = {
        {"a negative size", "-3:ran"},
        {"a size with a sign", "+3:ran"},
        {"a size of ten digits", "0000000003:ran"},
        {"a count past the packet", ran.substr(0, 7) + "1:5" + "1:x"},
        {"a run state number past 32 bits", ran + "10:4294967296" + "1:0" + "1:0" + "1:0" + tail},
        {"a flash flag other than 0 or 1", ran + "1:0" + "1:0" + "1:2" + "1:0" + tail},
        {"a time-out without its seconds", ran + "1:0" + "1:0" + "1:0" + "1:0" + "0:" + "1:0" + "1:0" +
                                               "1:0" + "1:1" + "4:x yz" + "1:0" + "0:" + "1:0" + "1:0" + "1:0"},
    };
    WORKER_RESULT got;
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_worker_result(c.packet, got)) << c.what;
    }
    // The same frame with sound numbers is a result: the cases above fail for their fault only.
    EXPECT_TRUE(decode_worker_result(ran + "1:0" + "1:0" + "1:0" + "1:0" + tail, got));
}

TEST(TestWorker, APacketLargerThanThePipeArrivesWhole) {
    const std::string big(1 << 20, 'x');
    std::string packet;
    EXPECT_EQ(run_in_worker([&] { return big; }, 0, packet), WORKER_END::FINISHED);
    EXPECT_EQ(packet, big);
}

TEST(TestWorker, AWorkerPastItsLimitIsStoppedAndItsPidCleared) {
    volatile sig_atomic_t pid = -1;
    std::string packet;
    const WORKER_END end = run_in_worker(
        [] {
            ::pause();
            return std::string("late");
        },
        1, packet, &pid);
    EXPECT_EQ(end, WORKER_END::TIMED_OUT);
    EXPECT_EQ(packet, "");
    EXPECT_EQ(pid, 0);
}

TEST(TestWorker, AWorkerThatDiesSaysNothing) {
    std::string packet;
    EXPECT_EQ(run_in_worker(
                  []() -> std::string {
                      ::raise(SIGKILL);
                      return "never";
                  },
                  0, packet),
              WORKER_END::FINISHED);
    WORKER_RESULT got;
    EXPECT_FALSE(decode_worker_result(packet, got));
}

} // namespace
