// khjtagserver configuration file: the server's own settings and its cables.
//
//   # comment
//   [server]
//   name = lab-7              # server name shown with each cable ("" = local)
//   socket = /path/to.sock    # Unix socket (default: the per-user socket)
//   socket_mode = 0600        # the socket's permissions: 0600 or 0660 (the group may connect)
//   socket_group = khbench    # the socket's group ("" = the server's own)
//   tcp_port = 0              # loopback TCP port, 0 = none (needs tcp_token)
//   tcp_token = ...           # secret every TCP client presents before HELLO
//   busy_poll_us = 100        # busy-wait before sleeping for the next request or cable answer
//   hello_timeout_ms = 5000   # a connection that has not said HELLO by then is closed
//   stall_timeout_ms = 10000  # a client leaving its replies unread that long is closed
//   frame_timeout_ms = 10000  # a request received in part that long is dropped with its connection
//   frame_memory_mb = 160     # memory for requests being received, over all connections
//
//   [cable]                   # one section per cable
//   name = KH-Hub             # hardware name (required)
//   backend = xvc             # cable backend (only "xvc" today)
//   address = 127.0.0.1:2542  # the XVC cable server, host:port (required)
//   port = xvc-1              # port name shown to clients (default "xvc@" + address)
//   id = 101                  # persistent id (default: derived from name and port)
//   tck_hz = 0                # TCK frequency to request, 0 = leave the cable's
//   max_devices = 32          # longest chain a chain scan looks for
//   xvc_budget = shared       # per_vector: the getinfo size holds for TMS and TDI each
//   queue_writes = yes        # no: every scan reaches the cable before it is answered
//   queue_delay_us = 1000     # longest wait of queued write-only scans
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace khjtag {

struct CABLE_CONFIG {
    std::string name;                   // hardware name
    std::string backend;                // backend kind
    std::string address;                // backend address
    std::string port;                   // port name
    uint32_t id = 0;                    // persistent id
    uint32_t tck_hz = 0;                // requested TCK, 0 = unchanged
    uint32_t max_devices = 32;          // chain scan limit
    bool xvc_budget_per_vector = false; // the getinfo size counts per vector, not for both
    bool queue_writes = true;           // write-only scans may be queued (see CABLE)
    uint32_t queue_delay_us = 1000;     // longest wait of a queued scan
    int line = 0;                       // line of the [cable] header, for messages
};

struct SERVER_CONFIG {
    std::string server_name;           // shown with each cable
    std::string socket_path;           // "" = default per-user socket
    uint32_t socket_mode = 0600;       // permissions of the socket: 0600 or 0660
    std::string socket_group;          // group of the socket ("" = the server's own)
    uint16_t tcp_port = 0;             // 0 = no TCP listener
    std::string tcp_token;             // secret a TCP client presents before HELLO (required with tcp_port)
    uint32_t busy_poll_us = 100;       // busy-wait before sleeping, 0 = sleep at once
    uint32_t hello_timeout_ms = 5000;  // time a new connection has to complete its HELLO
    uint32_t stall_timeout_ms = 10000; // time a client may leave its replies unread
    uint32_t frame_timeout_ms = 10000; // time a request may take to come in once it started
    uint32_t frame_memory_mb = 160;    // MiB held for requests being received, all connections together
    std::vector<CABLE_CONFIG> cables;  // in file order
};

// Reads and checks a configuration file; false with a "file:line: reason" text in `error`.
bool read_server_config(const std::string& path, SERVER_CONFIG& config, std::string& error);
// The same for text already in memory (`origin` names it in messages).
bool parse_server_config(const std::string& text, const std::string& origin, SERVER_CONFIG& config,
                         std::string& error);
// The text of a configuration file that reads back as `config`: the [server]
// section, then one [cable] section per cable (keys left at their defaults, an
// empty port and an id of 0 are not written).
std::string format_server_config(const SERVER_CONFIG& config);
// Writes that text to `path` (mode 0600); false with a "path: reason" text in `error`.
bool write_server_config(const std::string& path, const SERVER_CONFIG& config, std::string& error);
// Persistent id derived from a cable's name and port (FNV-1a, never 0).
uint32_t derived_cable_id(const std::string& name, const std::string& port);

} // namespace khjtag
