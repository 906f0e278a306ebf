// JTAG client library: the calls through which programs reach JTAG cables served by
// khjtagserver. Every call sends one request over the process's connection to the
// server (opened on first use, Unix socket or loopback TCP as the "jtag_server" site
// setting says) and waits for its answer; every call returns a TPC_ERROR, 0 meaning
// success. A missing server is reported at once (TPC_NET_DOWN), a server that goes
// away during a call gives TPC_SERVER_NOT_RUNNING; no call waits longer than its own
// time-out plus a short margin.
//
// Bit buffers are least significant bit first: bit i of a vector lives in byte i/8 at
// bit i%8, and bit 0 is the first bit shifted into TDI. Every scan starts from the
// cable's current TAP state and ends in Run-Test/Idle.
//
// Sessions: a chain (one cable) is locked with tpc_lock_chain while it is requested
// or opened; an opened device chain (TPC_OPEN) is locked with tpc_lock for scanning.
// Both locks belong to the connection and are released by the server when the
// process ends or its connection closes.
//
// Every scan has been clocked on the cable when its call returns, unless the
// server's configuration enables write queuing for that cable: then a scan that
// captures nothing may be held back briefly (a millisecond by default) and sent with
// the next operation (at the latest at tpc_unlock / tpc_close_device, or before any
// operation on another cable). The cable sees the same cycles in the same order; a
// cable failure while sending them is returned by the next call on the device.
#pragma once

#include <cstdint>

// Result of every call.
typedef uint32_t TPC_ERROR;

// Error codes returned by the calls.
enum TPC_ERROR_CODE : TPC_ERROR {
    TPC_OK = 0,                       // success
    TPC_MULTIPLE_HARDWARE = 1,        // tpc_find_hardware by name: more than one cable matches
    TPC_NOT_RESPONDING = 2,           // the cable answered nothing usable (TDO stuck, short reply)
    TPC_HARDWARE_NOT_FOUND = 30,      // no cable with that id or name
    TPC_INVALID_ARGUMENT = 31,        // a length, flag, buffer or text the call cannot take
    TPC_UNKNOWN_HARDWARE = 32,        // the cable's backend is of an unknown kind
    TPC_INVALID_HANDLE = 33,          // chain or device handle unknown to the server
    TPC_CHAIN_IN_USE = 36,            // another connection holds the chain lock past the time-out
    TPC_CHAIN_NOT_LOCKED = 37,        // the call needs the chain lock of this connection
    TPC_CHAIN_UNSCANNED = 38,         // the chain has not been scanned yet
    TPC_DEVICE_IN_USE = 43,           // another application holds the device lock past the time-out
    TPC_BUFFER_TOO_SMALL = 47,        // a device array is needed; the count says how large
    TPC_DEVICE_NOT_LOCKED = 49,       // scans need the device lock of this connection
    TPC_DEVICE_LOCKED_ELSEWHERE = 50, // another application holds the device lock now
    TPC_ABORTED = 80,                 // the call was abandoned by its caller (not an error report)
    TPC_NET_DOWN = 81,                // no JTAG server at the configured address
    TPC_SERVER_NOT_RUNNING = 82,      // the server went away or stopped answering during a call
    TPC_OUT_OF_MEMORY = 83,           // the server cannot hold the request (size caps)
    TPC_PROTOCOL_ERROR = 84,          // the server speaks another protocol version or sent garbage
    TPC_PORT_IN_USE = 85,             // the cable's port is busy with another user
    TPC_HARDWARE_UNAVAILABLE = 86,    // the server cannot reach the cable (cable server down)
    TPC_BAD_JTAG_CHAIN = 87,          // the chain is broken or its length does not match
    TPC_CHAIN_LOCKED_ELSEWHERE = 88,  // another connection holds the chain lock now
    TPC_RECORDING_FAILED = 89,        // the server cannot create or write the recording files
    TPC_BENCH_LEASED = 90,            // another user holds the bench lease (error info: the holder)
    TPC_CONNECTION_REFUSED = 91,      // the server refused the connection (error info: why)
};

// Chain handle: names one cable's chain on the server (0: none).
typedef uint32_t TPC_CHAIN;

// Open device chain; allocated by tpc_open_entire_device_chain, freed by tpc_close_device.
struct TPC_OPEN;

enum : uint32_t {
    TPC_NAME_SIZE = 128, // size of the text fields of TPC_HARDWARE, with the terminating zero
};

// One cable, as tpc_find_hardware fills it. A zeroed record means "none".
struct TPC_HARDWARE {
    TPC_CHAIN chain;                   // chain handle for the chain calls
    uint32_t persistent_id;            // id that stays the same across server restarts (never 0)
    char hardware_name[TPC_NAME_SIZE]; // cable name, e.g. "KH-Hub"
    char port_name[TPC_NAME_SIZE];     // port, e.g. "xvc-1@127.0.0.1:2542" ("" when none)
    char server_name[TPC_NAME_SIZE];   // name of the server that owns the cable ("" when local)
    uint32_t max_tck_hz;               // TCK frequency configured for the cable (0: the cable's own)
};

// One device found by a chain scan; position 0 is the device nearest the cable's TDI.
struct TPC_DEVICE {
    uint32_t idcode;    // 32-bit IDCODE (0 when the device has no IDCODE register)
    uint32_t ir_length; // instruction register width in bits (0 when it cannot be told apart)
};

// tpc_open_entire_device_chain chain types.
enum : uint32_t { TPC_CHAIN_TYPE_JTAG = 1 };
// tpc_lock pack styles: bit vectors least significant bit first.
enum : uint32_t { TPC_PACK_LSB_FIRST = 1 };
// Scan flags of tpc_access_ir / tpc_access_dr.
enum : uint32_t {
    TPC_SCAN_DEFAULT = 0,
    TPC_SCAN_END_IN_IDLE = 16, // end the scan in Run-Test/Idle (every scan does; accepted for callers)
};

// Finding cables. The time-out bounds the wait for the server's answer in ms.
TPC_ERROR tpc_find_hardware(uint32_t persistent_id, TPC_HARDWARE* hardware, uint32_t timeout_ms);
// By name: matches the hardware name, the port name, or "name [port]"; fills the record
// of the first match; TPC_MULTIPLE_HARDWARE when more than one cable matches.
TPC_ERROR tpc_find_hardware(const char* name, TPC_HARDWARE* hardware, uint32_t timeout_ms);
// Every cable of the server: on input *count is the capacity of `hardware` (may be null
// with 0); on output the number of cables. TPC_BUFFER_TOO_SMALL when they do not fit.
TPC_ERROR tpc_get_hardware_list(TPC_HARDWARE* hardware, uint32_t* count, uint32_t timeout_ms);

// Chain locks: waits up to timeout_ms behind other holders, first come first served.
TPC_ERROR tpc_lock_chain(TPC_CHAIN chain, uint32_t timeout_ms);
TPC_ERROR tpc_unlock_chain(TPC_CHAIN chain);

// Device chain contents. On input *count is the capacity of `devices`; on output the
// number of devices. TPC_CHAIN_UNSCANNED before the first scan; TPC_BUFFER_TOO_SMALL
// (with the count) when `devices` is null or too small. `with_ids` false leaves the
// records' ids 0.
TPC_ERROR tpc_read_device_chain(TPC_CHAIN chain, uint32_t* count, TPC_DEVICE* devices, bool with_ids);
// Scans the chain (reset, IDCODE/BYPASS capture, instruction register length). Needs
// the chain lock, or no other connection holding it.
TPC_ERROR tpc_scan_device_chain(TPC_CHAIN chain);

// Opens the whole chain as one device for application `application_name` (shown to
// other applications that find it in use). Needs the chain lock, or no other holder.
TPC_ERROR tpc_open_entire_device_chain(TPC_CHAIN chain, TPC_OPEN** device, uint32_t chain_type,
                                       const char* application_name);
// Device lock: waits up to timeout_ms; TPC_DEVICE_IN_USE with the holder's application
// name as error info when it is not granted in time.
TPC_ERROR tpc_lock(TPC_OPEN* device, uint32_t timeout_ms, uint32_t pack_style);
TPC_ERROR tpc_unlock(TPC_OPEN* device);
// Unlocks if needed and frees `device` (also when the server is gone).
TPC_ERROR tpc_close_device(TPC_OPEN* device);

// One instruction register scan of `length` bits over the whole chain. tdi null shifts
// all ones; tdo null captures nothing.
TPC_ERROR tpc_access_ir(TPC_OPEN* device, uint32_t length, const uint8_t* tdi, uint8_t* tdo, uint32_t flags);
// One data register scan of `length` bits. Scan bits write_offset.. take the
// write_length bits of tdi (others shift 0); read_length bits from scan bit
// read_offset on are stored into tdo from its bit 0.
TPC_ERROR tpc_access_dr(TPC_OPEN* device, uint32_t length, uint32_t flags, uint32_t write_offset,
                        uint32_t write_length, const uint8_t* tdi, uint32_t read_offset, uint32_t read_length,
                        uint8_t* tdo);
// A raw stream of tck_count cycles; tdi null shifts 0, tdo null captures nothing.
// The server follows the TAP state the stream leaves behind.
TPC_ERROR tpc_any_sequence(TPC_OPEN* device, uint32_t tck_count, const uint8_t* tdi, const uint8_t* tms,
                           uint8_t* tdo);
// The same for a stream written to start in Run-Test/Idle: the server first takes the
// TAP from the state it tracks (another client, a reset, a raw sequence may have left it
// elsewhere) to Run-Test/Idle, then clocks the stream; tdo holds the stream's cycles only.
TPC_ERROR tpc_any_sequence_from_idle(TPC_OPEN* device, uint32_t tck_count, const uint8_t* tdi,
                                     const uint8_t* tms, uint8_t* tdo);
// Moves to Run-Test/Idle and clocks `cycles` cycles there.
TPC_ERROR tpc_run_test_idle(TPC_OPEN* device, uint32_t cycles);

// Recording of a cable's pins by the server: from this call on, every TCK cycle the
// cable clocks, for any client, goes into FOLDER/NAME.csv (the trace table that
// 'khbench trace' reads) and FOLDER/NAME.vcd (Value Change Dump), written by the
// server (as its user) into `folder`, which must be an absolute path; `name` is a
// plain file name (letters, digits, '-', '_'). Until tpc_stop_jtag_recording or until
// this connection closes. One recording per cable: TPC_PORT_IN_USE (error info: the
// recording program) while another connection records it; TPC_RECORDING_FAILED
// (error info: why) when a file cannot be created. `start_state` (may be null, else
// at least 8 bytes) receives the TAP state name before the first recorded cycle, "RST"
// when the recording starts with the reset of the next session. Offered on the Unix
// socket only (TPC_INVALID_ARGUMENT over TCP).
TPC_ERROR tpc_start_jtag_recording(TPC_CHAIN chain, const char* folder, const char* name, char* start_state);
// Completes and closes the files; TPC_RECORDING_FAILED (error info: why) when a write
// failed (the files then end early), TPC_INVALID_ARGUMENT when this connection does
// not record the cable.
TPC_ERROR tpc_stop_jtag_recording(TPC_CHAIN chain);

// Text that goes with the last error of this thread (for TPC_DEVICE_IN_USE and
// TPC_DEVICE_LOCKED_ELSEWHERE the holder's application name; for a server that cannot
// be reached the address tried, the setting it came from and what failed); never null,
// "" when none.
const char* tpc_get_error_info();
// What to do about the last error of this thread, when the library can tell (a server
// that cannot be reached, one of another protocol version); never null, "" when none.
const char* tpc_get_error_advice();
// The code of this thread's last call that the server answered or that failed (TPC_OK
// after one that worked): for a program that learns of a failure through a layer that
// only returns false (the programmer engine's hub client) and must tell the bench's
// part (the server or the cable gone) from the device's.
TPC_ERROR tpc_get_last_error();
// What an error code means, for people ("no JTAG server at the configured address");
// never null. Every error number shown to a user goes with this text.
const char* tpc_get_error_text(TPC_ERROR code);
// The server of this process's connection (connecting first when needed): its protocol
// version and its program's version line ("khjtagserver 0.1.0 (git ...)"; "" from a
// server that does not send one), cut to fit `size` bytes with the terminating zero.
TPC_ERROR tpc_get_server_version(uint32_t* protocol_version, char* version, uint32_t size);

// Bench lease: the whole bench (every cable of the server) for one holder at a time.
// tpc_acquire_lease takes it on a connection of its own, waiting up to timeout_ms
// (0: answer at once; 0xFFFFFFFF: no limit), for `command`. The server describes the
// holder from what it knows of the connection: "USER@HOST (pid N, COMMAND, since
// HH:MM:SS)" on its Unix socket (the user and process that connected), "127.0.0.1:PORT
// (COMMAND, since HH:MM:SS)" over TCP; a label the caller gives is added as
// 'label "LABEL"' after the command. The lease is granted once no other connection
// holds a chain or device lock or records a cable (a holder of the same process
// excepted); while it is held only its members lock, scan, open or record. When the
// bench is busy the result is TPC_BENCH_LEASED and tpc_get_error_info() names the
// holder, or the connection whose lock the lease waits for. The lease's token goes
// into the environment (k_tpc_lease_environment), and with it the server's TCP token
// (KHBENCH_JTAG_SERVER_TOKEN, when the jtag_server_token setting has one), so that
// this process's JTAG connection and every program it starts afterwards work as part
// of the lease while other programs wait; a process that already runs inside a lease (the
// token in its environment is the current one) joins it instead of waiting for it.
// The lease ends with tpc_release_lease (which puts the environment back) or when the
// lease's connection closes: when the process and every child it forked (each holds a
// copy of that connection until it ends) are gone.
struct TPC_LEASE;
constexpr const char* k_tpc_lease_environment = "KHJTAG_LEASE";
TPC_ERROR tpc_acquire_lease(const char* command, uint32_t timeout_ms, TPC_LEASE** lease);
// The same with a label of the caller's choosing (an address it serves, a job name;
// may be null or empty), shown with the holder as given.
TPC_ERROR tpc_acquire_lease_with_label(const char* command, const char* label, uint32_t timeout_ms,
                                       TPC_LEASE** lease);
// Ends the lease (a joined lease is left as it is) and frees `lease`.
TPC_ERROR tpc_release_lease(TPC_LEASE* lease);
// The socket of the lease's own connection (-1 for a joined lease): a process that must
// keep the lease until it has finished (the file guardian, platform/thr) holds a copy.
int tpc_lease_descriptor(TPC_LEASE* lease);
// Who holds the lease: `held` 0 or 1, how many wait, and the holder's description.
struct TPC_LEASE_STATUS {
    uint32_t held;              // 1 while somebody holds the lease
    uint32_t waiting;           // connections waiting for it
    char holder[TPC_NAME_SIZE]; // "USER@HOST (pid N, COMMAND, since HH:MM:SS)" ("" when free)
};
TPC_ERROR tpc_get_lease_status(TPC_LEASE_STATUS* status, uint32_t timeout_ms);

// The server's log of the last leases (up to 100, oldest first, the current one last).
// On input *count is the capacity of `entries` (may be null with 0); on output the
// number of leases logged. TPC_BUFFER_TOO_SMALL when they do not fit.
enum : uint32_t {
    TPC_LEASE_HELD = 0,     // still held
    TPC_LEASE_RELEASED = 1, // ended by tpc_release_lease
    TPC_LEASE_CLOSED = 2,   // ended with its connection (the holder ended or was killed)
};
struct TPC_LEASE_LOG_ENTRY {
    char holder[TPC_NAME_SIZE];  // "USER@HOST (pid N)" or "127.0.0.1:PORT", as the server saw it
    char command[TPC_NAME_SIZE]; // the command the holder gave
    char label[TPC_NAME_SIZE];   // the label the holder gave ("" when none)
    int64_t start;               // when it was granted, seconds since 1970
    int64_t end;                 // when it ended (0 while held)
    uint32_t ended;              // TPC_LEASE_HELD, TPC_LEASE_RELEASED or TPC_LEASE_CLOSED
};
TPC_ERROR tpc_get_lease_log(TPC_LEASE_LOG_ENTRY* entries, uint32_t* count, uint32_t timeout_ms);

// The server's own counts: its connections and their slots, and the bytes it holds for
// requests being received (payloads, bytes read ahead) with their peak since it started
// and the budget for them (frame_memory_mb).
struct TPC_SERVER_STATUS {
    uint32_t unix_connections;    // connections on the Unix socket
    uint32_t tcp_connections;     // connections on the TCP port
    uint32_t unix_slots;          // connections the Unix socket keeps at most
    uint32_t tcp_slots;           // connections the TCP port keeps at most
    uint64_t buffered_bytes;      // bytes held for requests now
    uint64_t peak_buffered_bytes; // the most held at once
    uint64_t frame_budget;        // bytes the requests being received may reserve
    uint32_t waiting_for_budget;  // requests waiting for room in it
};
TPC_ERROR tpc_get_server_status(TPC_SERVER_STATUS* status, uint32_t timeout_ms);

// Closes this process's connection to the server; the next call opens a new one.
// Every lock of the connection is released and every TPC_OPEN becomes stale.
void tpc_disconnect();
