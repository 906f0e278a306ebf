// Checks of programming files on disk (pgme_file.h). The whole file is read and
// parsed with the format library's strict readers: the container's closing
// checksum covers every byte before it, so a file cut anywhere or changed in any
// byte is found; the bitstreams inside are decoded to their own CRC and end word.
#include "pgme/pgme_file.h"

#include "orvant_formats.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

std::string upper_extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return extension;
}

// What is wrong with the bitstream `bytes` ("" when nothing is).
std::string bitstream_problem(const std::vector<uint8_t>& bytes) {
    orvant::bitstream stream;
    std::string error;
    return orvant::decode_bitstream(bytes, stream, error) ? "" : error;
}

// What is wrong with a container of kind `kind` ("" when nothing is).
std::string container_problem(const std::vector<uint8_t>& bytes, const std::string& kind) {
    orvant::object_file object;
    std::string error;
    if (!orvant::parse_object(bytes, object, error)) {
        return error;
    }
    if (object.kind != kind) {
        return "it is a " + object.kind + " file";
    }
    if (kind == "SOF") {
        const std::vector<uint8_t>* stream = object.section("bitstream");
        if (stream == nullptr) {
            return "no bitstream";
        }
        const std::string problem = bitstream_problem(*stream);
        return problem.empty() ? "" : "bitstream: " + problem;
    }
    if (kind == "POF" || kind == "JIC") {
        std::vector<orvant::flash_page> pages;
        if (!orvant::flash_pages(object, pages, error)) {
            return error;
        }
        for (size_t n = 0; n < pages.size(); ++n) {
            const std::string problem = bitstream_problem(pages[n].data);
            if (!problem.empty()) {
                return "page" + std::to_string(n) + ": " + problem;
            }
        }
    }
    return "";
}

} // namespace

bool pgme_check_programming_file(const std::string& path, std::string& problem) {
    std::vector<uint8_t> bytes;
    if (!orvant::read_file_bytes(path, bytes)) {
        problem = "cannot be read";
        return false;
    }
    if (bytes.empty()) {
        problem = "is empty";
        return false;
    }
    const std::string kind = upper_extension(path);
    std::string wrong;
    if (kind == "SOF" || kind == "POF" || kind == "JIC" || kind == "EKP") {
        wrong = container_problem(bytes, kind);
    } else if (kind == "RBF") {
        wrong = bitstream_problem(bytes);
    }
    if (!wrong.empty()) {
        const bool vowel_sound = kind == "SOF" || kind == "RBF" || kind == "EKP";
        problem =
            std::string("does not read as ") + (vowel_sound ? "an " : "a ") + kind + " file (" + wrong + ")";
        return false;
    }
    problem.clear();
    return true;
}
