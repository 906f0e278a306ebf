// Ini library: the user ini file of integer variables ("<number>=<value>" lines),
// read on first use and written back by cfg_write_user_ini_file. Its path is the
// "user_ini" site setting. Variable 93 steers the programmer engine and the JIC
// conversion; the design-suite tools read the same file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

int cfg_get_user_ini_int_value(int variable, int default_value = 0);
void cfg_set_user_ini_int_value(int variable, int value);
// Writes every variable to the user ini file; false when it cannot be written.
bool cfg_write_user_ini_file();
// Drops the cached values so that the next read loads the file again.
void cfg_reload_user_ini_file();

// Reads a user ini file into a map; used by the library and the tools alike. A file
// that is a folder or breaks the line reader's limits (lines/line_reader.h) gives the
// values before the trouble and, in `problem`, the reader's message ("" otherwise; a
// file that cannot be opened, as before it is first written, has no values).
std::map<int, int> cfg_read_ini_values(const std::string& path, std::string* problem = nullptr);
// Why the "user_ini" file of the settings in force cannot be read as one (a folder, a line
// longer than 1 MiB, larger than 64 MiB); "" otherwise. Checked by the front end before a
// command starts.
std::string cfg_user_ini_problem();
