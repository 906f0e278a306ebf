// Programmer common library: common folder from the site settings, name
// comparison, and notification mail built as a plain-text message and either
// piped into the configured mail command or written into the outbox folder.
//
// Addresses come from settings and are checked before use (no blanks, control
// characters or header separators), so a setting can never add headers; the
// subject loses its line ends for the same reason.
#include "dev/pgm_common.h"

#include "cfg/site_settings.h"
#include "fio/fio.h"
#include "gen/gen.h"
#include "thr/thr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace {

// Guards g_last_status, which send_auto_email_file writes and last_mail_status reads, so the two
// may run on different threads.
std::mutex g_status_mutex;
std::string g_last_status; // outcome of the last send

// Indexed by the PGM_COMMON_INI_EMAIL_ADDR_ENUM value. Each entry names the site setting that
// holds that selector's comma-separated addresses, so the entries must follow the enumerator
// order.
const char* const k_email_keys[PGM_COMMON_EMAIL_ADDR_COUNT] = {
    "mail_to_programmer_team", "mail_to_programmer_lead", "mail_to_build",   "mail_to_device_data",
    "mail_to_sfl_owner",       "mail_to_regression",      "mail_to_release", "mail_to_lab",
    "mail_to_database_admin",
};

void set_status(const std::string& status) {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_last_status = status;
}

// An address needs an '@' and may not hold blanks, control characters, bytes from 0x7F up, or , <
// > " ;. It can therefore never carry a line break, add a header or slip in a second recipient.
bool is_address(const std::string& address) {
    if (address.empty() || address.find('@') == std::string::npos) {
        return false;
    }
    for (char c : address) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F || c == ',' || c == '<' || c == '>' || c == '"' || c == ';') {
            return false;
        }
    }
    return true;
}

// Adds the addresses of a comma-separated list; false when one is malformed.
bool add_addresses(const std::string& list, std::vector<std::string>& out, std::string& bad) {
    // Items are trimmed and empty ones skipped, and an item already in out is not added again:
    // "a@x, a@x,,b@y" adds a@x and b@y once each. At the first malformed item it stops, keeps the
    // items added so far and puts that item in bad.
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        gen_remove_leading_and_trailing_white_spaces(item);
        if (item.empty()) {
            continue;
        }
        if (!is_address(item)) {
            bad = item;
            return false;
        }
        bool known = false;
        for (const auto& a : out) {
            known = known || a == item;
        }
        if (!known) {
            out.push_back(item);
        }
    }
    return true;
}

// Joins the addresses with ", " for the To and Cc headers.
std::string join(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& item : list) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// Turns CR and LF into blanks, so a subject cannot end its header line and start another.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return text;
}

bool read_whole_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps the bytes unchanged; false only when the file cannot be opened.
    if (!in) {
        return false;
    }
    std::stringstream data;
    data << in.rdbuf();
    text = data.str();
    return true;
}

std::string mail_date() {
    // The current time in the weekday, day, month, year, time and zone-offset form of a mail Date
    // header.
    return gen_time_text(std::time(nullptr), "%a, %d %b %Y %H:%M:%S %z");
}

std::string outbox_folder() {
    // The folder is the mail_outbox_dir setting, then $XDG_STATE_HOME/khbench/outbox, then
    // ~/.local/state/khbench/outbox, then a /tmp folder named with the user id. An empty variable
    // counts as unset.
    std::string folder = site_setting("mail_outbox_dir");
    if (!folder.empty()) {
        return folder;
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && *state) {
        return std::string(state) + "/khbench/outbox";
    }
    if (home && *home) {
        return std::string(home) + "/.local/state/khbench/outbox";
    }
    return "/tmp/khbench-outbox-" + std::to_string(getuid());
}

// Writes the message as a new file of the outbox; never replaces a file.
bool write_to_outbox(const std::string& message, std::string& status) {
    const std::string folder = outbox_folder();
    if (!FIO_FILE_SYSTEM::mkdir(folder.c_str())) {
        status = "cannot create the mail outbox folder " + folder;
        return false;
    }
    const std::string stamp = gen_time_text(std::time(nullptr), "%Y%m%d-%H%M%S");
    // File names are stamp-pid-sequence.eml, and up to 1000 sequence numbers are tried within the
    // same second's stamp.
    for (int sequence = 0; sequence < 1000; ++sequence) {
        const std::string path =
            folder + "/" + stamp + "-" + std::to_string(getpid()) + "-" + std::to_string(sequence) + ".eml";
        // The "x" in the mode makes fopen fail with EEXIST rather than open an existing file; the
        // loop then tries the next sequence. Any other open error ends the attempt.
        FILE* file = std::fopen(path.c_str(), "wx");
        if (!file) {
            if (errno == EEXIST) {
                continue;
            }
            status = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool written = std::fwrite(message.data(), 1, message.size(), file) == message.size();
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            status = "cannot write " + path;
            return false;
        }
        status = "written to " + path;
        return true;
    }
    status = "no free file name in the mail outbox folder " + folder;
    return false;
}

// Feeds the message to the mail command on its standard input.
bool pipe_to_command(const std::string& command, const std::string& message, std::string& status) {
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp replaces XXXXXX with a unique suffix and creates the file. path.data() is writable
    // since C++17.
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/khbench-mail-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        status = "cannot create a temporary file for the mail: " + std::string(std::strerror(errno));
        return false;
    }
    const bool written = ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::close(fd);
    int exit_status = -1;
    if (written) {
        // Flushing first keeps this process's buffered output ahead of anything the mail command
        // prints.
        std::fflush(stdout);
        // The path is shell-quoted because it comes from TMPDIR; the command is the mail_command
        // setting, used as written.
        exit_status = thr_run(command + " < " + thr_shell_quote(path));
    }
    // The temporary file is removed whether or not the command ran or succeeded.
    std::remove(path.c_str());
    if (!written) {
        status = "cannot write the mail to a temporary file";
        return false;
    }
    if (exit_status != 0) {
        status = "the mail command exited with status " + std::to_string(exit_status);
        return false;
    }
    status = "handed to the mail command";
    return true;
}

} // namespace

std::string PGM_COMMON::pgm_get_common_programmer() {
    // Without a pgm_common_dir setting, the folder is "programmer" under the unshipped data path.
    // Trailing slashes are stripped but a lone "/" is kept: "/data/pgm//" becomes "/data/pgm".
    std::string folder = site_setting("pgm_common_dir");
    if (folder.empty()) {
        folder = gen_get_unshipped_data_fullpath() + "/programmer";
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

bool PGM_COMMON::compare_string(const std::string& a, const std::string& b, bool case_sensitive) {
    return case_sensitive ? a == b : gen_stricmp(a.c_str(), b.c_str()) == 0;
}

std::string PGM_COMMON::email_setting_key(PGM_COMMON_INI_EMAIL_ADDR_ENUM selector) {
    // A selector out of range gives "", which send_auto_email_file reports as an unknown selector.
    return selector < PGM_COMMON_EMAIL_ADDR_COUNT ? k_email_keys[selector] : "";
}

bool PGM_COMMON::send_auto_email_file(const std::vector<PGM_COMMON_INI_EMAIL_ADDR_ENUM>& recipients,
                                      const std::string& subject, const std::string& body, bool body_is_file,
                                      const std::string& sender, const std::vector<std::string>& attachments,
                                      const std::vector<std::string>& extra_recipients) {
    // Each failed check sets status and clears ok, later checks are skipped, and the message is
    // built only when every check passed. Addresses from settings go into To, and extra_recipients
    // go into Cc.
    std::string status;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string bad;
    bool ok = true;
    // Unlike the later checks, this loop continues after a failure, so status names the last bad
    // selector or setting.
    for (auto selector : recipients) {
        const std::string key = email_setting_key(selector);
        if (key.empty() || !add_addresses(site_setting(key), to, bad)) {
            status = key.empty() ? "unknown mail address selector " + std::to_string(selector)
                                 : "malformed address '" + bad + "' in setting " + key;
            ok = false;
        }
    }
    for (const auto& extra : extra_recipients) {
        if (ok && !add_addresses(extra, cc, bad)) {
            status = "malformed extra address '" + bad + "'";
            ok = false;
        }
    }
    // An explicit sender wins over the mail_from setting. With neither, the empty address fails
    // is_address.
    std::string from = sender.empty() ? site_setting("mail_from") : sender;
    if (ok && !is_address(from)) {
        status = "malformed sender address '" + from + "'";
        ok = false;
    }
    if (ok && to.empty() && cc.empty()) {
        status = "no mail recipients are configured (settings mail_to_*)";
        ok = false;
    }
    // With body_is_file, body is a path and the file's contents become the text.
    std::string text = body;
    if (ok && body_is_file && !read_whole_file(body, text)) {
        status = "cannot read the mail body file " + body;
        ok = false;
    }
    for (const auto& attachment : attachments) {
        std::string data;
        if (ok && !read_whole_file(attachment, data)) {
            status = "cannot read the attachment " + attachment;
            ok = false;
        }
        // Attachments are appended inline as plain text, each after a "--- path ---" line, not as
        // MIME parts.
        text += "\n--- " + attachment + " ---\n" + data;
    }
    if (ok) {
        // Header lines end in "\n", and a blank line separates the headers from the text. The To
        // or Cc line is left out when its list is empty.
        std::string message = "From: " + from + "\n";
        message += to.empty() ? "" : "To: " + join(to) + "\n";
        message += cc.empty() ? "" : "Cc: " + join(cc) + "\n";
        message += "Subject: " + one_line(subject) + "\nDate: " + mail_date() +
                   "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + text;
        const std::string command = site_setting("mail_command");
        // An empty mail_command setting sends the message to the outbox folder instead.
        ok = command.empty() ? write_to_outbox(message, status) : pipe_to_command(command, message, status);
    }
    // A failure is also printed as a warning on stderr. The "not delivered: " prefix lets
    // last_mail_status readers tell failures from success texts.
    if (!ok) {
        std::fprintf(stderr, "warning: notification mail \"%s\" not delivered: %s\n",
                     one_line(subject).c_str(), status.c_str());
        status = "not delivered: " + status;
    }
    set_status(status);
    return ok;
}

std::string PGM_COMMON::last_mail_status() {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    return g_last_status;
}
