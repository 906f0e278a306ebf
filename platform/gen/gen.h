// General utility library: the installation's data folders and small string helpers.
#pragma once

#include <cstdint>
#include <string>

// Folder that holds "pgm_db/" (site setting "data_dir"), without a trailing separator.
std::string gen_get_unshipped_data_fullpath();
// Device database folder (site setting "device_db_dir"), without a trailing separator.
std::string gen_get_device_db_fullpath();

int gen_strcmp(const char* a, const char* b);
// Case-insensitive (ASCII) comparison.
int gen_stricmp(const char* a, const char* b);
// Reads an unsigned number (decimal, or hexadecimal after "0x"); `ok` tells
// whether the whole text was a number that fits in 32 bits.
uint32_t gen_local_strtouint(const char* text, bool* ok = nullptr);
std::string gen_itoa(int value);
// Trims blanks, tabs, carriage returns and new lines at both ends, in place.
void gen_remove_leading_and_trailing_white_spaces(std::string& text);
