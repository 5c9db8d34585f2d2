// The configuration's text files (the IPL file, its INCLUDE files,
// "IPLPRM.TXT"), read straight from the host: the reader needs lines, not
// channels. A name is turned into the host's path through the file layer's
// word for it (g_ipl_device_hooks.host_path), so names keep the form they
// have everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>

// A file being read; a tracked block (mem_alloc), so the reader's blocks
// are counted and swept like every other.
struct IplTextFile;

// A closed file record, or null without memory.
IplTextFile* ipl_text_new();
// Opens the named file for reading: false when the name does not open as
// a file (a folder does not).
bool ipl_text_open(IplTextFile* file, const char* name);
// Why NAME did not open, for the start-up message: "PATH: REASON", the
// host path tried (made absolute) and the system's text for ERROR (an
// errno value). Written into `out` (cut at cap - 1), which it returns.
const char* ipl_text_open_problem(const char* name, uint32_t error, char* out, size_t cap);
// The next line without its end into `out`, at most `maximum` bytes: CR
// and LF end a line, empty lines are skipped, and a longer line comes in
// pieces of `maximum` bytes. Its length, 0 at the end of the file, -1 when
// the file cannot be read.
int ipl_text_read_line(IplTextFile* file, uint8_t* out, int maximum);
// Back to the first line: false when the file cannot be positioned.
bool ipl_text_rewind(IplTextFile* file);
// Closes the file and frees its record; null stays null.
void ipl_text_free(IplTextFile*& file);
