// Programming files as the programmer engine reads them: whether a file on disk is
// a complete SOF, POF, JIC, EKP or RBF, told by the file-format library (formats/).
// The bench library asks this before it reuses a file that an earlier run
// generated, so that a file cut short by an interrupted run or a full disk is
// generated again instead of failing every later test.
#pragma once

#include <string>

// Whether `path` holds a complete programming file of the kind its extension names
// (case ignored): ".sof", ".pof", ".jic" and ".ekp" must be object containers of that
// kind with a good checksum, an SOF's bitstream and every page of a POF or JIC must
// decode; ".rbf" must be one bitstream; any other file must not be empty. False with
// what is wrong in `problem`: "cannot be read", "is empty" or "does not read as an SOF
// file (checksum mismatch)" and the like.
bool pgme_check_programming_file(const std::string& path, std::string& problem);
