// Writing a report file (JUnit, HTML, the run folder's records) so that readers
// never see half of it: the text goes to a temporary file beside the target,
// removed on an interrupt, which is then renamed over the target. Also the local
// time as reports and records name it.
#pragma once

#include <ctime>
#include <string>

// Writes `text` to `path` as a whole; false with `error` set to "PATH: the WHAT cannot
// be written (REASON)", REASON the system's ("No space left on device"), when it cannot:
// the file then keeps its last whole version. It gets the mode a newly created file would.
bool write_report_file(const std::string& path, const std::string& text, const std::string& what,
                       std::string& error);
