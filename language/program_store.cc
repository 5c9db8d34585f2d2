// The program record: line lookup with its cache, the fresh work program,
// and storing and deleting lines while keeping the regions behind the lines,
// the DEF FN table and the running positions consistent.
//
// Under the error guard a raised error returns here; every step that would
// move or write bytes after an error is skipped (see failed()).
#include "language/program_store.h"

#include <cstring>

#include "language/program_area.h"
#include "language/cursor.h"
#include "language/program_links.h"
#include "language/stmt_code.h"
#include "values/errors.h"
#include "values/memory.h"

uint8_t* g_console_program = nullptr;
uint8_t* g_cur_program = nullptr;
uint8_t g_program_name[PROGRAM_NAME_MAX] = {};
uint8_t g_program_name_len = 0;

namespace {

constexpr uint32_t kMinDefFnRoom = 24;  // bytes made below the name block at once

// True when an error was raised under the guard (the caller must stop).
bool failed() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

// Raises n; true when the caller must stop (always, once raised).
bool raise(int n) {
  err_raise(n);
  return true;
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t get16n(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put16n(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

uint8_t def_fn_count(const uint8_t* rec) {
  return rec[prog_header(const_cast<uint8_t*>(rec))->name_block_offset + 11];
}

// Adds delta to every list and table offset (the tables only when set)
// and to used_end: the regions behind a point moved by delta.
void shift_lists_and_tables(ProgramHeader* h, int32_t delta) {
  h->used_end += delta;
  h->var_names_offset += delta;
  h->label_names_offset += delta;
  h->function_names_offset += delta;
  h->format_names_offset += delta;
  if (h->var_refs_offset) h->var_refs_offset += delta;
  if (h->label_table_offset) h->label_table_offset += delta;
  if (h->function_table_offset) h->function_table_offset += delta;
  if (h->global_format_offset) h->global_format_offset += delta;
}

// The list offsets of lists that do not exist yet stay 0: shifting must not
// turn them into positions. Name lists other than the variables' are 0
// while absent, like the tables.
void shift_regions(ProgramHeader* h, int32_t delta) {
  const uint32_t labels = h->label_names_offset;
  const uint32_t functions = h->function_names_offset;
  const uint32_t formats = h->format_names_offset;
  shift_lists_and_tables(h, delta);
  if (labels == 0) h->label_names_offset = 0;
  if (functions == 0) h->function_names_offset = 0;
  if (formats == 0) h->format_names_offset = 0;
}

// Room for `bytes` more in g_cur_program: 1, or 0 when refused. The area
// routine grows the main area at the console and a called program's area
// only while it runs; a record that it would not grow (a called program
// edited at the console) must already have the room.
int grow_current(uint32_t bytes) {
  mem_bump_epoch();
  const bool called = g_cur_program != g_console_program;
  if (called && (g_call_depth == 0 || g_console_mode)) {
    const ProgramHeader* h = prog_header(g_cur_program);
    return h->allocated > h->used_end && h->allocated - h->used_end > bytes ? 1 : 0;
  }
  return mem_grow_program_area(bytes);
}

// Length of the stored direct statement (0 when none).
uint32_t direct_statement_length(uint8_t* rec) {
  const ProgramHeader* h = prog_header(rec);
  if (h->direct_stmt_offset == 0) return 0;
  uint32_t header = 0;
  return prog_record_length(rec + h->direct_stmt_offset, &header);
}

// Makes name_block_offset at least `need` by moving the name block, the
// DEF FN table, the lines and everything behind them up by `by` bytes
// (by >= need - name_block_offset). Refused growth: error 33.
bool move_regions_up(uint32_t by) {
  if (g_call_depth > 0 && g_console_mode && g_cur_program != g_console_program) {
    return raise(33);  // a called program at the console cannot grow
  }
  if (grow_current(by + 3) == 0) return raise(33);
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  const uint32_t from = h->name_block_offset;
  std::memmove(rec + from + by, rec + from, h->used_end - from);
  h->first_line_offset += by;
  h->name_block_offset += by;
  shift_regions(h, static_cast<int32_t>(by));
  prog_realign_tables();
  h->line_cache_count = 0;
  h->keep_function_entry = 0;
  // Every line moved: the running loops and subroutines keep positions
  // into them (line 0 stands below every program line).
  g_prog_links.shift_running_positions(rec, rec, 0, static_cast<int32_t>(by));
  return false;
}

// Index of the DEF FN entry of `key`, or -1.
int def_fn_find_key(uint8_t* rec, uint8_t key) {
  const ProgramHeader* h = prog_header(rec);
  const int count = def_fn_count(rec);
  const uint8_t* table = rec + h->name_block_offset + PROGRAM_NAME_BLOCK_SIZE;
  for (int i = 0; i < count; ++i) {
    if (table[i * DEF_FN_ENTRY_SIZE] == key) return i;
  }
  return -1;
}

uint16_t def_fn_line(uint8_t* rec, int index) {
  const ProgramHeader* h = prog_header(rec);
  const uint8_t* e =
      rec + h->name_block_offset + PROGRAM_NAME_BLOCK_SIZE + index * DEF_FN_ENTRY_SIZE;
  return stmt_get16(e + 1);
}

// Keeps room for one more DEF FN entry between the header (and a stored
// direct statement) and the name block.
bool def_fn_make_room() {
  uint8_t* rec = g_cur_program;
  const ProgramHeader* h = prog_header(rec);
  const uint32_t floor = PROGRAM_HEADER_SIZE + direct_statement_length(rec);
  if (h->name_block_offset >= floor + DEF_FN_ENTRY_SIZE) return false;
  uint32_t by = floor + DEF_FN_ENTRY_SIZE - h->name_block_offset;
  by = (by + 3) & ~3u;
  if (by < kMinDefFnRoom) by = kMinDefFnRoom;
  return move_regions_up(by);
}

void def_fn_append(uint8_t key, uint16_t line) {
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  const uint32_t count = def_fn_count(rec);
  const uint32_t nb = h->name_block_offset;
  std::memmove(rec + nb - DEF_FN_ENTRY_SIZE, rec + nb,
               PROGRAM_NAME_BLOCK_SIZE + count * DEF_FN_ENTRY_SIZE);
  h->name_block_offset = nb - DEF_FN_ENTRY_SIZE;
  uint8_t* entry = rec + h->name_block_offset + PROGRAM_NAME_BLOCK_SIZE + count * DEF_FN_ENTRY_SIZE;
  entry[0] = key;
  stmt_put16(entry + 1, line);
  rec[h->name_block_offset + 11] = static_cast<uint8_t>(count + 1);
}

void def_fn_remove_line(uint16_t line) {
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  const int count = def_fn_count(rec);
  const uint32_t nb = h->name_block_offset;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = rec + nb + PROGRAM_NAME_BLOCK_SIZE + i * DEF_FN_ENTRY_SIZE;
    if (stmt_get16(e + 1) != line) continue;
    std::memmove(rec + nb + DEF_FN_ENTRY_SIZE, rec + nb,
                 PROGRAM_NAME_BLOCK_SIZE + i * DEF_FN_ENTRY_SIZE);
    h->name_block_offset = nb + DEF_FN_ENTRY_SIZE;
    rec[h->name_block_offset + 11] = static_cast<uint8_t>(count - 1);
    return;
  }
}

// Moves one table back onto a 4-byte boundary: the block from `off` to
// used_end goes down when that stays at or above `floor`, else up.
int32_t realign_one(uint8_t* rec, uint32_t off, uint32_t floor) {
  ProgramHeader* h = prog_header(rec);
  if (off == 0 || (off & 3) == 0 || off > h->used_end) return 0;
  uint32_t target = off & ~3u;
  if (target < floor) target += 4;
  const int32_t delta = static_cast<int32_t>(target) - static_cast<int32_t>(off);
  std::memmove(rec + target, rec + off, h->used_end - off);
  h->used_end += delta;
  return delta;
}

}  // namespace

namespace {

// The record of `line` or of the next higher line, with g_result_is_error
// telling which, as the lookup after emptying the cache gives it. Only a
// cached entry for `line` itself is dropped (a hit would leave the flag
// as it was); the walk then starts at the nearest cached line below, so
// that lines entered in order cost a step each rather than a walk from
// the first line.
uint32_t find_line_walking(uint16_t line) {
  ProgramHeader* h = prog_header(g_cur_program);
  uint32_t kept = 0;
  const uint32_t count = h->line_cache_count < LINE_CACHE_SIZE ? h->line_cache_count : LINE_CACHE_SIZE;
  for (uint32_t i = 0; i < count; ++i) {
    if (h->line_cache[i].line != line) h->line_cache[kept++] = h->line_cache[i];
  }
  h->line_cache_count = kept;
  return prog_find_line(line);
}

}  // namespace

uint32_t prog_record_length(const uint8_t* p, uint32_t* header_size) {
  if (p[0] != 0) {
    *header_size = 3;
    return p[0] >= 3 ? p[0] : 0;
  }
  const uint16_t n = stmt_get16(p + 1);
  if (n == 0 || (n & 0x8000) != 0 || n < 5) return 0;
  *header_size = 5;
  return n;
}

uint16_t prog_record_line(const uint8_t* p) {
  return p[0] != 0 ? stmt_get16(p + 1) : stmt_get16(p + 3);
}

uint32_t prog_find_line_in(uint16_t line, uint8_t* rec) {
  ProgramHeader* h = prog_header(rec);
  const uint32_t first = h->first_line_offset;
  uint32_t count = h->line_cache_count;
  if (count > LINE_CACHE_SIZE) count = LINE_CACHE_SIZE;
  int below = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const LineCacheEntry e = h->line_cache[i];
    if (e.line == line) {
      if (i > 0) {
        const LineCacheEntry prev = h->line_cache[i - 1];
        h->line_cache[i - 1] = e;
        h->line_cache[i] = prev;
      }
      return first + e.offset;
    }
    if (e.line < line && (below < 0 || e.line > h->line_cache[below].line)) {
      below = static_cast<int>(i);
    }
  }
  uint32_t off = below >= 0 ? first + h->line_cache[below].offset : first;

  for (;;) {
    uint32_t header = 0;
    const uint32_t length = off + 3 <= h->used_end ? prog_record_length(rec + off, &header) : 0;
    const uint16_t found =
        length != 0 && off + header <= h->used_end ? prog_record_line(rec + off) : 0;
    if (found == 0 || off + length > h->used_end) {
      err_raise(30);
      return 0;
    }
    if (found >= line) {
      const uint32_t keep = count < LINE_CACHE_SIZE ? count : LINE_CACHE_SIZE - 1;
      for (uint32_t i = keep; i > 0; --i) h->line_cache[i] = h->line_cache[i - 1];
      h->line_cache[0] = LineCacheEntry{line, off - first};
      h->line_cache_count = keep + 1;
      g_result_is_error = found != line;
      return off;
    }
    off += length;
  }
}

uint32_t prog_find_line(uint16_t line) { return prog_find_line_in(line, g_cur_program); }

void prog_set_name(const uint8_t* name, uint32_t length) {
  if (length > PROGRAM_NAME_MAX) length = PROGRAM_NAME_MAX;
  std::memset(g_program_name, 0, sizeof g_program_name);
  std::memcpy(g_program_name, name, length);
  g_program_name_len = static_cast<uint8_t>(length);
}

std::string prog_name_of(uint8_t* record) {
  if (record == g_console_program && g_program_name_len > 0)
    return std::string(reinterpret_cast<const char*>(g_program_name), g_program_name_len);
  const uint8_t* p = record + prog_header(record)->name_block_offset + 3;
  size_t n = 8;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void prog_header_init() {
  mem_bump_epoch();
  uint8_t* rec = g_console_program;
  ProgramHeader* h = prog_header(rec);
  const uint32_t allocated = h->allocated;
  std::memset(rec, 0, PROGRAM_HEADER_SIZE);
  h->allocated = allocated;
  std::memcpy(rec + PROGRAM_FRESH_FIRST_LINE, PROGRAM_FINAL_LINES, sizeof PROGRAM_FINAL_LINES);
  rec[PROGRAM_FRESH_FIRST_LINE + sizeof PROGRAM_FINAL_LINES] = 0;  // empty variable-name list
  h->var_names_offset = PROGRAM_FRESH_FIRST_LINE + sizeof PROGRAM_FINAL_LINES;
  h->var_names_length = 1;
  h->used_end = h->var_names_offset + 1;

  uint32_t first = PROGRAM_FRESH_FIRST_LINE;
  const uint32_t n =
      g_program_name_len > sizeof g_program_name ? sizeof g_program_name : g_program_name_len;
  if (n > 0) {
    // Line 1: RUN "name", in front of the END line.
    first -= n + 7;
    uint8_t* p = rec + first;
    p[0] = static_cast<uint8_t>(n + 7);
    p[1] = 0;
    p[2] = 1;
    p[3] = STMT_RUN;
    p[4] = CODE_STRING_SHORT;
    p[5] = static_cast<uint8_t>(n);
    std::memcpy(p + 6, g_program_name, n);
    p[6 + n] = CODE_END_OF_LINE;
  }
  h->first_line_offset = first;
  h->name_block_offset = first - PROGRAM_NAME_BLOCK_SIZE;
  uint8_t* nb = rec + h->name_block_offset;
  nb[0] = 0;
  nb[1] = 0;
  nb[2] = static_cast<uint8_t>(h->used_end - h->name_block_offset);
  std::memset(nb + 3, ' ', 8);
  nb[11] = 0;
}

void prog_realign_tables() {
  mem_bump_epoch();  // the record's tables move
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  const uint32_t floor_functions = prog_lists_end(h);
  int32_t d = realign_one(rec, h->function_table_offset, floor_functions);
  if (d != 0) {
    h->function_table_offset += d;
    if (h->label_table_offset) h->label_table_offset += d;
    if (h->var_refs_offset) h->var_refs_offset += d;
  }
  uint32_t floor_labels = floor_functions;
  if (h->function_table_offset) {
    floor_labels = h->function_table_offset + ((h->function_count * 2 + 3) & ~3u);
  }
  d = realign_one(rec, h->label_table_offset, floor_labels);
  if (d != 0) {
    h->label_table_offset += d;
    if (h->var_refs_offset) h->var_refs_offset += d;
  }
  uint32_t floor_refs = floor_labels;
  if (h->label_table_offset) floor_refs = h->label_table_offset + h->label_count * 8;
  d = realign_one(rec, h->var_refs_offset, floor_refs);
  if (d != 0) h->var_refs_offset += d;
}

void prog_shift_label_lines(uint16_t line, int32_t delta) {
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  if (h->label_table_offset != 0) {
    for (uint32_t i = 0; i < h->label_count; ++i) {
      uint8_t* e = rec + h->label_table_offset + i * 8;
      const uint32_t entry_line = get32(e);
      if (entry_line > line) {
        put32(e + 4, get32(e + 4) + delta);
      } else if (entry_line == line && entry_line != 0 && delta < 0 && !h->keep_label_entry) {
        put32(e, 0);
        put32(e + 4, 0);
        if (h->label_live_count > 0) --h->label_live_count;
      }
    }
  }
  h->keep_label_entry = 0;
}

void prog_drop_function_line(uint16_t line) {
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  if (h->function_table_offset != 0 && !h->keep_function_entry) {
    for (uint32_t i = 0; i < h->function_count; ++i) {
      uint8_t* e = rec + h->function_table_offset + i * 2;
      if (get16n(e) == line) {
        put16n(e, 0);
        if (h->function_live_count > 0) --h->function_live_count;
      }
    }
  }
  h->keep_function_entry = 0;
}

namespace {

// Removes the line record at `off` (line `line`, found by a lookup that
// left g_result_is_error clear). The cache entry of the lookup stays valid:
// the next higher line now sits at `off`.
void delete_found_line(uint16_t line, uint32_t off) {
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  if (g_prog_links.frames_refer_to_line(rec, line)) {
    err_raise(27);
    return;
  }
  // A program stopped by ESCAPE goes on at, inside or after its line: that
  // line must stay as it is (EDIT of the line first moves the continue
  // point to its start and lifts this, as any new text keeps that valid).
  if (g_program_stopped && g_next_line_no == line) {
    err_raise(27);
    return;
  }

  uint32_t header = 0;
  const uint32_t length = prog_record_length(rec + off, &header);
  std::memmove(rec + off, rec + off + length, h->used_end - off - length);
  shift_regions(h, -static_cast<int32_t>(length));
  prog_realign_tables();
  prog_shift_label_lines(line, -static_cast<int32_t>(length));
  prog_drop_function_line(line);

  if (g_stmt_opcode == STMT_EXECUTE && g_console_program != nullptr) {
    ProgramHeader* work = prog_header(g_console_program);
    if (work->escape_line == line) work->escape_line = 0;
  } else if (h->escape_line == line) {
    h->escape_line = 0;
  }
  g_prog_links.shift_running_positions(rec, rec, line, -static_cast<int32_t>(length));
  def_fn_remove_line(line);
}

}  // namespace

uint32_t prog_delete_line(uint16_t line) {
  mem_bump_epoch();  // an edit: nothing resolved in the old text stands
  prog_header(g_cur_program)->line_cache_count = 0;
  const uint32_t off = prog_find_line(line);
  if (failed() || g_result_is_error || line == 0 || line == LINE_LAST) return off;
  delete_found_line(line, off);
  return off;
}

ValueCell* lst_program_line(ValueCell* top, uint32_t offset) {
  uint8_t* rec = g_cur_program;
  uint32_t header = 0;
  const uint32_t length = prog_record_length(rec + offset, &header);
  if (length == 0) {
    err_raise(30);
    return top;
  }
  const uint32_t n = length - header + 2;  // line number, code and 0xF2
  if (!val_check_scratch(top, 1)) return top;
  uint8_t* dst = val_string_reserve(n);
  if (dst == nullptr) return top;
  std::memcpy(dst, rec + offset + header - 2, n);
  ValueCell* cell = top - 1;
  val_string_commit(cell, n);
  cell = g_prog_links.attach_names(cell, nullptr, 0, 0);
  if (failed()) return top;
  return g_prog_links.list_statement(cell);
}

int prog_insert_line(ValueCell* top, uint16_t line) {
  mem_bump_epoch();  // an edit: nothing resolved in the old text stands
  ValueCell* cell = top;
  if (line == LINE_LAST) {
    err_raise(21);  // the closing END line is the record's own
    return 0;
  }
  {
    // Trailing blanks go; so does the 3-byte header of normalised text.
    uint8_t* s = val_string_bytes(cell);
    uint32_t n = val_string_len(cell);
    while (n > 0 && s[n - 1] == ' ') --n;
    if (n >= 3 && s[0] == 0) {
      cell->low += 3;
      n -= 3;
    }
    cell->high = static_cast<uint16_t>(n);
  }

  if (val_string_len(cell) >= 6 && val_string_bytes(cell)[5] == ':') {
    // Append form: the listed line followed by the text after the colon.
    prog_header(g_cur_program)->line_cache_count = 0;
    const uint32_t off = prog_find_line(line);
    if (failed()) return 0;
    if (g_result_is_error) {
      err_raise(21);
      return 0;
    }
    ValueCell* listed = lst_program_line(cell, off);
    if (failed() || listed == cell) return 0;
    const uint32_t listed_len = val_string_len(listed);
    const uint32_t tail_len = val_string_len(cell) - 6;
    if (listed_len < 3) {
      err_raise(30);
      return 0;
    }
    const uint32_t joined = listed_len - 3 + tail_len;
    if (joined > STRING_MAX_LEN) {
      err_raise(33);
      return 0;
    }
    uint8_t* dst = val_string_reserve(joined);
    if (dst == nullptr) return 0;
    std::memcpy(dst, val_string_bytes(listed) + 3, listed_len - 3);
    std::memcpy(dst + listed_len - 3, val_string_bytes(cell) + 6, tail_len);
    val_string_commit(cell, joined);
  }

  if (val_string_len(cell) == 5) {
    prog_delete_line(line);
    return failed() ? 0 : 1;
  }

  cell = g_prog_links.compile(cell);
  if (failed()) return 0;
  if (val_string_len(cell) > LINE_CODE_MAX) {
    err_raise(19);
    return 0;
  }
  g_prog_links.bind_formats(cell);
  if (!failed()) g_prog_links.bind_functions(cell);
  if (!failed()) g_prog_links.bind_labels(cell);
  if (!failed()) g_prog_links.bind_variables(cell);
  if (failed()) return 0;

  uint32_t code_len = val_string_len(cell);  // line number, code, 0xF2
  if (code_len < 3) {
    err_raise(30);
    return 0;
  }
  const uint8_t* code = val_string_bytes(cell) + 2;
  const bool compile_error = code[0] == CODE_ERROR;
  const uint8_t* token = code_len >= 2 + LABEL_PREFIX_SIZE + 1 ? stmt_first_token(code) : code;
  const bool is_def = !compile_error && token[0] == STMT_DEF;
  int def_key = -1;
  if (is_def && code_len >= static_cast<uint32_t>(token - code) + 6 && token[1] == CODE_TEXT &&
      token[2] == CODE_FN_CALL) {
    def_key = token[3];
  }

  if (line == 0) {
    if (is_def) {
      err_raise(45);
      return 0;
    }
    if (!compile_error && token[0] == STMT_REM) {
      uint8_t* t = val_string_bytes(cell) + (token - val_string_bytes(cell));
      t[1] = CODE_END_OF_LINE;
      code_len = static_cast<uint32_t>(t + 2 - val_string_bytes(cell));
    }
    const uint32_t size = code_len + 1 <= 255 ? code_len + 1 : code_len + 3;
    ProgramHeader* h = prog_header(g_cur_program);
    if (PROGRAM_HEADER_SIZE + size > h->name_block_offset) {
      if (move_regions_up(PROGRAM_HEADER_SIZE + size - h->name_block_offset)) return 0;
      h = prog_header(g_cur_program);
    }
    uint8_t* p = g_cur_program + PROGRAM_HEADER_SIZE;
    if (size <= 255) {
      *p++ = static_cast<uint8_t>(size);
    } else {
      *p++ = 0;
      stmt_put16(p, static_cast<uint16_t>(size));
      p += 2;
    }
    std::memcpy(p, val_string_bytes(cell), code_len);
    h->direct_stmt_flag = 1;
    h->direct_stmt_offset = PROGRAM_HEADER_SIZE;
  } else {
    const uint32_t size = code_len + 1 <= 255 ? code_len + 1 : code_len + 3;
    ProgramHeader* h = prog_header(g_cur_program);
    if (h->used_end - h->first_line_offset + size >= PROGRAM_LINES_LIMIT) {
      err_raise(33);
      return 0;
    }
    if (def_key >= 0) {
      const int at = def_fn_find_key(g_cur_program, static_cast<uint8_t>(def_key));
      if (at >= 0 && def_fn_line(g_cur_program, at) != line) {
        err_raise(24);
        return 0;
      }
      // A full table refuses a new key; replacing the line that holds the
      // key frees its entry first.
      if (at < 0 && def_fn_count(g_cur_program) >= DEF_FN_MAX) {
        err_raise(24);
        return 0;
      }
      if (def_fn_make_room()) return 0;
    }

    // Room first, so that a refused growth leaves the old line in place;
    // the lookup that finds the old line serves the delete, and its cache
    // entry the insertion point.
    const uint32_t old_off = find_line_walking(line);
    if (failed()) return 0;
    const bool replacing = !g_result_is_error;
    int64_t need = static_cast<int64_t>(size) + 4;
    if (replacing) {
      uint32_t header = 0;
      need -= prog_record_length(g_cur_program + old_off, &header);
    }
    if (need > 0 && grow_current(static_cast<uint32_t>(need)) == 0) {
      err_raise(33);
      return 0;
    }
    if (replacing) {
      delete_found_line(line, old_off);
      if (failed()) return 0;
    }
    uint8_t* old_record = g_cur_program;
    if (grow_current(size + 4) == 0) {
      err_raise(33);
      return 0;
    }
    uint8_t* rec = g_cur_program;
    h = prog_header(rec);
    const uint32_t off = prog_find_line(line);
    if (failed()) return 0;
    std::memmove(rec + off + size, rec + off, h->used_end - off);
    shift_regions(h, static_cast<int32_t>(size));
    prog_realign_tables();
    h->line_cache_count = 0;
    prog_shift_label_lines(line, static_cast<int32_t>(size));
    h->keep_function_entry = 0;
    if (h->escape_line == line) h->escape_line = 0;
    g_prog_links.shift_running_positions(old_record, rec, line, static_cast<int32_t>(size));

    uint8_t* p = rec + off;
    if (size <= 255) {
      *p++ = static_cast<uint8_t>(size);
    } else {
      *p++ = 0;
      stmt_put16(p, static_cast<uint16_t>(size));
      p += 2;
    }
    std::memcpy(p, val_string_bytes(cell), code_len);
    if (def_key >= 0) def_fn_append(static_cast<uint8_t>(def_key), line);
    // The one position known to be right after the change: the next line
    // entered in order starts its walk here.
    h = prog_header(g_cur_program);
    h->line_cache[0] = LineCacheEntry{line, off - h->first_line_offset};
    h->line_cache_count = 1;
  }

  // The cell's bytes go back to the string work area when they are its last.
  if (cell->low + val_string_len(cell) == g_strarea_top || cell->low + code_len == g_strarea_top) {
    g_strarea_top = cell->low;
  }
  return compile_error ? 0 : 1;
}

uint32_t prog_label_line(const uint8_t* program, uint32_t k) {
  if (program == nullptr) return 0;
  const ProgramHeader* h = reinterpret_cast<const ProgramHeader*>(program);
  if (h->label_table_offset == 0 || k == 0 || k > h->label_count) return 0;
  // A label entry starts with its line as a native 32-bit word.
  uint32_t line;
  std::memcpy(&line, program + h->label_table_offset + (k - 1) * 8, 4);
  return line;
}

// End of the packed name lists (the first byte the tables may use).
uint32_t prog_lists_end(const ProgramHeader* h) {
  uint32_t end = h->var_names_offset + h->var_names_length;
  auto take = [&end](uint32_t off, uint32_t len) {
    if (off != 0 && off + len > end) end = off + len;
  };
  take(h->label_names_offset, h->label_names_length);
  take(h->function_names_offset, h->function_names_length);
  take(h->format_names_offset, h->format_names_length);
  take(h->global_format_offset, h->global_format_count);
  return end;
}
