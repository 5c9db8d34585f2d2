// DUMP: the statement, its targets, its options and the line writer.
//
// Lines are assembled in a statement-local buffer of the target's size and
// handed to the channel's WRITE operation through the I/O buffer (behind
// the 16-bit length word), so a narrow device never sees a piece longer
// than its buffer. An array target collects the lines and stores them in
// one pass at the end: the array keeps the elements it had plus exactly
// one element per line.
#include "interpreter/dump.h"

#include <cstring>
#include <string>
#include <vector>

#include "interpreter/channel.h"
#include "interpreter/dim.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_cursor.h"
#include "interpreter/var_store.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/numtext.h"

uint16_t g_dump_target_slot = 0;
const std::string* g_dump_help_search = nullptr;

namespace {

enum TargetKind : int {
  TARGET_DEVICE = 0,
  TARGET_INDEXED = 1,
  TARGET_SERIAL = 2,
  TARGET_TEXT = 3,
  TARGET_ARRAY = 4,
};

constexpr uint32_t LINE_LIMIT_MAX = 2000;
constexpr uint8_t LF_MNEMONIC[3] = {0x1B, 'L', 'F'};  // ESC "LF"

// The statement's state; everything lives for one statement.
struct DumpState {
  int kind = TARGET_DEVICE;
  int section = 0;
  std::string buf;       // kind 0: every line since the last write; else the current line
  size_t line_start = 0; // start of the current line in buf
  uint32_t column = 0;   // characters of the current line
  uint32_t capacity = 0; // text bytes the target's buffer holds
  uint32_t limit = 0;    // a line longer than this is written out
  uint32_t rec_len = 0;  // kind 1: records are blank-filled to it
  bool stopped = false;  // ESCAPE ended the report: every put is discarded
  bool channel_taken = false;
  std::vector<std::string> lines;  // kind 4
  std::string options;   // entries {code, length, text}
  uint8_t separator = '|';
};

DumpState* s_dump = nullptr;

uint32_t line_length() { return s_dump->column; }

// Hands `n` bytes to the channel's WRITE operation; a status is raised.
void write_bytes(const char* bytes, uint32_t n) {
  DumpState& d = *s_dump;
  uint32_t length = n;
  if (d.kind == TARGET_INDEXED && length < d.rec_len) length = d.rec_len;
  const int refused = buf_io_reserve(length + 2);
  if (refused != 0) {
    err_raise(refused);
    return;
  }
  const uint16_t word = static_cast<uint16_t>(length);
  std::memcpy(g_io_buffer, &word, 2);
  if (n != 0) std::memcpy(g_io_buffer + 2, bytes, n);
  if (length > n) std::memset(g_io_buffer + 2 + n, ' ', length - n);
  const bool escape_before = g_escape_pending != 0;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_WRITE);
  if (status != 0) {
    err_raise(err_flags_to_basic(status));
    return;
  }
  if (!escape_before && g_escape_pending != 0 && !d.stopped) {
    // The report ends with one line end; everything after is discarded.
    d.stopped = true;
    if (d.kind == TARGET_DEVICE || d.kind == TARGET_TEXT) {
      write_bytes(reinterpret_cast<const char*>(LF_MNEMONIC), 3);
    } else {
      write_bytes(nullptr, 0);
    }
  }
}

// Writes what the buffer holds (kind 0: every line so far; other channel
// kinds: the current line) and starts afresh.
void flush_buffer() {
  DumpState& d = *s_dump;
  if (d.kind == TARGET_ARRAY) return;
  if (d.buf.empty() && d.kind == TARGET_DEVICE) return;
  std::string out;
  out.swap(d.buf);
  d.line_start = 0;
  // A device write continues the line on the screen or paper; a record
  // write ends it.
  if (d.kind != TARGET_DEVICE) d.column = 0;
  write_bytes(out.data(), static_cast<uint32_t>(out.size()));
}

void end_line() {
  DumpState& d = *s_dump;
  d.column = 0;
  switch (d.kind) {
    case TARGET_DEVICE:
      if (d.buf.size() + 3 > d.capacity) flush_buffer();
      d.buf.append(reinterpret_cast<const char*>(LF_MNEMONIC), 3);
      d.line_start = d.buf.size();
      break;
    case TARGET_TEXT:
      d.buf.append(reinterpret_cast<const char*>(LF_MNEMONIC), 3);
      flush_buffer();
      break;
    case TARGET_INDEXED:
    case TARGET_SERIAL:
      flush_buffer();
      break;
    case TARGET_ARRAY:
      d.lines.push_back(d.buf);
      d.buf.clear();
      d.line_start = 0;
      break;
    default:
      break;
  }
}

void end_report() {
  DumpState& d = *s_dump;
  switch (d.kind) {
    case TARGET_DEVICE:
      flush_buffer();
      break;
    case TARGET_INDEXED:
    case TARGET_SERIAL:
      d.buf.clear();
      write_bytes(nullptr, 0);
      break;
    case TARGET_TEXT:
      d.buf.clear();
      write_bytes(reinterpret_cast<const char*>(LF_MNEMONIC), 3);
      break;
    default:
      break;
  }
}

// Appends bytes, writing the line out first when they do not fit in the
// rest of the buffer; a piece that does not fit even an empty buffer goes
// in parts of the buffer's size.
void append_piece(const char* text, uint32_t n) {
  DumpState& d = *s_dump;
  while (n > 0) {
    if (d.kind != TARGET_ARRAY && d.buf.size() + n > d.capacity) {
      if (!d.buf.empty()) {
        flush_buffer();
        if (d.stopped) return;
      }
    }
    uint32_t take = n;
    if (d.kind != TARGET_ARRAY && take > d.capacity - d.buf.size()) take = static_cast<uint32_t>(d.capacity - d.buf.size());
    d.buf.append(text, take);
    d.column += take;
    text += take;
    n -= take;
    if (d.kind != TARGET_ARRAY && (d.buf.size() - d.line_start > d.limit || n > 0)) {
      flush_buffer();
      if (d.stopped) return;
    }
  }
}

bool is_printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

}  // namespace

void dump_put(const char* text, uint32_t length, int mode) {
  if (s_dump == nullptr) return;
  DumpState& d = *s_dump;
  if (d.stopped || g_escape_pending != 0) {
    // While ESCAPE is pending nothing more is assembled.
    if (d.kind != TARGET_DEVICE) d.buf.clear();
    d.buf.resize(d.line_start);
    d.column = 0;
    return;
  }
  switch (mode) {
    case DUMP_APPEND:
      append_piece(text, length);
      break;
    case DUMP_PAD: {
      const uint32_t col = line_length() + 1;
      if (col > length) {
        // A value longer than its column (a long FOR step) moves the
        // next item one blank on instead of abandoning the report.
        append_piece(" ", 1);
      } else if (col < length) {
        const std::string blanks(length - col, ' ');
        append_piece(blanks.data(), static_cast<uint32_t>(blanks.size()));
      }
      break;
    }
    case DUMP_CSTRING:
      append_piece(text, static_cast<uint32_t>(std::strlen(text)));
      break;
    case DUMP_PRINTABLE: {
      std::string shown(text, length);
      for (char& c : shown) {
        if (!is_printable(static_cast<uint8_t>(c))) c = '.';
      }
      append_piece(shown.data(), length);
      break;
    }
    case DUMP_EOL:
      end_line();
      break;
    case DUMP_END:
      end_report();
      break;
    default:
      break;
  }
}

uint32_t dump_column() { return s_dump == nullptr ? 1 : line_length() + 1; }
bool dump_stopped() { return s_dump == nullptr || s_dump->stopped || g_escape_pending != 0; }

void dump_put_number(const ValueCell* number) {
  uint8_t buf[NUM_TEXT_MAX + 2];
  const size_t n = num_str_text(number, buf, true);
  dump_put(reinterpret_cast<const char*>(buf), static_cast<uint32_t>(n), DUMP_APPEND);
}

void dump_put_int(int64_t value) { dump_text(std::to_string(value)); }
void dump_put_on_off(bool on) { dump_text(on ? "On" : "Off"); }
void dump_put_yes_no(bool yes) { dump_text(yes ? "Yes" : "No"); }

void dump_put_numeric_value(const ValueCell* number) {
  dump_text(" = ");
  dump_put_number(number);
  dump_eol();
}

void dump_put_string_value(const uint8_t* text, uint32_t length) {
  static const char HEX[] = "0123456789ABCDEF";
  dump_pad(40);
  dump_text("Length = ");
  dump_put_int(length);
  dump_eol();
  for (uint32_t at = 0; at < length && !dump_stopped(); at += 20) {
    const uint32_t n = length - at < 20 ? length - at : 20;
    std::string pos = std::to_string(at + 1);
    if (pos.size() < 6) pos.insert(0, 6 - pos.size(), ' ');
    dump_text(pos + ": \"");
    dump_put(reinterpret_cast<const char*>(text + at), n, DUMP_PRINTABLE);
    dump_text("\"");
    dump_pad(33);
    std::string hex = "$";
    for (uint32_t i = 0; i < n; ++i) {
      if (i != 0 && i % 4 == 0) hex.push_back(' ');
      hex.push_back(HEX[text[at + i] >> 4]);
      hex.push_back(HEX[text[at + i] & 15]);
    }
    hex.push_back('$');
    dump_text(hex);
    dump_eol();
  }
}

const std::string* dump_find_option(uint8_t code) {
  static std::string value;
  if (s_dump == nullptr) return nullptr;
  const std::string& o = s_dump->options;
  size_t i = 0;
  while (i + 1 < o.size()) {
    const uint8_t c = static_cast<uint8_t>(o[i]);
    const size_t n = static_cast<uint8_t>(o[i + 1]);
    if (c == code) {
      value = o.substr(i + 2, n);
      return &value;
    }
    i += 2 + n;
  }
  return nullptr;
}

bool dump_option_set(uint8_t code) {
  const std::string* v = dump_find_option(code);
  return v != nullptr && !v->empty() && (*v)[0] == 'Y';
}

namespace {

// Which option words a section accepts: bit per DumpOptionCode.
uint8_t accepted_options(int section) {
  constexpr uint8_t NAME = 1 << DUMP_OPT_NAME, TASK = 1 << DUMP_OPT_TASK, OPTIONS = 1 << DUMP_OPT_OPTIONS,
                    LEVEL = 1 << DUMP_OPT_LEVEL, LOCKS = 1 << DUMP_OPT_LOCKS, STATS = 1 << DUMP_OPT_STATS;
  if (section == 1 || section == 2 || (section >= 4 && section <= 6) || (section >= 15 && section <= 17) ||
      section == 33) {
    return LEVEL;
  }
  if (section >= 7 && section <= 14) return NAME | LEVEL;
  if (section == 19) return TASK;
  if (section == 20 || section == 32 || section == 34) return NAME;
  if (section == 29) return LOCKS | OPTIONS | STATS;
  return 0;
}

void add_entry(uint8_t code, const std::string& value) {
  std::string& o = s_dump->options;
  o.push_back(static_cast<char>(code));
  o.push_back(static_cast<char>(value.size()));
  o += value;
}

// One "word=value" entry; false after an error.
bool parse_entry(const std::string& entry) {
  const int section = s_dump->section;
  const size_t eq = entry.find('=');
  const std::string word = eq == std::string::npos ? entry : entry.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  int code = -1;
  if (word == "NAME") code = DUMP_OPT_NAME;
  if (word == "TASK") code = DUMP_OPT_TASK;
  if (word == "LEVEL") code = DUMP_OPT_LEVEL;
  if (word == "LOCKS") code = DUMP_OPT_LOCKS;
  if (word == "STATS") {
    // A data server keeps no link statistics: the word is passed over.
    if (g_files_server_profile) return true;
    code = DUMP_OPT_STATS;
  }
  if (word == "OPTIONS") code = DUMP_OPT_OPTIONS;
  const uint8_t accepted = accepted_options(section);
  if (accepted == 0) {
    err_raise(20);
    return false;
  }
  if (code < 0 || (accepted & (1 << code)) == 0) {
    err_raise(17);
    return false;
  }
  if (code == DUMP_OPT_LEVEL) {
    if (value == "ALL") return true;
    uint16_t level = 0;
    if (value == "TOP") {
      level = DUMP_LEVEL_TOP;
    } else {
      // One or two digits; anything else (a longer word too) is 26.
      if (value.empty() || value.size() > 2) {
        err_raise(26);
        return false;
      }
      for (char c : value) {
        if (c < '0' || c > '9') {
          err_raise(26);
          return false;
        }
        level = static_cast<uint16_t>(level * 10 + (c - '0'));
      }
    }
    add_entry(DUMP_OPT_LEVEL, std::string{static_cast<char>(level >> 8), static_cast<char>(level & 0xFF)});
    return true;
  }
  if (code == DUMP_OPT_NAME) {
    std::string name = value;
    size_t max = 8;
    if (section >= 7 && section <= 14) max = 35;
    if (section == 32) max = 32;
    if (name.empty() || name.size() > max) {
      err_raise(17);
      return false;
    }
    if (section == 34 && (name.size() < 4 || name.size() > 9 || (name[0] != '#' && name[0] != '%'))) {
      err_raise(17);
      return false;
    }
    if (section >= 7 && section <= 14 && name.size() >= 2 && name.compare(name.size() - 2, 2, "[]") == 0) {
      name.pop_back();
    }
    if (section == 20) {
      if (name == "MAIN") name = "0";
      name.resize(8, ' ');
    }
    add_entry(DUMP_OPT_NAME, name);
    return true;
  }
  add_entry(static_cast<uint8_t>(code), value.substr(0, 255));
  return true;
}

// Reads the option strings (cells in source order); false after an error.
bool parse_options(const std::vector<const ValueCell*>& cells) {
  for (const ValueCell* c : cells) {
    if (c->kind != VALUE_STRING) {
      err_raise(26);
      return false;
    }
    std::string text(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
    if (s_dump->section == 37) continue;  // HELP's string is a search text
    uint8_t sep = '|';
    if (text.size() > 5 && text.compare(0, 4, "SEP=") == 0) {
      sep = static_cast<uint8_t>(text[4]);
      text.erase(0, 5);
    }
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find(static_cast<char>(sep), at);
      if (end == std::string::npos) end = text.size();
      if (!parse_entry(text.substr(at, end - at))) return false;
      at = end + 1;
    }
  }
  if (s_dump->section == 33 && dump_find_option(DUMP_OPT_LEVEL) == nullptr && cells.empty()) {
    add_entry(DUMP_OPT_LEVEL, std::string{'\xFF', '\xFF'});
  }
  return true;
}

// Takes the statement's channel and decides the target kind.
bool open_channel_target() {
  DumpState& d = *s_dump;
  const int e = chan_table_op(1);
  if (e != 0) {
    err_raise(e);
    return false;
  }
  d.channel_taken = true;
  uint32_t size = 0;
  const DeviceEntry* dev = g_cur_device;
  const OpenFileState* file = g_cur_file;
  if (d.section == 37 || dev == nullptr || dev->device_class != DEVCLASS_DISK || file == nullptr ||
      file->device_class != 0) {
    d.kind = TARGET_DEVICE;
    size = dev != nullptr && dev->buffer_size > 2 ? static_cast<uint32_t>(dev->buffer_size) : 0;
    if (size == 0 || d.section == 37) size = g_io_buffer_cap > 0 ? g_io_buffer_cap : 4096;
  } else if (file->file_type == FILE_INDEXED) {
    d.kind = TARGET_INDEXED;
    d.rec_len = file->rec_len;
    size = file->rec_len + 2;
  } else if (file->file_type == FILE_SERIAL) {
    d.kind = TARGET_SERIAL;
    size = 32767;
  } else if (file->file_type == FILE_TEXT) {
    d.kind = TARGET_TEXT;
    size = 32767;
  } else {
    err_raise(17);
    return false;
  }
  if (size < 8) size = 8;
  d.capacity = size - 2;
  d.limit = size <= LINE_LIMIT_MAX ? size - size / 4 : LINE_LIMIT_MAX;
  if (d.limit > d.capacity) d.limit = d.capacity;
  return true;
}

// The lines of an array target go into the array: after its last element
// when it had more than two in one dimension, else into a fresh array.
void store_array_lines(uint16_t slot, bool append) {
  DumpState& d = *s_dump;
  std::vector<std::string> all;
  int32_t lower = 0;
  if (append) {
    const uint32_t b = var_slot_entry(slot);
    lower = static_cast<int32_t>(var_u32(b + VA_LB1));
    const uint32_t count = var_u32(b + VA_COUNT);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t e = var_u32(b + VA_DATA + 4 * i);
      if (e == 0) {
        all.emplace_back();
      } else {
        all.emplace_back(reinterpret_cast<const char*>(g_partition_base + e + VS_TEXT), var_u32(e + VS_LEN));
      }
    }
  }
  for (std::string& l : d.lines) all.push_back(std::move(l));
  d.lines.clear();
  const uint32_t extent = all.empty() ? 1 : static_cast<uint32_t>(all.size());
  {
    const int32_t lb[1] = {lower};
    const uint32_t ex[1] = {extent};
    if (exec_shape_array(slot, true, 1, lb, ex, 0, 0) == 0) return;
  }
  if (all.empty()) return;
  for (uint32_t i = 0; i < all.size(); ++i) {
    ValueCell* top = g_vstack_top;
    if (top - 3 < g_vstack_limit) {
      err_raise(33);
      return;
    }
    ValueCell* t = top - 3;
    val_set_int(&t[2], static_cast<int32_t>(i) + lower);
    var_make_ref(&t[1], static_cast<uint16_t>(REF_STRING | (1u << 7)), slot);
    g_vstack_top = t;
    val_set_string(&t[0], all[i].data(), static_cast<uint32_t>(all[i].size()));
    verb_let(t);
    val_string_release(&t[0]);
    g_vstack_top = top;
  }
}

// Section 0..17 and 33 walk the CALL levels.
bool has_level_part(int section) { return section <= 17 || section == 33; }

}  // namespace

ValueCell* verb_dump(ValueCell* top) {
  DumpState state;
  DumpState* const outer = s_dump;
  s_dump = &state;
  struct Restore {
    DumpState* outer;
    ~Restore() {
      s_dump = outer;
      g_dump_target_slot = 0;
      g_dump_help_search = nullptr;
    }
  } restore{outer};

  // Cells from the bottom: the section, then a target reference, then options.
  std::vector<const ValueCell*> cells;
  for (ValueCell* c = g_vstack_base - 1; c >= top; --c) cells.push_back(c);
  if (cells.empty() || cells[0]->kind != VALUE_INT) {
    err_raise(20);
    return g_vstack_base;
  }
  state.section = val_int(cells[0]);
  if (state.section < 0 || state.section > 38) {
    err_raise(20);
    return g_vstack_base;
  }
  size_t next = 1;
  uint16_t target_slot = 0;
  bool append = false;
  if (next < cells.size() && cells[next]->kind == VALUE_REF) {
    target_slot = var_ref_slot(cells[next]);
    ++next;
    state.kind = TARGET_ARRAY;
    const uint32_t b = target_slot != 0 ? var_slot_entry(target_slot) : 0;
    append = b != 0 && var_block_type(b) == VAR_STR_ARRAY && var_u32(b + VA_DIMS) == 1 &&
             var_u32(b + VA_COUNT) > 2;
    g_dump_target_slot = target_slot;
  }
  std::vector<const ValueCell*> option_cells(cells.begin() + static_cast<long>(next), cells.end());
  if (state.section == 37 && !option_cells.empty() && option_cells[0]->kind == VALUE_STRING) {
    static std::string search;
    search.assign(reinterpret_cast<const char*>(val_string_bytes(option_cells[0])), val_string_len(option_cells[0]));
    g_dump_help_search = &search;
  }
  if (state.kind != TARGET_ARRAY && !open_channel_target()) return g_vstack_base;
  struct Release {
    DumpState* d;
    ~Release() {
      if (d->channel_taken) chan_table_op(2);
    }
  } release{&state};
  if (state.section != 37 && !parse_options(option_cells)) return g_vstack_base;
  g_vstack_top = g_vstack_base;

  if (state.section != 37 && has_level_part(state.section)) {
    const uint32_t depth = g_call_depth;
    const std::string* level_opt = dump_find_option(DUMP_OPT_LEVEL);
    int32_t only = -1;
    if (level_opt != nullptr) {
      const uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>((*level_opt)[0]) << 8) |
                                               static_cast<uint8_t>((*level_opt)[1]));
      only = v == DUMP_LEVEL_TOP ? static_cast<int32_t>(depth) : v;
    }
    for (int32_t level = static_cast<int32_t>(depth); level >= 0; --level) {
      if (only >= 0 && level != only) continue;
      dump_level_block(state.section, static_cast<uint32_t>(level), depth);
      if (dump_stopped()) break;
      if (state.section == 1) break;
    }
  }
  if (!dump_stopped()) dump_global_part(state.section);
  if (!state.stopped) {
    dump_eol();
    dump_text("*** END OF DUMP");
    dump_eol();
    dump_put(nullptr, 0, DUMP_END);
  }
  if (state.kind == TARGET_ARRAY) store_array_lines(target_slot, append);
  return g_vstack_base;
}
