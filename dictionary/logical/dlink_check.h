// The DLINK check and rebuild of a logical file's sort file: every data
// record's secondary keys are derived with the logical file's compiled key
// code and compared with the keys the sort file holds; the rebuild empties
// the sort file and writes the derived keys.
//
// Both run in a session whose disk D0 is the dictionary's folder, on the
// logical file the current channel has open (dict_dlink_check_open), and
// open its two files on their own contexts as any task opens them.
#pragma once

#include <cstdint>
#include <string>

using DlinkCheckSink = void (*)(void* context, const char* line);

constexpr int DLINK_CHECK_CLEAN = 0;     // the sort file holds the derived keys
constexpr int DLINK_CHECK_DIFFERENT = 1;  // keys missing, extra or pointing at no record
constexpr int DLINK_CHECK_UNUSABLE = 2;   // a file or the definition cannot be used

// What the open does with the definition's link program.
enum DlinkCheckLinkProgram {
  DLINK_PROGRAM_RUN,      // run as a session's OPEN runs it (the session can)
  DLINK_PROGRAM_SKIPPED,  // not run: the files are named
  DLINK_PROGRAM_REFUSED,  // a definition naming one is not opened
};
// dict_dlink_check_open's answer to a definition with a link program
// when it is refused.
constexpr int DLINK_CHECK_NEEDS_SESSION = -1;

// Opens the logical file `link` for channel 1 of the session (its format,
// layout and geometry, and the compiled key code), as a session's OPEN
// does: 0, the BASIC error of the open (one its link program reports
// included), or DLINK_CHECK_NEEDS_SESSION.
int dict_dlink_check_open(const std::string& link, DlinkCheckLinkProgram program);
// Checks (rebuild: LOCKs both files, then refills) the sort file of the
// logical file channel 1 has open, keyed or by record number. `data` and
// `sort` name its files on D0; empty takes the names the definition gives.
// One line per finding goes to the sink.
int dict_dlink_check(const std::string& data, const std::string& sort, bool rebuild, DlinkCheckSink sink,
                     void* context);
