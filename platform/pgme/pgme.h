// Programmer engine library: programs designs into devices that sit on a JTAG cable
// served by khjtagserver.
//
// This first part programs an SOF file into the one device of a cable's chain (the
// controller FPGA of the bench), or an EKP key file into a DUT on the DUT cable: it requests the cable, locks
// its chain, opens and locks the device chain, checks that the device's IDCODE is the one the file was built
// for, and loads the file's configuration data through the device's configuration instructions, then checks
// that the device reports a loaded design. The serial flash modes (detection, comparison and programming of
// the serial configuration device of a DUT with a JIC) go through the DUT's serial flash loader; pgme.cpp
// describes them, pgme_hub.h and pgme_sfl.h hold the debug-hub and SPI access they use.
#pragma once

#include <cstdint>
#include <string>

// One device of a chain description of the programmer I/O library. The engine only
// owns and frees such elements.
struct PGM_CHAIN_ELEMENT {
    uint32_t idcode = 0;    // JTAG IDCODE of the device
    uint32_t ir_length = 0; // instruction register width in bits
    std::string file;       // programming file assigned to the device ("" for none)
};

// Ids of the IP nodes that the programmer knows on a device's debug hub.
enum PGM_JIC_ID : uint32_t {
    PGM_JIC_NONE = 0,
    PGM_JIC_SFL = 4, // serial flash loader
};

// Modes of pgme_program_device_in_chain.
constexpr uint32_t PGME_MODE_PROGRAM = 0xFFFFFFFF;       // program the file into the device
constexpr uint32_t PGME_MODE_DETECT_FLASH = 2;           // detect the serial flash only
constexpr uint32_t PGME_MODE_COMPARE_FLASH = 0x80000002; // compare the flash with the file
constexpr uint32_t PGME_MODE_PROGRAM_FLASH = 0x80000003; // program the flash

// Result words stored by pgme_program_device_in_chain.
enum PGME_RESULT : uint32_t {
    PGME_RESULT_OK = 0,
    PGME_RESULT_NO_HARDWARE = 1,     // no cable with that id
    PGME_RESULT_CABLE_ERROR = 2,     // the cable could not be requested, opened or scanned
    PGME_RESULT_FILE_ERROR = 3,      // the file is missing or not a valid SOF
    PGME_RESULT_DEVICE_MISMATCH = 4, // the device's IDCODE differs from the file's
    PGME_RESULT_CONFIG_ERROR = 5,    // the device did not accept the design
    PGME_RESULT_UNSUPPORTED = 6,     // mode or device index not supported
    PGME_RESULT_VERIFY_ERROR = 7,    // the flash does not hold the file's contents
};

class PGME_PROGRAMMER {
public:
    PGME_PROGRAMMER() = default;
    PGME_PROGRAMMER(const PGME_PROGRAMMER&) = delete;
    PGME_PROGRAMMER& operator=(const PGME_PROGRAMMER&) = delete;

    // Selects the cable by persistent id; false (and no cable) when the JTAG server
    // does not know it. Id 0 selects nothing and returns false.
    bool set_hardware(uint32_t persistent_id);
    uint32_t get_hardware_id() const { return m_hardware_id; }

    // Programs `file` into device `device_index` (0: the first device) of the chain
    // of cable `hardware_id` in `mode`. `result` receives a PGME_RESULT. Failures are
    // posted as messages; true on success.
    bool pgme_program_device_in_chain(uint32_t hardware_id, uint32_t device_index, const std::string& file,
                                      uint32_t& result, uint32_t mode, uint32_t flags);

private:
    uint32_t m_hardware_id = 0; // cable chosen by set_hardware (0: none)
};
