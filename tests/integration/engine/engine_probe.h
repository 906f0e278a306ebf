// White-box access to the engine's inner operations for its tests.
#pragma once

#include "pgmd_kh_engine.h"

// Gives tests direct access to a PGMD_KH_ENGINE's inner operations by forwarding each call to one
// engine member, fixing the arguments tests do not vary; it holds only a reference, so the engine
// must outlive the probe.
struct PGMD_KH_ENGINE_PROBE {
    explicit PGMD_KH_ENGINE_PROBE(PGMD_KH_ENGINE& engine) : e(engine) {}

    bool startup(bool dut, bool find_node) { return e.startup_hardware(dut, find_node); }
    bool unlock(bool dut) { return e.unlock_hardware(dut); }
    void display_error(bool dut) { e.display_hardware_error(dut); }
    // Returned by reference so a test can both inspect and overwrite the engine's stored error
    // code.
    DWORD& hardware_error() { return e.m_hardware_error; }
    void new_kestrel(bool create) { e.mem_new_kestrel(create); }
    void dut_count(DWORD count) { e.set_dut_count(count); }
    // Dereferences m_kestrel_data unchecked, so the pointer must be set before this is called.
    PGMD_KH_MANAGER_DATA& kestrel_data() { return *e.m_kestrel_data; }
    // No bounds check: i must be a valid index into m_dut_data.
    PGMD_KH_MANAGER_DATA& dut_data(DWORD i) { return e.m_dut_data[i]; }
    bool configure_image() { return e.configure_kestrel_image(); }
    bool find_kestrel() { return e.determine_kestrel_sld_node(); }
    bool find_dut_node(DWORD active, PGM_JIC_ID ip) { return e.determine_dut_sld_node(active, ip); }
    // The first argument is false, with PGMD_NONE and false for both trailing flags.
    bool vir(DWORD instruction) {
        return e.load_jtag_virtual_instruction(false, instruction, PGMD_NONE, false, false);
    }
    bool read(PGMD_KESTREL_IP_INSTRUCTION r, DWORD count, QWORD& value) {
        // The last argument is always 0 here.
        return e.kestrel_simply_read(r, count, value, 0);
    }
    bool write(PGMD_KESTREL_IP_INSTRUCTION r, DWORD count, QWORD value, bool commit) {
        return e.kestrel_simply_write(r, count, value, commit);
    }
    // The two trailing flags are fixed at true and false.
    bool set_active(BYTE* order) { return e.kestrel_set_active_dut(order, true, false); }
    bool instruction(bool dut, DWORD value, DWORD active) {
        return e.load_jtag_instruction(dut, value, active);
    }
    bool read_dr(bool dut, DWORD count, BYTE* data, DWORD active) {
        return e.read_dr_data(dut, count, data, active);
    }
    bool write_read_dr(bool dut, DWORD write_count, DWORD read_count, QWORD value, QWORD* read,
                       DWORD active) {
        return e.write_read_dr_data(dut, write_count, read_count, value, read, active);
    }
    bool reconfigure() { return e.kestrel_reconfigure_dut(); }
    bool check_condone(DWORD limit) { return e.kestrel_check_condone(limit); }
    bool check_usermode(DWORD condone_limit, DWORD expected_jtag_id, BYTE mode, bool compressed,
                        bool keep_going, bool ru_possible, const std::string& label,
                        std::vector<std::string>* results) {
        // Inserts a fixed true and a null pointer before results, so a test supplies only the
        // check's inputs and reads its result lines.
        return e.kestrel_check_usermode(condone_limit, expected_jtag_id, mode, compressed, keep_going,
                                        ru_possible, label, true, nullptr, results);
    }
    bool multiple_access(DWORD nbit, DWORD count, BYTE** out, DWORD unit) {
        // Always targets m_kestrel_device with a null input buffer, zero for the remaining numeric
        // arguments and false for the last flag.
        return e.pgmd_dr_multiple_access(e.m_kestrel_device, nbit, count, nullptr, out, 0, unit, 0, 0, false);
    }
    TPC_DEVICE* scan(bool dut, DWORD* count, TPC_ERROR& error) { return e.scan_chain(dut, count, error); }
    bool reset_tap(bool dut) { return e.reset_jtag_tap(dut); }
    bool perl_script(const std::string& path, bool on) { return e.create_powercntl_perl(path, on); }
    bool python_script(const std::string& path, const std::string& capture, bool on,
                       std::vector<std::string>* r) {
        // Four fixed strings follow on; tests vary only path, capture and on.
        return e.create_powercntl_python(path, capture, on, "1.8", "3.0", "1.8", "1.2", r);
    }
    void release() { e.release_all(); }
    // Reads the engine's lock flags without changing them.
    bool kestrel_locked() const { return e.m_kestrel_device_locked; }
    bool dut_locked() const { return e.m_dut_device_locked; }

    // Not owned; set once at construction.
    PGMD_KH_ENGINE& e; // engine under test
};
