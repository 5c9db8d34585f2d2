// Object libraries (OPEN ... OPT="OLIB"): the list of loaded tables, at
// most OPEN_ALIAS_ENTRIES at once, and the loader's library index
// (g_prog_libs, g_prog_lib_count) kept in step with it.
#pragma once

#include <cstdint>

#include "files/files.h"

// One list entry: a host record (it holds pointers), one per OLIB channel.
struct LibraryEntry {
  uint32_t length;       // table bytes
  uint16_t word;         // name width of the table's entries
  uint16_t channel;
  OpenFileState* owner;  // the library file's state
  uint32_t kind;         // 0, or 15: each size is preceded by one extra byte
  uint8_t* data;         // shared by the entries of one state
  uint8_t in_use;
};

// The current channel (text driver, completed open) is an OLIB channel:
// checks the library header, adds the channel's entry and loads or shares
// the table. 0, 16 (list full), 17 (bad header or table), 33 (memory).
int chan_open_library();
// Releases the channel's own entry of the state; the table data goes with
// the state's last entry.
void chan_library_release(uint16_t channel, OpenFileState* state);
// The list (OPEN_ALIAS_ENTRIES entries), for tests and DUMP.
const LibraryEntry* chan_library_entries();
// Forgets every entry (session reset of unit tests).
void chan_library_session_reset();
