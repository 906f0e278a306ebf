// Simulator speed: a long Shift-DR through the DUT chain (bulk path), kestrel register reads in process,
// and kestrel register reads and an 8 Mbit shift over XVC on loopback against an in-process server.
#include "bench.h"
#include "design_image.h"
#include "scan_builder.h"
#include "server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace khsim;

namespace {

// A bench with the kestrel image loaded and slots 0, 1, 2 in the DUT chain.
void prepare(bench& b) {
    std::string error;
    b.load_scenario(k_default_scenario, "default", error);
    b.controller().load_design(design_kind::kestrel_default);
    // The builder collects the scans into one TMS/TDI stream, and run shifts it on the hub cable
    // in one go; the reset comes first so the instruction scans start from a known TAP state.
    scan_builder s;
    s.reset();
    s.ir(0x00E, 10);
    s.dr(2 | (2 << 8), 10);
    s.ir(0x00C, 10);
    s.dr(0x3000 | 1 | (2 << 3) | (3 << 6), 15);
    s.run(b.hub_cable());
}

// Four scans and no reset, so the stream can be shifted again and again on a bench that prepare
// has already set up; the last scan shifts 16 zero bits, and its TDO is what the read captures.
scan_builder register_read() {
    scan_builder s;
    s.ir(0x00E, 10);
    s.dr(1 | (2 << 8), 10);
    s.ir(0x00C, 10);
    s.dr(0, 16);
    return s;
}

scan_builder long_shift(std::size_t bits) {
    scan_builder s;
    s.reset();
    // Thirty one bits, that is three 10-bit instruction registers all set to ones.
    s.ir(0x3FFFFFFF, 30);
    bit_vector data(bits);
    // Each 64-bit word gets a different product of its index, so the data pattern does not repeat
    // word by word.
    for (std::size_t i = 0; i < bits; i += 64) {
        data.set_bits(i, 64, 0x9E3779B97F4A7C15ULL * (i + 1));
    }
    s.dr_bits(data);
    return s;
}

void BM_DutChainShift8Mbit(benchmark::State& state) {
    bench b;
    prepare(b);
    // 8u << 20 is 8,388,608 bits, which is 1 MiB; that is why each iteration counts 1 << 20 bytes.
    const scan_builder s = long_shift(8u << 20);
    bit_vector tdo;
    for (auto _ : state) {
        // tdo is reused across iterations, so only the shift is timed and not the allocation.
        b.dut_cable().shift(s.tms(), s.tdi(), tdo);
        benchmark::DoNotOptimize(tdo.words());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_DutChainShift8Mbit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KestrelReadInProcess(benchmark::State& state) {
    bench b;
    prepare(b);
    const scan_builder s = register_read();
    bit_vector tdo;
    for (auto _ : state) {
        b.hub_cable().shift(s.tms(), s.tdi(), tdo);
        benchmark::DoNotOptimize(tdo.words());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KestrelReadInProcess)->UseRealTime();

// khsim's servers on a thread of their own, reached over loopback XVC.
class xvc_fixture {
public:
    // The bench is prepared before the server wraps it. The server then runs on its own thread
    // until m_stop is set. TCP_NODELAY keeps the small register-read commands from waiting on
    // Nagle's algorithm.
    xvc_fixture() {
        prepare(m_bench);
        m_server = std::make_unique<server>(m_bench, server_options{});
        std::string error;
        m_server->open(error);
        m_thread = std::thread([this] { m_server->run(&m_stop); });
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_server->port(listener_kind::xvc_hub));
        connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The socket is closed and the flag set before the join. The thread must be joined before
    // m_server and m_bench, declared earlier, are destroyed.
    ~xvc_fixture() {
        close(m_fd);
        m_stop = 1;
        m_thread.join();
    }
    void shift(const scan_builder& s) { shift(s.tms(), s.tdi()); }
    // The command is "shift:", then the bit count as four little-endian bytes, then the TMS bytes
    // and the TDI bytes. For n = 10, bytes is 2 and the command is 6 + 4 + 4 = 14 bytes. The reply
    // is the TDO bytes.
    void shift(const bit_vector& tms, const bit_vector& tdi) {
        const std::size_t n = tms.size(), bytes = (n + 7) / 8;
        std::string cmd = "shift:";
        for (int i = 0; i < 4; ++i) {
            cmd += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        const std::size_t at = cmd.size();
        cmd.resize(at + 2 * bytes);
        tms.to_bytes(reinterpret_cast<std::uint8_t*>(cmd.data() + at));
        tdi.to_bytes(reinterpret_cast<std::uint8_t*>(cmd.data() + at + bytes));
        // send may take only part of the buffer, so the loop resends from where it stopped.
        for (std::size_t done = 0; done < cmd.size();) {
            done += static_cast<std::size_t>(send(m_fd, cmd.data() + done, cmd.size() - done, 0));
        }
        m_reply.resize(bytes);
        // The loop reads until all TDO bytes have arrived, or returns early when recv reports a
        // closed or failed connection.
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t r = recv(m_fd, m_reply.data() + done, bytes - done, 0);
            if (r <= 0) {
                return;
            }
            done += static_cast<std::size_t>(r);
        }
    }

private:
    bench m_bench;
    std::unique_ptr<server> m_server;
    // Handed to run; only the destructor sets it.
    volatile int m_stop = 0;
    std::thread m_thread;
    int m_fd = -1;
    std::string m_reply;
};

void BM_KestrelReadOverXvc(benchmark::State& state) {
    xvc_fixture x;
    const scan_builder s = register_read();
    for (auto _ : state) {
        x.shift(s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KestrelReadOverXvc)->UseRealTime();

void BM_HubShift8MbitOverXvc(benchmark::State& state) {
    xvc_fixture x;
    // 8 Mbit in BYPASS of the controller, split at the 1 MiB vector budget as a client must.
    const scan_builder whole = long_shift(8u << 20);
    std::vector<std::pair<bit_vector, bit_vector>> parts;
    // The reset and the instruction scan make the stream longer than 8 Mbit. A budget of exactly 8
    // Mbit therefore gives a second, short part.
    const std::size_t budget = std::size_t{k_default_xvc_vector_bytes} * 8;
    for (std::size_t at = 0; at < whole.size(); at += budget) {
        const std::size_t n = std::min(budget, whole.size() - at);
        bit_vector tms(n), tdi(n);
        copy_bits(tms, 0, whole.tms(), at, n);
        copy_bits(tdi, 0, whole.tdi(), at, n);
        parts.emplace_back(std::move(tms), std::move(tdi));
    }
    for (auto _ : state) {
        for (const auto& [tms, tdi] : parts) {
            x.shift(tms, tdi);
        }
    }
    // Only the 1 MiB of data bits is counted, not the reset and instruction overhead.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_HubShift8MbitOverXvc)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
