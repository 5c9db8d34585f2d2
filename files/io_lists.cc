// I/O lists: building one output record from the items of PRINT, WRITE,
// their RECORD forms and INPUT's prompts, and splitting the record of one
// read over the input items; IOL= indirections, verification lists.
//
// The walk stands on a list marker (g_code_ptr): 0xF0/0xF1 start an item,
// 0xED is an empty item, 0xB6 an IOL= item, 0xEF a verification list,
// 0xE7 and 0xF2 end the list, 0xF8 is filler. Each item is evaluated by
// the main loop in an evaluation mode, which stops on the marker that ends
// it; the walk then stands on that marker.
#include <cstring>
#include <vector>

#include "files/io.h"
#include "files/io_link_hooks.h"
#include "interpreter/channel_dict.h"
#include "interpreter/control_stack.h"
#include "interpreter/decode.h"
#include "interpreter/dim.h"
#include "interpreter/cursor.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/tbl_translate.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"
#include "values/decimal.h"
#include "values/numtext.h"



namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint32_t IOL_RETURN = 8;  // u32 return position from the program start

// The record under construction: item text up to 65000 bytes plus the
// separators and the closing line feed.
uint8_t s_rec[IO_RECORD_MAX + 16];
uint32_t s_rec_len = 0;
// The return position at which an IOL( build ends its walk: the IOLIST
// frame it entered returns there, into the expression that called it.
const uint8_t* s_build_stop = nullptr;

bool guard_tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

bool is_terminal() { return g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_TERMINAL; }

bool is_sql_disk() {
  return g_cur_device != nullptr &&
         (g_cur_device->device_class == DEVCLASS_FOREIGN || g_cur_device->device_class == DEVCLASS_ODBC);
}

uint32_t key_area() { return chan_io_key_area(); }

uint16_t buffer_len(uint32_t at) {
  uint16_t n;
  std::memcpy(&n, g_io_buffer + at, 2);
  return n;
}

// A data name or a whole format as an input target: the dictionary
// assigns it (text, converted and checked by its data name).
bool dict_target(const ValueCell* c) { return g_io_link.dictionary_target(c); }

// WRITE and READ items on a dictionary-linked channel are matched with the
// linked format's fields (on an SQL database only when its format asks).
bool dlink_items_apply(uint8_t cls) {
  return g_cur_chan_linked && (!is_sql_disk() || g_cur_chan_ctx.link_field_flag) &&
         (cls == IO_WRITE || cls == IO_READ);
}
// A format or data name written to or read from a linked channel's list.
constexpr int ERR_LINKED_ITEM = 172;
// Does the item at p begin with a dictionary reference (an occurrence
// marker, then a format or data-name operand)?
bool dict_reference_at(const uint8_t* p) {
  while (*p == 0xA6 || *p == 0xA7) ++p;
  return *p >= 0xA8 && *p <= 0xAF;
}

// Evaluates the item that starts after the marker at g_code_ptr in `mode`;
// leaves g_code_ptr on the marker that ended it. Returns the number of
// cells the item pushed, -1 when a guarded error stopped it.
int evaluate_item(int mode) {
  ValueCell* base = g_vstack_top;
  uint8_t opcode = g_stmt_opcode;
  uint32_t stmt_offset = g_stmt_offset;
  uint8_t separator = g_stmt_separator_seen;
  ++g_code_ptr;
  // An item of one variable (the commonest) needs no decoder set-up.
  if (exec_decode_scalar(mode)) {
    --g_code_ptr;
    return static_cast<int>(base - g_vstack_top);
  }
  exec_main_loop(mode);
  g_stmt_opcode = opcode;
  g_stmt_offset = stmt_offset;
  g_stmt_separator_seen = separator;
  if (guard_tripped()) return -1;
  --g_code_ptr;
  return static_cast<int>(base - g_vstack_top);
}

// A WRITE on a text-linked channel of an SQL disk: each item's text goes
// to g_io_text_items (see io.h) rather than into the record.
bool s_text_items = false;
uint64_t s_text_bytes = 0;

int append_text_item(const uint8_t* bytes, uint32_t n) {
  if (s_text_bytes + n > IO_TEXT_ITEMS_MAX) return 32;
  g_io_text_items.emplace_back(reinterpret_cast<const char*>(bytes), n);
  s_text_bytes += n;
  return 0;
}

int append(const uint8_t* bytes, uint32_t n) {
  if (s_text_items) return append_text_item(bytes, n);
  if (s_rec_len + n > IO_RECORD_MAX) return 32;
  std::memcpy(s_rec + s_rec_len, bytes, n);
  s_rec_len += n;
  return 0;
}

void append_separator() {
  if (g_cur_file_type == FILE_TEXT) {
    s_rec[s_rec_len++] = '\r';
    s_rec[s_rec_len++] = '\n';
  } else {
    s_rec[s_rec_len++] = g_cur_chan_ctx.terminator;
  }
}

// One evaluated output item (its n cells above `base`) appended as text.
int append_value(int n, bool print) {
  ValueCell* top = g_vstack_top;
  if (n == 2) {
    // A value with a mask: formatted by STR(.
    ValueCell* r = bif_str(top);
    if (guard_tripped()) return -1;
    g_vstack_top = r;
    return append(val_string_bytes(r), val_string_len(r));
  }
  if (n != 1) return 20;
  if (top->kind == VALUE_STRING) return append(val_string_bytes(top), val_string_len(top));
  if (!val_is_number(top)) return 20;
  uint8_t text[NUM_TEXT_MAX + 1];
  uint32_t len = 0;
  if (print) text[len++] = ' ';
  len += static_cast<uint32_t>(num_str_text(top, text + len, true));
  return append(text, len);
}

// Write of the record (step 6).
int write_record() {
  uint32_t area = key_area();
  uint32_t len = s_rec_len;
  DeviceEntry* device = g_cur_device;
  bool disk = device != nullptr && g_cur_file != nullptr && g_cur_file->device_class == 0 &&
              device->device_class != DEVCLASS_PRINTER && device->device_class != DEVCLASS_TERMINAL;
  uint32_t need = area + 2 + len + 7;
  if (disk && g_cur_file_type == FILE_SORT && g_cur_rec_len == 0 && !g_cur_chan_ctx.size_given) {
    if (len != 0) return 1;
  } else if (disk && chan_io_record_limit() != 0 && g_cur_file_type != FILE_TEXT) {
    if (len > chan_io_record_limit()) return 1;
    if (g_cur_file != nullptr && g_cur_file->format_letter == 'p' && len + g_cur_key_len > g_cur_rec_len) return 1;
    if (is_sql_disk()) need = area + 2 + g_cur_rec_len + 7;
  }
  if (g_io_buffer == nullptr || g_io_buffer_cap < need) {
    // A grown buffer loses its bytes: the key area is kept across it.
    uint8_t key[CHAN_KEY_AREA];
    uint32_t keep = area < CHAN_KEY_AREA ? area : CHAN_KEY_AREA;
    if (g_io_buffer != nullptr) std::memcpy(key, g_io_buffer, keep);
    else std::memset(key, 0, keep);
    if (int e = buf_io_reserve(need); e != 0) return e;
    std::memcpy(g_io_buffer, key, keep);
  }
  uint16_t n16 = static_cast<uint16_t>(len);
  std::memcpy(g_io_buffer + area, &n16, 2);
  std::memcpy(g_io_buffer + area + 2, s_rec, len);
  if (is_sql_disk() && len < g_cur_rec_len) std::memset(g_io_buffer + area + 2 + len, 0, g_cur_rec_len - len);
  g_io_op = CHAN_OP_WRITE;
  g_io_status = 0;
  if (g_cur_chan_ctx.ooio_active) {
    // The method finishes the write; without one (or when the write is
    // refused before it) the status decides.
    if (chan_ooio_before_write() != 0) return 0;
    if (g_io_status & ERRF_FAILED) return IO_DRIVER_FAILED;
  }
  g_channel_dictionary.link_io();
  if (g_io_status & ERRF_FAILED) return IO_DRIVER_FAILED;
  g_io_status = 0;
  return 0;
}

// Translates `n` bytes at `bytes` through the TBL= table (in place).
int translate(uint8_t* bytes, uint32_t n) {
  ValueCell* cell = g_vstack_top - 1;
  if (cell < g_vstack_limit) return 33;
  uint32_t mark = g_strarea_top - g_strarea_base;  // the area moves with the heap
  val_set_int(cell, 0);
  val_set_string(cell, bytes, n);
  if (guard_tripped()) return -1;
  exec_tbl_translate(cell);
  if (guard_tripped()) {
    g_strarea_top = g_strarea_base + mark;
    return -1;
  }
  std::memcpy(bytes, val_string_bytes(cell), n);
  g_strarea_top = g_strarea_base + mark;
  return 0;
}

// The end of a list at a 0xE7/0xF2 marker: an IOLIST indirection returns
// to the item after its IOL=; 1 when the walk goes on.
bool list_end_continues() {
  if (chan_iol_return()) return s_build_stop == nullptr || g_code_ptr != s_build_stop;
  g_io_state.list_done = 1;
  ++g_code_ptr;
  return false;
}

// An IOL= item at the 0xB6 marker: evaluates its operand and enters the
// IOLIST line. 0 or an error.
int enter_iol() {
  ValueCell* base = g_vstack_top;
  int n = evaluate_item(MAIN_LOOP_EVALUATE);
  if (n < 0) return -1;
  if (n != 1) {
    g_vstack_top = base;
    return 20;
  }
  return chan_iol_enter_line(g_vstack_top);
}

// The field text pushed for an input target whose reference cell (and
// operands) are on the stack; numeric targets get the number. Assigns it.
int assign_text(ValueCell* ref, const uint8_t* text, uint32_t len) {
  ValueCell* cell = g_vstack_top - 1;
  if (cell < g_vstack_limit) return 33;
  val_set_int(cell, 0);
  if (dict_target(ref) || (var_ref_flags(ref) & REF_STRING)) {
    val_set_string(cell, text, len);
    if (guard_tripped()) return -1;
  } else {
    ValueCell number;
    if (num_parse_text(text, static_cast<uint16_t>(len), &number) != 0) return 26;
    *cell = number;
  }
  g_vstack_top = cell;
  if (dict_target(ref)) {
    // The dictionary raises its errors (166, 167 ...): they end the
    // statement like the walk's own, through its return.
    int32_t e;
    {
      ErrGuard guard;
      g_vstack_top = verb_let(cell);
      e = guard.result();
    }
    return e == ERR_GUARD_ARMED ? 0 : e;
  }
  g_vstack_top = verb_let(cell);
  if (guard_tripped()) return -1;
  return 0;
}


// Makes the line a cell names (a line number, or -k for label k) the next
// statement: 0, or 21 when the line does not exist.
int branch_to(const ValueCell& target) {
  int32_t line = target.kind == VALUE_INT ? val_int(&target) : 0;
  if (line < 0 && g_cur_program != nullptr) {
    line = static_cast<int32_t>(prog_label_line(g_cur_program, static_cast<uint32_t>(-static_cast<int64_t>(line))));
  }
  if (line <= 0 || line > 65535 || g_cur_program == nullptr) return 21;
  {
    ErrGuard guard;
    uint32_t offset = prog_find_line(static_cast<uint16_t>(line));
    if (guard.failed() || prog_record_line(g_cur_program + offset) != line) return 21;
  }
  g_next_line_no = static_cast<uint16_t>(line);
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  return 0;
}

// a compared with b: -1, 0 or 1.
int compare_numbers(const ValueCell& a, const ValueCell& b) {
  ValueCell pair[2];
  pair[0] = b;
  pair[1] = a;
  return expr_compare_operands(&pair[0]);
}

// The value an input target received, rebuilt from the field just taken:
// the text for a string target, its number for a numeric one.
bool field_value(bool string, ValueCell* out) {
  IoStatementState& st = g_io_state;
  val_set_int(out, 0);
  if (!string) return num_parse_text(g_io_buffer + st.field_start, st.field_len, out) == 0;
  ValueCell* t = g_vstack_top - 1;
  if (t < g_vstack_limit) return false;
  val_set_int(t, 0);
  val_set_string(t, g_io_buffer + st.field_start, st.field_len);
  *out = *t;
  return !guard_tripped();
}

// ---- whole arrays --------------------------------------------------------------

// A whole-array item at p (after an optional 0xA3/0xA4 marker): the
// array-reference operand with both bits 0x60 of its second byte set.
const uint8_t* whole_array_at(const uint8_t* p) {
  if ((*p == 0xA3 || *p == 0xA4) && p[1] >= 0xC8 && p[1] <= 0xCF) ++p;
  if (*p >= 0xC8 && *p <= 0xCF && (p[1] & 0x60) == 0x60) return p;
  return nullptr;
}

// The next field of a linked channel's format into the target (null: the
// field is taken and nothing assigned); a number as its STR( text.
int assign_dlink_field(ValueCell* ref) {
  ValueCell v{};
  if (int e = g_io_link.input_field(&v); e != 0) return e;
  if (ref == nullptr) return 0;
  if (v.kind == VALUE_STRING) {
    // The text may move with the string area: copied first.
    const std::string text(reinterpret_cast<const char*>(val_string_bytes(&v)), val_string_len(&v));
    return assign_text(ref, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
  uint8_t text[NUM_TEXT_MAX + 1];
  const int len = num_str_text(&v, text, true);
  return assign_text(ref, text, static_cast<uint32_t>(len));
}

struct ArrayItem {
  uint16_t slot;
  bool string;
  uint32_t block;
  uint32_t dims;
  uint32_t count;  // elements
};

// The array named by the operand at p; 0 or 42 (no slot, not allocated, no
// dimensions), 20 when no list marker follows the operand.
int array_item(const uint8_t* p, ArrayItem* out) {
  uint8_t next = p[3];
  if (next != 0xF0 && next != 0xF1 && next != 0xF2 && next != 0xE7 && next != 0xF8 && next != 0xB6) return 20;
  uint32_t index = (static_cast<uint32_t>(p[1]) << 8 | p[2]) & 0x1FFF;
  const uint8_t* entry = exec_ref_entry(index);
  if (entry == nullptr) return 42;
  uint16_t slot;
  std::memcpy(&slot, entry, 2);
  if (slot == 0 || slot > var_highest_slot()) return 42;
  uint32_t b = var_slot_entry(slot);
  if (b == 0) return 42;
  uint16_t type = var_block_type(b);
  if (type != VAR_NUM_ARRAY && type != VAR_STR_ARRAY) return 42;
  uint32_t dims = var_u32(b + VA_DIMS);
  if (dims == 0) return 42;
  if (dims > 3) return 42;
  out->slot = slot;
  out->string = type == VAR_STR_ARRAY;
  out->block = b;
  out->dims = dims;
  out->count = var_u32(b + VA_COUNT);
  return 0;
}

// Appends every element in storage order (the last subscript fastest).
int array_output(const ArrayItem& a, bool print, bool separators) {
  for (uint32_t i = 0; i < a.count; ++i) {
    // The block may not move while appending: nothing here allocates.
    uint32_t b = var_slot_entry(a.slot);
    if (a.string) {
      uint32_t e = var_u32(b + VA_DATA + 4 * i);
      uint32_t len = e != 0 ? var_u32(e + VS_LEN) : 0;
      if (s_text_items) {
        if (int r = append_text_item(e != 0 ? g_partition_base + e + VS_TEXT : nullptr, len); r != 0) return r;
        continue;
      }
      if (s_rec_len + len + (separators ? 2 : 0) > IO_RECORD_MAX) return 32;
      if (len != 0) std::memcpy(s_rec + s_rec_len, g_partition_base + e + VS_TEXT, len);
      s_rec_len += len;
    } else {
      ValueCell cell;
      std::memcpy(&cell, g_partition_base + b + VA_DATA + 8 * i, sizeof cell);
      uint8_t text[NUM_TEXT_MAX + 2];
      uint32_t len = 0;
      if (print) text[len++] = ' ';
      len += static_cast<uint32_t>(num_str_text(&cell, text + len, true));
      if (s_text_items) {
        if (int r = append_text_item(text, len); r != 0) return r;
        continue;
      }
      if (s_rec_len + len + (separators ? 2 : 0) > IO_RECORD_MAX) return 32;
      std::memcpy(s_rec + s_rec_len, text, len);
      s_rec_len += len;
    }
    if (separators) append_separator();
  }
  return 0;
}

// Assigns one field per element through an element reference, numbers
// converted as NUM( does. 0, 1 (no field), 26 or another error.
int array_input(const ArrayItem& a) {
  IoStatementState& s = g_io_state;
  uint32_t b = a.block;
  int32_t lb[3];
  uint32_t extent[3];
  for (uint32_t k = 0; k < 3; ++k) {
    lb[k] = static_cast<int32_t>(var_u32(b + VA_LB1 + 8 * k));
    extent[k] = k < a.dims ? var_u32(b + VA_EXT1 + 8 * k) + 1 : 1;
  }
  uint16_t flags = static_cast<uint16_t>(0xC800 | (a.string ? REF_STRING : 0) | (a.dims << 7));
  for (uint32_t i = 0; i < a.count; ++i) {
    if (!s.dlink_mode && chan_io_next_field() != 0) return 1;
    ValueCell* top = g_vstack_top - static_cast<int>(a.dims) - 1;
    if (top < g_vstack_limit) return 33;
    // Subscripts from the lower bounds, the first deepest.
    uint32_t rest = i;
    int32_t sub[3];
    for (int k = static_cast<int>(a.dims) - 1; k >= 0; --k) {
      sub[k] = lb[k] + static_cast<int32_t>(rest % extent[k]);
      rest /= extent[k];
    }
    ValueCell* cell = g_vstack_top;
    for (uint32_t k = 0; k < a.dims; ++k) val_set_int(--cell, sub[k]);
    var_make_ref(--cell, flags, a.slot);
    g_vstack_top = cell;
    // On a linked channel each element takes the next field of the format.
    int e = s.dlink_mode ? assign_dlink_field(cell) : assign_text(cell, g_io_buffer + s.field_start, s.field_len);
    if (e != 0) return e;
  }
  return 0;
}

// The parts of a text-linked read into the one-dimensional string array
// `a`, from its first element on; the array grows to hold them.
int text_parts_input(ArrayItem a) {
  const std::vector<std::string> parts = std::move(g_io_text_items);
  g_io_text_items.clear();
  if (a.dims != 1 || !a.string || parts.size() > IO_TEXT_PARTS_MAX) return 42;
  const int32_t lower = static_cast<int32_t>(var_u32(a.block + VA_LB1));
  if (parts.size() > a.count) {
    const uint32_t extent = static_cast<uint32_t>(parts.size());
    if (exec_shape_array(a.slot, true, 1, &lower, &extent, 0, ' ') == 0) return guard_tripped() ? -1 : 33;
  }
  const uint16_t flags = static_cast<uint16_t>(0xC800 | REF_STRING | (1u << 7));
  for (size_t i = 0; i < parts.size(); ++i) {
    ValueCell* cell = g_vstack_top - 2;
    if (cell < g_vstack_limit) return 33;
    val_set_int(cell + 1, lower + static_cast<int32_t>(i));
    var_make_ref(cell, flags, a.slot);
    g_vstack_top = cell;
    const int e = assign_text(cell, reinterpret_cast<const uint8_t*>(parts[i].data()),
                              static_cast<uint32_t>(parts[i].size()));
    if (e != 0) return e;
  }
  return 0;
}

// Each element in storage order goes to the next field of the linked
// format: 0 or the error of the assignment (1 past the last field).
int array_output_dlink(const ArrayItem& a) {
  for (uint32_t i = 0; i < a.count; ++i) {
    ValueCell* const base = g_vstack_top;
    const uint32_t mark = g_strarea_top - g_strarea_base;
    // The array's block is found again for every element: an assignment
    // may move the heap.
    const uint32_t b = var_slot_entry(a.slot);
    ValueCell cell{};
    if (a.string) {
      const uint32_t e = var_u32(b + VA_DATA + 4 * i);
      const uint32_t len = e != 0 ? var_u32(e + VS_LEN) : 0;
      ErrGuard guard;
      val_set_string(&cell, len != 0 ? g_partition_base + e + VS_TEXT : nullptr, len);
      if (guard.failed()) return guard.result();
    } else {
      std::memcpy(&cell, g_partition_base + b + VA_DATA + 8 * i, sizeof cell);
    }
    const int e = g_io_link.next_field(&cell);
    g_vstack_top = base;
    g_strarea_top = g_strarea_base + mark;
    if (e != 0) return e;
  }
  return 0;
}


}  // namespace

int chan_io_evaluate_item(int mode) { return evaluate_item(mode); }

int chan_io_assign_text(ValueCell* ref, const uint8_t* text, uint32_t len) { return assign_text(ref, text, len); }

int chan_iol_enter_line(ValueCell* operand) {
  int32_t target = operand->kind == VALUE_INT ? val_int(operand) : 0;
  if (target < 0 && g_cur_program != nullptr) {
    target = static_cast<int32_t>(prog_label_line(g_cur_program, static_cast<uint32_t>(-static_cast<int64_t>(target))));
  }
  if (target <= 0 || target > 65535 || g_cur_program == nullptr) return 21;
  uint32_t offset;
  {
    ErrGuard guard;
    offset = prog_find_line(static_cast<uint16_t>(target));
    if (guard.failed()) return 21;
  }
  uint8_t* rec = g_cur_program + offset;
  if (prog_record_line(rec) != target) return 21;
  uint32_t header = 0;
  uint32_t length = prog_record_length(rec, &header);
  if (length < header + 2) return 45;
  const uint8_t* stmt = stmt_first_token(rec + header);
  if (stmt[0] != STMT_IOLIST) return 45;
  uint32_t frame = exec_push_control_frame(CTL_IOLIST);
  if (frame == 0) return 34;
  ctl_set_u32(frame + IOL_RETURN, static_cast<uint32_t>(g_code_ptr - g_cur_program));
  // The IOLIST's items start after its token and the text marker.
  const uint8_t* p = stmt + 1;
  while (*p == 0xF5 || *p == 0xF8) ++p;
  g_code_ptr = const_cast<uint8_t*>(p);
  g_vstack_top = operand + 1;
  return 0;
}

int chan_iol_return() {
  if (g_ctl_base == nullptr || g_ctl_top == 0 || ctl_u32(g_ctl_top + CTL_KIND) != CTL_IOLIST) return 0;
  uint32_t back = ctl_u32(g_ctl_top + IOL_RETURN);
  exec_pop_control_frame();
  g_code_ptr = g_cur_program + back;
  return 1;
}

int chan_io_output_items() {
  IoStatementState& s = g_io_state;
  bool build = s.item_class == IO_BUILD;
  uint8_t cls = build ? static_cast<uint8_t>(IO_WRITE) : s.item_class;
  bool write = cls == IO_WRITE;
  bool print = cls == IO_PRINT;
  bool separators = write && !is_sql_disk();
  s_rec_len = 0;
  // An IOL( build inside an item keeps the statement's text items.
  struct TextItems {
    bool saved = s_text_items;
    ~TextItems() { s_text_items = saved; }
  } text_items;
  s_text_items = write && !build && is_sql_disk() && g_cur_chan_dlink_text;
  if (s_text_items) {
    g_io_text_items.clear();
    s_text_bytes = 0;
  }
  s.dlink_mode = write && !s_text_items && dlink_items_apply(cls) ? 1 : 0;
  if (s.dlink_mode) {
    const int e = g_io_link.items_begin(nullptr, 0, false);
    if (e > 0) return e;
    s.dlink_mode = e == 0 ? 1 : 0;
    if (s.dlink_mode) separators = false;
  }
  ValueCell* base = g_vstack_top;
  uint32_t mark = g_strarea_top - g_strarea_base;  // the area moves with the heap
  for (;;) {
    uint8_t b = *g_code_ptr;
    if (b == 0xF8) {
      ++g_code_ptr;
      continue;
    }
    if (b == 0xF0 || b == 0xF1) {
      s.no_line_end = 0;
      if (s.dlink_mode && dict_reference_at(g_code_ptr + 1)) return ERR_LINKED_ITEM;
      if (const uint8_t* arr = whole_array_at(g_code_ptr + 1)) {
        ArrayItem a;
        if (int e = array_item(arr, &a); e != 0) return e;
        // A text-linked channel's text goes whole: its string arrays
        // are joined without separators.
        const bool joined = a.string && g_cur_chan_dlink_text;
        if (int e = s.dlink_mode ? array_output_dlink(a) : array_output(a, print, separators && !joined); e != 0)
          return e;
        g_code_ptr = const_cast<uint8_t*>(arr + 3);
        continue;
      }
      // A whole format or data name written by WRITE is the record itself:
      // no separators from here on.
      if (!print && (g_code_ptr[1] == 0xA9 || g_code_ptr[1] == 0xAF)) separators = false;
      int n = evaluate_item(MAIN_LOOP_EVALUATE_BY_REF);
      if (n < 0) return -1;
      if (n == 0) {
        s.no_line_end = 1;
      } else if (s.dlink_mode) {
        ValueCell* v = g_vstack_top;
        if (n == 2) {
          v = bif_str(v);
          if (guard_tripped()) return -1;
        } else if (n != 1) {
          return 20;
        }
        if (int e = g_io_link.next_field(v); e != 0) return e;
      } else {
        int e = append_value(n, print);
        if (e != 0) return e;
        if (separators) append_separator();
      }
      g_vstack_top = base;
      g_strarea_top = g_strarea_base + mark;
      continue;
    }
    if (b == 0xED) {
      s.no_line_end = 0;
      if (s.dlink_mode) g_io_link.skip_field();
      if (write && separators) append_separator();
      ++g_code_ptr;
      continue;
    }
    if (b == 0xB6) {
      int e = enter_iol();
      if (e != 0) return e;
      continue;
    }
    if (b == 0xE7 || b == 0xF2) {
      if (list_end_continues()) continue;
      break;
    }
    return 20;
  }
  if (print && !s.no_line_end) {
    // A text file holds lines, not device mnemonics: its line feed is the
    // line end that WRITE puts there too.
    if (g_cur_file_type == FILE_TEXT) {
      append_separator();
    } else {
      const uint8_t lf[] = {ESC, 'L', 'F'};
      std::memcpy(s_rec + s_rec_len, lf, 3);
      s_rec_len += 3;
    }
  }
  if (s.dlink_mode) {
    // The record is the linked format's, with its fields as assigned.
    std::string rec;
    if (int e = g_io_link.items_record(&rec); e != 0) return e;
    if (rec.size() > IO_RECORD_MAX) return 32;
    std::memcpy(s_rec, rec.data(), rec.size());
    s_rec_len = static_cast<uint32_t>(rec.size());
  }
  if (write && s_rec_len == 0 && separators) {
    bool key_only = g_cur_file_type == FILE_SORT && g_cur_rec_len == 0 && !g_cur_chan_ctx.size_given;
    if (!key_only) append_separator();
  }
  if (g_opt_tbl != 0 && s_rec_len > 0) {
    if (int e = translate(s_rec, s_rec_len); e != 0) return e;
  }
  if (build) return 0;
  return write_record();
}

namespace {

// Everything an IOL( build borrows from a statement it may run inside,
// given back on every way out.
class BuildScope {
 public:
  explicit BuildScope(uint8_t terminator)
      : state_(g_io_state),
        outer_(s_rec, s_rec + s_rec_len),
        stop_(s_build_stop),
        terminator_(g_cur_chan_ctx.terminator),
        file_type_(g_cur_file_type) {
    g_io_state = IoStatementState{};
    g_io_state.item_class = IO_BUILD;
    g_io_state.output = 1;
    g_cur_chan_ctx.terminator = terminator;
    if (g_cur_file_type == FILE_TEXT) g_cur_file_type = FILE_INDEXED;
  }
  ~BuildScope() {
    // A list left by an error still has its IOLIST frames entered.
    while (s_build_stop != nullptr && g_code_ptr != s_build_stop && chan_iol_return()) {
    }
    g_io_state = state_;
    if (!outer_.empty()) std::memcpy(s_rec, outer_.data(), outer_.size());
    s_rec_len = static_cast<uint32_t>(outer_.size());
    s_build_stop = stop_;
    g_cur_chan_ctx.terminator = terminator_;
    g_cur_file_type = file_type_;
  }
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  IoStatementState state_;
  std::vector<uint8_t> outer_;
  const uint8_t* stop_;
  uint8_t terminator_;
  uint8_t file_type_;
};

}  // namespace

int chan_io_build_iolist(ValueCell* operand, uint8_t terminator, ValueCell* result) {
  BuildScope scope(terminator);
  uint8_t* back = g_code_ptr;
  if (int e = chan_iol_enter_line(operand); e != 0) return e;
  s_build_stop = back;
  const int e = chan_io_output_items();
  if (e != 0) return e;
  g_code_ptr = back;
  val_set_string(result, s_rec, s_rec_len);
  return 0;
}

int chan_io_next_field() {
  IoStatementState& s = g_io_state;
  if (s.item_class == IO_READ) {
    if (s.field_rest <= 0) return 1;
    const uint8_t* p = g_io_buffer + s.field_next;
    const void* sep = std::memchr(p, g_cur_chan_ctx.terminator, static_cast<size_t>(s.field_rest));
    if (sep == nullptr) {
      // The last field of a record must be terminated; zero bytes after
      // the last separator are an empty field.
      if (p[0] != 0) return 1;
      s.field_start = s.field_next;
      s.field_len = 0;
      s.field_next += 1;
      s.field_rest -= 1;
      return 0;
    }
    uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(sep) - p);
    s.field_start = s.field_next;
    s.field_len = static_cast<uint16_t>(len);
    s.field_next += len + 1;
    s.field_rest -= static_cast<int32_t>(len + 1);
    return 0;
  }
  if (s.field_rest < 0) return 1;
  s.field_start = s.field_next;
  s.field_len = static_cast<uint16_t>(s.field_rest);
  s.field_next += static_cast<uint32_t>(s.field_rest);
  s.field_rest = -1;
  return 0;
}

int chan_input_verify(ValueCell* item) {
  // The list is evaluated after the 0xEF marker, up to the marker after it.
  ValueCell* base = g_vstack_top;
  uint32_t mark = g_strarea_top - g_strarea_base;  // the area moves with the heap
  int n = evaluate_item(MAIN_LOOP_EVALUATE_BY_REF);
  if (n < 0) return -1;
  int result = 48;
  ValueCell* first = base - 1;  // the first value of the list
  if (n == 0) {
    result = 48;
  } else if (val_is_number(item)) {
    // One limit V: a negative V compares magnitudes, else a negative item
    // fails; the item must not exceed V.
    ValueCell v = *first;
    ValueCell x = *item;
    bool ok = val_is_number(&v);
    if (ok && num_sign(&v) < 0) {
      num_abs_cell(&v);
      num_abs_cell(&x);
    } else if (ok && num_sign(&x) < 0) {
      ok = false;
    }
    result = ok && compare_numbers(x, v) <= 0 ? 0 : 48;
  } else if (item->kind == VALUE_STRING) {
    if (val_is_number(first)) {
      // (minimum, maximum) of the length.
      ValueCell lo = *first;
      ValueCell hi = n >= 2 ? first[-1] : *first;
      ValueCell l;
      val_set_int(&l, val_string_len(item));
      bool ok = val_is_number(&hi) && compare_numbers(l, lo) >= 0 && compare_numbers(l, hi) <= 0;
      result = ok ? 0 : 48;
    } else {
      for (int i = 0; i + 1 < n; i += 2) {
        const ValueCell* text = first - i;
        const ValueCell* line = first - i - 1;
        if (text->kind != VALUE_STRING) continue;
        if (val_string_len(text) == val_string_len(item) &&
            std::memcmp(val_string_bytes(text), val_string_bytes(item), val_string_len(item)) == 0) {
          ValueCell target = *line;
          g_vstack_top = base;
          g_strarea_top = g_strarea_base + mark;
          if (int e = branch_to(target); e != 0) return e;
          return guard_tripped() ? -1 : 0;
        }
      }
      result = 48;
    }
  }
  g_vstack_top = base;
  g_strarea_top = g_strarea_base + mark;
  return result;
}

namespace {

// An INPUT item just assigned from the current field: its verification
// list, when one follows, checks the field's value (0, 48 or the error of
// the list; g_code_ptr null when the list branched).
int verify_input_field(bool target_string) {
  if (*g_code_ptr != 0xEF) return 0;
  ValueCell value;
  if (!field_value(target_string, &value)) return 33;
  return chan_input_verify(&value);
}

}  // namespace

std::vector<std::string> g_io_text_items;

int chan_io_text_array_at() {
  const uint8_t* p = g_code_ptr;
  if (p == nullptr) return 0;
  while (*p == 0xF8) ++p;
  if (*p != 0xF0 && *p != 0xF1) return 0;
  const uint8_t* arr = whole_array_at(p + 1);
  ArrayItem a;
  if (arr == nullptr || array_item(arr, &a) != 0) return 0;
  return a.dims == 1 && a.string ? 1 : -1;
}

int chan_io_input_items() {
  IoStatementState& s = g_io_state;
  if (is_terminal() && g_escape_pending == 1) return IO_QUIET_END;
  uint32_t area = key_area();
  s.field_rest = buffer_len(area);
  s.field_next = area + 2;
  if (g_opt_tbl != 0 && s.field_rest > 0) {
    if (int e = translate(g_io_buffer + s.field_next, static_cast<uint32_t>(s.field_rest)); e != 0) return e;
  }
  if (s.item_class == IO_INPUT) {
    // INPUT: the one target that chan_io_input_step left on the stack.
    ValueCell* ref = g_vstack_top;
    if (int e = chan_io_next_field(); e != 0) return e;
    // A text file's line comes with its line end given as one or two
    // terminators: the line is the text before them.
    if (g_cur_file_type == FILE_TEXT) {
      for (int i = 0; i < 2 && s.field_len > 0 &&
                      g_io_buffer[s.field_start + s.field_len - 1] == g_cur_chan_ctx.terminator;
           ++i) {
        --s.field_len;
      }
    }
    int e = assign_text(ref, g_io_buffer + s.field_start, s.field_len);
    if (e != 0) return e;
    return 0;
  }
  ValueCell* base = g_vstack_top;
  uint32_t mark = g_strarea_top - g_strarea_base;  // the area moves with the heap
  bool first_item = true;
  s.dlink_mode = dlink_items_apply(s.item_class) ? 1 : 0;
  if (s.dlink_mode) {
    const uint32_t n = s.field_rest > 0 ? static_cast<uint32_t>(s.field_rest) : 0;
    const int e = g_io_link.items_begin(g_io_buffer + s.field_next, n, true);
    if (e > 0) return e;
    s.dlink_mode = e == 0 ? 1 : 0;
  }
  for (;;) {
    uint8_t b = *g_code_ptr;
    if (b == 0xF8) {
      ++g_code_ptr;
      continue;
    }
    if (b == 0xF0 || b == 0xF1) {
      if (const uint8_t* arr = whole_array_at(g_code_ptr + 1)) {
        ArrayItem a;
        if (int e = array_item(arr, &a); e != 0) return e;
        const bool parts = first_item && is_sql_disk() && g_cur_chan_dlink_text;
        if (int e = parts ? text_parts_input(a) : array_input(a); e != 0) return e;
        g_code_ptr = const_cast<uint8_t*>(arr + 3);
        g_vstack_top = base;
        g_strarea_top = g_strarea_base + mark;
        first_item = false;
        continue;
      }
      int n = evaluate_item(MAIN_LOOP_EVALUATE);
      if (n < 0) return -1;
      const bool to_dict = n > 0 && dict_target(g_vstack_top);
      if (s.dlink_mode) {
        if (to_dict) {
          if (int e = g_io_link.input_record(g_vstack_top); e != 0) return e;
          g_vstack_top = base;
          g_strarea_top = g_strarea_base + mark;
          continue;
        }
        if (n > 0 && g_vstack_top->kind != VALUE_REF) return 13;
        if (int e = assign_dlink_field(n > 0 ? g_vstack_top : nullptr); e != 0) return e;
        g_vstack_top = base;
        g_strarea_top = g_strarea_base + mark;
        continue;
      }
      if (n > 0 && g_vstack_top->kind != VALUE_REF && !to_dict) return 13;
      // A RECORD statement gives its one item the whole record; a further
      // item has no field.
      if (!first_item && s.item_class == IO_RECORD && n > 0) return 1;
      // A data-name target takes the whole rest of the record.
      const uint8_t item_class = s.item_class;
      if (to_dict) s.item_class = IO_RECORD;
      const int no_field = chan_io_next_field();
      s.item_class = item_class;
      if (no_field != 0) return 1;
      if (n > 0) {
        ValueCell* ref = g_vstack_top;
        bool string = to_dict || (var_ref_flags(ref) & REF_STRING) != 0;
        int e = assign_text(ref, g_io_buffer + s.field_start, s.field_len);
        if (e != 0) return e;
        if (*g_code_ptr == 0xEF) {
          ValueCell item;
          if (!field_value(string, &item)) return 33;
          int v = chan_input_verify(&item);
          if (v != 0) return v;
          if (g_code_ptr == nullptr) return 0;  // a branch was taken
        }
      }
      first_item = false;
      g_vstack_top = base;
      g_strarea_top = g_strarea_base + mark;
      continue;
    }
    if (b == 0xED) {
      ++g_code_ptr;
      if (s.dlink_mode) {
        g_io_link.skip_field();
      } else if (chan_io_next_field() != 0) {
        return 1;
      }
      continue;
    }
    if (b == 0xB6) {
      int e = enter_iol();
      if (e != 0) return e;
      continue;
    }
    if (b == 0xE7 || b == 0xF2) {
      if (list_end_continues()) continue;
      return 0;
    }
    return 13;
  }
}

int chan_io_input_step() {
  IoStatementState& s = g_io_state;
  // ESCAPE on a terminal-like device ends INPUT quietly before any read.
  if (g_escape_pending == 1 && g_cur_device != nullptr) {
    int cls = g_cur_device->device_class;
    if (cls != DEVCLASS_DISK && cls != DEVCLASS_FOREIGN && cls != DEVCLASS_ODBC) {
      s.escape_stop = 1;
      return IO_QUIET_END;
    }
  }
  ValueCell* base = g_vstack_top;
  uint32_t mark = g_strarea_top - g_strarea_base;  // the area moves with the heap
  s_rec_len = 0;
  auto flush_prompt = [&]() -> int {
    if (s_rec_len == 0) return 0;
    int e = write_record();
    s_rec_len = 0;
    return e;
  };
  for (;;) {
    uint8_t b = *g_code_ptr;
    if (b == 0xF8) {
      ++g_code_ptr;
      continue;
    }
    if (b == 0xF0 || b == 0xF1) {
      uint8_t* item = g_code_ptr;
      int n = evaluate_item(MAIN_LOOP_REFERENCES);
      if (n < 0) return -1;
      if (n == 0) {
        // An empty position (after a trailing comma) reads nothing.
        g_vstack_top = base;
        continue;
      }
      if (g_vstack_top->kind != VALUE_REF && !dict_target(g_vstack_top)) {
        // A prompt: evaluated again as a value and written before the
        // next read.
        g_vstack_top = base;
        g_strarea_top = g_strarea_base + mark;
        g_code_ptr = item;
        n = evaluate_item(MAIN_LOOP_EVALUATE_BY_REF);
        if (n < 0) return -1;
        if (int e = append_value(n, false); e != 0) return e;
        g_vstack_top = base;
        continue;
      }
      // An input item; a separator followed by the end marks no line end.
      const uint8_t* after = g_code_ptr;
      if (*after == 0xF0 || *after == 0xF1) {
        const uint8_t* q = after + 1;
        while (*q == 0xF8) ++q;
        if (*q == 0xF2 || *q == 0xE7) s.no_line_end = 1;
      }
      bool target_string = dict_target(g_vstack_top) || (var_ref_flags(g_vstack_top) & REF_STRING) != 0;
      if (int e = flush_prompt(); e != 0) return e;
      s.input_item = item;
      int r = chan_io_perform(1);
      if (r != 0) return r;
      if (int v = verify_input_field(target_string); v != 0) return v;
      if (g_code_ptr == nullptr) return 0;
      g_vstack_top = base;
      g_strarea_top = g_strarea_base + mark;
      s.more_items = 1;
      return 0;
    }
    if (b == 0xED) {
      ++g_code_ptr;
      if (*g_code_ptr == 0xF0 || *g_code_ptr == 0xF1) s.no_line_end = 1;
      if (int e = flush_prompt(); e != 0) return e;
      s.input_item = nullptr;
      int r = chan_io_perform(0);
      if (r != 0) return r;
      s.more_items = 1;
      return 0;
    }
    if (b == 0xB6) {
      int e = enter_iol();
      if (e != 0) return e;
      continue;
    }
    if (b == 0xE7 || b == 0xF2) {
      if (list_end_continues()) continue;
      return flush_prompt();
    }
    return 13;
  }
}

int chan_io_input_resume(int assign) {
  IoStatementState& s = g_io_state;
  if (assign) {
    ValueCell* base = g_vstack_top;
    uint32_t mark = g_strarea_top - g_strarea_base;  // the area moves with the heap
    int n = evaluate_item(MAIN_LOOP_REFERENCES);
    if (n < 0) return -1;
    if (n > 0) {
      const bool target_string = dict_target(g_vstack_top) || (var_ref_flags(g_vstack_top) & REF_STRING) != 0;
      if (int e = chan_io_input_items(); e != 0) return e;
      if (int v = verify_input_field(target_string); v != 0) return v;
      // A verification list that branched ends the statement.
      if (g_code_ptr == nullptr) return 0;
    }
    g_vstack_top = base;
    g_strarea_top = g_strarea_base + mark;
  }
  int r = 0;
  do {
    s.more_items = 0;
    r = chan_io_input_step();
  } while (r == 0 && s.more_items);
  return r;
}
