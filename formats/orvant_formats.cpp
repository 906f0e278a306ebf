// File formats of the simulated world (see orvant_formats.h and
// suite/README.md). Bitstreams are built as header + body + CRC; the
// incremental reader buffers from the sync word on, learns the total length
// from the header and checks CRC, end word, body decoding and the design
// record when the last byte arrives. Object containers are parsed strictly:
// any deviation from the layout is an error naming what was expected.
#include "orvant_formats.h"

#include "line_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace orvant {

namespace {

// These words frame every bitstream. The reader skips 0xFF padding only before the first sync
// byte.
const uint8_t k_sync[4] = {'K', 'H', 'B', 'S'};
const uint8_t k_end[4] = {'K', 'H', 'B', 'E'};
const char* const k_object_magic = "ORVANT ";

// Each char is converted to unsigned char before std::toupper, which needs a value in the unsigned
// char range.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// An all-blank or empty text gives "". Otherwise the text runs from the first to the last
// non-blank character.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Little-endian: 0x11223344 is written as 44 33 22 11. get_u32 reads it back.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A zero state stays zero forever, so make_filler and scramble replace a zero seed before using
// this.
uint32_t xorshift(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// One "key=value\n" per entry, in the map's iteration order. encode_bitstream hashes this text
// into the design id.
std::string record_text(const property_map& design) {
    std::string text;
    for (const auto& [key, value] : design) {
        text += key + "=" + value + "\n";
    }
    return text;
}

// Every line needs an '=' after at least one key character; the value is everything after the
// first '='. An empty text succeeds and adds nothing, and a repeated key keeps its last value.
bool parse_record(const std::string& text, property_map& design) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            return false;
        }
        design[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Checksums
// ---------------------------------------------------------------------------

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc) {
    // Standard reflected CRC-32 table (polynomial 0xEDB88320), built once on first use. Inverting
    // on entry and exit lets a previous result be passed as `crc`, so a CRC can be computed over
    // data fed in pieces.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

// 32-bit FNV-1a with the standard offset basis and prime.
uint32_t fnv1a(const uint8_t* data, size_t size) {
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 0x01000193u;
    }
    return hash;
}

uint32_t fnv1a(const std::string& text) {
    return fnv1a(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// ---------------------------------------------------------------------------
// Device tables
// ---------------------------------------------------------------------------

const char* const k_controller_device = "VV5GXC9N2F40C3";

// One entry per ORVANT_DUT line of orvant_duts.def, with `part` turned into its name string, then
// the controller device last. The table is a function-local static, so the pointers returned by
// find_device stay valid for the rest of the run.
const std::vector<device_info>& device_table() {
    static const std::vector<device_info> table = {
#define ORVANT_DUT(part, family, idcode, active_msel, bus_width)                                             \
    {#part, family, idcode, active_msel, bus_width},
#include "orvant_duts.def"
#undef ORVANT_DUT
        {k_controller_device, "Velmor V", 0x0310D6B5, 0, 0},
    };
    return table;
}

// Both sides are upper-cased, so the match ignores case. The first matching entry wins.
const device_info* find_device(const std::string& name) {
    const std::string wanted = upper(name);
    for (const device_info& device : device_table()) {
        if (upper(device.name) == wanted) {
            return &device;
        }
    }
    return nullptr;
}

// If two entries shared an idcode, the earlier one in the table would be returned.
const device_info* find_device(uint32_t idcode) {
    for (const device_info& device : device_table()) {
        if (device.idcode == idcode) {
            return &device;
        }
    }
    return nullptr;
}

// Upper-cases first, so names differing only in case hash the same.
uint32_t device_hash(const std::string& name) {
    return fnv1a(upper(name));
}

const std::vector<config_device_info>& config_device_table() {
    static const std::vector<config_device_info> table = {
        {"SFM128", false, 0x1000000},
        {"QFM128", true, 0x1000000},
        {"QFM256", true, 0x2000000},
        {"QFM512", true, 0x4000000},
    };
    return table;
}

// Only the wanted name is upper-cased, so the table's names must be written in upper case to be
// found.
const config_device_info* find_config_device(const std::string& name) {
    const std::string wanted = upper(name);
    for (const config_device_info& device : config_device_table()) {
        if (device.name == wanted) {
            return &device;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Body coding
// ---------------------------------------------------------------------------

// Blocks of 32 bytes, three in four of them zero, the rest random: about as
// compressible as real configuration data.
std::vector<uint8_t> make_filler(uint32_t seed, uint32_t size) {
    // A zero seed would keep xorshift at zero, so it is replaced. Each 32-byte block draws one
    // number. When its low two bits are nonzero (three cases in four) the block stays zero;
    // otherwise each byte takes the top 8 bits of a fresh draw. The last block may be short: size
    // 40 gives blocks at 0 and 32, the second covering 8 bytes. The output depends only on seed
    // and size, which lets finish regenerate it.
    std::vector<uint8_t> data(size, 0);
    uint32_t state = seed == 0 ? 0x9E3779B9u : seed;
    for (uint32_t block = 0; block < size; block += 32) {
        if ((xorshift(state) & 3) != 0) {
            continue;
        }
        for (uint32_t i = block; i < std::min(size, block + 32); ++i) {
            data[i] = static_cast<uint8_t>(xorshift(state) >> 24);
        }
    }
    return data;
}

// Control byte c < 0x80: c + 1 literal bytes follow. c >= 0x80: the next byte
// repeated c - 0x80 + 3 times (3 to 130).
std::vector<uint8_t> rle_compress(const std::vector<uint8_t>& plain) {
    // A run of three or more equal bytes becomes two bytes; shorter runs go into a literal buffer,
    // flushed at 128 bytes so its control stays at or below 0x7F. Runs are cut at 130, control
    // 0xFF. "AAAAB" gives 0x81 'A' 0x00 'B'. An empty input gives an empty output.
    std::vector<uint8_t> out;
    size_t i = 0;
    std::vector<uint8_t> literal;
    auto flush = [&] {
        if (!literal.empty()) {
            out.push_back(static_cast<uint8_t>(literal.size() - 1));
            out.insert(out.end(), literal.begin(), literal.end());
            literal.clear();
        }
    };
    while (i < plain.size()) {
        size_t run = 1;
        while (i + run < plain.size() && run < 130 && plain[i + run] == plain[i]) {
            ++run;
        }
        if (run >= 3) {
            flush();
            out.push_back(static_cast<uint8_t>(0x80 + run - 3));
            out.push_back(plain[i]);
            i += run;
        } else {
            literal.push_back(plain[i++]);
            if (literal.size() == 128) {
                flush();
            }
        }
    }
    flush();
    return out;
}

// A literal control needs its c + 1 bytes and a repeat control needs its one byte. Input that ends
// early returns false, leaving the bytes decoded so far in `plain`. An empty input gives true and
// an empty `plain`.
bool rle_decompress(const std::vector<uint8_t>& packed, std::vector<uint8_t>& plain) {
    plain.clear();
    size_t i = 0;
    while (i < packed.size()) {
        const uint8_t c = packed[i++];
        if (c < 0x80) {
            const size_t n = static_cast<size_t>(c) + 1;
            if (i + n > packed.size()) {
                return false;
            }
            plain.insert(plain.end(), packed.begin() + static_cast<std::ptrdiff_t>(i),
                         packed.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
        } else {
            if (i >= packed.size()) {
                return false;
            }
            plain.insert(plain.end(), static_cast<size_t>(c - 0x80 + 3), packed[i++]);
        }
    }
    return true;
}

// XORs with a keystream derived only from key_check, so a second call with the same key_check
// restores the data; finish relies on this to decode. key_check 0xA5A5A5A5 would give state 0,
// hence the replacement by 1.
void scramble(std::vector<uint8_t>& data, uint32_t key_check) {
    uint32_t state = key_check ^ 0xA5A5A5A5u;
    if (state == 0) {
        state = 1;
    }
    for (uint8_t& byte : data) {
        byte ^= static_cast<uint8_t>(xorshift(state) >> 24);
    }
}

// ---------------------------------------------------------------------------
// Bitstream
// ---------------------------------------------------------------------------

std::vector<uint8_t> encode_bitstream(const bitstream& stream) {
    // The body is the record text plus filler seeded with the design id. Compression comes before
    // scrambling, and finish undoes them in reverse order. The header is ten little-endian words:
    // version, flags, idcode, device hash, design id, key check (0 unless encrypted), options,
    // record size, plain size, body size. stream.design_id is not used; it is recomputed from the
    // record.
    const std::string record = record_text(stream.design);
    const uint32_t design_id = fnv1a(record);
    std::vector<uint8_t> body(record.begin(), record.end());
    const std::vector<uint8_t> filler = make_filler(design_id, stream.filler_size);
    body.insert(body.end(), filler.begin(), filler.end());
    // The size before compression goes in the header, so finish can check what decompression
    // yields.
    const uint32_t plain_size = static_cast<uint32_t>(body.size());
    if (stream.compressed) {
        body = rle_compress(body);
    }
    if (stream.encrypted) {
        scramble(body, stream.key_check);
    }
    std::vector<uint8_t> out(k_bitstream_padding, 0xFF);
    const size_t start = out.size();
    out.insert(out.end(), std::begin(k_sync), std::end(k_sync));
    put_u32(out, k_bitstream_version);
    put_u32(out, (stream.compressed ? k_flag_compressed : 0) | (stream.encrypted ? k_flag_encrypted : 0));
    put_u32(out, stream.idcode);
    put_u32(out, stream.device_hash);
    put_u32(out, design_id);
    put_u32(out, stream.encrypted ? stream.key_check : 0);
    put_u32(out, stream.options);
    put_u32(out, static_cast<uint32_t>(record.size()));
    put_u32(out, plain_size);
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers sync word, header and body but not the 0xFF padding, which matches the
    // reader, whose buffer starts at the sync word.
    put_u32(out, crc32(out.data() + start, out.size() - start));
    out.insert(out.end(), std::begin(k_end), std::end(k_end));
    return out;
}

// The offset is the 0-based index of the byte being fed when the problem was found; for checks
// made in finish, that is the stream's last byte.
bitstream_reader::state_type bitstream_reader::fail(const std::string& text) {
    m_state = failed;
    m_error = text;
    m_error_offset = m_count - 1;
    return m_state;
}

// Stops feeding once the state leaves `reading`, so bytes after a complete or failed stream are
// not counted.
bitstream_reader::state_type bitstream_reader::feed(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size && m_state == reading; ++i) {
        feed(data[i]);
    }
    return m_state;
}

// Every byte is counted, even after the state has left `reading`, so error offsets stay stream
// positions. Before sync, a 0xFF counts as padding only while no sync byte has matched; a partial
// sync followed by a wrong byte fails. Once synced, the header is read when it is complete, and
// finish runs when the buffer reaches m_expected.
bitstream_reader::state_type bitstream_reader::feed(uint8_t byte) {
    ++m_count;
    if (m_state != reading) {
        return m_state;
    }
    if (!m_synced) {
        if (m_bytes.empty() && byte == 0xFF) {
            return m_state;
        }
        if (byte != k_sync[m_bytes.size()]) {
            return fail("sync word not found");
        }
        m_bytes.push_back(byte);
        m_synced = m_bytes.size() == sizeof(k_sync);
        return m_state;
    }
    m_bytes.push_back(byte);
    if (m_expected == 0 && m_bytes.size() == sizeof(k_sync) + k_bitstream_header_size) {
        return read_header();
    }
    if (m_expected != 0 && m_bytes.size() == m_expected) {
        return finish();
    }
    return m_state;
}

// Header offsets are relative to the end of the sync word. Version, flags and sizes are checked
// before any of them is trusted. Rejecting record_size > plain_size keeps finish's record slice
// inside the plain data.
bitstream_reader::state_type bitstream_reader::read_header() {
    const uint8_t* h = m_bytes.data() + sizeof(k_sync);
    if (get_u32(h) != k_bitstream_version) {
        return fail("unsupported bitstream version");
    }
    const uint32_t flags = get_u32(h + 4);
    if ((flags & ~(k_flag_compressed | k_flag_encrypted)) != 0) {
        return fail("unknown bitstream flags");
    }
    const uint32_t record_size = get_u32(h + 28);
    const uint32_t plain_size = get_u32(h + 32);
    const uint32_t body_size = get_u32(h + 36);
    if (body_size > k_bitstream_max_size || plain_size > k_bitstream_max_size || record_size > plain_size) {
        return fail("bitstream header sizes out of range");
    }
    bitstream& r = m_result;
    r.compressed = (flags & k_flag_compressed) != 0;
    r.encrypted = (flags & k_flag_encrypted) != 0;
    r.idcode = get_u32(h + 8);
    r.device_hash = get_u32(h + 12);
    r.design_id = get_u32(h + 16);
    r.key_check = get_u32(h + 20);
    r.options = get_u32(h + 24);
    // The total length is the bytes so far plus the body, the 4-byte CRC and the 4-byte end word:
    // a 100-byte body needs 108 more bytes.
    m_expected = m_bytes.size() + body_size + 4 + sizeof(k_end);
    // A damaged header must not make the reader claim memory up front.
    m_bytes.reserve(static_cast<size_t>(std::min<uint64_t>(m_expected, 1u << 24)));
    return m_state;
}

// The checks run in order: CRC, end word, unscramble, decompress, plain size, record hash and
// syntax, then the whole plain body against a regenerated one. The sizes are re-read from the
// buffered header, which read_header already range-checked.
bitstream_reader::state_type bitstream_reader::finish() {
    const uint8_t* h = m_bytes.data() + sizeof(k_sync);
    const uint32_t record_size = get_u32(h + 28);
    const uint32_t plain_size = get_u32(h + 32);
    const uint32_t body_size = get_u32(h + 36);
    const size_t body_start = sizeof(k_sync) + k_bitstream_header_size;
    const size_t crc_at = body_start + body_size;
    if (crc32(m_bytes.data(), crc_at) != get_u32(m_bytes.data() + crc_at)) {
        return fail("bitstream checksum mismatch");
    }
    if (!std::equal(std::begin(k_end), std::end(k_end),
                    m_bytes.begin() + static_cast<std::ptrdiff_t>(crc_at + 4))) {
        return fail("end word not found");
    }
    bitstream& r = m_result;
    std::vector<uint8_t> body(m_bytes.begin() + static_cast<std::ptrdiff_t>(body_start),
                              m_bytes.begin() + static_cast<std::ptrdiff_t>(crc_at));
    if (r.encrypted) {
        scramble(body, r.key_check);
    }
    std::vector<uint8_t> plain;
    if (r.compressed) {
        if (!rle_decompress(body, plain)) {
            return fail("compressed body is corrupt");
        }
    } else {
        plain = std::move(body);
    }
    if (plain.size() != plain_size) {
        return fail("body size does not match the header");
    }
    // In range because read_header rejected record_size > plain_size and plain.size() was just
    // checked against plain_size.
    const std::string record(plain.begin(), plain.begin() + record_size);
    if (fnv1a(record) != r.design_id || !parse_record(record, r.design)) {
        return fail("design record is corrupt");
    }
    r.filler_size = plain_size - record_size;
    // Rebuilds the record plus filler that encode_bitstream would produce for this design id. A
    // stream with a valid CRC still fails here if any filler byte differs.
    if (plain != [&] {
            std::vector<uint8_t> expected(record.begin(), record.end());
            const std::vector<uint8_t> filler = make_filler(r.design_id, r.filler_size);
            expected.insert(expected.end(), filler.begin(), filler.end());
            return expected;
        }()) {
        return fail("configuration data is corrupt");
    }
    m_state = done;
    // The buffer is released once the result is built; only m_result is kept.
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    return m_state;
}

// A one-shot wrapper over bitstream_reader. Bytes after a complete stream are ignored. If the
// bytes end before the stream does, the error is "bitstream is truncated" with offset
// bytes.size().
bool decode_bitstream(const std::vector<uint8_t>& bytes, bitstream& stream, std::string& error,
                      uint64_t* error_offset) {
    bitstream_reader reader;
    reader.feed(bytes.data(), bytes.size());
    if (reader.state() == bitstream_reader::done) {
        stream = reader.result();
        return true;
    }
    error = reader.state() == bitstream_reader::failed ? reader.error() : "bitstream is truncated";
    if (error_offset) {
        *error_offset = reader.state() == bitstream_reader::failed ? reader.error_offset() : bytes.size();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Object container
// ---------------------------------------------------------------------------

std::string object_file::field(const std::string& key) const {
    // The first field with this key wins. A missing key and an empty value both give ""; has_field
    // tells them apart.
    for (const auto& [k, v] : fields) {
        if (k == key) {
            return v;
        }
    }
    return "";
}

bool object_file::has_field(const std::string& key) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
}

// Replaces the first match in place, so the field keeps its position in the serialized header;
// otherwise the field is appended.
void object_file::set_field(const std::string& key, const std::string& value) {
    for (auto& [k, v] : fields) {
        if (k == key) {
            v = value;
            return;
        }
    }
    fields.emplace_back(key, value);
}

const std::vector<uint8_t>* object_file::section(const std::string& name) const {
    for (const auto& [n, data] : sections) {
        if (n == name) {
            return &data;
        }
    }
    return nullptr;
}

// Appends even if the name exists; section() then finds the first of the two.
void object_file::add_section(const std::string& name, std::vector<uint8_t> data) {
    sections.emplace_back(name, std::move(data));
}

// Layout: "ORVANT <kind> 1\n", the key=value lines, then for each section "@section <name>
// <size>\n", its raw bytes and a '\n', then "@end <CRC>\n". The CRC covers every byte before the
// @end line, written as 8 upper-case hex digits. The size lets section bytes contain newlines.
std::vector<uint8_t> serialize_object(const object_file& object) {
    std::string head = k_object_magic + object.kind + " 1\n";
    for (const auto& [key, value] : object.fields) {
        head += key + "=" + value + "\n";
    }
    std::vector<uint8_t> out(head.begin(), head.end());
    for (const auto& [name, data] : object.sections) {
        const std::string line = "@section " + name + " " + std::to_string(data.size()) + "\n";
        out.insert(out.end(), line.begin(), line.end());
        out.insert(out.end(), data.begin(), data.end());
        out.push_back('\n');
    }
    const std::string end = "@end " + hex8(crc32(out.data(), out.size())) + "\n";
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// `object` is reset first. Fields must come before any section, and the first "@end " line ends
// parsing, so bytes after it are ignored.
bool parse_object(const std::vector<uint8_t>& bytes, object_file& object, std::string& error) {
    object = object_file();
    size_t pos = 0;
    auto next_line = [&](std::string& line) {
        const auto it = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), '\n');
        if (it == bytes.end()) {
            return false;
        }
        line.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), it);
        pos = static_cast<size_t>(it - bytes.begin()) + 1;
        return true;
    };
    std::string line;
    // At least 10 characters leaves a kind of one or more characters between "ORVANT " and " 1":
    // "ORVANT pof 1" has 12 characters and gives kind "pof".
    if (!next_line(line) || line.rfind(k_object_magic, 0) != 0 || line.size() < 10 ||
        line.compare(line.size() - 2, 2, " 1") != 0) {
        error = "not an orvant object file";
        return false;
    }
    object.kind = line.substr(7, line.size() - 9);
    while (true) {
        const size_t line_start = pos;
        if (!next_line(line)) {
            error = "missing @end line";
            return false;
        }
        if (line.rfind("@end ", 0) == 0) {
            uint32_t crc = 0;
            // The CRC is taken over the bytes before this line, as serialize_object computed it;
            // parse_hex also accepts lower-case digits and a 0x prefix.
            if (!parse_hex(line.substr(5), crc) || crc != crc32(bytes.data(), line_start)) {
                error = "checksum mismatch";
                return false;
            }
            return true;
        }
        if (line.rfind("@section ", 0) == 0) {
            std::istringstream in(line.substr(9));
            std::string name;
            uint64_t size = 0;
            // The byte just after the section's data must be the '\n' that serialize_object
            // appends.
            if (!(in >> name >> size) || pos + size + 1 > bytes.size() || bytes[pos + size] != '\n') {
                error = "bad section " + name;
                return false;
            }
            object.add_section(name,
                               std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(pos + size)));
            pos += size + 1;
            continue;
        }
        const size_t eq = line.find('=');
        // A field line after the first section is rejected, as is a line with no key before '='.
        if (eq == std::string::npos || eq == 0 || !object.sections.empty()) {
            error = "bad line: " + line;
            return false;
        }
        object.fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
}

bool write_object_file(const std::string& path, const object_file& object, std::string& error) {
    // write_file_bytes leaves errno set to the cause, so strerror can name it.
    if (!write_file_bytes(path, serialize_object(object))) {
        error = "cannot write " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool read_object_file(const std::string& path, object_file& object, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes)) {
        error = "cannot read " + path;
        return false;
    }
    if (!parse_object(bytes, object, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Sections page0, page1, ... are read in number order until the first missing number, so a gap
// ends the list (page0 and page2 give only page0). Each page needs a hex field "pageN_address". No
// page0 gives "no pages".
bool flash_pages(const object_file& object, std::vector<flash_page>& pages, std::string& error) {
    pages.clear();
    for (int n = 0;; ++n) {
        const std::string name = "page" + std::to_string(n);
        const std::vector<uint8_t>* data = object.section(name);
        if (!data) {
            break;
        }
        flash_page page;
        if (!parse_hex(object.field(name + "_address"), page.address)) {
            error = "missing or bad " + name + "_address";
            return false;
        }
        page.data = *data;
        pages.push_back(std::move(page));
    }
    if (pages.empty()) {
        error = "no pages";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes) {
    // Reads the whole file in binary mode. Only bad() counts as an error; the end-of-file state
    // after reading everything is normal.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Written under a name of its own next to the file and renamed when complete: a
    // writer stopped half way (a full disk, a kill) never leaves a partial file under
    // the final name.
    static std::random_device seed;
    // ".partial-" plus 8 hex digits is 17 characters, which fits with the terminating NUL. The
    // random suffix keeps two writers of the same path off one temporary name.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".partial-%08x", static_cast<unsigned>(seed()));
    const std::string partial = path + suffix;
    bool written = false;
    // Cleared so that a failure which sets no errno is reported as EIO.
    errno = 0;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // The stream state is read after close, so a failure while flushing counts as a failed
        // write.
        written = static_cast<bool>(out);
    }
    if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
        const int reason = errno != 0 ? errno : EIO; // what the caller names, kept past the removal
        std::remove(partial.c_str());
        errno = reason;
        return false;
    }
    return true;
}

// Lines are trimmed; blank lines and lines starting with '#' are skipped. The key is the trimmed
// text before the first '=' and must not be empty, while an empty value is allowed. `values` is
// not cleared, so a key already in it counts as given twice.
bool read_setup_file(const std::string& path, std::map<std::string, std::string>& values,
                     std::string& error) {
    LINE_READER in(path);
    if (!in.is_open()) {
        error = "cannot read " + path;
        return false;
    }
    std::string_view line;
    int number = 0;
    while (in.next_line(line)) {
        number = static_cast<int>(in.line_number());
        const std::string text = trim(std::string(line));
        if (text.empty() || text[0] == '#') {
            continue;
        }
        const size_t eq = text.find('=');
        const std::string key = eq == std::string::npos ? "" : trim(text.substr(0, eq));
        if (key.empty()) {
            error = path + ":" + std::to_string(number) + ": expected \"key = value\"";
            return false;
        }
        if (!values.emplace(key, trim(text.substr(eq + 1))).second) {
            error = path + ":" + std::to_string(number) + ": \"" + key + "\" given twice";
            return false;
        }
    }
    // LINE_READER reports here a read that stopped early; its message becomes the error.
    if (const std::string stopped = in.problem(); !stopped.empty()) {
        error = stopped;
        return false;
    }
    return true;
}

// Each named key must be exactly 64 hex digits, giving 32 bytes. `material` is the keys' bytes
// concatenated in the order of `names`, so two names give 64 bytes. key_check is the FNV-1a of all
// of it and changes with that order.
bool read_keys(const std::string& path, const std::vector<std::string>& names, std::vector<uint8_t>& material,
               uint32_t& key_check, std::string& error) {
    std::map<std::string, std::string> keys;
    if (!read_setup_file(path, keys, error)) {
        return false;
    }
    material.clear();
    for (const std::string& name : names) {
        const auto it = keys.find(name);
        if (it == keys.end()) {
            error = "key " + name + " not found in " + path;
            return false;
        }
        const std::string& hex = it->second;
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            error = "key " + name + " in " + path + " is not 64 hexadecimal digits";
            return false;
        }
        for (size_t i = 0; i < 64; i += 2) {
            material.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
    }
    key_check = fnv1a(material.data(), material.size());
    return true;
}

// Accepts surrounding blanks, an optional 0x or 0X prefix and 1 to 8 hex digits, so the value fits
// in 32 bits; "0x" alone is rejected. "0x1F" gives 31.
bool parse_hex(const std::string& text, uint32_t& value) {
    std::string digits = trim(text);
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// Always 8 upper-case digits with zero padding, as the @end line of object files uses and
// parse_hex reads back.
std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", value);
    return text;
}

} // namespace orvant
