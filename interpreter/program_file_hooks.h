// What the program loader asks of the file layer: opening a program file
// by name on the internal channel, reading the bytes of the open file,
// letting a name go again for DROP, and the OOIO method definitions that
// LOAD and DROP with OPT="IOT" and PUB( 2 work on. The file layer fills
// the table at start-up (apps/wiring.cc).
//
// Unwired there are no files: a name is not found (the error a disk
// search that finds nothing gives), nothing can be read, DROP finds no
// file to let go, no OOIO definitions are loaded (13) and PUB( 2 is
// empty. A resident program is CALLed without asking any of them.
#pragma once

#include <cstdint>

#include "interpreter/channel.h"
#include "values/value_cell.h"

struct ProgramFiles {
  // Resolves the name over the disks and opens it on the internal channel
  // (CHAN_INTERNAL, the channel word already set): 0 with the file's state
  // current, or the BASIC error (17 for a name that is a device).
  int (*open_internal)(ValueCell* name);
  // Where a PROGRAM file's own bytes begin in its disk file, behind the
  // file layer's header.
  uint32_t program_data_at;
  // Bytes in the state's file, -1 when they cannot be told.
  int64_t (*size)(OpenFileState* state);
  // Reads `length` bytes at `position` of the current state's file: 0 on
  // failure (g_io_status says why).
  int64_t (*read_at)(uint64_t position, uint8_t* buffer, uint32_t length);
  // DROP: resolves the name on the internal channel and lets its state go
  // again; a file opened by ADD loses that use too (*dropped_add set), and
  // a data server is told of the DROP. 0 or the resolve's BASIC error.
  int (*release_name)(ValueCell* name, bool* dropped_add);
  // The OOIO definitions of the named program: loaded from the "OOIOT0"
  // file open on the current channel, and dropped; 0 or the BASIC error
  // (32767 stands for error 0).
  int (*ooio_load)(ValueCell* program_name);
  int (*ooio_drop)(ValueCell* program_name);
  // PUB( 2: the 8-character names of the programs with live definitions.
  void (*ooio_names)(ValueCell* result);
};
extern ProgramFiles g_program_files;
// The answers above when nothing is wired (tests put them back).
extern const ProgramFiles g_program_files_unwired;

// The program image of a raw transfer: set by SAVE before operation 15
// (the image to write) and by the loader before operation 10 (where the
// bytes go and how many; the file offset is in the channel's rec_len).
// The drivers of the file layer and the data-server client read them.
extern uint8_t* g_prog_xfer;
extern uint32_t g_prog_xfer_len;
