// PFL design: wiring from the SOF's pins and parameters, the PFL node's registers, and the loader that
// streams a flash page into the DUT when the kestrel's PFL_CONTROL tells it to.
#include "pfl_design.h"

#include "dut_config.h"
#include "registers.h"

#include <set>
#include <sstream>

namespace khsim {

namespace {

// The bench's pin location table (row, pin for slot 0..3, connection), generated from the data folder.
const char* const k_pin_table =
#include "khsim_pin_locations.inc"
    ;

// Controller pin -> slot, from the table's four pin columns.
const std::map<std::string, unsigned>& pin_slots() {
    // Built once on the first call. Every line that is neither empty nor a comment is split on
    // commas, and columns 1 to 4 give the controller pins of slots 0 to 3, so a pin in column 3
    // maps to slot 2. Column 0 and any column past 4 are skipped, and a pin listed twice keeps the
    // slot of its last listing.
    static const std::map<std::string, unsigned> table = [] {
        std::map<std::string, unsigned> slots;
        std::istringstream in(k_pin_table);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream cells(line);
            std::string cell;
            for (int column = 0; std::getline(cells, cell, ',') && column < 5; ++column) {
                if (column >= 1) {
                    slots[cell] = static_cast<unsigned>(column - 1);
                }
            }
        }
        return slots;
    }();
    return table;
}

// A missing key gives an empty string, which number and memory_of here both reject. One pair of
// enclosing double quotes is stripped, so a stored "\"CFI_FLASH\"" compares equal to CFI_FLASH.
std::string field(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto it = fields.find(key);
    if (it == fields.end()) {
        return "";
    }
    std::string value = it->second;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// Base 0 lets stoul read decimal, 0x-prefixed hex or 0-prefixed octal. The whole text must be
// used, so "32" passes while "32k" fails, and "" throws and returns false. The range test rejects
// values wider than 32 bits where unsigned long is wider.
bool number(const std::string& text, std::uint32_t& value) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(text, &used, 0);
        value = static_cast<std::uint32_t>(v);
        return used == text.size() && v <= 0xFFFFFFFFUL;
    } catch (...) {
        return false;
    }
}

// The one slot a group of pins ("flash_" or "dut_") sits in.
bool group_slot(const std::map<std::string, std::string>& fields, const std::string& prefix, unsigned& slot,
                std::string& error) {
    // Every field whose key starts with "pin." plus the prefix must name a table pin, and the set
    // keeps the distinct slots. For example, three flash pins all in column 2 give {1} and slot 1,
    // while pins from columns 1 and 2 give two slots and an error.
    std::set<unsigned> slots;
    for (const auto& [key, value] : fields) {
        if (key.rfind("pin." + prefix, 0) != 0) {
            continue;
        }
        const auto it = pin_slots().find(value);
        if (it == pin_slots().end()) {
            // key.substr(4) drops the leading "pin." so the message shows the pin's own name.
            error = "pin " + value + " of " + key.substr(4) + " is not a bench pin";
            return false;
        }
        slots.insert(it->second);
    }
    const std::string what = prefix == "flash_" ? "flash card" : "DUT";
    if (slots.empty()) {
        error = "PFL design has no " + what + " pins";
        return false;
    }
    if (slots.size() > 1) {
        error = "PFL design's " + what + " pins lie in more than one slot";
        return false;
    }
    slot = *slots.begin();
    return true;
}

// CFI gives cfi2 only when the data width parses as 32, and any other or missing width gives cfi1.
// QSPI counts 1, 2 and 4 map to qspi1, qspi2 and qspi3, and any other count fails. The resulting
// name is then looked up for its index.
bool memory_of(const std::map<std::string, std::string>& fields, unsigned& memory, std::string& error) {
    const std::string type = field(fields, "param.FLASH_TYPE");
    std::uint32_t value = 0;
    std::string name;
    if (type == "CFI_FLASH") {
        name = number(field(fields, "param.CFI_FLASH_DATA_WIDTH"), value) && value == 32 ? "cfi2" : "cfi1";
    } else if (type == "QUAD_SPI_FLASH") {
        // The result of number is ignored: an unparsable count leaves value at 0, which matches no
        // name and produces the error below.
        number(field(fields, "param.QSPI_FLASH_COUNT"), value);
        name = value == 1 ? "qspi1" : value == 2 ? "qspi2" : value == 4 ? "qspi3" : "";
        if (name.empty()) {
            error = "PFL design drives " + field(fields, "param.QSPI_FLASH_COUNT") + " quad-SPI chips";
            return false;
        }
    } else if (type == "NAND_FLASH") {
        name = "nand1";
    } else {
        error = "PFL design has unknown FLASH_TYPE '" + type + "'";
        return false;
    }
    memory = *flash_memory_index(name);
    return true;
}

// Reads `size` bytes starting at `at`, least significant first; the bytes 0x01 0x02 with size 2
// give 0x0201. The caller must keep at + size within the vector.
std::uint64_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, unsigned size) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        value |= std::uint64_t{bytes[at + i]} << (8 * i);
    }
    return value;
}

// READ_DATA: shifts out memory bytes from the address, bit 0 first; whole bytes advance the address.
class flash_read_register : public data_register {
public:
    using read_fn = std::function<std::uint8_t(std::uint64_t)>;
    // Keeps a reference to the node's address, so ADDRESS writes, WRITE_DATA and READ_DATA all
    // move one shared counter.
    flash_read_register(read_fn read, std::uint64_t& address) : m_read(std::move(read)), m_address(address) {}
    // Capture fetches the byte at the current address but does not advance the address; only the
    // eighth shift does that.
    void capture() override {
        m_bit = 0;
        m_byte = m_read(m_address);
    }
    bool tdo() const override { return (m_byte >> m_bit) & 1U; }
    // TDI is ignored. Starting at 0x100, 20 shifts fetch new bytes at shifts 8 and 16, leaving the
    // address at 0x102 with 4 of that byte's bits already shifted.
    void shift(bool /*tdi*/) override {
        if (++m_bit == 8) {
            m_bit = 0;
            m_byte = m_read(++m_address);
        }
    }

private:
    read_fn m_read;           // memory byte at an address (0xFF when nothing is there)
    std::uint64_t& m_address; // the node's address register
    unsigned m_bit = 0;       // bit of m_byte on TDO
    std::uint8_t m_byte = 0;  // byte being shifted out
};

} // namespace

// Results go into a local copy and are assigned only on success, so `wiring` stays untouched on
// failure. The checks run in order (flash pins, DUT pins, memory, width, MSEL), and the first
// failing check sets the error.
bool pfl_wiring_from_fields(const std::map<std::string, std::string>& fields, pfl_wiring& wiring,
                            std::string& error) {
    pfl_wiring w;
    if (!group_slot(fields, "flash_", w.card_slot, error) || !group_slot(fields, "dut_", w.dut_slot, error) ||
        !memory_of(fields, w.memory, error)) {
        return false;
    }
    std::uint32_t width = 0;
    if (!number(field(fields, "param.FPGA_DATA_WIDTH"), width) ||
        (width != 1 && width != 8 && width != 16 && width != 32)) {
        error = "PFL design has no FPGA_DATA_WIDTH of 1, 8, 16 or 32";
        return false;
    }
    w.data_width = width;
    if (!number(field(fields, "param.FPGA_MSEL"), w.msel) ||
        !number(field(fields, "param.FPGA_MSEL_CMP"), w.msel_cmp)) {
        error = "PFL design has no FPGA_MSEL and FPGA_MSEL_CMP";
        return false;
    }
    wiring = w;
    return true;
}

struct pfl_design::registers {
    callback_register info;
    callback_register address;
    stream_register write;
    flash_read_register read;
    callback_register erase;
    callback_register status;
    constant_register bypass{1, 0};
    // Partial and fill persist across stream callbacks, so one byte may arrive over several calls.
    // They are cleared by the stream register's second callback and after each completed byte.
    std::uint8_t partial = 0; // bits of a write byte not yet complete
    unsigned fill = 0;        // how many
    explicit registers(pfl_design& d)
        : info(
              64, [&d] { return d.memory_info(); }, nullptr),
          address(
              32, [&d] { return d.m_address; },
              [&d](const shift_register& r) { d.m_address = r.bits().get_bits(0, 32); }),
          write(
              [this, &d](const bit_vector& bits, std::size_t offset, std::size_t count) {
                  // The port is told about write data once per callback, before any byte from that
                  // chunk is programmed.
                  d.m_port.pfl_write_shift();
                  flash_card* card = d.m_port.pfl_card(d.m_wiring.card_slot);
                  for (std::size_t i = 0; i < count; ++i) {
                      // Bits fill the byte from bit 0 upward, so shifting 1,0,1,1,0,0,0,0 programs
                      // 0x0D.
                      partial = static_cast<std::uint8_t>(partial | (bits.get(offset + i) ? 1U << fill : 0U));
                      if (++fill == 8) {
                          // With no powered card or no such memory, the byte is dropped and STATUS
                          // bit 1 is set, but the address still advances as if it had been
                          // written.
                          if (card && card->has_memory(d.m_wiring.memory)) {
                              card->program(d.m_wiring.memory, d.m_address, partial);
                          } else {
                              d.m_write_failed = true;
                          }
                          ++d.m_address;
                          partial = 0;
                          fill = 0;
                      }
                  }
              },
              [this](const stream_register&) {
                  partial = 0;
                  fill = 0;
              }),
          read(
              [&d](std::uint64_t at) -> std::uint8_t {
                  flash_card* card = d.m_port.pfl_card(d.m_wiring.card_slot);
                  // A slot with no powered card reads as 0xFF at every address.
                  return card ? card->read(d.m_wiring.memory, at) : 0xFF;
              },
              d.m_address),
          erase(
              32, [] { return 0; },
              [&d](const shift_register& r) {
                  flash_card* card = d.m_port.pfl_card(d.m_wiring.card_slot);
                  if (card && card->has_memory(d.m_wiring.memory)) {
                      card->erase_sector(d.m_wiring.memory, r.bits().get_bits(0, 32));
                  } else {
                      d.m_write_failed = true;
                  }
              }),
          status(
              8,
              [&d]() -> std::uint64_t {
                  // Ready mirrors the memory-present nibble of MEMORY_INFO, which is nonzero only
                  // when the wired card and memory are there.
                  const bool ready = (d.memory_info() & 0xF) != 0;
                  return (ready ? 1U : 0U) | (d.m_write_failed ? 2U : 0U);
              },
              nullptr) {}
};

pfl_design::pfl_design(const pfl_wiring& wiring, pfl_port& port)
    : m_wiring(wiring), m_port(port), m_regs(std::make_unique<registers>(*this)) {}

pfl_design::~pfl_design() = default;

// Codes 1 to 6 follow the header's table; 0 and 7 to 15 select the 1-bit bypass register.
data_register& pfl_design::select_dr(std::uint32_t instruction) {
    switch (instruction) {
    case 1:
        return m_regs->info;
    case 2:
        return m_regs->address;
    case 3:
        return m_regs->write;
    case 4:
        return m_regs->read;
    case 5:
        return m_regs->erase;
    case 6:
        return m_regs->status;
    default:
        return m_regs->bypass;
    }
}

// Packs the header's MEMORY_INFO layout. Memory index 2 present in card slot 1 with DUT slot 3
// gives 3 in bits 3..0, 1 in bits 13..12 and 3 in bits 15..14, and a 65536-byte sector puts 64 in
// bits 27..16. The size fields stay zero when nothing is present.
std::uint64_t pfl_design::memory_info() {
    const flash_memory_layout& layout = k_flash_memories[m_wiring.memory];
    flash_card* card = m_port.pfl_card(m_wiring.card_slot);
    const bool present = card && card->has_memory(m_wiring.memory);
    std::uint64_t info = (present ? m_wiring.memory + 1 : 0) |
                         (std::uint64_t{static_cast<unsigned>(layout.kind)} << 4) |
                         (std::uint64_t{layout.chips} << 8) | (std::uint64_t{m_wiring.card_slot} << 12) |
                         (std::uint64_t{m_wiring.dut_slot} << 14);
    if (present) {
        info |= (std::uint64_t{card->sector_size(m_wiring.memory) >> 10} & 0xFFF) << 16;
        info |= (card->memory_size(m_wiring.memory) >> 10) << 32;
    }
    return info;
}

// Only bits that go from 0 to 1 act. Previous 0x11 and value 0x15 give rising 0x04, a configure
// from page 0, while writing 0x15 again gives 0 and does nothing. The bit-0 reset pulses NCONFIG
// only when the line is not faulted open and a powered DUT is present.
void pfl_design::control(std::uint32_t previous, std::uint32_t value) {
    const std::uint32_t rising = value & ~previous;
    if ((rising & 1U) != 0 && !m_port.pfl_nconfig_open(m_wiring.dut_slot)) {
        if (dut_device* dut = m_port.pfl_dut(m_wiring.dut_slot)) {
            dut->pulse_nconfig();
        }
    }
    // Bit 5 takes precedence over bit 4, so setting both streams page 1; with neither set, a
    // rising bit 2 does nothing.
    if ((rising & 4U) != 0 && (value & 0x30U) != 0) {
        configure((value & 0x20U) != 0 ? 1 : 0);
    }
}

// The table sits one sector below the end of memory, and a fixed 140-byte header (12 + 16 × 8) is
// read whatever the page count. Page k's start is at offset 12 + 16k and its length at 20 + 16k,
// so page 1 uses offsets 28 and 36.
bool pfl_design::read_page(flash_card& card, unsigned page, std::vector<std::uint8_t>& bytes) {
    const std::uint64_t size = card.memory_size(m_wiring.memory);
    const std::uint64_t table = size - card.sector_size(m_wiring.memory);
    std::vector<std::uint8_t> head(12 + 16 * k_pfl_max_pages);
    for (std::size_t i = 0; i < head.size(); ++i) {
        head[i] = card.read(m_wiring.memory, table + i);
    }
    if (le(head, 0, 4) != k_pfl_option_magic || le(head, 4, 4) != 1) {
        m_last = "no page table";
        return false;
    }
    const std::uint64_t pages = le(head, 8, 4);
    if (pages > k_pfl_max_pages || page >= pages) {
        m_last = "page " + std::to_string(page) + " not in the page table";
        return false;
    }
    const std::uint64_t start = le(head, 12 + 16 * page, 8), length = le(head, 20 + 16 * page, 8);
    // Comparing length with table - start avoids overflow in start + length. A page must end at or
    // before the table's first byte.
    if (start >= table || length > table - start) {
        m_last = "page " + std::to_string(page) + " outside the memory";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(length));
    for (std::uint64_t i = 0; i < length; ++i) {
        bytes[static_cast<std::size_t>(i)] = card.read(m_wiring.memory, start + i);
    }
    return true;
}

// Each early return records its reason in m_last and leaves m_configurations unchanged.
void pfl_design::configure(unsigned page) {
    flash_card* card = m_port.pfl_card(m_wiring.card_slot);
    dut_device* dut = m_port.pfl_dut(m_wiring.dut_slot);
    if (!card || !card->has_memory(m_wiring.memory)) {
        m_last = "memory not reachable";
        return;
    }
    if (!dut) {
        m_last = "no powered DUT";
        return;
    }
    std::vector<std::uint8_t> bytes;
    if (!read_page(*card, page, bytes)) {
        return;
    }
    if (!m_port.pfl_nconfig_open(m_wiring.dut_slot)) {
        dut->pulse_nconfig();
    }
    // The loader waits for NSTATUS to rise before it clocks data (it gives up after a while).
    for (unsigned wait = 0; wait < 1000 && !dut->nstatus(); ++wait) {
        dut->read_status();
    }
    if (!dut->nstatus()) {
        m_last = "NSTATUS stayed low";
        return;
    }
    // Page 1 takes FPGA_MSEL_CMP and the compressed stream ratio, and every other page takes
    // FPGA_MSEL and the plain ratio.
    const std::uint32_t msel = page == 1 ? m_wiring.msel_cmp : m_wiring.msel;
    // The loader clocks DCLK at the ratio its page's stream needs: page 1 holds the compressed image.
    const unsigned ratio =
        required_ratio(m_wiring.data_width, page == 1 ? stream_variant::compressed : stream_variant::plain);
    const bit_vector bits = bit_vector::from_bytes(bytes.data(), bytes.size() * 8);
    // The whole page goes out in one call, with the clocking built from the data width, the chosen
    // MSEL and the ratio minus one.
    dut->config_data(config_clocking{m_wiring.data_width, msel, ratio - 1}, bits, 0, bits.size());
    // Counted once the stream is handed to the DUT, whatever the DUT makes of it.
    ++m_configurations;
    m_last = "page " + std::to_string(page) + " streamed";
}

} // namespace khsim
