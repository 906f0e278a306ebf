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

// Reads a user ini file into a map; used by the library and the tools alike.
std::map<int, int> cfg_read_ini_values(const std::string& path);
