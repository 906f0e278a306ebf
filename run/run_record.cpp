// The record of a run (see run_record.h): the run folder, the tee that keeps the
// log, and the texts of its files.
//
// The tee is a process forked before the bench is opened, so that it holds no
// connection of the bench: it reads what the program writes to its standard output
// and error (pipes, or pseudo-terminals in raw mode where they were terminals), writes
// it on unchanged and cuts it into time-stamped lines for log.txt. It ignores the
// terminal's signals but a change of its size, which it passes on to the
// pseudo-terminals, and ends on SIGUSR1 (sent when the program hands its streams
// back, and by the kernel when the program dies) after reading what is left, or when
// every writer has gone.
#include "run_record.h"

#include "junit_report.h"
#include "report_file.h"

#include "gen/gen.h"
#include "run_log.h"

#include "cfg/site_settings.h"
#include "khbench_version.h"
#include "thr/thr.h"
#include "tpc/tpc.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The tee
// ---------------------------------------------------------------------------

volatile sig_atomic_t g_stop = 0;    // in the tee: finish once what is left is read
volatile sig_atomic_t g_resized = 0; // in the tee: the terminal's size changed

extern "C" void on_stop(int) {
    g_stop = 1;
}

extern "C" void on_resize(int) {
    g_resized = 1;
}

// "2026-03-01 14:03:11.123": the local time now.
std::string stamp_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char milliseconds[24];
    std::snprintf(milliseconds, sizeof(milliseconds), ".%03ld", now.tv_nsec / 1000000);
    return gen_time_text(now.tv_sec, "%Y-%m-%d %H:%M:%S") + milliseconds;
}

// One stream cut into log lines. A carriage return not followed by a line feed starts
// the line over (the terminal overwrites it), and escape sequences are dropped.
class LOG_LINES {
public:
    explicit LOG_LINES(const char* tag) : m_tag(tag) {}

    void feed(const char* data, size_t size, std::string& out) {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (m_escape == 1) {
                m_escape = c == '[' ? 2 : 0;
                continue;
            }
            if (m_escape == 2) {
                m_escape = c >= 0x40 && c <= 0x7E ? 0 : 2;
                continue;
            }
            if (c == '\033') {
                m_escape = 1;
                continue;
            }
            if (m_return && c != '\n') {
                m_text.clear();
                m_started = false;
            }
            m_return = c == '\r';
            if (c == '\r') {
                continue;
            }
            if (c == '\n') {
                line(out);
                continue;
            }
            if (!m_started) {
                m_stamp = stamp_now();
                m_started = true;
            }
            m_text += c;
        }
    }
    // The last line when the stream ends without a line feed.
    void finish(std::string& out) {
        if (m_started) {
            line(out);
        }
    }

private:
    void line(std::string& out) {
        out += (m_started ? m_stamp : stamp_now()) + " " + m_tag + " " + m_text + "\n";
        m_text.clear();
        m_started = false;
    }

    const char* m_tag;      // "out", "err" or "tty" (both streams on one terminal)
    std::string m_text;     // the line so far
    std::string m_stamp;    // when its first character came
    bool m_started = false; // the line has a character
    bool m_return = false;  // the last character was a carriage return
    int m_escape = 0;       // 1 after ESC, 2 inside a control sequence
};

void write_all(int fd, const char* data, size_t size) {
    // When the reader went away, the log still gets everything.
    thr_write_all(fd, data, size);
}

// The log file as the tee writes it. When a write fails (a full disk), the log is cut: its
// last lines make room for one that says so and why, within the space the file already has
// (the end of the file goes back to the start of a line at least that far back, so the new
// line needs no more of the disk than it took), and nothing more is written to it. What
// was cut, and why, is in the page the program shares with the tee (LOG_STATE).
class LOG_FILE {
public:
    LOG_FILE(int fd, LOG_STATE* state) : m_fd(fd), m_state(state) {}

    void write(const std::string& text) {
        if (m_cut || text.empty()) {
            return;
        }
        if (!thr_write_all(m_fd, text.data(), text.size())) {
            cut(errno == 0 ? ENOSPC : errno);
        }
    }

private:
    void cut(int number) {
        m_cut = true;
        const std::string line = stamp_now() + " err khbench: the log is cut here (" + std::strerror(number) +
                                 "): what the run printed after this is not in it\n";
        struct stat status {};
        if (::fstat(m_fd, &status) != 0) {
            return;
        }
        const off_t size = status.st_size;
        off_t end = size > static_cast<off_t>(line.size()) ? size - static_cast<off_t>(line.size()) : 0;
        // Back to the end of the line that holds `end`'s byte, or before it.
        char window[4096];
        while (end > 0) {
            const off_t from = end > static_cast<off_t>(sizeof(window)) ? end - sizeof(window) : 0;
            const ssize_t got = ::pread(m_fd, window, static_cast<size_t>(end - from), from);
            if (got <= 0) {
                end = 0;
                break;
            }
            const char* found = static_cast<const char*>(::memrchr(window, '\n', static_cast<size_t>(got)));
            if (found != nullptr) {
                end = from + (found - window) + 1;
                break;
            }
            end = from;
        }
        if (m_state != nullptr) {
            m_state->error = number;
            m_state->kept = static_cast<long long>(end);
        }
        if (::ftruncate(m_fd, end) == 0) {
            thr_write_all(m_fd, line.data(), line.size());
        }
    }

    int m_fd;           // log.txt, opened for appending
    LOG_STATE* m_state; // shared with the program (may be null)
    bool m_cut = false; // the log is cut: nothing more goes into it
};

// The tee's life: `inputs[i]` is passed on to fd i + 1 and logged. Never returns.
[[noreturn]] void tee_main(const int inputs[2], int log_fd, pid_t parent, LOG_STATE* state) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP}) {
        ::signal(signal_number, SIG_IGN);
    }
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGUSR1);
    sigaddset(&stop_set, SIGWINCH);
    sigset_t waiting;
    ::sigprocmask(SIG_BLOCK, &stop_set, &waiting);
    sigdelset(&waiting, SIGUSR1);
    sigdelset(&waiting, SIGWINCH);
    struct sigaction action {};
    action.sa_handler = on_stop;
    ::sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = on_resize;
    ::sigaction(SIGWINCH, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (::getppid() != parent) {
        g_stop = 1;
    }
    // One input for a terminal both streams shared: its lines are marked "tty".
    LOG_LINES lines[2] = {LOG_LINES(inputs[1] < 0 ? "tty" : "out"), LOG_LINES("err")};
    RUN_LOG_FILTER filters[2]; // what only the log keeps (run_log.h)
    bool open[2] = {true, inputs[1] >= 0};
    LOG_FILE file(log_fd, state);
    std::string log;
    char buffer[65536];
    while (open[0] || open[1]) {
        pollfd entries[2];
        nfds_t count = 0;
        int stream_of[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                entries[count] = pollfd{inputs[i], POLLIN, 0};
                stream_of[count++] = i;
            }
        }
        // Once told to stop, whatever is still on its way is read until the streams are quiet.
        timespec quiet{0, 100 * 1000 * 1000};
        const int ready = ::ppoll(entries, count, g_stop ? &quiet : nullptr, &waiting);
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            if (g_resized) {
                // The program measures its terminal, the pseudo-terminal: it takes the new size.
                g_resized = 0;
                for (int i = 0; i < 2; ++i) {
                    winsize size{};
                    if (open[i] && ::ioctl(i + 1, TIOCGWINSZ, &size) == 0) {
                        ::ioctl(inputs[i], TIOCSWINSZ, &size);
                    }
                }
            }
            continue; // EINTR: SIGUSR1 or SIGWINCH
        }
        for (nfds_t e = 0; e < count; ++e) {
            if (entries[e].revents == 0) {
                continue;
            }
            const int i = stream_of[e];
            const ssize_t got = ::read(inputs[i], buffer, sizeof(buffer));
            if (got > 0) {
                std::string shown;
                std::string logged;
                filters[i].feed(buffer, static_cast<size_t>(got), shown, logged);
                write_all(i + 1, shown.data(), shown.size());
                lines[i].feed(logged.data(), logged.size(), log);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                open[i] = false; // every writer gone (a pseudo-terminal says EIO)
            }
        }
        file.write(log);
        log.clear();
    }
    lines[0].finish(log);
    lines[1].finish(log);
    file.write(log);
    _exit(0);
}

// Whether standard output and standard error are the same terminal.
bool shared_terminal() {
    struct stat out {};
    struct stat err {};
    return ::isatty(1) == 1 && ::isatty(2) == 1 && ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}

// The write and read ends for one stream: a pseudo-terminal in raw mode, with the
// terminal's size, when `fd` is a terminal, else a pipe. False when none can be made.
bool make_channel(int fd, int& read_end, int& write_end) {
    if (::isatty(fd) == 1) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
            ::ptsname_r(master, name, sizeof(name)) == 0) {
            const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios mode{};
            if (slave >= 0 && ::tcgetattr(fd, &mode) == 0) {
                ::cfmakeraw(&mode);
                ::tcsetattr(slave, TCSANOW, &mode);
                winsize size{};
                if (::ioctl(fd, TIOCGWINSZ, &size) == 0) {
                    ::ioctl(slave, TIOCSWINSZ, &size);
                }
                read_end = master;
                write_end = slave;
                return true;
            }
            if (slave >= 0) {
                ::close(slave);
            }
        }
        if (master >= 0) {
            ::close(master);
        }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    read_end = fds[0];
    write_end = fds[1];
    return true;
}

// For the interrupt handler: the tee and the streams to hand back.
volatile pid_t g_tee = 0;
volatile int g_saved_out = -1;
volatile int g_saved_err = -1;

// Waits up to `ms` for the tee to end, then kills it; async-signal-safe.
void reap_tee(pid_t tee, unsigned ms) {
    thr_stop_child(tee, ms, false);
}

// run.txt's path and the local time's offset, for the footer an interrupt writes.
char g_run_txt[4096] = {};
volatile sig_atomic_t g_footer_armed = 0; // run.txt still lacks its footer
long g_utc_offset = 0;                    // seconds east of UTC when the run started

// Async-signal-safe text: appends `text` at `out`.
void append_text(char*& out, const char* end, const char* text) {
    while (*text != '\0' && out < end) {
        *out++ = *text++;
    }
}

// Async-signal-safe: `value` with at least `digits` digits.
void append_number(char*& out, const char* end, long value, int digits) {
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || count < digits);
    while (count > 0 && out < end) {
        *out++ = reversed[--count];
    }
}

// Async-signal-safe "2026-03-01 14:03:11.123": now, in the local time of the run's start.
void append_stamp(char*& out, const char* end) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long local = static_cast<long>(now.tv_sec) + g_utc_offset;
    long days = local / 86400;
    long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // The civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long day_of_era = days - era * 146097;
    const long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long shifted_month = (5 * day_of_year + 2) / 153;
    const long day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const long month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    append_number(out, end, year, 4);
    append_text(out, end, "-");
    append_number(out, end, month, 2);
    append_text(out, end, "-");
    append_number(out, end, day, 2);
    append_text(out, end, " ");
    append_number(out, end, seconds / 3600, 2);
    append_text(out, end, ":");
    append_number(out, end, seconds / 60 % 60, 2);
    append_text(out, end, ":");
    append_number(out, end, seconds % 60, 2);
    append_text(out, end, ".");
    append_number(out, end, now.tv_nsec / 1000000, 3);
}

// The final interrupt hook: after the summary, the streams go back and the tee finishes the log.
void finish_log_on_interrupt() {
    const pid_t tee = g_tee;
    if (tee <= 0) {
        return;
    }
    ::dup2(g_saved_out, 1);
    ::dup2(g_saved_err, 2);
    ::kill(tee, SIGUSR1);
    reap_tee(tee, 3000);
}

// runs/latest: a link to the newest run folder beside it, replaced in one rename.
void link_latest(const std::string& folder) {
    const fs::path path(folder);
    const std::string link = (path.parent_path() / "latest").string();
    const std::string made = link + ".new-" + std::to_string(::getpid());
    ::unlink(made.c_str());
    if (::symlink(path.filename().c_str(), made.c_str()) != 0 || ::rename(made.c_str(), link.c_str()) != 0) {
        ::unlink(made.c_str());
    }
}

std::string folder_name_now() {
    return gen_time_text(std::time(nullptr), "%Y-%m-%d_%H-%M-%S");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// ---------------------------------------------------------------------------
// The folder and its log
// ---------------------------------------------------------------------------

bool RUN_RECORD::open(const std::string& dir) {
    std::error_code failed;
    if (!dir.empty()) {
        fs::create_directories(dir, failed);
        if (failed || !fs::is_directory(dir)) {
            print_error(dir + ": cannot be used as the run folder" +
                        (failed ? " (" + failed.message() + ")" : std::string()));
            return false;
        }
        m_folder = dir;
    } else {
        const fs::path runs = fs::current_path(failed) / "runs";
        fs::create_directories(runs, failed);
        const std::string base = (runs / folder_name_now()).string();
        for (int attempt = 1; attempt <= 100 && m_folder.empty() && !failed; ++attempt) {
            const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
            if (::mkdir(name.c_str(), 0777) == 0) {
                m_folder = name;
            } else if (errno != EEXIST) {
                failed = std::error_code(errno, std::generic_category());
            }
        }
        if (m_folder.empty()) {
            print_error(base + ": cannot be used as the run folder" +
                        (failed ? " (" + failed.message() + ")" : std::string()));
            return false;
        }
        link_latest(m_folder);
    }
    const std::string log = path("log.txt");
    // Read and write: the tee reads the end of the log back should it have to cut it.
    const int log_fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    const int opened = errno;
    int read_end[2] = {-1, -1};
    int write_end[2] = {-1, -1};
    bool made = log_fd >= 0;
    // Standard output and error on one terminal share one channel: through two, the tee could
    // pass a RESULT line on before the status line's erase that was written ahead of it.
    const bool one_terminal = shared_terminal();
    for (int i = 0; i < (one_terminal ? 1 : 2) && made; ++i) {
        made = make_channel(i + 1, read_end[i], write_end[i]);
    }
    const auto close_all = [&] {
        for (int fd : {read_end[0], read_end[1], write_end[0], write_end[1], log_fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    if (!made) {
        close_all();
        print_error(log + ": the run's log cannot be written" +
                    (log_fd < 0 ? std::string(" (") + std::strerror(opened) + ")" : std::string()));
        return false;
    }
    // Where the tee says that it had to cut the log.
    void* shared =
        ::mmap(nullptr, sizeof(LOG_STATE), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    m_log_state = shared == MAP_FAILED ? nullptr : new (shared) LOG_STATE;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    // The tee is told to stop with SIGUSR1, which must wait until it has its handler (blocked
    // before the interrupts are held, so that releasing them keeps it blocked in the tee).
    sigset_t stop_set;
    sigset_t before;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &stop_set, &before);
    THR_HOLD_INTERRUPTS held;
    const pid_t tee = ::fork();
    if (tee == 0) {
        thr_clear_interrupt_hooks();
        held.release();
        for (int fd : write_end) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        // Nothing else of the program stays open in the tee (a bench connection would outlive it).
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != read_end[0] && fd != read_end[1] && fd != log_fd) {
                ::close(fd);
            }
        }
        tee_main(read_end, log_fd, parent, m_log_state);
    }
    if (tee < 0) {
        held.release();
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        close_all();
        print_error(log + ": the run's log cannot be written");
        return false;
    }
    m_tee = tee;
    for (int i = 0; i < 2; ++i) {
        m_saved[i] = ::fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
        ::dup2(write_end[one_terminal ? 0 : i], i + 1);
    }
    close_all();
    g_saved_out = m_saved[0];
    g_saved_err = m_saved[1];
    g_tee = tee;
    run_log_enable(true);
    thr_set_final_interrupt_hook(finish_log_on_interrupt);
    held.release();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    std::fprintf(stderr, "khbench: run record in %s\n", m_folder.c_str());
    std::fflush(stderr);
    return true;
}

bool RUN_RECORD::start(const std::string& header) {
    const std::string file = path("run.txt");
    if (file.size() >= sizeof(g_run_txt)) {
        print_error(file + ": the path is too long");
        return false;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    g_utc_offset = local.tm_gmtoff;
    std::memcpy(g_run_txt, file.c_str(), file.size() + 1);
    if (!write("run.txt", header)) {
        return false;
    }
    g_footer_armed = 1;
    return true;
}

bool RUN_RECORD::finish(const std::string& summary, int exit_status) {
    if (!g_footer_armed) {
        return true;
    }
    g_footer_armed = 0;
    return append("run.txt", run_record_footer(summary, exit_status));
}

void run_record_interrupted(const char* summary, int exit_status) {
    if (!g_footer_armed) {
        return;
    }
    g_footer_armed = 0;
    char text[1024];
    char* out = text;
    const char* end = text + sizeof(text);
    append_text(out, end, "ended:        ");
    append_stamp(out, end);
    append_text(out, end, "\nsummary:      ");
    append_text(out, end, summary);
    if (out > text && out[-1] != '\n') {
        append_text(out, end, "\n");
    }
    append_text(out, end, "exit status:  ");
    append_number(out, end, exit_status, 1);
    append_text(out, end, "\n");
    const int fd = ::open(g_run_txt, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        write_all(fd, text, static_cast<size_t>(out - text));
        ::close(fd);
    }
}

void RUN_RECORD::stop_log() {
    if (m_tee <= 0) {
        return;
    }
    thr_set_final_interrupt_hook(nullptr);
    g_tee = 0;
    run_log_enable(false);
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        ::dup2(m_saved[i], i + 1);
        ::close(m_saved[i]);
        m_saved[i] = -1;
    }
    ::kill(m_tee, SIGUSR1);
    reap_tee(m_tee, 5000);
    m_tee = -1;
}

RUN_RECORD::~RUN_RECORD() {
    stop_log();
    if (m_log_state != nullptr) {
        ::munmap(m_log_state, sizeof(LOG_STATE));
    }
}

bool RUN_RECORD::write(const std::string& name, const std::string& text) const {
    return put(name, text, std::ios::trunc);
}

bool RUN_RECORD::append(const std::string& name, const std::string& text) const {
    return put(name, text, std::ios::app);
}

bool RUN_RECORD::put(const std::string& name, const std::string& text, std::ios::openmode mode) const {
    const std::string file = path(name);
    const int fd = ::open(file.c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | (mode & std::ios::app ? O_APPEND : O_TRUNC), 0666);
    int number = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (!thr_write_all(fd, text.data(), text.size())) {
            number = errno == 0 ? ENOSPC : errno;
        }
        if (::close(fd) != 0 && number == 0) {
            number = errno;
        }
    }
    if (number != 0) {
        print_error(file + ": cannot be written (" + std::strerror(number) + ")");
        return false;
    }
    return true;
}

std::string RUN_RECORD::log_cut() const {
    if (m_log_state == nullptr || m_log_state->error == 0) {
        return "";
    }
    return path("log.txt") + ": the run's log is cut (" + std::strerror(m_log_state->error) +
           "): it keeps the first " + std::to_string(m_log_state->kept) +
           " bytes, the terminal showed the rest";
}

// ---------------------------------------------------------------------------
// The texts of the record
// ---------------------------------------------------------------------------

std::string run_record_header(const std::string& list_path) {
    std::string command;
    const std::string words = read_file("/proc/self/cmdline");
    for (size_t at = 0; at < words.size();) {
        const size_t end = std::min(words.find('\0', at), words.size());
        const std::string word = words.substr(at, end - at);
        const bool plain =
            !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                    "0123456789_-+=.,/:@%") == std::string::npos;
        command += (command.empty() ? "" : " ") + (plain ? word : thr_shell_quote(word));
        at = end + 1;
    }
    const passwd* user = ::getpwuid(::getuid());
    std::error_code ignored;
    std::string text = "khbench:      " + khbench_version_line("khbench") + "\n";
    text += "command:      " + command + "\n";
    text += "started:      " + stamp_now() + "\n";
    text += "host:         " + junit_hostname() + "\n";
    text += "user:         " + std::string(user && user->pw_name ? user->pw_name : "?") + " (uid " +
            std::to_string(::getuid()) + ")\n";
    text += "work folder:  " + fs::current_path(ignored).string() + "\n";
    text += "test list:    " + (list_path == "-" ? std::string("standard input") : list_path) + "\n";
    return text;
}

std::string run_record_footer(const std::string& summary, int exit_status) {
    return "ended:        " + stamp_now() + "\nsummary:      " + summary +
           (summary.empty() || summary.back() != '\n' ? "\n" : "") +
           "exit status:  " + std::to_string(exit_status) + "\n";
}

std::string run_record_list(const std::string& list_path, const TEST_PLAN& plan) {
    if (list_path != "-") {
        return read_file(list_path);
    }
    std::string text = "# read from standard input; its tests in bench order:\n";
    for (const PLAN_ENTRY& entry : plan.ordered) {
        text += entry.command + "\n";
    }
    return text;
}

namespace {

std::string hex(DWORD value, int digits) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// "KH-Hub: id 101, port xvc-1@127.0.0.1:2542, TCK 10000000 Hz" as the server reports the cable.
std::string cable_text(const BENCH_OPTIONS& options, bool dut) {
    const std::string cable = chosen_cable(options, dut);
    std::string text = std::string(dut ? "DUT cable:    " : "hub cable:    ") + "'" + cable + "' (" +
                       cable_origin(options, dut) + ")";
    const bool is_id =
        !cable.empty() && cable.size() <= 9 && cable.find_first_not_of("0123456789") == std::string::npos;
    TPC_HARDWARE hardware{};
    const TPC_ERROR found = is_id
                                ? tpc_find_hardware(static_cast<uint32_t>(std::stoul(cable)), &hardware, 2000)
                                : tpc_find_hardware(cable.c_str(), &hardware, 2000);
    if (found != TPC_OK) {
        return text + ": not found on the JTAG server (" + jtag_error_text(found) + ")\n";
    }
    text += ": " + std::string(hardware.hardware_name) + ", id " + std::to_string(hardware.persistent_id);
    if (hardware.port_name[0] != '\0') {
        text += ", port " + std::string(hardware.port_name);
    }
    if (hardware.server_name[0] != '\0') {
        text += ", server " + std::string(hardware.server_name);
    }
    text += ", TCK " + (hardware.max_tck_hz == 0 ? std::string("the cable's own")
                                                 : std::to_string(hardware.max_tck_hz) + " Hz");
    return text + "\n";
}

} // namespace

std::string run_record_bench(const BENCH_OPTIONS& options, const BENCH_SESSION& session) {
    std::string text = "bench:        " + describe_bench(options, session) + "\n";
    text += "JTAG server:  " + session.address() + " (" + session.address_origin() + ")";
    uint32_t protocol = 0;
    char version[TPC_NAME_SIZE] = {};
    if (tpc_get_server_version(&protocol, version, sizeof(version)) == TPC_OK) {
        text += ", " + std::string(version) + ", protocol " + std::to_string(protocol);
    }
    text += "\n" + cable_text(options, false) + cable_text(options, true);
    return text;
}

std::string run_record_survey(PGMD_KH_MANAGER& manager) {
    // What the survey prints is kept in memory for the text.
    const int kept = ::memfd_create("khbench-survey", MFD_CLOEXEC);
    if (kept >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(kept, 1);
        ::dup2(kept, 2);
    }
    bool is_dut_storage[4] = {};
    DWORD id_storage[4] = {};
    bool* is_dut = is_dut_storage;
    DWORD* ids = id_storage;
    bool surveyed = false;
    std::string failure;
    std::string off_failure;
    try {
        manager.power_all_slots(false);
        // Unpowered slots tell nothing: they are read only once switched on.
        if (manager.power_all_slots(true)) {
            surveyed = manager.read_dut_id(&is_dut, &ids);
        } else {
            failure = "the slots could not be switched on (" + manager.get_power_failure() + ")";
        }
        if (!manager.power_all_slots(false)) {
            off_failure = manager.get_power_failure();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "an internal error";
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::string said;
    if (kept >= 0) {
        char buffer[4096];
        ssize_t got = 0;
        ::lseek(kept, 0, SEEK_SET);
        while ((got = ::read(kept, buffer, sizeof(buffer))) > 0) {
            said.append(buffer, static_cast<size_t>(got));
        }
    }
    std::string text = "slot survey (after the run; the slots were switched on for it and off again):\n";
    if (!surveyed) {
        text += "  the survey failed" + (failure.empty() ? std::string() : ": " + failure) + "\n";
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            text += "  | " + line + "\n";
        }
    } else {
        for (int slot = 0; slot < 4; ++slot) {
            const DWORD id = ids[slot];
            text += "  slot " + std::to_string(slot) + ": ";
            if (is_dut[slot]) {
                std::string name = "a DUT the bench does not know";
                for (DWORD row = 1; row < PGMD_KH_DUT_INFO_COUNT; ++row) {
                    if (PGMD_KH_DUT_INFO_LIST[row].jtag_id == id) {
                        name = PGMD_KH_DUT_INFO_LIST[row].name;
                    }
                }
                text += "DUT, IDCODE " + hex(id, 8) + ", " + name + "\n";
            } else if (id != 0) {
                std::string name = "a flash card the bench does not know";
                for (const PGMD_KH_LIST_ITEM& card : PGMD_KH_FLASH_CARD_LIST) {
                    if (!card.name.empty() && card.short_name == std::to_string(id)) {
                        name = card.name;
                    }
                }
                text += "flash card, card code " + hex(id, 1) + ", " + name + "\n";
            } else {
                text += PGMD_KH_NO_CARD + "\n";
            }
        }
    }
    if (!off_failure.empty()) {
        text +=
            "  " + PGMD_KH_MANAGER::still_powered_warning(nullptr, nullptr, "the survey", off_failure) + "\n";
    }
    const DWORD version = manager.get_kestrel_version();
    text +=
        "kestrel:      " +
        (version == PGMD_NONE ? std::string("version not read") : "node version " + std::to_string(version)) +
        "\n";
    return text;
}
