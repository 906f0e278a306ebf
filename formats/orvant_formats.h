// File formats of the simulated world, shared by the simulated design suite's
// tools (orvant_sh, orvant_cpf, orvant_pgm), the programmer engine of the
// platform layer and the simulated bench, which checks configuration streams
// with the same code that wrote them.
//
// Two kinds of file exist (suite/README.md documents every byte):
// - the configuration bitstream (an RBF is exactly one bitstream): 0xFF
//   padding, the sync word "KHBS", a 40-byte little-endian header (device,
//   design, options, compression, encryption key check, sizes), the body
//   (design record text + filler, optionally compressed, then optionally
//   encrypted), a CRC-32 and the end word "KHBE";
// - the object container (SOF, POF, JIC, EKP): a text head "ORVANT <KIND> 1",
//   "key=value" fields, binary sections "@section <name> <size>" and a closing
//   "@end <crc32>" over everything before it.
// Setup files (COF, CDF, option files, key files) are "key = value" text.
//
// All device data here is fictional. Encryption is a keyed scrambling that
// only a simulation needs: it is not protection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvant {

// ---------------------------------------------------------------------------
// Checksums
// ---------------------------------------------------------------------------

// CRC-32 (IEEE 802.3, reflected, initial and final XOR 0xFFFFFFFF); `crc` is
// the value of a previous call when the data comes in pieces.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
// 32-bit FNV-1a hash.
uint32_t fnv1a(const uint8_t* data, size_t size);
uint32_t fnv1a(const std::string& text);

// ---------------------------------------------------------------------------
// Device tables
// ---------------------------------------------------------------------------

struct device_info {
    std::string name;     // part number
    std::string family;   // family name as a project's FAMILY assignment writes it
    uint32_t idcode;      // JTAG IDCODE
    uint32_t active_msel; // MSEL code of the active serial scheme (0: not a DUT)
    unsigned bus_width;   // widest passive configuration bus in bits (0: not a DUT)
};
// The FPGAs the suite knows: the DUTs of orvant_duts.def, then the bench's controller FPGA.
const std::vector<device_info>& device_table();
// Case-insensitive lookup by part number; null when unknown.
const device_info* find_device(const std::string& name);
// Lookup by JTAG IDCODE; null when no device carries it.
const device_info* find_device(uint32_t idcode);
// Part number of the Kestrel Hub's controller FPGA (kestrel image, PFL designs).
extern const char* const k_controller_device;
// Hash of a part number as carried in bitstreams (FNV-1a of the upper-cased name).
uint32_t device_hash(const std::string& name);

struct config_device_info {
    std::string name; // "SFM128", "QFM128", "QFM256", "QFM512"
    bool quad;        // supports four data lines (AS x4)
    uint32_t density; // bytes
};
const std::vector<config_device_info>& config_device_table();
const config_device_info* find_config_device(const std::string& name);

// ---------------------------------------------------------------------------
// Configuration bitstream
// ---------------------------------------------------------------------------

constexpr uint32_t k_bitstream_version = 1;
constexpr size_t k_bitstream_padding = 16;     // leading 0xFF bytes written
constexpr size_t k_bitstream_header_size = 40; // after the sync word
constexpr uint32_t k_flag_compressed = 1;
constexpr uint32_t k_flag_encrypted = 2;
// Largest body or filler accepted (a sanity bound for corrupt headers).
constexpr uint32_t k_bitstream_max_size = 1u << 30;

// Design properties carried in the bitstream's design record ("KEY=value"
// lines, sorted by key).
using property_map = std::map<std::string, std::string>;

struct bitstream {
    uint32_t idcode = 0;      // device IDCODE (0 when the suite does not know the device)
    uint32_t device_hash = 0; // device_hash() of the part number
    uint32_t design_id = 0;   // FNV-1a of the design record
    bool compressed = false;  // body compressed (run-length code)
    bool encrypted = false;   // body scrambled with the key
    uint32_t key_check = 0;   // key check value of the encryption key (0 when plain)
    uint32_t options = 0;     // configuration options: user ini 93 code (VCCPGM | clock) of a JIC, else 0
    property_map design;      // design record
    uint32_t filler_size = 0; // configuration data bytes after the record
};

// The bytes of a bitstream (design_id is computed from the record).
std::vector<uint8_t> encode_bitstream(const bitstream& stream);

// Incremental checker: feed the bytes as a configuration engine receives
// them. Leading 0xFF bytes are skipped; bytes after the end word are ignored.
// The header fields (idcode, device_hash, design_id, compressed, encrypted,
// key_check, options) are known as soon as the header is in: header_read().
class bitstream_reader {
public:
    enum state_type { reading, done, failed };
    state_type feed(uint8_t byte);
    state_type feed(const uint8_t* data, size_t size);
    state_type state() const { return m_state; }
    // Number of bytes fed so far (including ignored ones).
    uint64_t count() const { return m_count; }
    // Byte position (0-based, counted from the first byte fed) where a failure was found.
    uint64_t error_offset() const { return m_error_offset; }
    const std::string& error() const { return m_error; }
    // The sync word and the header have been read and their sizes accepted.
    bool header_read() const { return m_expected != 0; }
    // The decoded stream: the header fields once header_read(), everything once state() is done.
    const bitstream& result() const { return m_result; }

private:
    state_type fail(const std::string& text);
    state_type read_header();
    state_type finish();

    state_type m_state = reading; // progress
    uint64_t m_count = 0;         // bytes fed
    uint64_t m_error_offset = 0;  // where the failure was found
    std::string m_error;          // failure text
    bool m_synced = false;        // sync word seen
    std::vector<uint8_t> m_bytes; // bytes from the sync word on
    uint64_t m_expected = 0;      // total bytes expected from the sync word on (0 = header not read)
    bitstream m_result;           // decoded stream
};

// Whole-buffer decode; false with an error text (and the failing offset).
bool decode_bitstream(const std::vector<uint8_t>& bytes, bitstream& stream, std::string& error,
                      uint64_t* error_offset = nullptr);

// Pseudo-random, compressible configuration data of a design.
std::vector<uint8_t> make_filler(uint32_t seed, uint32_t size);
// Run-length code used for compressed bodies.
std::vector<uint8_t> rle_compress(const std::vector<uint8_t>& plain);
bool rle_decompress(const std::vector<uint8_t>& packed, std::vector<uint8_t>& plain);
// Keyed scrambling of encrypted bodies (its own inverse).
void scramble(std::vector<uint8_t>& data, uint32_t key_check);

// ---------------------------------------------------------------------------
// Object container (SOF, POF, JIC, EKP)
// ---------------------------------------------------------------------------

struct object_file {
    std::string kind;                                                   // "SOF", "POF", "JIC", "EKP"
    std::vector<std::pair<std::string, std::string>> fields;            // in file order
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sections; // in file order

    // Value of a field ("" when absent) and whether it is present.
    std::string field(const std::string& key) const;
    bool has_field(const std::string& key) const;
    void set_field(const std::string& key, const std::string& value);
    const std::vector<uint8_t>* section(const std::string& name) const;
    void add_section(const std::string& name, std::vector<uint8_t> data);
};

std::vector<uint8_t> serialize_object(const object_file& object);
bool parse_object(const std::vector<uint8_t>& bytes, object_file& object, std::string& error);
bool write_object_file(const std::string& path, const object_file& object, std::string& error);
bool read_object_file(const std::string& path, object_file& object, std::string& error);

// Pages of a flash image (POF or JIC): "pageN_address" fields (hexadecimal)
// and "pageN" sections holding bitstreams.
struct flash_page {
    uint32_t address;          // byte address in the flash
    std::vector<uint8_t> data; // the page's bitstream
};
bool flash_pages(const object_file& object, std::vector<flash_page>& pages, std::string& error);

// ---------------------------------------------------------------------------
// Text helpers shared by the tools
// ---------------------------------------------------------------------------

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes);
// Writes the file in one step: under a temporary name next to it ("<path>.partial-<random>"),
// renamed to `path` once complete, so `path` never holds a partial file. False, with errno
// saying why (a full or read-only disk), when it cannot.
bool write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
// "key = value" lines; '#' comments and blank lines skipped. False (with the
// line) on a line without '=', an empty key or a repeated key.
bool read_setup_file(const std::string& path, std::map<std::string, std::string>& values, std::string& error);
// Key file: "NAME = <64 hexadecimal digits>" lines. The key material of the
// names, in order, and its check value (FNV-1a of the material).
bool read_keys(const std::string& path, const std::vector<std::string>& names, std::vector<uint8_t>& material,
               uint32_t& key_check, std::string& error);
// Hexadecimal text parsing ("0x" prefix allowed); false when not a 32-bit number.
bool parse_hex(const std::string& text, uint32_t& value);
std::string hex8(uint32_t value);

} // namespace orvant
