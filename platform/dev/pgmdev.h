// Device grammar library: the programmer's names for parts (programmer name
// and package name), taken from the device data of dev/dev.h.
#pragma once

#include <string>

class PGMDEV_DEVICE_GRAMMAR_MGR {
public:
    // Programmer name of a part ("" for a part the device data does not know).
    // With full_name the package name is appended ("VV5GXB7" -> "VV5GXB7F40");
    // with upper_case the result is upper-cased, otherwise it is as listed.
    static std::string get_pgm_name(const std::string& part_name, bool full_name, bool upper_case);
    // Package name of a part ("" for an unknown part). With programmer_view a
    // part that the programmer does not support (trait 5) has no package.
    static std::string get_package_name(const std::string& part_name, bool programmer_view);
};
