// PGMD_TOOL_MANAGER: creates its PGMD_JTAG_EXTRACTOR and forwards to it.
#include "pgmd_tool_manager.h"

#include "pgmd_jtag_extractor.h"

#include <new>
#include <utility>

// The extractor is allocated with nothrow new, so an out-of-memory failure leaves the pointer null
// and is reported through PGMD_INTERNAL_ERROR rather than thrown. Every forwarding method below
// dereferences m_jtag_extractor, so each needs this allocation to have succeeded.
PGMD_TOOL_MANAGER::PGMD_TOOL_MANAGER() : m_jtag_extractor(new (std::nothrow) PGMD_JTAG_EXTRACTOR()) {
    if (m_jtag_extractor == nullptr) {
        PGMD_INTERNAL_ERROR("Not enough memory");
    }
}

// The manager owns the extractor it created and deletes it here; the pointer is then set to null.
PGMD_TOOL_MANAGER::~PGMD_TOOL_MANAGER() {
    delete m_jtag_extractor;
    m_jtag_extractor = nullptr;
}

// The by-value string is handed on with std::move, since the manager makes no further use of it
// after forwarding.
bool PGMD_TOOL_MANAGER::check_jtag_state_name(std::string name) {
    return m_jtag_extractor->check_jtag_state_name(std::move(name));
}

bool PGMD_TOOL_MANAGER::extract_jtag_info(std::string input, std::string start_state, std::string options) {
    return m_jtag_extractor->extract_jtag_info(std::move(input), std::move(start_state), std::move(options));
}

// This overload also passes the signals string on to the extractor.
bool PGMD_TOOL_MANAGER::extract_jtag_info(std::string input, std::string start_state, std::string options,
                                          std::string signals) {
    return m_jtag_extractor->extract_jtag_info(std::move(input), std::move(start_state), std::move(options),
                                               std::move(signals));
}

bool PGMD_TOOL_MANAGER::check_jtag_signal_names(std::string signals) {
    return m_jtag_extractor->check_jtag_signal_names(std::move(signals));
}

// tms and tdi are output parameters that the extractor fills; the extractor's return value is
// passed back unchanged.
unsigned long PGMD_TOOL_MANAGER::extract_raw_jtag(std::string input, BYTE** tms, BYTE** tdi) {
    return m_jtag_extractor->extract_raw_jtag(std::move(input), tms, tdi);
}

unsigned long PGMD_TOOL_MANAGER::extract_raw_jtag(std::string input, std::string start_state, BYTE** tms,
                                                  BYTE** tdi) {
    return m_jtag_extractor->extract_raw_jtag(std::move(input), std::move(start_state), tms, tdi);
}

// The extractor's error text is returned unchanged.
std::string PGMD_TOOL_MANAGER::get_last_error() {
    return m_jtag_extractor->get_last_error();
}
