// Device database library: parses the device data file into family, device and
// part records, keeps one shared copy for the process, and answers the family,
// device and part queries of the dstr_* helpers and DEV_PART_MANAGER.
//
// The file is line based; every record is checked when it is read (names made
// of letters, digits, '_' and '-', known references, hexadecimal numbers), and
// the first bad line makes the whole data unusable with a "file:line: reason"
// text, so a half-read database never answers queries. The file is read within
// the limits of every text file (lines/line_reader.h).
#include "dev/dev.h"

#include "gen/gen.h"

#include "line_reader.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>

namespace {

// Guards only the g_database pointer, for dev_get_database and DMGR_UTILITY::destroy_device. The
// records are read without a lock: a built database is const, and each caller holds its own
// shared_ptr to it.
std::mutex g_database_mutex;
// Once set, it stays set even when loading failed. A database holding only `error` is cached too,
// so the file is not read again until destroy_device resets this pointer.
std::shared_ptr<const DEV_DATABASE> g_database; // loaded data, null until first use

// Every name match in this file ignores case, so "velmorv" finds the token "VELMORV", and two
// names that differ only in case count as duplicates.
bool same_text(const std::string& a, const std::string& b) {
    return gen_stricmp(a.c_str(), b.c_str()) == 0;
}

// A name is a non-empty run of letters, digits, '_' and '-'. Each byte is cast to unsigned char
// because isalnum on a negative char is undefined.
bool is_name(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// Display names may hold blanks, since they arrive as one quoted word, but only printable
// characters and no double quote. The empty quoted word "" is refused here.
bool is_user_string(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isprint(static_cast<unsigned char>(c)) || c == '"') {
            return false;
        }
    }
    return true;
}

// Splits a record into words; a word in double quotes may hold blanks.
bool split_words(const std::string& line, std::vector<std::string>& words) {
    // A quoted word ends at the next quote, so "Velmor V"x gives the words Velmor V and x, while a
    // quote inside an unquoted word stays part of it. False only for an opening quote that is
    // never closed; the caller then drops the words pushed so far.
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string::npos) {
                return false;
            }
            words.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return true;
}

bool parse_hex(const std::string& text, uint32_t& value) {
    // Only "0x" or "0X" followed by one to eight more characters passes this test. Whether those
    // characters make a number is left to gen_local_strtouint and its ok flag.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    bool ok = false;
    value = gen_local_strtouint(text.c_str(), &ok);
    return ok;
}

bool parse_number(const std::string& text, uint32_t& value) {
    // Plain decimal digits only, with no sign or blank, and at most nine of them. The largest
    // value, 999999999, therefore fits in uint32_t, and std::stoul cannot throw.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    value = static_cast<uint32_t>(std::stoul(text));
    return true;
}

// Fills one DEV_DATABASE record by record. Each add_* either appends exactly one record and
// returns "", or appends nothing and returns the reason that dev_parse_device_data turns into
// "path:line: reason".
class DEVICE_DATA_PARSER {
public:
    explicit DEVICE_DATA_PARSER(DEV_DATABASE& database) : m_db(database) {}

    // Adds one record; "" when it is good, otherwise the reason.
    std::string add_record(const std::vector<std::string>& words) {
        // words is never empty here: the caller passes only lines with a non-blank character other
        // than '#', and split_words yields at least one word for such a line.
        if (words[0] == "family") {
            return add_family(words);
        }
        if (words[0] == "device") {
            return add_device(words);
        }
        if (words[0] == "part") {
            return add_part(words);
        }
        return "unknown record type '" + words[0] + "' (expected family, device or part)";
    }

private:
    std::string add_family(const std::vector<std::string>& w) {
        // Example: family 61 VELMORV "Velmor V" splits into four words, the quoted name being one
        // of them. Number 0 stays reserved for DEV_FAMILY_NONE, and numbers from
        // DEV_FAMILY_ENUM_LIMIT up are refused.
        if (w.size() != 4) {
            return "a family record is: family NUMBER TOKEN \"Display Name\"";
        }
        uint32_t number = 0;
        if (!parse_number(w[1], number) || number == 0 || number >= DEV_FAMILY_ENUM_LIMIT) {
            return "family number '" + w[1] + "' is not between 1 and " +
                   std::to_string(DEV_FAMILY_ENUM_LIMIT - 1);
        }
        if (!is_name(w[2]) || !is_user_string(w[3])) {
            return "bad family token or display name";
        }
        // A family clashes with an earlier one on its number, or on its token or display name
        // ignoring case, so a lookup by token or by name can never find two families.
        for (const auto& f : m_db.families) {
            if (f.family == number || same_text(f.token, w[2]) || same_text(f.user_string, w[3])) {
                return "family " + w[1] + " " + w[2] + " is listed twice";
            }
        }
        m_db.families.push_back({static_cast<DEV_FAMILY_ENUM>(number), w[2], w[3]});
        return "";
    }

    std::string add_device(const std::vector<std::string>& w) {
        if (w.size() != 6) {
            return "a device record is: device NAME FAMILY_TOKEN PGM_NAME POF_ID IDCODE[,IDCODE...]";
        }
        DEV_DEVICE_RECORD device;
        device.name = w[1];
        device.pgm_name = w[3];
        if (!is_name(device.name) || !is_name(device.pgm_name)) {
            return "device and programmer names may hold only letters, digits, '_' and '-'";
        }
        // The duplicate check ignores case, so the same name cannot appear twice under different
        // letter cases.
        if (find_device(device.name) != 0) {
            return "device " + device.name + " is listed twice";
        }
        // The family is looked up by token only, never by display name. It must come from an
        // earlier line, because records are read in file order.
        device.family = DEV_FAMILY_NONE;
        for (const auto& f : m_db.families) {
            if (same_text(f.token, w[2])) {
                device.family = f.family;
            }
        }
        if (device.family == DEV_FAMILY_NONE) {
            return "unknown family '" + w[2] + "' (families must be listed before their devices)";
        }
        // The POF identifier must fit in one byte: 0x100 passes parse_hex but is refused here.
        if (!parse_hex(w[4], device.pof_id) || device.pof_id > 0xFF) {
            return "POF identifier '" + w[4] + "' is not 0x00 to 0xFF";
        }
        // The last word is a comma-separated IDCODE list: 0x1234,0x5678 gives two IDCODEs in that
        // order. An empty item between two commas fails parse_hex.
        std::stringstream list(w[5]);
        std::string item;
        while (std::getline(list, item, ',')) {
            uint32_t idcode = 0;
            if (!parse_hex(item, idcode)) {
                return "IDCODE '" + item + "' is not a hexadecimal number with 0x";
            }
            device.idcodes.push_back(idcode);
        }
        // Reached for the quoted empty word "": getline yields no item for it, so the list stays
        // empty.
        if (device.idcodes.empty()) {
            return "device " + device.name + " has no IDCODE";
        }
        m_db.devices.push_back(device);
        return "";
    }

    std::string add_part(const std::vector<std::string>& w) {
        if (w.size() != 8) {
            return "a part record is: part NAME DEVICE PACKAGE PINS SPEED TEMPERATURE TRAITS";
        }
        DEV_PART_RECORD part;
        part.name = w[1];
        // Words 1 to 6 (name, device, package, pins, speed, temperature) must all be names. The
        // traits in word 7 are checked below.
        for (size_t i = 1; i < 7; ++i) {
            if (!is_name(w[i])) {
                return "'" + w[i] + "' may hold only letters, digits, '_' and '-'";
            }
        }
        if (m_db.find_part(part.name) != DEV_PART_INVALID) {
            return "part " + part.name + " is listed twice";
        }
        // find_device returns the 1-based device number, or 0, which equals DEV_DEVICE_INVALID.
        // The cast therefore gives either a valid enumerator or the invalid one.
        part.device = static_cast<DEV_DEVICE_ENUM>(find_device(w[2]));
        if (part.device == DEV_DEVICE_INVALID) {
            return "unknown device '" + w[2] + "' (devices must be listed before their parts)";
        }
        part.package = w[3];
        part.pins = w[4];
        part.speed = w[5];
        part.temperature = w[6];
        part.traits = 0;
        // "-" means no traits. Otherwise each trait sets bit (1 << trait): "1,2" gives 0b110 = 6,
        // preferred and released. Bit 0 is never set, 31 is the highest bit of the 32-bit mask,
        // and a repeated trait just sets its bit again.
        if (w[7] != "-") {
            std::stringstream list(w[7]);
            std::string item;
            while (std::getline(list, item, ',')) {
                uint32_t trait = 0;
                if (!parse_number(item, trait) || trait == 0 || trait > 31) {
                    return "trait '" + item + "' is not between 1 and 31";
                }
                part.traits |= 1u << trait;
            }
        }
        m_db.parts.push_back(part);
        return "";
    }

    // Device enumerators are index + 1, so that 0 can mean not found.
    uint32_t find_device(const std::string& name) const {
        for (size_t i = 0; i < m_db.devices.size(); ++i) {
            if (same_text(m_db.devices[i].name, name)) {
                return static_cast<uint32_t>(i + 1);
            }
        }
        return 0;
    }

    DEV_DATABASE& m_db; // database being filled
};

// A file that cannot be read still yields a non-null database: it is empty and has `error` set.
// Callers therefore test error, not the pointer.
std::shared_ptr<const DEV_DATABASE> load_database() {
    const std::string path = dev_get_device_data_path();
    std::string text;
    std::string problem;
    if (!line_read_file(path, text, problem)) {
        auto failed = std::make_shared<DEV_DATABASE>();
        failed->path = path;
        failed->error = "the device data file " + problem;
        return failed;
    }
    return dev_parse_device_data(text, path);
}

// True when wanted is the wildcard, exactly or ignoring case, or equals value ignoring case.
// Because case is ignored, the temperature filter accepts "ANY" as well as "any".
bool matches(const std::string& wanted, const std::string& value, const char* any) {
    return wanted == any || same_text(wanted, any) || same_text(wanted, value);
}

} // namespace

// Families are searched by number because the numbers in the file need not be consecutive, whereas
// devices and parts are indexed directly. Null for 0 or for an unlisted number.
const DEV_FAMILY_RECORD* DEV_DATABASE::family(uint32_t family_enum) const {
    for (const auto& f : families) {
        if (f.family == family_enum) {
            return &f;
        }
    }
    return nullptr;
}

// Device enumerator n is devices[n - 1]; 0 and numbers past the end give null.
const DEV_DEVICE_RECORD* DEV_DATABASE::device(uint32_t device_enum) const {
    return device_enum >= 1 && device_enum <= devices.size() ? &devices[device_enum - 1] : nullptr;
}

const DEV_PART_RECORD* DEV_DATABASE::part(uint32_t part_enum) const {
    return part_enum >= 1 && part_enum <= parts.size() ? &parts[part_enum - 1] : nullptr;
}

// Returns the first part that matches ignoring case. The parser refuses duplicate names, so at
// most one part can match.
DEV_PART_ENUM DEV_DATABASE::find_part(const std::string& name) const {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (same_text(parts[i].name, name)) {
            return static_cast<DEV_PART_ENUM>(i + 1);
        }
    }
    return DEV_PART_INVALID;
}

// Records go into db as they are read. On the first bad line a fresh, empty database holding only
// path and error is returned instead, so no partly read records escape.
std::shared_ptr<const DEV_DATABASE> dev_parse_device_data(const std::string& text, const std::string& path) {
    auto db = std::make_shared<DEV_DATABASE>();
    db->path = path;
    DEVICE_DATA_PARSER parser(*db);
    std::stringstream in(text);
    std::string line;
    int line_number = 0;
    // line_number counts every line, blank and comment lines included, so the numbers in error
    // texts match the file.
    while (std::getline(in, line)) {
        ++line_number;
        // Removes the CR of a CRLF line end, so files with Windows line ends parse the same way.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A line is skipped when it is blank or its first non-blank character is '#'. A '#'
        // further along a line does not start a comment.
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        std::vector<std::string> words;
        std::string reason = split_words(line, words) ? parser.add_record(words) : "unmatched double quote";
        if (!reason.empty()) {
            auto failed = std::make_shared<DEV_DATABASE>();
            failed->path = path;
            failed->error = path + ":" + std::to_string(line_number) + ": " + reason;
            return failed;
        }
    }
    // Families and devices without any part also make the data unusable: they are cleared and
    // error is set, so this database answers no queries.
    if (db->parts.empty()) {
        db->families.clear();
        db->devices.clear();
        db->error = path + ": the device data lists no parts";
    }
    return db;
}

std::string dev_get_device_data_path() {
    return gen_get_device_db_fullpath() + "/pgm_db/devices/device_data.txt";
}

// Loads on the first call, then gives every caller the same pointer. The lock ensures that
// concurrent first calls read the file only once.
std::shared_ptr<const DEV_DATABASE> dev_get_database() {
    std::lock_guard<std::mutex> lock(g_database_mutex);
    if (!g_database) {
        g_database = load_database();
    }
    return g_database;
}

bool dstr_is_valid_dev_family_enum(DEV_FAMILY_ENUM family) {
    return dev_get_database()->family(family) != nullptr;
}

bool dstr_is_valid_dev_device_enum(DEV_DEVICE_ENUM device) {
    return dev_get_database()->device(device) != nullptr;
}

bool dstr_is_valid_dev_part_enum(DEV_PART_ENUM part) {
    return dev_get_database()->part(part) != nullptr;
}

std::string dstr_get_user_string(DEV_FAMILY_ENUM family) {
    const auto* f = dev_get_database()->family(family);
    return f ? f->user_string : std::string();
}

std::string dstr_get_user_string(DEV_DEVICE_ENUM device) {
    const auto* d = dev_get_database()->device(device);
    return d ? d->name : std::string();
}

std::string dstr_get_user_string(DEV_PART_ENUM part) {
    const auto* p = dev_get_database()->part(part);
    return p ? p->name : std::string();
}

DEV_FAMILY_ENUM dstr_get_dev_family_enum_by_string(const std::string& name) {
    for (const auto& f : dev_get_database()->families) {
        if (same_text(f.token, name) || same_text(f.user_string, name)) {
            return f.family;
        }
    }
    return DEV_FAMILY_NONE;
}

DEV_DEVICE_ENUM dstr_get_dev_device_enum_by_string(const std::string& name) {
    const auto db = dev_get_database();
    for (size_t i = 0; i < db->devices.size(); ++i) {
        if (same_text(db->devices[i].name, name)) {
            return static_cast<DEV_DEVICE_ENUM>(i + 1);
        }
    }
    return DEV_DEVICE_INVALID;
}

// The manager keeps the database that was current when it was built; a later destroy_device and
// reload do not change its answers.
DEV_PART_MANAGER::DEV_PART_MANAGER() : m_database(dev_get_database()) {}

std::vector<DEV_PART_ENUM>
DEV_PART_MANAGER::get_part_list(const std::string& family, const std::string& device,
                                const std::string& package, const std::string& pins, const std::string& speed,
                                const std::string& temperature, bool released_only, bool preferred_only,
                                bool include_migration) const {
    std::vector<DEV_PART_ENUM> list;
    // Parts are visited in file order, so the enumerators come out ascending. Example: with
    // include_migration false, a part with traits 0b1000 (migration only) is left out even when
    // every name matches.
    for (size_t i = 0; i < m_database->parts.size(); ++i) {
        const DEV_PART_RECORD& part = m_database->parts[i];
        const DEV_DEVICE_RECORD* dev = m_database->device(part.device);
        const DEV_FAMILY_RECORD* fam = m_database->family(dev->family);
        const bool wanted = matches(family, fam->user_string, "ANY") && matches(device, dev->name, "ANY") &&
                            matches(package, part.package, "ANY") && matches(pins, part.pins, "ANY") &&
                            matches(speed, part.speed, "ANY") &&
                            matches(temperature, part.temperature, "any");
        const bool released = (part.traits & (1u << DEV_TRAIT_RELEASED)) != 0;
        const bool preferred = (part.traits & (1u << DEV_TRAIT_PREFERRED)) != 0;
        const bool migration = (part.traits & (1u << DEV_TRAIT_MIGRATION_ONLY)) != 0;
        if (wanted && (released || !released_only) && (preferred || !preferred_only) &&
            (!migration || include_migration)) {
            list.push_back(static_cast<DEV_PART_ENUM>(i + 1));
        }
    }
    return list;
}

DEV_PART_ENUM DEV_PART_MANAGER::get_part_enum_by_string(const std::string& name) const {
    return m_database->find_part(name);
}

DEV_FAMILY_ENUM DEV_PART_MANAGER::get_family_of(DEV_PART_ENUM part) const {
    const auto* p = m_database->part(part);
    // In data built by dev_parse_device_data, every part names a device that exists, so the device
    // lookup here finds a record.
    return p ? m_database->device(p->device)->family : DEV_FAMILY_NONE;
}

DEV_DEVICE_ENUM DEV_PART_MANAGER::get_device_of(DEV_PART_ENUM part) const {
    const auto* p = m_database->part(part);
    return p ? p->device : DEV_DEVICE_INVALID;
}

uint32_t DEV_PART_MANAGER::get_pof_id_of(DEV_PART_ENUM part) const {
    const auto* p = m_database->part(part);
    // The parser limits POF identifiers to 0x00 through 0xFF, so 0xFFFFFFFF can never be a real
    // identifier.
    return p ? m_database->device(p->device)->pof_id : 0xFFFFFFFF;
}

bool DEV_PART_MANAGER::test_part_trait_of(DEV_PART_ENUM part, uint32_t trait) const {
    const auto* p = m_database->part(part);
    // trait < 32 keeps the shift within the 32-bit mask. An invalid part or a larger trait gives
    // false.
    return p && trait < 32 && (p->traits & (1u << trait)) != 0;
}

void DMGR_UTILITY::destroy_device() {
    std::lock_guard<std::mutex> lock(g_database_mutex);
    // Only the shared pointer is dropped. Callers and DEV_PART_MANAGER objects that still hold the
    // old data keep it alive until they release it.
    g_database.reset();
}

bool DMGR_UTILITY::check_device_data(std::string& error) {
    // A failed load stays cached, so calling again returns the same error until destroy_device.
    error = dev_get_database()->error;
    return error.empty();
}
