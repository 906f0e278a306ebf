// One opened, locked JTAG device chain of a cable, for the programmer engine and the
// suite's programmer: requests the chain, rescans it (the devices on a DUT cable
// change whenever the kestrel switches slots onto it, and the server keeps the last
// scan), opens the whole chain under the application's name and locks it. Closed and
// unlocked when it goes out of scope.
#pragma once

#include "tpc/tpc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PGME_CHAIN {
public:
    explicit PGME_CHAIN(const char* application_name) : m_application(application_name) {}
    ~PGME_CHAIN();
    PGME_CHAIN(const PGME_CHAIN&) = delete;
    PGME_CHAIN& operator=(const PGME_CHAIN&) = delete;

    // Finds the cable by persistent id, then opens it as below. "" on success, else what failed.
    std::string open(uint32_t hardware_id);
    // Requests the cable's chain, reads its devices and opens and locks it. "" on success.
    std::string open(const TPC_HARDWARE& hardware);

    TPC_OPEN* device() const { return m_device; }
    const std::vector<TPC_DEVICE>& devices() const { return m_devices; }

    // IR scan: `instruction` into device `index`, BYPASS into the others.
    bool load_instruction(size_t index, uint32_t instruction);
    // Captured bits of a DR scan that come out before device `index`'s (devices nearer TDO).
    uint32_t bits_after(size_t index) const { return static_cast<uint32_t>(m_devices.size() - 1 - index); }

private:
    std::string read_devices(TPC_CHAIN chain);

    const char* m_application;         // name the chain is opened under
    TPC_OPEN* m_device = nullptr;      // open device chain (null: none)
    std::vector<TPC_DEVICE> m_devices; // chain contents, position 0 nearest TDI
};
