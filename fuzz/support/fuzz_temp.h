// Private temporary folders of the fuzz targets and their corpus replays:
// made under $TMPDIR (or /tmp) as "vellum-fuzz-<pid>-<tag>-XXXXXX" and
// removed when the process exits. A process that crashed (what fuzzing is
// for) cannot remove its own, so the folders of processes that no longer
// run go first.
#pragma once

#include <string>

// A fresh folder for `tag` (no final '/'), removed at exit; aborts when
// none can be made.
std::string fz_temp_folder(const char* tag);
