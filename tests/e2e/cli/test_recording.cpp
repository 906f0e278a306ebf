// --record-jtag end to end: a command records its cables in the JTAG server, the
// recordings decode with 'khbench trace' into the scans the command made (the round
// trip through the trace tools), GTKWave's converter reads the VCD files, a run's
// JUnit report attaches the files, and every way a recording can fail is reported.
#include "bench_cli.h"
#include "text_lines.h"

#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <regex>

namespace {

using namespace bench_cli;

constexpr uint32_t k_user0 = 0x00C;     // the hub's node data register
constexpr uint32_t k_user1 = 0x00E;     // the hub's virtual instruction register
constexpr uint32_t k_slot_info = 1;     // kestrel instruction: the four card codes
constexpr uint32_t k_kestrel_node = 15; // kestrel's node id in the hub's node words
constexpr uint32_t k_hub_cable = 101;   // the lab's hub cable (persistent id, also its chain)

struct SCAN {
    bool ir;         // SIR, else SDR
    unsigned bits;   // length
    std::string tdi; // hex text
    std::string tdo; // hex text ("" for SIR)
};

// The SIR and SDR statements of `khbench trace` output, in order.
std::vector<SCAN> scans_of(const std::string& out) {
    static const std::regex k_scan("^(SIR|SDR) ([0-9]+) TDI \\(([0-9A-F]+)\\)(?:  TDO \\(([0-9A-F]+)\\))?;");
    std::vector<SCAN> scans;
    std::istringstream in(out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, k_scan)) {
            scans.push_back(
                {m.str(1) == "SIR", static_cast<unsigned>(std::stoul(m.str(2))), m.str(3), m.str(4)});
        }
    }
    return scans;
}

std::string hex(uint64_t value, unsigned bits) {
    std::string text;
    for (unsigned digit = 0; digit < (bits + 3) / 4; ++digit) {
        text.insert(text.begin(), "0123456789ABCDEF"[(value >> (4 * digit)) & 0xF]);
    }
    return text;
}

bool is(const SCAN& scan, bool ir, unsigned bits, const std::string& tdi) {
    return scan.ir == ir && scan.bits == bits && scan.tdi == tdi;
}

std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) {
            return std::string(dir) + "/" + name;
        }
    }
    return "";
}

class Recording : public BenchCli {
protected:
    std::string rec() const { return m_root + "/work/rec"; }
};

TEST_F(Recording, SlotSurveyDecodesToTheScansItSentAndRead) {
    const PROCESS_RESULT slots = run({"slots", "--record-jtag", "rec"});
    ASSERT_EQ(slots.status, 0) << slots.err;
    EXPECT_EQ(slots.out.substr(0, 24), "slot 0: VV5GXB7N2F40C2\ns") << slots.out;

    const PROCESS_RESULT csv = run({"trace", rec() + "/hub.csv"});
    const PROCESS_RESULT vcd = run({"trace", rec() + "/hub.vcd"});
    ASSERT_EQ(csv.status, 0) << csv.out.substr(0, 2000) << csv.err;
    ASSERT_EQ(vcd.status, 0) << vcd.out.substr(0, 2000) << vcd.err;
    EXPECT_EQ(csv.out.substr(0, 28), "TMS position is at column 0\n");
    EXPECT_EQ(vcd.out.substr(0, 34), "TMS is the VCD signal hub.tms\nTCK ");
    EXPECT_EQ(trace_statements(csv.out), trace_statements(vcd.out));
    const std::vector<SCAN> hub = scans_of(csv.out);

    // The chain scan: the controller's IDCODE comes out ahead of the ones shifted in.
    EXPECT_TRUE(std::any_of(hub.begin(), hub.end(), [](const SCAN& s) {
        return !s.ir && s.tdo.size() >= 8 && s.tdo.substr(s.tdo.size() - 8) == "0310D6B5" &&
               s.tdo.find_first_not_of('F') == s.tdo.size() - 8;
    }));

    // The hub's enumeration: USER1, VIR 0, USER0, then 4-bit captures of the hub word
    // and the node words, lowest nibble first.
    size_t at = 0;
    while (at + 3 < hub.size() &&
           !(is(hub[at], true, 10, hex(k_user1, 10)) && is(hub[at + 1], false, 32, "00000000") &&
             is(hub[at + 2], true, 10, hex(k_user0, 10)))) {
        ++at;
    }
    ASSERT_LT(at + 3, hub.size()) << "no enumeration of the hub";
    at += 3;
    const auto read_word = [&](uint32_t& word) {
        word = 0;
        for (unsigned nibble = 0; nibble < 8; ++nibble, ++at) {
            ASSERT_LT(at, hub.size());
            ASSERT_TRUE(is(hub[at], false, 4, "0")) << hub[at].bits << " " << hub[at].tdi;
            word |= static_cast<uint32_t>(std::stoul(hub[at].tdo, nullptr, 16)) << (4 * nibble);
        }
    };
    uint32_t hub_word = 0;
    ASSERT_NO_FATAL_FAILURE(read_word(hub_word));
    EXPECT_EQ(hub_word & 0x3FF00, 0x6E00u) << hex(hub_word, 32);
    const uint32_t nodes = (hub_word >> 19) & 0xFF;
    const uint32_t ir_length = hub_word & 0xFF;
    ASSERT_GT(nodes, 0u);
    uint32_t address_bits = 0;
    while ((nodes >> address_bits) != 0) {
        ++address_bits;
    }
    uint32_t kestrel_address = 0;
    for (uint32_t i = 0; i < nodes && kestrel_address == 0; ++i) {
        uint32_t node = 0;
        ASSERT_NO_FATAL_FAILURE(read_word(node));
        kestrel_address = ((node >> 19) & 0xFF) == k_kestrel_node ? i + 1 : 0;
    }
    ASSERT_NE(kestrel_address, 0u) << "the kestrel's node word was not read";

    // The kestrel's slot information: its virtual instruction (node address above the
    // instruction) and the 16-bit read of the four card codes the survey printed.
    const std::string vir =
        hex((uint64_t{kestrel_address} << ir_length) | k_slot_info, ir_length + address_bits);
    bool slot_info_read = false;
    for (size_t i = 0; i + 3 < hub.size(); ++i) {
        if (is(hub[i], true, 10, hex(k_user1, 10)) && is(hub[i + 1], false, ir_length + address_bits, vir) &&
            is(hub[i + 2], true, 10, hex(k_user0, 10)) && is(hub[i + 3], false, 16, "0000")) {
            EXPECT_EQ(hub[i + 3].tdo, "4EDC") << "cards D? E? C? and flash card 4";
            slot_info_read = true;
        }
    }
    EXPECT_TRUE(slot_info_read) << "no slot information read with VIR " << vir;

    // The DUT cable: each DUT alone in the chain, IDCODE selected, its ID read.
    const PROCESS_RESULT dut = run({"trace", rec() + "/dut.vcd"});
    ASSERT_EQ(dut.status, 0) << dut.err;
    std::vector<std::string> ids;
    const std::vector<SCAN> dut_scans = scans_of(dut.out);
    for (size_t i = 0; i + 1 < dut_scans.size(); ++i) {
        if (is(dut_scans[i], true, 10, "006") && is(dut_scans[i + 1], false, 32, "00000000")) {
            ids.push_back(dut_scans[i + 1].tdo);
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"02A156B5", "02B126B5", "02C076B5"}));

    // GTKWave's tools read both waveforms: converted to GTKWave's own format and back,
    // they decode to the same statements.
    const std::string vcd2fst = find_program("vcd2fst");
    const std::string fst2vcd = find_program("fst2vcd");
    if (vcd2fst.empty() || fst2vcd.empty()) {
        GTEST_SKIP()
            << "gtkwave is not installed (apt-get install -y gtkwave); the VCD files were not opened";
    }
    for (const char* name : {"hub", "dut"}) {
        const std::string vcd_path = rec() + "/" + name + ".vcd";
        const std::string fst = rec() + "/" + name + ".fst";
        const PROCESS_RESULT converted = run_process({vcd2fst, vcd_path, fst});
        EXPECT_EQ(converted.status, 0) << converted.out << converted.err;
        const PROCESS_RESULT back = run_process({fst2vcd, fst});
        ASSERT_EQ(back.status, 0) << back.err;
        const std::string again = write(std::string(name) + "_again.vcd", back.out);
        const PROCESS_RESULT original = run({"trace", vcd_path});
        const PROCESS_RESULT through_gtkwave = run({"trace", again});
        ASSERT_EQ(through_gtkwave.status, 0) << through_gtkwave.out.substr(0, 2000);
        EXPECT_EQ(trace_statements(through_gtkwave.out), trace_statements(original.out)) << name;
    }
}

TEST_F(Recording, RunAttachesTheRecordingsToEveryTestOfItsJunitReport) {
    const std::string list = write("one.txt", k_active_test);
    // The folders are relative to where khbench starts, not to the work folder.
    const PROCESS_RESULT r =
        run({"run", list, "--work-dir", "w", "--junit", "report.xml", "--record-jtag", "rec"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string report = read_text(m_root + "/work/report.xml");
    for (const char* file : {"hub.csv", "hub.vcd", "dut.csv", "dut.vcd"}) {
        const std::string path = rec() + "/" + file;
        EXPECT_NE(report.find("[[ATTACHMENT|" + path + "]]\n"), std::string::npos) << file << "\n" << report;
        EXPECT_GT(fs::file_size(path), 1000u) << file;
    }
    // The files were complete before the report named them: the VCD ends a TCK period.
    const std::string vcd = read_text(rec() + "/dut.vcd");
    EXPECT_EQ(vcd.substr(vcd.size() - 4), "\n0!\n");
}

TEST_F(Recording, FailuresAreReportedWithTheirCause) {
    write("a_file", "not a folder\n");
    PROCESS_RESULT r = run({"slots", "--record-jtag", "a_file"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              k_private_lab + "khbench: a_file: cannot be used as the recording folder (Not a directory)\n");

    fs::create_directories(rec() + "/hub.csv");
    r = run({"slots", "--record-jtag", "rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k_private_lab + "khbench: the hub cable cannot be recorded: cannot create " + rec() +
                         "/hub.csv: Is a directory (error 89)\n");

    r = run({"hw", "--record-jtag", "rec", "--hub-cable", "KH-None"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k_private_lab + "khbench: cable 'KH-None' cannot be recorded: no cable named KH-None\n");
    EXPECT_TRUE(lab_folders().empty());
}

TEST_F(Recording, OtherProgramsOnAKeptLabAreNamed) {
    PROCESS_RESULT r = run({"lab", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch socket;
    ASSERT_TRUE(std::regex_search(r.out, socket, std::regex("jtag_server: (\\S+)\n")));
    site_setting_override("jtag_server", socket.str(1));
    tpc_disconnect();
    std::ifstream comm_file("/proc/self/comm");
    std::string comm;
    std::getline(comm_file, comm);

    // This program records the hub cable: khbench is told who does, by a command that
    // looks at the cables without the bench lease and by one that asks for the lease
    // (which waits for the recording to end: --wait 0 gives up at once).
    fs::create_directories(m_root + "/mine");
    ASSERT_EQ(tpc_start_jtag_recording(k_hub_cable, (m_root + "/mine").c_str(), "hub", nullptr), TPC_OK)
        << tpc_get_error_info();
    r = run({"hw", "--record-jtag", "rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k_kept_lab + "khbench: the hub cable is already being recorded by " + comm + "\n");
    r = run({"slots", "--record-jtag", "rec", "--wait", "0"});
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(regex_escape(k_kept_lab) + "khbench: the bench is busy, held by \\S+@\\S+ \\(pid " +
                          std::to_string(getpid()) + ", " + comm + ", recording KH-Hub\\)\n")))
        << r.err;
    ASSERT_EQ(tpc_stop_jtag_recording(k_hub_cable), TPC_OK);

    // This program holds the hub cable mid-session: the recording starts where its TAP is.
    TPC_OPEN* device = nullptr;
    ASSERT_EQ(tpc_open_entire_device_chain(k_hub_cable, &device, TPC_CHAIN_TYPE_JTAG, "holder"), TPC_OK);
    ASSERT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_OK);
    ASSERT_EQ(tpc_run_test_idle(device, 3), TPC_OK);
    r = run({"hw", "--record-jtag", "rec"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              k_kept_lab +
                  "khbench: the hub cable's recording starts in TAP state RTI (another program uses it): "
                  "decode it with 'khbench trace --start RTI'\n");
    tpc_close_device(device);
    tpc_disconnect();
    site_setting_override("jtag_server", "");
}

TEST_F(Recording, ARecordingThatCouldNotBeWrittenWholeIsReported) {
    // Files of this command and its lab may not grow beyond 64 KiB: the hub cable's
    // recording does, and ends there; the survey itself goes on.
    const PROCESS_RESULT r =
        run_process({"/bin/bash", "-c", "ulimit -f 64 && exec \"$0\" slots --record-jtag rec", k_exe});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 24), "slot 0: VV5GXB7N2F40C2\ns");
    EXPECT_NE(r.err.find("khbench: the recording of the hub cable is incomplete: writing " + rec() +
                         "/hub.csv failed: File too large\n"),
              std::string::npos)
        << r.err;
}

} // namespace
