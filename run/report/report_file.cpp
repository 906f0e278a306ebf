// Report files replaced by a rename: see report_file.h.
#include "report_file.h"

#include "thr/thr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

bool write_report_file(const std::string& path, const std::string& text, const std::string& what,
                       std::string& error) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = path + ": the " + what + " cannot be written";
        return false;
    }
    const THR_REMOVE_ON_INTERRUPT registered(temporary);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) {
            break;
        }
        done += static_cast<size_t>(written);
    }
    const bool closed = ::close(fd) == 0;
    if (done != text.size() || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = path + ": the " + what + " cannot be written";
        return false;
    }
    return true;
}
