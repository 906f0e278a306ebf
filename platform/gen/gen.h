// General utility library: the installation's data folders and small string helpers,
// among them the two that every reader of user input shares: showing text from a file
// without handing its control characters to a terminal, and finding the known name
// nearest to a mistyped one.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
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

// `text` safe to show on a terminal: every control character (bytes below 0x20 but the
// tab, DEL, and the C1 controls U+0080 to U+009F written in UTF-8) as "\n", "\r" or
// "\xHH" (ESC as "\x1b"; "\u0080" to "\u009f" for C1), everything else unchanged. An escape
// sequence in an input file is then shown as text instead of acting on the terminal.
std::string gen_escape_control_characters(std::string_view text);
// Edits (insertions, deletions, substitutions, swaps of two neighbours) that turn `a` into
// `b`, ASCII case ignored.
size_t gen_edit_distance(std::string_view a, std::string_view b);
// The name of `known` nearest to `name` (a mistyped key, subcommand or option), "" when
// none is near enough to be what was meant: at most one edit per three characters of
// `name` and fewer edits than it has characters, or else `name` is the start (three
// characters or more) of exactly one known name. The first of equally near names wins.
std::string gen_nearest_name(std::string_view name, const std::vector<std::string>& known);
// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string gen_sha256_hex(const std::string& bytes);

// `when` as strftime's `format` makes it in local time ("%H:%M:%S"), or in UTC with `utc`;
// "" for a format whose text would pass 127 characters.
std::string gen_time_text(std::time_t when, const char* format, bool utc = false);
