// Pin recording in khjtagserver: a client asks the server to record a cable, the
// files hold every cycle the cable clocked (for any client) with the TDO it read,
// decode back to the scans with the trace tools, and stay complete when the
// recording client dies or the disk refuses a write.
#include "jtag_lab.h"
#include "pgmd_tool_manager.h"
#include "recording_backend.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t line_count(const std::string& path) {
    const std::string text = read_text(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string own_comm() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// What `khbench trace` prints for a file, without the lines telling where the pins are.
std::string decode(const std::string& path) {
    PGMD_TOOL_MANAGER tools;
    ::testing::internal::CaptureStdout();
    const bool ok = tools.extract_jtag_info(path, "", "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    std::string line;
    std::string kept = ok ? "" : "(failed)\n";
    while (std::getline(in, line)) {
        if (line.find(" position is at column ") == std::string::npos &&
            line.find(" is the VCD signal ") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

class JtagRecordingTest : public ::testing::Test {
protected:
    std::string folder() const { return m_lab.folder() + "/rec"; }
    void SetUp() override { std::filesystem::create_directories(folder()); }

    JTAG_LAB m_lab; // fresh server and cables for every test
};

TEST_F(JtagRecordingTest, FilesHoldEveryCycleAndDecodeToTheScans) {
    char state[8] = "?";
    ASSERT_EQ(tpc_start_jtag_recording(k_hub_id, folder().c_str(), "hub", state), TPC_OK)
        << tpc_get_error_info();
    EXPECT_STREQ(state, "RST");
    TPC_OPEN* device = open_locked(k_hub_id, "recorded");
    ASSERT_NE(device, nullptr) << tpc_get_error_info();
    // IDCODE (6) into both 10-bit instruction registers, then both IDCODEs out: the hub
    // cable's small budget splits these into several shift commands.
    const uint8_t ir[3] = {0x06, 0x18, 0x00};
    ASSERT_EQ(tpc_access_ir(device, 20, ir, nullptr, 0), TPC_OK);
    uint8_t ids[8] = {};
    ASSERT_EQ(tpc_access_dr(device, 64, 0, 0, 0, nullptr, 0, 64, ids), TPC_OK);
    tpc_close_device(device);
    ASSERT_EQ(tpc_stop_jtag_recording(k_hub_id), TPC_OK) << tpc_get_error_info();

    const std::string expected =
        "STATE (RESET);\nRUNTEST IDLE 1 TCK;\nSIR 20 TDI (01806);\nRUNTEST IDLE 1 TCK;\n"
        "SDR 64 TDI (0000000000000000)  TDO (0B52A0DD02F311DD);\nRUNTEST IDLE 1 TCK;\n";
    const std::string csv = folder() + "/hub.csv";
    const std::string vcd = folder() + "/hub.vcd";
    EXPECT_EQ(decode(csv), expected);
    EXPECT_EQ(decode(vcd), expected);
    // Reset into Run-Test/Idle (6), to Shift-IR (4), 20 bits, back (2); to Shift-DR (3), 64 bits, back (2).
    const size_t cycles = 6 + 4 + 20 + 2 + 3 + 64 + 2;
    EXPECT_EQ(line_count(csv), 1 + 2 * cycles);
    EXPECT_EQ(read_text(csv).substr(0, 48), "TMS TCK TDI TDO\n1 0 0 0\n1 1 0 0\n1 0 0 0\n1 1 0 0\n");
    // The VCD: the cable reports no frequency, so 1 MHz is assumed (500 ns half periods).
    const std::string text = read_text(vcd);
    const size_t after_date = text.find("$version");
    ASSERT_EQ(text.rfind("$date ", 0), 0u);
    EXPECT_EQ(
        text.substr(after_date, text.find("#1000\n") - after_date),
        "$version khjtagserver $end\n"
        "$comment cable KH-Hub [xvc-hub@" +
            m_lab.hub().address() +
            "], TCK 1000000 Hz (assumed: the cable does not report its frequency), TAP state before the "
            "first cycle: RST $end\n"
            "$timescale 1 ns $end\n$scope module hub $end\n"
            "$var wire 1 ! tck $end\n$var wire 1 \" tms $end\n$var wire 1 # tdi $end\n"
            "$var wire 1 % tdo $end\n$upscope $end\n$enddefinitions $end\n"
            "#0\n$dumpvars\n0!\n1\"\n0#\n0%\n$end\n#500\n1!\n");
    const std::string last_period = "#" + std::to_string(2 * cycles * 500) + "\n0!\n";
    EXPECT_EQ(text.substr(text.size() - last_period.size()), last_period);
}

TEST_F(JtagRecordingTest, WriteOnlyScansLongerThanAPieceAreRecordedWhole) {
    // The DUT cable queues write-only scans: the recording still gets them, at the latest
    // when it stops.
    ASSERT_EQ(tpc_start_jtag_recording(k_dut_id, folder().c_str(), "dut", nullptr), TPC_OK);
    TPC_OPEN* device = open_locked(k_dut_id, "recorded");
    ASSERT_NE(device, nullptr) << tpc_get_error_info();
    const uint32_t bits = 2 * static_cast<uint32_t>(khjtag::k_record_piece_bits) + 1000;
    std::vector<uint8_t> data((bits + 7) / 8, 0xA5);
    ASSERT_EQ(tpc_access_dr(device, bits, 0, 0, bits, data.data(), 0, 0, nullptr), TPC_OK);
    ASSERT_EQ(tpc_stop_jtag_recording(k_dut_id), TPC_OK) << tpc_get_error_info();
    tpc_close_device(device);
    const std::string csv = folder() + "/dut.csv";
    EXPECT_EQ(line_count(csv), 1 + 2 * (6 + 3 + bits + 2));
    // The device's IDCODE comes out first, then the data, 32 bits late.
    const std::string out = decode(csv);
    const std::string head = "SDR " + std::to_string(bits) + " TDI (";
    ASSERT_EQ(out.find("STATE (RESET);\nRUNTEST IDLE 1 TCK;\n" + head), 0u) << out.substr(0, 200);
    const size_t tdo = out.find("  TDO (");
    ASSERT_NE(tdo, std::string::npos);
    EXPECT_EQ(out.substr(tdo - 9, 9), "A5A5A5A5)");
    EXPECT_EQ(out.substr(out.find(");", tdo) - 12, 12), "A5A50C7640DD");
}

TEST_F(JtagRecordingTest, MisuseIsRefusedWithClearCodes) {
    const std::string missing = folder() + "/none";
    struct CASE {
        const char* what;
        uint32_t chain;
        std::string folder;
        const char* name;
        TPC_ERROR result;
        std::string info;
    };
    const CASE cases[] = {
        {"unknown chain", 999, folder(), "hub", TPC_INVALID_HANDLE, "unknown chain"},
        {"relative folder", k_hub_id, "rec", "hub", TPC_INVALID_ARGUMENT,
         "the folder must be an absolute path and the name a plain file name"},
        {"name with a path", k_hub_id, folder(), "../hub", TPC_INVALID_ARGUMENT,
         "the folder must be an absolute path and the name a plain file name"},
        {"missing folder", k_hub_id, missing, "hub", TPC_RECORDING_FAILED,
         "cannot create " + missing + "/hub.csv: No such file or directory"},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(tpc_start_jtag_recording(c.chain, c.folder.c_str(), c.name, nullptr), c.result) << c.what;
        EXPECT_EQ(tpc_get_error_info(), c.info) << c.what;
    }
    EXPECT_EQ(tpc_stop_jtag_recording(k_hub_id), TPC_INVALID_ARGUMENT);
    EXPECT_STREQ(tpc_get_error_info(), "the cable is not recorded by you");
    // Any local user can reach the TCP port, and the server writes as its own user.
    site_setting_override("jtag_server", "tcp:127.0.0.1:" + std::to_string(m_lab.tcp_port()));
    tpc_disconnect();
    EXPECT_EQ(tpc_start_jtag_recording(k_hub_id, folder().c_str(), "hub", nullptr), TPC_INVALID_ARGUMENT);
    EXPECT_STREQ(tpc_get_error_info(), "recording is offered on the Unix socket only");
    site_setting_override("jtag_server", "unix:" + m_lab.socket_path());
    tpc_disconnect();
}

TEST_F(JtagRecordingTest, OthersAreToldWhoRecordsUntilTheRecordingClientEnds) {
    pid_t child = 0;
    const int report = m_lab.spawn(
        [this](int fd) {
            tpc_disconnect();
            const bool started =
                tpc_start_jtag_recording(k_hub_id, folder().c_str(), "hub", nullptr) == TPC_OK;
            TPC_OPEN* device = started ? open_locked(k_hub_id, "recorded") : nullptr;
            const bool scanned = device && tpc_run_test_idle(device, 10) == TPC_OK;
            send_report(fd, scanned ? 'y' : 'n');
            pause();
        },
        &child);
    ASSERT_EQ(read_report(report), 'y');
    EXPECT_EQ(tpc_start_jtag_recording(k_hub_id, folder().c_str(), "mine", nullptr), TPC_PORT_IN_USE);
    EXPECT_EQ(tpc_get_error_info(), own_comm());
    m_lab.kill_child(child);
    close(report);
    // The server completes the files of a recording whose client went away.
    const std::string ending = "#" + std::to_string(2 * (6 + 10) * 500) + "\n0!\n";
    std::string vcd;
    for (int i = 0; i < 200 && vcd.find(ending) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        vcd = read_text(folder() + "/hub.vcd");
    }
    EXPECT_EQ(vcd.substr(vcd.size() - std::min(vcd.size(), ending.size())), ending);
    EXPECT_EQ(tpc_start_jtag_recording(k_hub_id, folder().c_str(), "mine", nullptr), TPC_OK)
        << tpc_get_error_info();
    EXPECT_EQ(tpc_stop_jtag_recording(k_hub_id), TPC_OK);
}

TEST_F(JtagRecordingTest, AWriteFailureEndsTheRecordingButNotTheScans) {
    // A server whose files may not grow beyond 4 KiB.
    m_lab.stop_server();
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    m_lab.start_server();
    setrlimit(RLIMIT_FSIZE, &saved);
    tpc_disconnect();

    ASSERT_EQ(tpc_start_jtag_recording(k_hub_id, folder().c_str(), "hub", nullptr), TPC_OK)
        << tpc_get_error_info();
    TPC_OPEN* device = open_locked(k_hub_id, "recorded");
    ASSERT_NE(device, nullptr) << tpc_get_error_info();
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(tpc_access_dr(device, 8000, 0, 0, 0, nullptr, 0, 8000, out.data()), TPC_OK);
    EXPECT_EQ(tpc_stop_jtag_recording(k_hub_id), TPC_RECORDING_FAILED);
    EXPECT_EQ(tpc_get_error_info(), "writing " + folder() + "/hub.csv failed: File too large");
    uint8_t ids[8] = {};
    EXPECT_EQ(tpc_access_dr(device, 64, 0, 0, 0, nullptr, 0, 64, ids), TPC_OK) << "the server goes on";
    tpc_close_device(device);
}

} // namespace
