// PGMD_KH_MANAGER, test execution: each test command runs as one configuration
// request; passive tests on the same DUT and memory as the previous one reuse the
// flash content when it is still valid. One "RESULT n ==> ... - Pass|Fail" line
// per test, followed by its messages, and a summary message per result line.
// execute_next_test runs one test of a run whose state (flash reuse, numbering)
// the caller keeps, so that a front end can run a list test by test under the
// same rule as execute_test.
#include "pgmd_kh_manager.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::vector<std::string> PGMD_KH_MANAGER::execute_test(DWORD count, std::string* tests, bool same_content) {
    PGMD_ASSERT(count > 0);
    std::vector<std::string> results;
    PGMD_KH_TEST_RUN run;
    for (DWORD i = 0; i < count; ++i) {
        execute_next_test(run, tests[i], same_content, results);
    }
    for (const std::string& line : results) {
        if (ends_with(line, " - Pass")) {
            pgmd_post(PGMD_COMMON_TEST_SUMMARY(line), nullptr);
        } else if (ends_with(line, " - Fail")) {
            pgmd_post(PGMD_COMMON_FAILED_TEST_SUMMARY(line), nullptr);
        }
    }
    return results;
}

bool PGMD_KH_MANAGER::execute_next_test(PGMD_KH_TEST_RUN& run, std::string test, bool same_content,
                                        std::vector<std::string>& results) {
    run.refusal.clear();
    const std::vector<std::string> strings = m_generator->parse_test_cmd(test);
    if (strings.empty()) {
        return false;
    }
    PGMD_ASSERT(strings.size() >= 5);
    DWORD dut = 0, scheme = 0, vccpgm = 0, memory = 0, freq = 0;
    PGMD_ASSERT(get_database_index(PGMD_KH_DUT_INDEX, strings[PGMD_KH_DUT_INDEX], dut));
    PGMD_ASSERT(get_database_index(PGMD_KH_SCHEME_INDEX, strings[PGMD_KH_SCHEME_INDEX], scheme));
    PGMD_ASSERT(get_database_index(PGMD_KH_VCCPGM_INDEX, strings[PGMD_KH_VCCPGM_INDEX], vccpgm));
    PGMD_ASSERT(get_database_index(PGMD_KH_FLASH_INDEX, strings[PGMD_KH_FLASH_INDEX], memory));
    PGMD_ASSERT(get_database_index(PGMD_KH_FREQ_INDEX, strings[PGMD_KH_FREQ_INDEX], freq));

    // Flash reuse: a passive test on the same DUT and memory as the test before it reuses
    // the flash while it still holds what a successful programming left there. Only the
    // PFL path sets the flag again; a failed programming clears it, a refused test leaves it.
    bool reuse = false;
    const bool active =
        (PGMD_KH_SCHEME_LIST[scheme].value & (PGMD_KH_SCHEME_ASX1 | PGMD_KH_SCHEME_ASX4)) != 0;
    if (!active) {
        if (dut != run.previous_dut || memory != run.previous_memory) {
            run.flash_valid = false;
        } else if (run.flash_valid) {
            reuse = true;
        }
    }
    bool unknown_row = false;
    run.refusal = get_refusal_reason(dut, scheme, vccpgm, memory, freq, unknown_row);
    run.previous_dut = dut;
    run.previous_memory = memory;
    const DWORD sequence = run.sequence++;
    // Until the test ends normally the flash content is unknown: an internal error that
    // ends the test leaves the flag cleared.
    bool flash_state = run.flash_valid;
    run.flash_valid = false;
    std::vector<std::string> messages;
    const bool passed = int_configure_dut(dut, scheme, vccpgm, memory, freq, true, "", reuse || same_content,
                                          false, 0, false, &messages, flash_state, true, nullptr, nullptr);
    run.flash_valid = flash_state;
    m_generator->remove_comment(&test);
    results.push_back(stl_raw_sprintf("RESULT %d ==> ", static_cast<int>(sequence)) + test +
                      (passed ? " - Pass" : " - Fail"));
    results.insert(results.end(), messages.begin(), messages.end());
    return true;
}

bool PGMD_KH_MANAGER::generate_raw_file(DWORD process, std::string* process_line) {
    std::string texts[4];
    std::string* texts_pointer = texts;
    if (!read_kestrel_hardware(&texts_pointer, 0, nullptr, true)) {
        return false;
    }
    return m_generator->generate_raw_file(process, process_line, texts);
}
