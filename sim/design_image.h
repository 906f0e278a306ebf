// Designs the controller FPGA can hold, and the images its configuration port accepts.
//
// This module is the only place that knows image formats. Two are accepted:
// - an SOF of the simulated design suite (suite/README.md), read with the file-format library (formats/):
//   the object container must be an SOF with a valid "bitstream" section, built for the controller's
//   IDCODE (or for no known device), whose design record's DESIGN_KIND names a controller design;
// - a short text image that tests and tools can write by hand:
//     KHSIM-IMAGE 1\n            magic line, the first bytes of the stream
//     design kestrel_default\n   the design to start (see design_kind)
//     end\n                      optional; anything after it is ignored
//   Other "key value" lines are accepted and ignored.
// Trailing zero bytes (padding of the last scan) are ignored in both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

enum class design_kind : std::uint8_t {
    none,                  // unconfigured: no debug hub
    kestrel_default,       // the default kestrel image
    kestrel_ru_factory,    // remote-update factory image (kestrel node version 16)
    kestrel_ru_application, // remote-update application image (kestrel node version 17)
    sfl,                    // a DUT's serial flash loader (sfl_node.h); not a controller design
    pfl                     // a PFL design of the controller (pfl_design.h), wired by its SOF fields
};

const char* design_name(design_kind kind);
std::optional<design_kind> design_from_name(const std::string& name);

struct image_result {
    image_result() = default;
    image_result(std::optional<design_kind> kind, std::string why) : design(kind), error(std::move(why)) {}
    std::optional<design_kind> design; // set when the image is valid
    std::string error;                 // why not, otherwise
    // The image's fields: an SOF's header fields (param.*, pin.*, ...), a text image's other "key value"
    // lines. A PFL design takes its wiring from them.
    std::map<std::string, std::string> fields;
};

// `idcode` is the IDCODE of the device being configured.
image_result parse_design_image(const std::vector<std::uint8_t>& bytes, std::uint32_t idcode);
std::string make_design_image(design_kind kind); // a valid image for `kind`

} // namespace khsim
