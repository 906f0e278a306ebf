// A DUT's passive configuration engine: the bytes the kestrel clocks in, checked as the device would.
//
// The kestrel hands over the bits of its CONFIG_DATA_X1/X8/X16/X32 streams; the engine packs them into
// bytes (bit 0 of byte 0 first, whatever the bus width) and feeds them to the bitstream checker of the
// file-format library.
// Once the header is in, the device compares it with itself and with how it is being clocked:
//   - the stream's IDCODE must be the device's (and its device hash the device's part, when known);
//   - MSEL must select a passive scheme of the bus width that carries the data, in the variant of the
//     stream's options (compressed wins over encrypted; PS takes every variant); x32 only on devices that
//     have it;
//   - the clock ratio (CLOCK_RATIO + 1, values of 16 and above stop the clock) must be the scheme's;
//   - an encrypted stream needs a programmed key whose check value is the stream's (unless the device's
//     key rule is laxer, see key_rule).
// Any failure, and any error of the checker (checksum, sizes, body), drives NSTATUS low and latches the
// DCLK cycle where it went low: byte b on a w-bit bus at ratio r is complete at cycle
// ((8b + 7) / w + 1) * r, counted from the start of the stream. A complete stream raises CONDONE; bytes
// after it (extra 0xFF) are ignored. The fault "corrupt stream at cycle N" fails the stream at cycle N.
#pragma once

#include "bits.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace khsim {

// How the kestrel clocks the data: bus width, the slot's MSEL pins and the CLOCK_RATIO register.
struct config_clocking {
    unsigned width = 1;
    std::uint32_t msel = 0;
    std::uint32_t ratio_register = 0; // ratio - 1
    bool active = false;              // active boot: the device reads its own flash
};

// Which encrypted streams a device takes: only under the key they were encrypted for (a sound device),
// under any key it holds, or with no key at all (its design security is not enforced).
enum class key_rule : std::uint8_t { matching, any_held, ignored };

// What the device is and holds.
struct config_device {
    std::uint32_t idcode = 0;
    std::optional<std::uint32_t> key_check; // programmed key, none when never programmed
    key_rule keys = key_rule::matching;     // how an encrypted stream's key is checked
};

// The design a good stream leaves running.
struct configured_design {
    bool compressed = false;
    bool encrypted = false;
    std::string kind;         // DESIGN_KIND of the design record ("" when absent)
    std::string const_string; // "CONST-0" or "CONST-1"
    // DUT_RU_ADDR of the design record (the remote-update page), if any.
    std::optional<std::uint32_t> ru_address;
};

class config_engine {
public:
    enum class phase : std::uint8_t { receiving, failed, done };

    config_engine();
    ~config_engine();
    config_engine(const config_engine&) = delete;
    config_engine& operator=(const config_engine&) = delete;

    void restart(); // a new stream begins (power-on, NSTATUS rising after NCONFIG)
    void set_corrupt_cycle(std::optional<std::uint64_t> cycle) { m_corrupt_cycle = cycle; }
    void data(const config_clocking& clocking, const config_device& device, const bit_vector& bits,
              std::size_t offset, std::size_t count);

    phase state() const { return m_phase; }
    std::uint64_t cycles() const { return m_cycles; }            // DCLK cycles taken so far
    std::uint64_t failed_at() const { return m_failed_at; }      // cycle where NSTATUS went low
    const std::string& error() const { return m_error; }         // why it failed
    const configured_design& design() const { return m_design; } // valid when done

private:
    struct checker;
    void take_byte(const config_clocking& clocking, const config_device& device, std::uint8_t byte);
    std::uint64_t byte_cycle(const config_clocking& clocking, std::uint64_t byte_index) const;
    void fail(std::uint64_t cycle, const std::string& why);
    bool check_header(const config_clocking& clocking, const config_device& device, std::string& why);

    std::unique_ptr<checker> m_checker;           // suite bitstream checker and header bytes
    phase m_phase = phase::receiving;             // progress
    std::uint64_t m_bytes = 0;                    // bytes taken since the stream began
    std::uint64_t m_cycles = 0;                   // DCLK cycles of those bytes
    std::uint64_t m_failed_at = 0;                // latched failure cycle
    std::uint32_t m_byte = 0;                     // byte being assembled
    unsigned m_fill = 0;                          // bits in m_byte
    std::optional<std::uint64_t> m_corrupt_cycle; // fault: the stream breaks at this cycle
    std::string m_error;                          // failure text
    configured_design m_design;                   // result
};

// An EKP file as a DUT takes it through its key-programming instructions: the container must parse, be
// an EKP and name the device's IDCODE; yields the key check value.
bool parse_key_file(const std::vector<std::uint8_t>& bytes, std::uint32_t idcode, std::uint32_t& key_check,
                    std::string& error);

// A passive scheme selected by MSEL: bus width, stream variant and DCLK-to-data ratio.
enum class stream_variant : std::uint8_t { plain, encrypted, compressed, any };
struct msel_scheme {
    unsigned width;         // 1, 8, 16 or 32
    stream_variant variant; // `any` for PS
    unsigned ratio;         // required clock ratio
};
// The scheme of an MSEL value on the device with `idcode`; none for active, JTAG or unknown values.
std::optional<msel_scheme> passive_msel(std::uint32_t msel, std::uint32_t idcode);
// The clock ratio a scheme of `width` needs for a stream variant.
unsigned required_ratio(unsigned width, stream_variant variant);

} // namespace khsim
