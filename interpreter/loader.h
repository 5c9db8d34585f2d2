// The program loader's own interface (interpreter/loader.cc); the loader's
// entry points for the statements are in interpreter/call_level.h.
//
// Program images come from resident workspaces, open program libraries,
// PROGRAM files on the configured disks, or strings. A file image is the
// 12-byte program file header, an optional 15-byte cipher block, and the
// image (see language/saved_image.h for what SAVE writes); an image written
// without the program file header carries no name tables and is converted
// line by line when it is loaded.
#pragma once

#include <cstdint>

#include "interpreter/channel.h"

// Program libraries opened by OPEN ... OLIB: the loader searches each
// library's sorted index before the disks. The channel layer fills these
// when it opens a library.
extern uint32_t g_prog_lib_count;
extern ProgramLibraryIndex* g_prog_libs;

// While the journal is open, the open-file state and device of the last
// program file read, kept for FIXUP's journal record: a copy with no
// handles and no locks, used only for its names.
extern OpenFileState g_prog_file_copy;
extern DeviceEntry* g_prog_file_device;
// Whether the journal is open: the journal's, installed at start-up
// (apps/wiring.cc); unwired there is no journal and nothing is kept.
extern bool (*exec_journal_open)();

// Index tables of a record whose name lists are in place (offsets, counts
// and lengths set, tables not yet built). The reference table binds each
// name to its symbol's slot when `bind_symbols` (LOAD, RUN), else unbound.
void prog_index_names(uint8_t* record, bool bind_symbols);
// Label table from the label list; returns the label count.
uint32_t prog_index_labels(uint8_t* record);
// Function line table from the function list; returns the count.
uint32_t prog_index_functions(uint8_t* record);
uint32_t prog_count_formats(uint8_t* record);
// Converts g_cur_program (an image without name tables) by listing every
// line and storing its text again. 0 or the BASIC error.
int prog_recompile_lines(uint8_t* record);
// Reads n bytes at `at` (behind the file header) of a PROGRAM file open on
// a data-server disk (state s, on the current channel) through the remote
// driver; *got is what the file held there. 0 or the BASIC error.
int prog_read_remote(OpenFileState* s, uint32_t at, uint8_t* out, uint32_t n, uint32_t* got);
// Closes the loader's program channel when one is open; returns `code`.
int prog_end_file_op(int code);
