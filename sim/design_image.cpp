// Design names and the image formats of the controller's configuration port.
#include "design_image.h"

#include "pfl_design.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "orvant_formats.h"

namespace khsim {

namespace {

// This table is the only map between kinds and names and is used in both directions. A kind
// without a row prints as "?" and cannot be parsed back.
struct design_row {
    design_kind kind;
    const char* name;
};

constexpr design_row k_designs[] = {
    {design_kind::none, "none"},
    {design_kind::kestrel_default, "kestrel_default"},
    {design_kind::kestrel_ru_factory, "kestrel_ru_factory"},
    {design_kind::kestrel_ru_application, "kestrel_ru_application"},
    {design_kind::sfl, "sfl"},
    {design_kind::pfl, "pfl"},
};

// The magic ends in a newline, so the text parser starts at the first line after it.
constexpr const char* k_magic = "KHSIM-IMAGE 1\n";
constexpr const char* k_sof_magic = "ORVANT ";

// Input shorter than the text never matches, so the comparison stays within bounds.
bool starts_with(const std::vector<std::uint8_t>& bytes, const std::string& text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

std::string hex8(std::uint32_t value) {
    // Sixteen bytes hold "0x", eight hex digits and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

// A PFL design must say which card, memory and DUT slot it drives.
image_result checked_pfl(image_result result) {
    // The wiring itself is discarded; only whether the fields describe one matters. result.error
    // is passed in for the check to fill. On failure the design is cleared, so the caller sees an
    // invalid image.
    pfl_wiring wiring;
    if (result.design == design_kind::pfl && !pfl_wiring_from_fields(result.fields, wiring, result.error)) {
        result.design.reset();
    }
    return result;
}

// The caller has already matched the magic, so its bytes are skipped here.
image_result parse_text_image(const std::vector<std::uint8_t>& bytes) {
    const std::string magic = k_magic;
    std::istringstream in(
        std::string(bytes.begin() + static_cast<std::ptrdiff_t>(magic.size()), bytes.end()));
    std::string line;
    std::optional<design_kind> design;
    std::map<std::string, std::string> fields;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        // Only the first two words count, so "pin.a 3 x" stores "3" for "pin.a". A blank line
        // leaves the key empty and is skipped. A repeated key keeps its last value.
        words >> key >> value;
        if (key == "end") {
            break;
        }
        if (!key.empty() && key != "design") {
            fields[key] = value;
        }
        // A later design line replaces an earlier one. "none" is rejected like an unknown name.
        if (key == "design") {
            design = design_from_name(value);
            if (!design || *design == design_kind::none) {
                return {std::nullopt, "unknown design '" + value + "'"};
            }
        }
    }
    if (!design) {
        return {std::nullopt, "image names no design"};
    }
    image_result result(design, "");
    result.fields = std::move(fields);
    return checked_pfl(result);
}

// The checks run in order: container, SOF kind, bitstream section, device match, then DESIGN_KIND.
// The first failure returns with its error and no design.
image_result parse_sof(const std::vector<std::uint8_t>& bytes, std::uint32_t idcode) {
    orvant::object_file object;
    std::string error;
    if (!orvant::parse_object(bytes, object, error)) {
        return {std::nullopt, "SOF: " + error};
    }
    if (object.kind != "SOF") {
        return {std::nullopt, "a " + object.kind + " file is not a design image"};
    }
    const std::vector<std::uint8_t>* section = object.section("bitstream");
    if (section == nullptr) {
        return {std::nullopt, "SOF has no bitstream"};
    }
    orvant::bitstream stream;
    if (!orvant::decode_bitstream(*section, stream, error)) {
        return {std::nullopt, "bitstream: " + error};
    }
    // A stream IDCODE of 0 is accepted for any device.
    if (stream.idcode != 0 && stream.idcode != idcode) {
        return {std::nullopt,
                "design built for IDCODE " + hex8(stream.idcode) + ", device is " + hex8(idcode)};
    }
    const auto kind = stream.design.find("DESIGN_KIND");
    if (kind == stream.design.end()) {
        return {std::nullopt, "design record has no DESIGN_KIND"};
    }
    std::string name = kind->second;
    // Surrounding double quotes are stripped, so "\"pfl\"" names pfl. A lone quote character is
    // left as it is.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    const auto design = design_from_name(name);
    if (!design || *design == design_kind::none) {
        return {std::nullopt, "design '" + name + "' does not run on the controller"};
    }
    image_result result(design, "");
    // All of the object's header fields are copied so that checked_pfl can read the wiring from
    // them.
    for (const auto& [key, value] : object.fields) {
        result.fields[key] = value;
    }
    return checked_pfl(result);
}

} // namespace

const char* design_name(design_kind kind) {
    for (const auto& row : k_designs) {
        if (row.kind == kind) {
            return row.name;
        }
    }
    return "?";
}

std::optional<design_kind> design_from_name(const std::string& name) {
    for (const auto& row : k_designs) {
        if (name == row.name) {
            return row.kind;
        }
    }
    return std::nullopt;
}

image_result parse_design_image(const std::vector<std::uint8_t>& bytes, std::uint32_t idcode) {
    std::size_t end = bytes.size();
    // Trailing zero bytes are scan padding. Input made only of zeros becomes empty and fails the
    // header check.
    while (end > 0 && bytes[end - 1] == 0) {
        --end;
    }
    const std::vector<std::uint8_t> image(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    if (starts_with(image, k_magic)) {
        return parse_text_image(image);
    }
    if (starts_with(image, k_sof_magic)) {
        return parse_sof(image, idcode);
    }
    return {std::nullopt, "not a design image (bad header)"};
}

// This is the minimal text form: the magic, one design line and an end line, with no other fields.
std::string make_design_image(design_kind kind) {
    return std::string(k_magic) + "design " + design_name(kind) + "\nend\n";
}

} // namespace khsim
