// Programmer common library: the programmer's common folder, name comparison
// and notification mail.
//
// Mail goes out in one of two ways, chosen by site settings: when "mail_command"
// is set, the whole message (headers and body) is fed on standard input to that
// sendmail-style command (for example "/usr/sbin/sendmail -t -i", which takes the
// recipients from the To: and Cc: headers); otherwise the message is written as
// a new file into the outbox folder ("mail_outbox_dir"). The addresses behind the
// selectors of PGM_COMMON_INI_EMAIL_ADDR_ENUM are the "mail_to_*" settings, each
// a comma-separated list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum PGM_COMMON_INI_EMAIL_ADDR_ENUM : uint32_t {
    PGM_COMMON_EMAIL_PROGRAMMER_TEAM = 0,
    PGM_COMMON_EMAIL_PROGRAMMER_LEAD = 1,
    PGM_COMMON_EMAIL_BUILD = 2,
    PGM_COMMON_EMAIL_DEVICE_DATA = 3,
    PGM_COMMON_EMAIL_SFL_OWNER = 4,
    PGM_COMMON_EMAIL_REGRESSION = 5,
    PGM_COMMON_EMAIL_RELEASE = 6,
    PGM_COMMON_EMAIL_LAB = 7,
    PGM_COMMON_EMAIL_DATABASE_ADMIN = 8,
    PGM_COMMON_EMAIL_ADDR_COUNT = 9,
};

class PGM_COMMON {
public:
    // The programmer's common folder ("pgm_common_dir" setting, else
    // "<data folder>/programmer"), without a trailing separator.
    static std::string pgm_get_common_programmer();
    // Equality of two names, ignoring ASCII case unless case_sensitive.
    static bool compare_string(const std::string& a, const std::string& b, bool case_sensitive = false);
    // The setting key behind an address selector ("" for an unknown selector).
    static std::string email_setting_key(PGM_COMMON_INI_EMAIL_ADDR_ENUM selector);
    // Sends a notification mail to the addresses of the selectors and the
    // extra addresses. With body_is_file the body names a file holding the
    // text. `sender` "" means the "mail_from" setting. Each attachment file is
    // appended to the body as a titled text section. Returns false (and says
    // why on standard error and in last_mail_status) when nothing was delivered.
    static bool send_auto_email_file(const std::vector<PGM_COMMON_INI_EMAIL_ADDR_ENUM>& recipients,
                                     const std::string& subject, const std::string& body, bool body_is_file,
                                     const std::string& sender, const std::vector<std::string>& attachments,
                                     const std::vector<std::string>& extra_recipients);
    // What the last send did: the outbox file written, the command run, or why it failed.
    static std::string last_mail_status();
};
