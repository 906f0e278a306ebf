// --record-svf helpers (see svf_export.h).
#include "svf_export.h"

#include "run_status.h"

#include "svf.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

bool svf_prepare_folders(const std::string& dir, bool scratch_needed, std::string& folder,
                         std::string& scratch) {
    std::error_code failed;
    // create_directories succeeds on a folder that already exists; the stat below still rejects a
    // path that turns out to be a file.
    folder = std::filesystem::absolute(dir, failed).lexically_normal().string();
    std::filesystem::create_directories(folder, failed);
    struct stat info {};
    if (failed || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        print_error(dir + ": cannot be used as the SVF folder");
        return false;
    }
    scratch.clear();
    if (!scratch_needed) {
        return true;
    }
    // mkdtemp replaces the six X's in place, hence the writable data(); the leading dot keeps the
    // scratch folder hidden among the SVF files.
    std::string made = folder + "/.svf-recording.XXXXXX";
    // mkdtemp makes the folder with mode 0700, so the permission bits of `folder` (07777,
    // including setgid and sticky) are copied onto it; the failure is printed the same way for
    // either call.
    if (::mkdtemp(made.data()) == nullptr || ::chmod(made.c_str(), info.st_mode & 07777) != 0) {
        print_error(dir + ": no scratch folder for the recordings can be made in it");
        return false;
    }
    scratch = made;
    return true;
}

void svf_remove_scratch_folder(const std::string& scratch) {
    std::error_code ignored;
    // Errors are ignored: the removal is best effort and the command's result does not depend on
    // it.
    std::filesystem::remove_all(scratch, ignored);
}

bool svf_export_recording(const std::string& recording, const std::string& svf,
                          const std::string& start_state, bool check_reads, const std::string& title) {
    SVF_WRITE_SETTINGS settings;
    settings.trace_path = recording;
    settings.output_path = svf;
    settings.start_state = start_state;
    settings.check_reads = check_reads;
    settings.title = title;
    // Every line the SVF writer reports is printed as an error.
    settings.message = [](const std::string& line) { print_error(line); };
    return svf_write(settings);
}
