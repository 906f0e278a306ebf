// Message catalogue: registration, exact texts with their arguments, severities,
// suppression and the posting convention.
#include "pgmd_common.h"
#include "test_support.h"

#include <memory>

namespace {

// One catalogue entry: a factory returning a newly allocated message, and the id, severity and
// exact text that message must carry.
struct CATALOGUE_CASE {
    std::function<MSG_BASE*()> make;
    uint32_t id;
    MSG_SEVERITY severity;
    const char* text;
};

// The texts are compared exactly, so catalogue texts must match character for character, trailing
// spaces included; each message is owned by a unique_ptr so it is freed after its case.
TEST(MessageCatalogue, FactoriesFillTextIdAndSeverity) {
    const CATALOGUE_CASE cases[] = {
        {[] { return PGMD_COMMON_CONFIGURATION_NOT_STARTED("Invalid DUT"); }, 208016, MSG_SEVERITY::ERROR,
         "Configuration not started - Invalid DUT"},
        {[] { return PGMD_COMMON_JTAG_CHIAN_SETUP(2, "QV5GXA5N1F35C2", 3); }, 11096, MSG_SEVERITY::INFO,
         "Kestrel Hub JTAG Chain Setup -- Device 2 is QV5GXA5N1F35C2 at slot 3"},
        {[] { return PGMD_COMMON_INVALID_VIRTUAL_IR_LENGTH(8, 7); }, 208001, MSG_SEVERITY::ERROR,
         "Expected virtual IR length of at least 8 bits for kestrel device, but found virtual IR length of "
         "7."},
        {[] { return PGMD_COMMON_PASSIVE_CONFIGURATION_INFO("D", 1, 16, 2, 5, "0xFFFAFFFF"); }, 208023,
         MSG_SEVERITY::INFO,
         "Passive configuration of D info: slot 1, width 16, ratio 2, msel 5, preload 0xFFFAFFFF"},
        {[] { return PGMD_COMMON_HARDWARE_STARTUP_ERROR("lock", "DUT", "usb-1"); }, 208014,
         MSG_SEVERITY::ERROR, "Fail to lock DUT tpc hardware on usb-1 "},
        {[] { return PGMD_COMMON_RECONFIGURE_DUT_WARNING(); }, 208020, MSG_SEVERITY::WARNING,
         "Suspicious DUT reconfiguration -- detected NSTATUS as high even NCONFIG is low"},
        {[] { return PGMD_COMMON_RAW_FILE_GEN_FAIL(3, "x"); }, 208026, MSG_SEVERITY::ERROR,
         "Process 3 : Fail to geenerate file - x"},
        {[] { return PGMD_COMMON_SUCCESS_PROGAM_FLASH("a"); }, 10915, MSG_SEVERITY::INFO,
         "Succefullly program flash memory -- a"},
        {[] { return PGMD_COMMON_TEST_SUMMARY("ok"); }, 10921, MSG_SEVERITY::INFO, "Kestrel Hub Test -- ok"},
        {[] { return PGMD_COMMON_FAILED_TEST_SUMMARY("bad"); }, 10923, MSG_SEVERITY::ERROR,
         "Kestrel Hub Test -- bad"},
        // khbench's own entry: the same words as a summary, a number of its own.
        {[] { return PGMD_COMMON_BENCH_REPORT("Unsupported IP"); }, 209001, MSG_SEVERITY::ERROR,
         "Kestrel Hub Test -- Unsupported IP"},
        {[] { return PGMD_COMMON_UNEXPECTED_ERROR(-7); }, 208013, MSG_SEVERITY::ERROR,
         "Unexpected error in JTAG server -- error code -7"},
        {[] { return PGMD_COMMON_SERVER_ERROR(); }, 208008, MSG_SEVERITY::INFO, "JTAG Server not running"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<MSG_BASE> msg(c.make());
        EXPECT_EQ(msg->get_id(), c.id);
        EXPECT_EQ(msg->get_severity(), c.severity) << c.text;
        EXPECT_EQ(msg->get_msg_text(), c.text);
        // registered_severity returns an int, so the enum is cast; this ties the severity a
        // message is built with to the one registered for its id.
        EXPECT_EQ(MSG_ID_REGISTRAR::registered_severity(c.id), static_cast<int>(c.severity)) << c.id;
    }
}

// PGMD_COMMON_MSG_IDS holds PGMD_COMMON_MSG_REGISTER_COUNT ids in registration order; the first
// and last entries pin that order and the loop checks that each one is registered.
TEST(MessageCatalogue, RegistersFortyNumbersInOrder) {
    EXPECT_EQ(PGMD_COMMON_MSG_IDS[0], 208024u);
    EXPECT_EQ(PGMD_COMMON_MSG_IDS[39], 11232u);
    for (int i = 0; i < PGMD_COMMON_MSG_REGISTER_COUNT; ++i) {
        EXPECT_TRUE(MSG_ID_REGISTRAR::is_registered(PGMD_COMMON_MSG_IDS[i]));
    }
    EXPECT_EQ(MSG_ID_REGISTRAR::registered_severity(208028), 1); // registered, never posted
    EXPECT_EQ(MSG_ID_REGISTRAR::registered_severity(11103), 0);
}

// Suppression lives in the shared default index, so it outlasts this test unless cleared.
TEST(MessageCatalogue, SuppressedInfoAndWarningComeBackEmpty) {
    MESSAGE_CAPTURE capture;
    MSG_INDEX::get_default_index()->suppress(208017);
    MSG_INDEX::get_default_index()->suppress(208020);
    MSG_INDEX::get_default_index()->suppress(208016); // errors are never suppressed
    std::vector<std::string> results;
    // A suppressed info or warning still appends an entry to results, but an empty one, and
    // reaches no sink; the error is posted and collected even though its id was suppressed.
    pgmd_post(PGMD_COMMON_DETECT_USERMODE_STRING_ID("x"), &results);
    pgmd_post(PGMD_COMMON_RECONFIGURE_DUT_WARNING(), &results);
    pgmd_post(PGMD_COMMON_CONFIGURATION_NOT_STARTED("Invalid Scheme"), &results);
    // Cleared before the first ASSERT, which could otherwise return early and leave 208017, 208020
    // and 208016 suppressed for later tests in the same program.
    MSG_INDEX::get_default_index()->clear();
    ASSERT_EQ(capture.posted().size(), 1u);
    EXPECT_EQ(capture.posted()[0].text, "Configuration not started - Invalid Scheme");
    EXPECT_EQ(results, (std::vector<std::string>{"", "", "Configuration not started - Invalid Scheme"}));
}

// No MESSAGE_CAPTURE is active, so standard error output stays on and each post prints
// "severity[id]: text" with the severity in lower case; a null results pointer collects nothing.
TEST(MessageLibrary, PostPrintsSeverityIdAndTextOnStandardError) {
    testing::internal::CaptureStderr();
    pgmd_post(PGMD_COMMON_CONFIGURATION_NOT_STARTED("Invalid DUT"), nullptr);
    pgmd_post(PGMD_COMMON_RECONFIGURE_DUT_WARNING(), nullptr);
    // An argument that itself contains "%1!s!" is printed unchanged, not expanded as a
    // placeholder.
    pgmd_post(PGMD_COMMON_SUCCESS_STRING("50%1!s! done"), nullptr);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "error[208016]: Configuration not started - Invalid DUT\n"
        "warning[208020]: Suspicious DUT reconfiguration -- detected NSTATUS as high even NCONFIG is low\n"
        "info[11102]: 50%1!s! done\n");
}

// PGMD_ASSERT on a false condition throws PLATFORM_INTERNAL_ERROR carrying the condition as
// written in the source, the component, the file and a positive line; the FAIL only runs if the
// assert returns.
TEST(MessageLibrary, InternalErrorCarriesConditionComponentAndPlace) {
    try {
        PGMD_ASSERT(1 + 1 == 3);
        FAIL() << "report returned";
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        EXPECT_EQ(e.condition(), "1 + 1 == 3");
        EXPECT_EQ(e.component(), "PGMD_COMMON");
        EXPECT_NE(e.file().find("test_messages.cpp"), std::string::npos);
        EXPECT_GT(e.line(), 0);
    }
}

} // namespace
