// orvant_pgm: the simulated design suite's programmer for flash cards behind a PFL design.
//
//   orvant_pgm --cable=NAME CHAIN.cdf
//
// The chain description (CDF, "key = value" lines) names the action ("program" or "verify"), the PFL
// design (pfl_design_folder + pfl_design_file, an SOF for the bench's controller FPGA), the flash device
// the design drives and the flash image (a POF). The tool finds the cable NAME on the JTAG server (site
// setting "jtag_server"), loads the PFL design into the controller through the programmer engine, and
// talks to the design's PFL node (node id 5 on the debug hub) to reach the memory:
//   - it reads the memory information and checks that the memory is there and is of the CDF's device;
//   - program: erases the sectors the image and the page table need, writes every POF page at its
//     address, writes the page table into the memory's last sector and reads everything back;
//   - verify: reads the pages and the page table and compares them with the image. The library
//     verifies before it programs, so a flash that differs is told as information (it will be
//     programmed), not as an error; the exit status is 1 all the same.
// Page table (what the PFL reads to find the pages), little-endian: "KHPO", version 1, page count, then per
// page its start address and its length (8 bytes each); it lives at memory size minus one sector.
// Progress goes to standard output, errors to standard error. Exit status: 0 success, 1 failure (the
// verify found other content, the design or memory is wrong, the flash did not take the data),
// 2 bad command line, 3 the bench failed: the cable cannot be found or used, or the JTAG server went
// away, refused or could not reach the cable (the JTAG client's error, with its number, ends the
// error line), so that the caller can tell the bench's trouble from the flash's.
#include "khbench_version.h"
#include "orvant_formats.h"

#include "pgme/pgme.h"
#include "pgme/pgme_chain.h"
#include "pgme/pgme_hub.h"
#include "tpc/tpc.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const k_application_name = "Orvant Programmer";
constexpr uint32_t k_find_timeout = 20000; // ms
constexpr uint32_t k_pfl_node_id = 5;
constexpr uint32_t k_info = 1, k_address = 2, k_write = 3, k_read = 4, k_erase = 5, k_status = 6;
constexpr uint32_t k_table_magic = 0x4F50484B; // "KHPO"
constexpr size_t k_max_pages = 8;
constexpr size_t k_chunk = 1u << 20; // bytes per data scan

struct usage_error {
    std::string text;
};

constexpr int k_bench_status = 3; // exit status: the cable or the JTAG server failed

int fail(const std::string& text) {
    std::cerr << "Error: " << text << "\n";
    return 1;
}

// Whether the JTAG client's last error is the bench's: the server gone, unreachable or refusing,
// the cable unknown, unreachable or held by another user. A chain that answers nothing usable is
// left out: the design or the memory behind it can cause that.
bool bench_error(TPC_ERROR code) {
    static const TPC_ERROR k_bench[] = {
        TPC_HARDWARE_NOT_FOUND, TPC_UNKNOWN_HARDWARE,        TPC_CHAIN_IN_USE,
        TPC_DEVICE_IN_USE,      TPC_DEVICE_LOCKED_ELSEWHERE, TPC_NET_DOWN,
        TPC_SERVER_NOT_RUNNING, TPC_OUT_OF_MEMORY,           TPC_PROTOCOL_ERROR,
        TPC_PORT_IN_USE,        TPC_HARDWARE_UNAVAILABLE,    TPC_CHAIN_LOCKED_ELSEWHERE,
        TPC_BENCH_LEASED,
    };
    return std::find(std::begin(k_bench), std::end(k_bench), code) != std::end(k_bench);
}

// A step that failed: when the JTAG client's last call failed for the bench's reason, the error
// line says so with the client's account and the exit status is the bench's.
int fail_step(const std::string& cable, const std::string& text) {
    const TPC_ERROR code = tpc_get_last_error();
    if (!bench_error(code)) {
        return fail(text);
    }
    const std::string info = tpc_get_error_info();
    std::cerr << "Error: " << text << ": cable '" << cable
              << "' not available: " << (info.empty() ? "" : info + " ") << "(JTAG client error " << code
              << ": " << tpc_get_error_text(code) << ")\n";
    return k_bench_status;
}

// Progress is flushed line by line: whoever reads it through a pipe sees it when it happens,
// and before an error that follows it.
void info(const std::string& text) {
    std::cout << "Info: " << text << std::endl;
}

// Memory the PFL design reaches, from its MEMORY_INFO register.
struct memory_info {
    uint32_t index = 0; // memory + 1; 0: none reachable
    uint32_t kind = 0;  // 1 CFI, 2 QSPI, 3 NAND
    uint32_t card_slot = 0;
    uint64_t sector = 0; // bytes
    uint64_t size = 0;   // bytes
};

std::string device_of_kind(uint32_t kind) {
    switch (kind) {
    case 1:
        return "CFI_512MB";
    case 2:
        return "QSPI_512MB";
    case 3:
        return "NAND_512MB";
    default:
        return "unknown";
    }
}

// Register access to the PFL node.
class pfl_client {
public:
    pfl_client(PGME_HUB& hub, const PGME_HUB_NODE& node) : m_hub(hub), m_node(node) {}

    bool read_info(memory_info& memory) {
        uint8_t tdo[8] = {};
        if (!m_hub.select_node(m_node, k_info) || !m_hub.vdr_scan(64, nullptr, tdo)) {
            return false;
        }
        uint64_t word = 0;
        for (int i = 0; i < 8; ++i) {
            word |= uint64_t{tdo[i]} << (8 * i);
        }
        memory.index = word & 0xF;
        memory.kind = (word >> 4) & 0xF;
        memory.card_slot = (word >> 12) & 0x3;
        memory.sector = ((word >> 16) & 0xFFF) << 10;
        memory.size = (word >> 32) << 10;
        return true;
    }
    bool write_word(uint32_t instruction, uint32_t value) {
        uint8_t tdi[4];
        for (int i = 0; i < 4; ++i) {
            tdi[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return m_hub.select_node(m_node, instruction) && m_hub.vdr_scan(32, tdi, nullptr);
    }
    bool status(uint32_t& value) {
        uint8_t tdo[1] = {};
        if (!m_hub.select_node(m_node, k_status) || !m_hub.vdr_scan(8, nullptr, tdo)) {
            return false;
        }
        value = tdo[0];
        return true;
    }
    bool erase(uint64_t address) { return write_word(k_erase, static_cast<uint32_t>(address)); }
    bool write(uint64_t address, const std::vector<uint8_t>& data) {
        for (size_t at = 0; at < data.size(); at += k_chunk) {
            const size_t n = std::min(k_chunk, data.size() - at);
            if (!write_word(k_address, static_cast<uint32_t>(address + at)) ||
                !m_hub.select_node(m_node, k_write) ||
                !m_hub.vdr_stream(static_cast<uint32_t>(n * 8), data.data() + at, nullptr)) {
                return false;
            }
        }
        return true;
    }
    bool read(uint64_t address, size_t length, std::vector<uint8_t>& data) {
        data.assign(length, 0);
        for (size_t at = 0; at < length; at += k_chunk) {
            const size_t n = std::min(k_chunk, length - at);
            if (!write_word(k_address, static_cast<uint32_t>(address + at)) ||
                !m_hub.select_node(m_node, k_read) ||
                !m_hub.vdr_stream(static_cast<uint32_t>(n * 8), nullptr, data.data() + at)) {
                return false;
            }
        }
        return true;
    }

private:
    PGME_HUB& m_hub;             // hub of the PFL design
    const PGME_HUB_NODE& m_node; // the PFL node
};

struct job {
    std::string cable;                     // --cable=
    bool program = false;                  // action program (else verify)
    std::string design;                    // PFL design SOF
    std::string device;                    // flash_device
    std::string image;                     // flash_image (POF)
    std::vector<orvant::flash_page> pages; // the image's pages
};

void put_le(std::vector<uint8_t>& bytes, size_t at, uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::vector<uint8_t> page_table(const std::vector<orvant::flash_page>& pages) {
    std::vector<uint8_t> table(12 + 16 * pages.size());
    put_le(table, 0, k_table_magic, 4);
    put_le(table, 4, 1, 4);
    put_le(table, 8, pages.size(), 4);
    for (size_t i = 0; i < pages.size(); ++i) {
        put_le(table, 12 + 16 * i, pages[i].address, 8);
        put_le(table, 20 + 16 * i, pages[i].data.size(), 8);
    }
    return table;
}

std::string hex(uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
    return buf;
}

// Reads the chain description and the image; "" when both are good.
std::string read_job(const std::string& cdf, job& j) {
    std::map<std::string, std::string> values;
    std::string error;
    if (!orvant::read_setup_file(cdf, values, error)) {
        return "cannot read chain description " + cdf + ": " + error;
    }
    for (const char* key :
         {"action", "pfl_design_folder", "pfl_design_file", "flash_device", "flash_image"}) {
        if (values[key].empty()) {
            return "chain description " + cdf + " has no " + key;
        }
    }
    if (values["action"] != "program" && values["action"] != "verify") {
        return "chain description " + cdf + ": unknown action '" + values["action"] + "'";
    }
    j.program = values["action"] == "program";
    std::string folder = values["pfl_design_folder"];
    if (folder.back() != '/') {
        folder += '/';
    }
    j.design = folder + values["pfl_design_file"];
    j.device = values["flash_device"];
    j.image = values["flash_image"];
    std::vector<uint8_t> bytes;
    orvant::object_file pof;
    if (!orvant::read_file_bytes(j.image, bytes)) {
        return "cannot read flash image " + j.image;
    }
    if (!orvant::parse_object(bytes, pof, error) || pof.kind != "POF") {
        return "flash image " + j.image + " is not a POF" + (error.empty() ? "" : ": " + error);
    }
    if (!orvant::flash_pages(pof, j.pages, error)) {
        return "flash image " + j.image + ": " + error;
    }
    if (j.pages.empty() || j.pages.size() > k_max_pages) {
        return "flash image " + j.image + " holds " + std::to_string(j.pages.size()) + " pages (1 to 8)";
    }
    return "";
}

// Every page and the page table fit below the table's sector.
std::string check_fit(const job& j, const memory_info& memory) {
    const uint64_t table = memory.size - memory.sector;
    for (size_t i = 0; i < j.pages.size(); ++i) {
        if (uint64_t{j.pages[i].address} + j.pages[i].data.size() > table) {
            return "page " + std::to_string(i) + " of " + j.image + " does not fit into the " +
                   std::to_string(memory.size >> 20) + " MiB memory";
        }
    }
    return "";
}

// Compares the pages and the page table with the memory: "" when they could be read, with
// `difference` telling where the memory differs from the image ("" when equal).
std::string compare(pfl_client& pfl, const job& j, const memory_info& memory, std::string& difference) {
    difference.clear();
    std::vector<uint8_t> data;
    for (size_t i = 0; i < j.pages.size(); ++i) {
        const auto& page = j.pages[i];
        if (!pfl.read(page.address, page.data.size(), data)) {
            return "reading the flash failed";
        }
        const auto diff = std::mismatch(data.begin(), data.end(), page.data.begin());
        if (diff.first != data.end()) {
            difference = "flash content differs from " + j.image + " at " +
                         hex(page.address + static_cast<uint64_t>(diff.first - data.begin()));
            return "";
        }
        info("page " + std::to_string(i) + " verified at " + hex(page.address));
    }
    const std::vector<uint8_t> table = page_table(j.pages);
    if (!pfl.read(memory.size - memory.sector, table.size(), data)) {
        return "reading the flash failed";
    }
    if (data != table) {
        difference = "the flash's page table differs from " + j.image;
    }
    return "";
}

std::string program(pfl_client& pfl, const job& j, const memory_info& memory) {
    const uint64_t table_at = memory.size - memory.sector;
    std::vector<uint64_t> sectors{table_at};
    for (const auto& page : j.pages) {
        for (uint64_t a = page.address / memory.sector * memory.sector; a < page.address + page.data.size();
             a += memory.sector) {
            sectors.push_back(a);
        }
    }
    std::sort(sectors.begin(), sectors.end());
    sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
    for (uint64_t sector : sectors) {
        if (!pfl.erase(sector)) {
            return "erasing the flash failed";
        }
    }
    info("erased " + std::to_string(sectors.size()) + " sectors");
    for (size_t i = 0; i < j.pages.size(); ++i) {
        if (!pfl.write(j.pages[i].address, j.pages[i].data)) {
            return "writing the flash failed";
        }
        info("page " + std::to_string(i) + " written at " + hex(j.pages[i].address) + " (" +
             std::to_string(j.pages[i].data.size()) + " bytes)");
    }
    if (!pfl.write(table_at, page_table(j.pages))) {
        return "writing the flash failed";
    }
    uint32_t status = 0;
    if (!pfl.status(status) || (status & 2U) != 0) {
        return "the flash did not accept the data";
    }
    // After programming, any difference is the flash's fault.
    std::string difference;
    const std::string error = compare(pfl, j, memory, difference);
    return error.empty() ? difference : error;
}

// The check before programming: a flash that differs from the image is the usual case, not an
// error; it is told as information and ends with status 1, so that the flash gets programmed.
int verify(pfl_client& pfl, const job& j, const memory_info& memory) {
    std::string difference;
    if (const std::string error = compare(pfl, j, memory, difference); !error.empty()) {
        return fail_step(j.cable, error);
    }
    if (!difference.empty()) {
        info(difference + ": the flash will be programmed");
        return 1;
    }
    info("verified " + j.image);
    return 0;
}

// How the bench library names a cable: "hardware[ on server][ [port]]", the port cut before its first '@'
// and to 63 characters.
std::string display_name(const TPC_HARDWARE& hw) {
    std::string name(hw.hardware_name, strnlen(hw.hardware_name, sizeof hw.hardware_name));
    const std::string server(hw.server_name, strnlen(hw.server_name, sizeof hw.server_name));
    std::string port(hw.port_name, strnlen(hw.port_name, sizeof hw.port_name));
    if (!server.empty()) {
        name += " on " + server;
    }
    if (!port.empty()) {
        name += " [" + port.substr(0, std::min<size_t>(port.find('@'), 63)) + "]";
    }
    return name;
}

// The cable called `name` (the server's own names, or the library's display name); "" when found.
std::string find_cable(const std::string& name, TPC_HARDWARE& hw) {
    const TPC_ERROR found = tpc_find_hardware(name.c_str(), &hw, k_find_timeout);
    if (found == TPC_OK) {
        return "";
    }
    if (found != TPC_HARDWARE_NOT_FOUND) {
        return "cable '" + name + "' not available: " + tpc_get_error_info();
    }
    uint32_t count = 0;
    std::vector<TPC_HARDWARE> list;
    if (tpc_get_hardware_list(nullptr, &count, k_find_timeout) == TPC_BUFFER_TOO_SMALL && count > 0) {
        list.resize(count);
        if (tpc_get_hardware_list(list.data(), &count, k_find_timeout) != TPC_OK) {
            list.clear();
        }
    }
    for (const TPC_HARDWARE& entry : list) {
        if (display_name(entry) == name) {
            hw = entry;
            return "";
        }
    }
    return "cable '" + name + "' not found";
}

int run(const job& j) {
    TPC_HARDWARE hw;
    std::memset(&hw, 0, sizeof hw);
    if (const std::string error = find_cable(j.cable, hw); !error.empty()) {
        // A cable the server does not have, or cannot give, is the bench's trouble.
        std::cerr << "Error: " << error << "\n";
        return k_bench_status;
    }
    info("cable " + std::string(hw.hardware_name));
    PGME_PROGRAMMER programmer;
    uint32_t result = 0;
    if (!programmer.set_hardware(hw.persistent_id) ||
        !programmer.pgme_program_device_in_chain(hw.persistent_id, 0, j.design, result, PGME_MODE_PROGRAM,
                                                 0)) {
        return fail_step(j.cable, "cannot load PFL design " + j.design);
    }
    info("PFL design " + j.design + " loaded");
    PGME_CHAIN session(k_application_name);
    if (const std::string error = session.open(hw); !error.empty()) {
        return fail_step(j.cable, error);
    }
    PGME_HUB hub(session.device(), session.devices(), 0);
    const PGME_HUB_NODE* node = hub.enumerate() ? hub.find_node(k_pfl_node_id) : nullptr;
    if (node == nullptr) {
        return fail_step(j.cable, "the design " + j.design + " has no PFL node");
    }
    pfl_client pfl(hub, *node);
    memory_info memory;
    if (!pfl.read_info(memory)) {
        return fail_step(j.cable, "cannot read the PFL's memory information");
    }
    if (memory.index == 0 || memory.sector == 0 || memory.size <= memory.sector) {
        return fail("no flash memory found behind the PFL design (card slot " +
                    std::to_string(memory.card_slot) + ")");
    }
    if (device_of_kind(memory.kind) != j.device) {
        return fail("flash device " + j.device + " does not match the memory found (" +
                    device_of_kind(memory.kind) + ")");
    }
    info("flash device " + j.device + ", " + std::to_string(memory.size >> 20) + " MiB in card slot " +
         std::to_string(memory.card_slot));
    if (const std::string error = check_fit(j, memory); !error.empty()) {
        return fail(error);
    }
    if (!j.program) {
        return verify(pfl, j, memory);
    }
    if (const std::string error = program(pfl, j, memory); !error.empty()) {
        return fail_step(j.cable, error);
    }
    info("programmed " + j.image);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string usage = "usage: orvant_pgm --cable=NAME CHAIN.cdf";
    const std::string prefix = "--cable=";
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << khbench_version_line("orvant_pgm") << "\n";
        return 0;
    }
    if (argc != 3 || std::string(argv[1]).rfind(prefix, 0) != 0 ||
        std::string(argv[1]).size() == prefix.size()) {
        std::cerr << usage << "\n";
        return 2;
    }
    job j;
    j.cable = std::string(argv[1]).substr(prefix.size());
    if (const std::string error = read_job(argv[2], j); !error.empty()) {
        return fail(error);
    }
    const int status = run(j);
    tpc_disconnect();
    return status;
}
