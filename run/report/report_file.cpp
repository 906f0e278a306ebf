// Report files replaced by a rename: see report_file.h.
//
// The text goes to a temporary file beside the target, which is renamed over it only once
// every byte is written and the file closed, so a full disk leaves the last whole version
// in place. The error names the target and the system's reason (strerror of the first
// call that failed: "No space left on device", "Read-only file system").
#include "report_file.h"

#include "thr/thr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool write_report_file(const std::string& path, const std::string& text, const std::string& what,
                       std::string& error) {
    const auto failed = [&](int number) {
        error = path + ": the " + what + " cannot be written (" + std::strerror(number) + ")";
        return false;
    };
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return failed(errno);
    }
    const THR_REMOVE_ON_INTERRUPT registered(temporary);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    int number = 0;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            number = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (::close(fd) != 0 && number == 0) {
        number = errno;
    }
    if (number == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        number = errno;
    }
    if (number != 0) {
        ::unlink(temporary.c_str());
        return failed(number);
    }
    return true;
}
