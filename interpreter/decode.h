// The operand decoder shared by the run and evaluation modes of the main
// loop (not a public interface: main_loop.cc is its only caller besides the
// benchmarks, and the I/O lists' items call exec_decode_scalar).
#pragma once

#include <cstdint>

#include "language/program_store.h"
#include "values/memory.h"

// What ended an operand list: an end byte (0..255, g_code_ptr after it), or
// one of these.
enum DecodeEnd : int {
  DECODE_LINE_DONE = 256,  // the line is finished (0xF5, a skip to its end,
                           // an in-line transfer, a finished one-byte NEXT)
  DECODE_GUARDED = 257,    // the guard word holds an error: return at once
  DECODE_ASSIGNED = 0x400,  // added to the end byte in the run mode: the
                            // list of a LET made its assignment itself, and
                            // the handler is not to run
  DECODE_HANDLED = 258,  // the decoder ran a bare RETURN's or WEND's handler and the
                         // pump after it (g_code_ptr where it left it)
  DECODE_HANDLED_IF = 259,  // the decoder ran a plain IF's handler and the
                            // pump after it, and the calm ended there
  DECODE_LIGHT = 0x800,  // added to DECODE_LINE_DONE or to an assigned
                         // end: since the reset that clean_at followed,
                         // nothing ran but one-byte NEXT steps on the fast
                         // road and that LET's list, or an in-line GOTO or
                         // GOSUB to a line number (which ended the line);
                         // the pump after the statement has run
};

struct DecodeState {
  int pending_option_error = 0;  // raised when the list ends
  int deferred_dict_error = 0;   // raised at 0xE7 / 0xF2
  // Where a statement starts that follows the per-statement reset with
  // nothing between them but light work (see DECODE_LIGHT); null: none.
  // The caller sets it to g_code_ptr when its statement is such a one.
  const uint8_t* clean_at = nullptr;
  // The run mode's count of line changes since the last full-trace line,
  // and the line it saw last: the decoder, taking a boundary itself,
  // follows the line changes as the main loop does.
  uint32_t line_changes = 1;
  uint16_t seen_line = 0xFFFF;
  // Set when an operand may have set a word that only the full reset
  // clears (a function, an option, a channel, a data name, a slow NEXT,
  // a jump that went on decoding): the caller clears it per list.
  bool impure = false;
};

// Decodes from g_code_ptr in `mode`; keeps g_vstack_top current.
int exec_decode_list(int mode, DecodeState* st);

// exec_main_loop in an evaluation `mode` for an operand list that is one
// scalar variable read whole, up to an end byte that ends no statement:
// the variable pushed as the decoder pushes it, g_code_ptr after the end
// byte, the list pure. False, with nothing done, for any other list or
// where the variable needs the decoder's full road.
bool exec_decode_scalar(int mode);

// The variable reference table entry (1-based) of the current program:
// u16 slot (0 = not bound yet), u16 offset of the name in the variable-name
// list. Null when the program has no such entry.
inline uint8_t* exec_ref_entry(uint32_t index) {
  if (g_cur_program == nullptr) return nullptr;
  const ProgramHeader* h = prog_header(g_cur_program);
  if (index == 0 || index > h->var_refs_count || h->var_refs_offset == 0) return nullptr;
  return g_cur_program + h->var_refs_offset + 4 * (index - 1);
}

// A reference entry of the current program resolved once: the slot it is
// bound to (0: not bound) and, when that slot holds a scalar (a number or
// a string block), the block and its type (block 0 otherwise). It is kept
// beside the program, never in its code, and holds while g_mem_epoch
// equals `epoch`: every write of a reference table or of the slot table,
// every move of a block or of a program record bumps the epoch (see
// values/memory.h), and so does a change of the current program.
struct RefCacheEntry {
  uint64_t epoch;
  uint32_t block;
  uint16_t slot;
  uint16_t type;
};
constexpr uint32_t REF_CACHE_SIZE = 8192;  // reference indexes have 13 bits
extern RefCacheEntry g_ref_cache[REF_CACHE_SIZE];
extern const uint8_t* g_ref_cache_program;
// Resolves entry `index` (below REF_CACHE_SIZE) afresh and remembers it;
// null when the program has no such entry.
const RefCacheEntry* exec_ref_resolve(uint32_t index);

// Entry `index` (below REF_CACHE_SIZE) as resolved in the current epoch.
inline const RefCacheEntry* exec_ref_cached(uint32_t index) {
  if (g_cur_program != g_ref_cache_program) {
    g_ref_cache_program = g_cur_program;
    mem_bump_epoch();
  }
  const RefCacheEntry* e = &g_ref_cache[index];
  if (e->epoch == g_mem_epoch) return e;
  return exec_ref_resolve(index);
}

// The cursor-position code of a column or row (one byte below 255, else
// 0xFF and 16 bits; a negative value 0xFF 0x80 and its magnitude) written
// to `out`; returns its length.
int exec_encode_position(int32_t v, uint8_t* out);
