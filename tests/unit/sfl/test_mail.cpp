// Notification mail of the programmer common library: the outbox file, the
// configured mail command, and refusal of addresses that could add headers.
#include "sfl_fixture.h"

#include "dev/pgm_common.h"

namespace {

// Each send captures standard error, so a test can check the exact warning a failed delivery
// prints.
class NOTIFICATION_MAIL : public SFL_FIXTURE {
protected:
    bool send(const std::string& subject = "Subject line") {
        testing::internal::CaptureStderr();
        // Two recipient lists are passed, which makes the To header join two addresses with ", ".
        const bool sent = PGM_COMMON::send_auto_email_file({PGM_COMMON_EMAIL_SFL_OWNER, PGM_COMMON_EMAIL_LAB},
                                                           subject, "body line\n", false, "", {}, {});
        m_stderr = testing::internal::GetCapturedStderr();
        return sent;
    }
    std::string m_stderr; // warnings of the last send
};

TEST_F(NOTIFICATION_MAIL, OutboxFileHoldsHeadersAndBody) {
    ASSERT_TRUE(send("Two\nlines"));
    ASSERT_EQ(outbox_files().size(), 1u);
    const std::string mail = read(outbox_files()[0]);
    // The comparison stops at the Date header, whose value changes from run to run. The newline in
    // the subject comes out as a space.
    EXPECT_EQ(mail.substr(0, mail.find("Date: ")), "From: khbench@localhost\n"
                                                   "To: sfl-owner@localhost, lab@localhost\n"
                                                   "Subject: Two lines\n");
    EXPECT_EQ(mail.substr(mail.find("\n\n") + 2), "body line\n");
    // An rfind at position 0 that returns 0 checks only that the status starts with the outbox
    // path.
    EXPECT_EQ(PGM_COMMON::last_mail_status().rfind("written to " + m_outbox + "/", 0), 0u);
    ASSERT_TRUE(send());
    EXPECT_EQ(outbox_files().size(), 2u); // a second mail never replaces the first
}

TEST_F(NOTIFICATION_MAIL, MailCommandGetsTheMessageOnItsInput) {
    const std::string captured = m_root + "/piped.eml";
    // The command gets the whole message on its standard input. When a command is set, nothing is
    // written to the outbox.
    site_setting_override("mail_command", "cat > '" + captured + "'");
    ASSERT_TRUE(send());
    EXPECT_NE(read(captured).find("To: sfl-owner@localhost, lab@localhost\n"), std::string::npos);
    EXPECT_TRUE(outbox_files().empty());

    site_setting_override("mail_command", "exit 7");
    EXPECT_FALSE(send());
    EXPECT_EQ(PGM_COMMON::last_mail_status(), "not delivered: the mail command exited with status 7");
    EXPECT_EQ(
        m_stderr,
        "warning: notification mail \"Subject line\" not delivered: the mail command exited with status 7\n");
}

TEST_F(NOTIFICATION_MAIL, MalformedAddressIsNotUsed) {
    // The address holds a line end and a second header, so the mail is refused and no outbox file
    // is written.
    site_setting_override("mail_to_sfl_owner", "owner@localhost\nBcc: someone@elsewhere");
    EXPECT_FALSE(send());
    EXPECT_EQ(PGM_COMMON::last_mail_status(), "not delivered: malformed address 'owner@localhost\nBcc: "
                                              "someone@elsewhere' in setting mail_to_sfl_owner");
    EXPECT_TRUE(outbox_files().empty());
}

} // namespace
