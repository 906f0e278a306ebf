// khbench xvc: an XVC 1.0 server in front of one of the bench's cables, so that any JTAG
// tool that speaks XVC (openFPGALoader, a vendor's hardware server, a script) reaches the
// bench through khjtagserver, under the bench lease and recorded like every bench command.
//
// Rules:
// - One client at a time. A second one is closed at once (XVC has no error reply) and a
//   line on standard output says why.
// - Without `hold`, the bench lease is taken when a client connects (labelled with the
//   client's address, so 'khbench bench status' names it) and released when it leaves, when
//   it has been silent for xvc_idle_timeout_s, or when it is closed; a client that cannot get
//   the lease within --wait is closed with a line naming the holder. With `hold` the lease is
//   held from start to end, and the command exits 6 when it cannot get it.
// - A client whose command is malformed, or larger than the budget getinfo: advertises, is
//   closed; the server goes on with the next client.
// - Every shift goes to the cable as one raw TMS/TDI stream through the JTAG client; a
//   failure of the JTAG server or the cable closes the client with the reason.
// - Listens on loopback only unless `allow_remote`: XVC has no authentication.
#pragma once

#include "bench_session.h"

#include <cstdint>
#include <string>

struct XVC_SERVER_SETTINGS {
    bool dut = false;                 // serve the DUT cable (false: the hub cable)
    std::string listen = "127.0.0.1"; // --listen: the address to listen on
    uint16_t port = 2542;             // --port: the TCP port (0: any free port)
    bool allow_remote = false;        // --allow-remote: a listen address other than loopback is allowed
    bool hold = false;                // --hold: the lease from start to end instead of per client
    std::string record_dir;           // --record-jtag: each client's cycles into DIR ("" = none)
};

// The most bytes of TMS (and of TDI) one shift may carry: 1 MiB, 8 Mbit per shift.
constexpr uint32_t k_xvc_max_vector_bytes = 1u << 20;

// Serves XVC on the cable until SIGINT or SIGTERM (which end the program, exit status 2,
// through the interrupt handler). Returns only when it cannot start or keep serving:
// RUN_USAGE for settings that cannot work (an address that is not loopback without
// allow_remote, one that is not an address, a recording folder that cannot be made),
// RUN_BENCH when the bench cannot be used (unreachable, or busy past --wait with `hold`),
// RUN_FAILED when the cable is not on the server or the port cannot be listened on; each
// after printing why.
RUN_STATUS serve_xvc(BENCH_OPTIONS& options, const XVC_SERVER_SETTINGS& settings);
