// --record-svf: the SVF files of a bench command's cable traffic. The JTAG server's
// pin recording (--record-jtag) is converted at the end of the command by the SVF
// writer (svf/svf.h); without --record-jtag the recording goes into a scratch folder
// inside the SVF folder (the JTAG server must be able to write there, as for
// --record-jtag), which is removed afterwards.
#pragma once

#include <string>

// Creates the SVF folder `dir` (its absolute path into `folder`) and, with `scratch_needed`,
// a scratch folder in it for the pin recordings (into `scratch`, with the permissions of
// `folder`, so that a JTAG server that may write into `folder` may write into it). False
// after printing why not.
bool svf_prepare_folders(const std::string& dir, bool scratch_needed, std::string& folder,
                         std::string& scratch);
// Removes a scratch folder of svf_prepare_folders and what it holds.
void svf_remove_scratch_folder(const std::string& scratch);
// Converts the trace table `recording` (which starts in `start_state`) into the SVF file
// `svf`; `title` says what was recorded. False after printing why not.
bool svf_export_recording(const std::string& recording, const std::string& svf,
                          const std::string& start_state, bool check_reads, const std::string& title);
