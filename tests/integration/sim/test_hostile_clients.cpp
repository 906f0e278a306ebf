// khsim under hostile clients, through the real daemon: garbage, cut commands, a
// shift of 0xFFFFFFFF bits, an endless control line and hundreds of connections at
// once never end khsim and never keep a well-behaved client of the XVC or the
// control socket waiting.
#include "khsim_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using namespace khsim_test;

namespace {

using CLOCK = std::chrono::steady_clock;

long elapsed_ms(CLOCK::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(CLOCK::now() - since).count());
}

bool alive(const khsim_process& sim) {
    return kill(sim.pid(), 0) == 0 && waitpid(sim.pid(), nullptr, WNOHANG) == 0;
}

// A well-behaved client of both kinds on fresh connections: the hub cable's budget and
// a bypass shift over XVC, the bench state over the control socket. The milliseconds it
// took, or -1 when something was not answered as it should be.
long serve_a_client(const khsim_process& sim) {
    const auto start = CLOCK::now();
    tcp_client xvc(sim.port("xvc_hub"));
    tcp_client control_socket(sim.port("control"));
    xvc.send_all("getinfo:");
    if (xvc.recv_line() != "xvcServer_v1.0:1048576") {
        return -1;
    }
    // Five TMS ones (Test-Logic-Reset), TDI zero: eight cycles, eight TDO bits back.
    xvc.send_all("shift:" + le32(8) + std::string(1, '\x1F') + std::string(1, '\0'));
    if (xvc.recv_exact(1).size() != 1) {
        return -1;
    }
    std::string status;
    const std::vector<std::string> state = control(control_socket, "state", status);
    if (status != "ok" || state.empty()) {
        return -1;
    }
    return elapsed_ms(start);
}

TEST(KhsimHostileTest, GarbageCutCommandsAndHugeShiftsNeverStallOtherClients) {
    khsim_process sim;
    std::mt19937 random(15);
    std::string garbage(4096, '\0');
    for (char& byte : garbage) {
        byte = static_cast<char>(random());
    }
    garbage[0] = 'x'; // never the start of an XVC command
    std::string bitbang_garbage = garbage.substr(0, 100);
    std::replace(bitbang_garbage.begin(), bitbang_garbage.end(), 'Q', 'q'); // 'Q' would end the session
    struct CASE {
        const char* name;
        const char* listener; // where it is sent
        std::string bytes;    // on a connection of its own
        bool closed;          // khsim closes that connection
    };
    const CASE cases[] = {
        {"garbage on XVC", "xvc_hub", garbage, true},
        {"a shift of 0xFFFFFFFF bits", "xvc_hub", "shift:" + le32(0xFFFFFFFFu), true},
        {"a shift over the budget", "xvc_dut", "shift:" + le32((1u << 23) + 1) + garbage, true},
        {"an unknown command after a good one", "xvc_dut", "getinfo:getinfx", true},
        {"a shift cut short", "xvc_hub", "shift:" + le32(1u << 20) + garbage, false},
        {"half a command", "xvc_dut", "sett", false},
        {"a control line without end", "control", std::string(5000, 'a'), true},
        {"a control line cut short", "control", "state", false},
        {"garbage lines on control", "control", "\x01\x02\n\xFF\xFE garbage\n\n", false},
        {"garbage on remote_bitbang", "rbb_hub", bitbang_garbage + "R", false},
    };
    std::vector<std::unique_ptr<tcp_client>> clients;
    for (const CASE& c : cases) {
        clients.push_back(std::make_unique<tcp_client>(sim.port(c.listener)));
        clients.back()->send_all(c.bytes);
    }
    const long took = serve_a_client(sim);
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(clients[i]->closed_by_peer(cases[i].closed ? 2000 : 200), cases[i].closed);
    }
    EXPECT_TRUE(alive(sim));
}

TEST(KhsimHostileTest, HundredsOfConnectionsAtOnceNeitherEndNorBlockKhsim) {
    khsim_process sim;
    const char* const listeners[] = {"xvc_hub", "xvc_dut", "rbb_hub", "rbb_dut", "control"};
    std::vector<std::unique_ptr<tcp_client>> clients;
    // Every connection is a client too: none may wait for khsim to take it.
    const auto start = CLOCK::now();
    for (int i = 0; i < 500; ++i) {
        clients.push_back(std::make_unique<tcp_client>(sim.port(listeners[i % 5])));
        if (i % 7 == 0) {
            clients.back()->send_all(i % 5 == 4 ? "sta" : "shift:");
        }
    }
    const long connected = elapsed_ms(start);
    EXPECT_LT(connected, 1000);
    const long took = serve_a_client(sim);
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    clients.clear();
    EXPECT_GE(serve_a_client(sim), 0);
    EXPECT_TRUE(alive(sim));
}

} // namespace
