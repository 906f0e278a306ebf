// General utility library: the installation's data folders and small string helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// The candidate closest to `word` by edit distance (insertions, deletions, substitutions and
// swaps of neighbours), for "did you mean ...?" hints; "" when none is close enough to be a
// likely slip (at most a third of the word's letters, and at least one, differ).
std::string gen_nearest_word(const std::string& word, const std::vector<std::string>& candidates);
// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string gen_sha256_hex(const std::string& bytes);
