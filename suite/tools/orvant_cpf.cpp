// orvant_cpf: the simulated design suite's programming-file converter.
//
//   orvant_cpf [--option=OPTIONS] [--key=KEYFILE:NAME1:NAME2] -c SOURCE.sof OUTPUT.rbf
//   orvant_cpf [--option=OPTIONS] --key=KEYFILE:NAME1:NAME2 -c SOURCE.sof OUTPUT.ekp
//   orvant_cpf -c SETUP.cof
//
// SOF to RBF writes the SOF's bitstream, compressed when the option file says
// "bitstream_compression = on" and encrypted with the named keys when --key
// is given. SOF to EKP writes the key programming file of the keys for the
// SOF's device. A conversion setup file (COF) builds a POF (flash card image
// of up to two pages) or a JIC (serial configuration device image); a JIC's
// VCCPGM and clock options come from user ini variable 93, which the tool
// reads through the "user_ini" site setting. Progress goes to standard
// output, errors to standard error; exit status 0 on success, 1 on a failed
// conversion, 2 on a bad command line.
#include "khbench_version.h"
#include "orvant_formats.h"

#include "cfg/cfg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Bits 14 to 16 of the user ini option code; vccpgm_text accepts only the four values listed
// there, all of which lie inside this mask.
constexpr uint32_t k_vccpgm_mask = 0x1C000;
// Bits 0 to 3 and bit 6 of the option code; clock_text accepts only the six values listed there,
// all of which lie inside this mask.
constexpr uint32_t k_clock_mask = 0x4F;

// Filled by parse_arguments; key_file and key_names are set together, so whenever key_file is
// non-empty key_names holds exactly two entries.
struct arguments {
    std::string option_file;            // --option=
    std::string key_file;               // --key= file part
    std::vector<std::string> key_names; // --key= names
    std::vector<std::string> files;     // after -c
};

// Returns 1 so that callers can end a conversion with return fail(...) and exit with the
// failed-conversion status.
int fail(const std::string& text) {
    std::cerr << "Error: " << text << "\n";
    return 1;
}

void info(const std::string& text) {
    std::cout << "Info: " << text << "\n";
}

// The cast to unsigned char keeps bytes above 0x7F within the range std::tolower accepts.
std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Returns the last dot and everything after it, lowercased, or "" when there is no dot or the last
// dot is in a directory name; for example "a.b/out" gives "" and "x/OUT.RBF" gives ".rbf".
std::string extension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    return lower(path.substr(dot));
}

void usage(std::ostream& out) {
    out << "usage: orvant_cpf [--option=OPTIONS] [--key=KEYFILE:NAME1:NAME2] -c SOURCE.sof "
           "OUTPUT.rbf|OUTPUT.ekp\n"
           "       orvant_cpf -c SETUP.cof\n";
}

// Arguments may come in any order and "-c" may appear before or after the file names; anything
// left over that starts with '-' is rejected, and every other word, including an empty one, is
// taken as a file name.
bool parse_arguments(int argc, char** argv, arguments& args, std::string& problem) {
    bool convert = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--option=", 0) == 0) {
            args.option_file = word.substr(9);
        } else if (word.rfind("--key=", 0) == 0) {
            // FILE:NAME1:NAME2, split at the last two colons (the file may hold colons).
            std::string rest = word.substr(6);
            // For "k:x:y:N1:N2", second is the last colon, before N2, and first is the colon
            // before it, so the file is "k:x:y" and the names are "N1" and "N2"; a value with
            // fewer than two colons is refused.
            const size_t second = rest.find_last_of(':');
            const size_t first = second == std::string::npos || second == 0
                                     ? std::string::npos
                                     : rest.find_last_of(':', second - 1);
            if (first == std::string::npos) {
                problem = "--key needs FILE:NAME1:NAME2";
                return false;
            }
            args.key_file = rest.substr(0, first);
            args.key_names = {rest.substr(first + 1, second - first - 1), rest.substr(second + 1)};
        } else if (word == "-c") {
            convert = true;
        } else if (!word.empty() && word[0] == '-') {
            problem = "unknown option " + word;
            return false;
        } else {
            args.files.push_back(word);
        }
    }
    // One file selects the COF path and two files select SOF conversion; main tells the two apart
    // by this count.
    if (!convert || args.files.empty() || args.files.size() > 2) {
        problem = "expected -c and one setup file or a source and an output file";
        return false;
    }
    return true;
}

// Fails when the file cannot be read, is not of kind SOF, has no "bitstream" section, or has a
// section that does not decode; decode errors are prefixed with the path.
bool read_sof(const std::string& path, orvant::object_file& sof, orvant::bitstream& stream,
              std::string& error) {
    if (!orvant::read_object_file(path, sof, error)) {
        return false;
    }
    // section returns something testable as a pointer; the check here comes before the dereference
    // on the next use.
    if (sof.kind != "SOF" || !sof.section("bitstream")) {
        error = path + " is not an SOF";
        return false;
    }
    if (!orvant::decode_bitstream(*sof.section("bitstream"), stream, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// SOF -> RBF or EKP.
int convert_sof(const arguments& args) {
    // parse_arguments guarantees two files on this path, so both indexes are valid.
    const std::string& source = args.files[0];
    const std::string& output = args.files[1];
    if (extension(source) != ".sof") {
        return fail("source " + source + " is not an SOF");
    }
    orvant::object_file sof;
    orvant::bitstream stream;
    std::string error;
    if (!read_sof(source, sof, stream, error)) {
        return fail(error);
    }
    bool compress = false;
    if (!args.option_file.empty()) {
        std::map<std::string, std::string> options;
        if (!orvant::read_setup_file(args.option_file, options, error)) {
            return fail(error);
        }
        // Every entry in the option file must be bitstream_compression set to on or off, so an
        // option file with any other key fails; an empty option file leaves compression off.
        for (const auto& [key, value] : options) {
            if (key != "bitstream_compression" || (value != "on" && value != "off")) {
                return fail(args.option_file + ": unsupported option " + key + " = " + value);
            }
            compress = value == "on";
        }
    }
    std::vector<uint8_t> material;
    uint32_t key_check = 0;
    // Keys are read before the output kind is checked, so a bad key file fails both RBF and EKP
    // conversions.
    if (!args.key_file.empty() &&
        !orvant::read_keys(args.key_file, args.key_names, material, key_check, error)) {
        return fail(error);
    }
    const std::string kind = extension(output);
    if (kind == ".rbf") {
        // The option file's setting replaces whatever compression flag the SOF's bitstream
        // carried.
        stream.compressed = compress;
        stream.encrypted = !args.key_file.empty();
        stream.key_check = key_check;
        const std::vector<uint8_t> bytes = orvant::encode_bitstream(stream);
        if (!orvant::write_file_bytes(output, bytes)) {
            return fail("cannot write " + output + " (" + std::strerror(errno) + ")");
        }
        info("Wrote " + output + " (" + std::to_string(bytes.size()) + " bytes" +
             (compress ? ", compressed" : "") + (stream.encrypted ? ", encrypted" : "") + ")");
        return 0;
    }
    if (kind == ".ekp") {
        if (args.key_file.empty()) {
            return fail("an EKP needs --key=KEYFILE:NAME1:NAME2");
        }
        orvant::object_file ekp;
        ekp.kind = "EKP";
        ekp.set_field("device", sof.field("device"));
        ekp.set_field("idcode", sof.field("idcode"));
        // Safe to index both names because a non-empty key_file implies key_names was filled with
        // two entries.
        ekp.set_field("key_names", args.key_names[0] + ":" + args.key_names[1]);
        ekp.set_field("key_check", "0x" + orvant::hex8(key_check));
        if (!orvant::write_object_file(output, ekp, error)) {
            return fail(error);
        }
        info("Wrote " + output + " for " + sof.field("device"));
        return 0;
    }
    return fail("output " + output + " must end in .rbf or .ekp");
}

// Returns null for any code outside the table, which convert_setup treats as an unsupported option
// code.
const char* vccpgm_text(uint32_t code) {
    switch (code) {
    case 0x10000:
        return "1.8 V";
    case 0x0:
        return "2.5 V";
    case 0x14000:
        return "3.0 V";
    case 0x18000:
        return "3.3 V";
    default:
        return nullptr;
    }
}

// Returns null for an unknown clock code; code 0 is valid and means DCLK, so an option word of 0
// passes both lookups.
const char* clock_text(uint32_t code) {
    switch (code) {
    case 0xB:
        return "Internal 12.5 Mhz";
    case 0xA:
        return "Internal 25.0 Mhz";
    case 0x9:
        return "Internal 50.0 Mhz";
    case 0x8:
        return "Internal 100.0 Mhz";
    case 0x40:
        return "External CLKUSR";
    case 0x0:
        return "DCLK";
    default:
        return nullptr;
    }
}

// One entry per COF page, filled in convert_setup's page loop; compressed comes from the COF and
// is ORed with the bitstream's own flag when the page is encoded.
struct page_input {
    std::string sof;          // source SOF
    uint32_t address = 0;     // start address
    orvant::bitstream stream; // its bitstream
    std::string project;      // its project name
    bool compressed = false;  // stored compressed
};

// COF -> POF or JIC.
int convert_setup(const std::string& cof) {
    // The map's operator[] inserts "" for missing keys, so every absent setting below reads as
    // empty instead of failing.
    std::map<std::string, std::string> setup;
    std::string error;
    if (!orvant::read_setup_file(cof, setup, error)) {
        return fail(error);
    }
    const std::string type = setup["output_type"];
    const std::string output = setup["output_file"];
    if (type != "POF" && type != "JIC") {
        return fail(cof + ": output_type must be POF or JIC");
    }
    if (output.empty() || extension(output) != "." + lower(type)) {
        return fail(cof + ": output_file must name a ." + lower(type) + " file");
    }
    std::vector<page_input> pages;
    // Reads page0 and then page1, stopping at the first page with no _sof entry, so a page1
    // without a page0 yields no pages and fails below.
    for (int n = 0; n < 2; ++n) {
        const std::string key = "page" + std::to_string(n);
        if (!setup.count(key + "_sof")) {
            break;
        }
        page_input page;
        page.sof = setup[key + "_sof"];
        if (!orvant::parse_hex(setup[key + "_address"], page.address)) {
            return fail(cof + ": " + key + "_address is not a hexadecimal address");
        }
        orvant::object_file sof;
        if (!read_sof(page.sof, sof, page.stream, error)) {
            return fail(error);
        }
        page.project = sof.field("project");
        // A flash card's page 1 holds the compressed image the PFL loads with the compressed MSEL.
        const std::string compression = setup.count(key + "_compression") ? setup[key + "_compression"]
                                        : (type == "POF" && n == 1)       ? "on"
                                                                          : "off";
        // The default is "on" only for page 1 of a POF; JIC pages and page 0 default to "off".
        if (compression != "on" && compression != "off") {
            return fail(cof + ": " + key + "_compression must be on or off");
        }
        page.compressed = compression == "on";
        pages.push_back(page);
    }
    if (pages.empty()) {
        return fail(cof + ": page0_sof is missing");
    }
    if (pages[0].address != 0) {
        return fail(cof + ": page 0 must start at address 00000000");
    }
    // A bitstream with no DEVICE entry counts as device "", and then every page must lack it too
    // to pass the match below.
    const std::string device =
        pages[0].stream.design.count("DEVICE") ? pages[0].stream.design.at("DEVICE") : "";
    for (const page_input& page : pages) {
        const std::string page_device =
            page.stream.design.count("DEVICE") ? page.stream.design.at("DEVICE") : "";
        if (page_device != device) {
            return fail(page.sof + " is for " + page_device + ", not " + device);
        }
    }
    uint32_t options = 0;
    const orvant::config_device_info* config_device = nullptr;
    std::string scheme;
    // Only JIC output checks the device, scheme and options; a POF keeps options at 0 and writes
    // none of the configuration-device fields.
    if (type == "JIC") {
        config_device = orvant::find_config_device(setup["configuration_device"]);
        if (!config_device) {
            return fail(cof + ": unknown configuration_device " + setup["configuration_device"]);
        }
        // The device setting is optional and compared case-insensitively; for example "ABC1"
        // matches an SOF device "abc1".
        if (!setup["device"].empty() && lower(setup["device"]) != lower(device)) {
            return fail(cof + ": device " + setup["device"] + " does not match the SOF device " + device);
        }
        scheme = setup["scheme"];
        if (scheme != "7" && scheme != "13") {
            return fail(cof + ": scheme must be 7 (active serial x1) or 13 (active serial x4)");
        }
        // Scheme 13 is allowed only when the configuration device reports quad support.
        if (scheme == "13" && !config_device->quad) {
            return fail(config_device->name + " does not support active serial x4");
        }
        // A missing variable gives 0, which decodes as "2.5 V" and "DCLK".
        options = static_cast<uint32_t>(cfg_get_user_ini_int_value(93, 0));
        // Worked example: 0x14009 has no bits outside the masks, its VCCPGM part 0x14000 gives
        // "3.0 V" and its clock part 0x9 gives "Internal 50.0 Mhz"; 0x1C000 fails because no
        // VCCPGM value matches it.
        if ((options & ~(k_vccpgm_mask | k_clock_mask)) != 0 || !vccpgm_text(options & k_vccpgm_mask) ||
            !clock_text(options & k_clock_mask)) {
            return fail("user ini variable 93 holds an unsupported option code 0x" + orvant::hex8(options));
        }
    }
    orvant::object_file image;
    image.kind = type;
    image.set_field("source", cof);
    image.set_field("device", device);
    image.set_field("idcode", "0x" + orvant::hex8(pages[0].stream.idcode));
    if (config_device) {
        image.set_field("configuration_device", config_device->name);
        image.set_field("density", "0x" + orvant::hex8(config_device->density));
        image.set_field("scheme", scheme);
        image.set_field("options", "0x" + orvant::hex8(options));
        image.set_field("vccpgm", vccpgm_text(options & k_vccpgm_mask));
        image.set_field("clock", clock_text(options & k_clock_mask));
    }
    uint64_t previous_end = 0;
    for (size_t n = 0; n < pages.size(); ++n) {
        orvant::bitstream stream = pages[n].stream;
        stream.options = options;
        // A bitstream that was already compressed in the SOF stays compressed even when the COF
        // says off.
        stream.compressed = stream.compressed || pages[n].compressed;
        std::vector<uint8_t> bytes = orvant::encode_bitstream(stream);
        // The sum is done in 64 bits so that an address near the top of 32 bits plus the encoded
        // size cannot wrap.
        const uint64_t end = static_cast<uint64_t>(pages[n].address) + bytes.size();
        // Pages are checked in COF order against the previous page's end; for example, page 0 at 0
        // with 0x30000 bytes ends at 0x30000, so page 1 at 0x20000 fails here.
        if (n > 0 && pages[n].address < previous_end) {
            return fail("page " + std::to_string(n) + " at 0x" + orvant::hex8(pages[n].address) +
                        " overlaps page " + std::to_string(n - 1));
        }
        // An end equal to the density still fits, since end is one past the last byte.
        if (config_device && end > config_device->density) {
            return fail("page " + std::to_string(n) + " does not fit into " + config_device->name);
        }
        previous_end = end;
        const std::string key = "page" + std::to_string(n);
        // Page addresses are written as bare hex8 text, while idcode, density and options carry a
        // "0x" prefix.
        image.set_field(key + "_address", orvant::hex8(pages[n].address));
        image.set_field(key + "_design", pages[n].project);
        image.add_section(key, std::move(bytes));
    }
    if (!orvant::write_object_file(output, image, error)) {
        return fail(error);
    }
    info("Wrote " + output + " (" + std::to_string(pages.size()) + " page" + (pages.size() > 1 ? "s" : "") +
         ")");
    return 0;
}

} // namespace

// --help, -h and --version are recognised only as the sole argument; with other arguments they
// reach parse_arguments and are rejected as unknown options.
int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        usage(std::cout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << khbench_version_line("orvant_cpf") << "\n";
        return 0;
    }
    arguments args;
    std::string problem;
    if (!parse_arguments(argc, argv, args, problem)) {
        std::cerr << "Error: " << problem << "\n";
        usage(std::cerr);
        return 2;
    }
    // A single file must be a .cof; with any other extension the command line is refused with
    // status 2 before any file is read.
    if (args.files.size() == 1) {
        if (extension(args.files[0]) != ".cof") {
            std::cerr << "Error: " << args.files[0] << " is not a conversion setup file (.cof)\n";
            return 2;
        }
        return convert_setup(args.files[0]);
    }
    // Two files reach SOF conversion, which checks the source and output extensions itself and
    // reports failures with status 1.
    return convert_sof(args);
}
