// Where khbench's programs and files are. An installed program finds them
// relative to its own folder (the GNUInstallDirs layout below one prefix, the
// paths relative to the prefix compiled in), so an installation can be moved or
// copied as a whole; a program run from the build tree finds them in the build
// and source folders. A program is installed when it lies in one of the
// installed program folders (bin/, libexec/khbench/) of a prefix whose data
// folder holds pgm_db/.
#pragma once

#include <string>

// Folders of the installation.
enum CFG_INSTALL_FOLDER {
    CFG_INSTALL_PROGRAMS,    // khbench, khsim, khjtagserver (bin/)
    CFG_INSTALL_SUITE_TOOLS, // the simulated design suite's tools (libexec/khbench/)
    CFG_INSTALL_DATA,        // the data folder holding pgm_db/ (share/khbench/data/)
    CFG_INSTALL_STAND_INS,   // the lab's stand-ins perl/, python/, power/ (share/khbench/lab/)
    CFG_INSTALL_SCENARIOS,   // khsim's scenario files (share/khbench/scenarios/)
    CFG_INSTALL_EXAMPLES,    // example test lists and configurations (share/doc/khbench/examples/)
};

// The folder, without a trailing separator.
std::string cfg_install_folder(CFG_INSTALL_FOLDER folder);
// One of the installation's programs ("khsim", "khjtagserver") by its full path.
std::string cfg_install_program(const std::string& name);
// True when the running program is an installed one (not one of the build tree).
bool cfg_running_installed();
// The folder of the running program ("" when /proc/self/exe cannot be read).
std::string cfg_own_program_folder();
