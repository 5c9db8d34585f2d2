// The operand decoder shared by the run and evaluation modes of the main
// loop (not a public interface: main_loop.cc is its only caller besides the
// benchmarks).
#pragma once

#include <cstdint>

#include "language/program_store.h"

// What ended an operand list: an end byte (0..255, g_code_ptr after it), or
// one of these.
enum DecodeEnd : int {
  DECODE_LINE_DONE = 256,  // the line is finished (0xF5, a skip to its end,
                           // an in-line transfer, a finished one-byte NEXT)
  DECODE_GUARDED = 257,    // the guard word holds an error: return at once
};

struct DecodeState {
  int pending_option_error = 0;  // raised when the list ends
  int deferred_dict_error = 0;   // raised at 0xE7 / 0xF2
};

// Decodes from g_code_ptr in `mode`; keeps g_vstack_top current.
int exec_decode_list(int mode, DecodeState* st);

// The variable reference table entry (1-based) of the current program:
// u16 slot (0 = not bound yet), u16 offset of the name in the variable-name
// list. Null when the program has no such entry.
inline uint8_t* exec_ref_entry(uint32_t index) {
  if (g_cur_program == nullptr) return nullptr;
  const ProgramHeader* h = prog_header(g_cur_program);
  if (index == 0 || index > h->var_refs_count || h->var_refs_offset == 0) return nullptr;
  return g_cur_program + h->var_refs_offset + 4 * (index - 1);
}

// The cursor-position code of a column or row (one byte below 255, else
// 0xFF and 16 bits; a negative value 0xFF 0x80 and its magnitude) written
// to `out`; returns its length.
int exec_encode_position(int32_t v, uint8_t* out);
