// Thread library: running shell command lines and waiting.
#pragma once

#include <string>

// Runs a command line with /bin/sh -c and waits for it. Returns its exit status,
// 128 + the signal number when a signal ended it, or -1 when it could not start.
int thr_run(const std::string& command);
// Same as thr_run; kept as its own call for the places that run the design suite.
int thr_system(const std::string& command);
void thr_sleep(unsigned milliseconds);
// Quotes one word for a /bin/sh command line (single quotes, embedded quotes escaped).
std::string thr_shell_quote(const std::string& word);
