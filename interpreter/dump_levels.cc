// DUMP, per CALL level: the level heading, the active programs, the loop
// and subroutine frames, the variables with the bindings of the level, the
// user functions and the RETRY state.
//
// Level k (1..depth) is g_call_levels[k]; level 0 is the main program. A
// level's control frames lie above its CALL frame: the current level's up
// to the top of the stack, a lower level's up to the frame below the CALL
// frame of the level above it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/call_level.h"
#include "interpreter/control_stack.h"
#include "interpreter/dump.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "interpreter/stmt_copy.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

// Label and long function-name lists: a 4-byte head, then entries
// {length, name, extra bytes}.
constexpr uint32_t NAME_LIST_HEAD = 4, LABEL_EXTRA = 4, FUNCTION_EXTRA = 2;

// A blank (0x20) fails the test as well as an empty name, so a name block that starts with a blank
// or a control byte counts as no name. The callers then write a substitute such as "Console".
bool printable_start(const std::string& s) {
  return !s.empty() && static_cast<uint8_t>(s[0]) >= 0x21 && static_cast<uint8_t>(s[0]) <= 0x7E;
}

// The name in a record's name block (up to 8 characters).
std::string record_name(uint8_t* rec) {
  std::string name;
  if (rec == nullptr) return name;
  // The name starts 3 bytes into the block. It ends at a zero byte or after 8 characters, and the
  // blanks that pad it are stripped below.
  const uint8_t* p = rec + prog_header(rec)->name_block_offset + 3;
  for (int i = 0; i < 8 && p[i] != 0; ++i) name.push_back(static_cast<char>(p[i]));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

bool level_valid(uint32_t level) { return level < g_call_levels.size(); }

// Returns null for a level outside g_call_levels or one without a node, so callers must test the
// result before they read a header from it.
uint8_t* level_record(uint32_t level) {
  // Level 0 is the program running at it: the work program once RUN, or
  // while nothing is called, whichever program the cursor runs.
  if (level == 0) return g_call_depth == 0 && g_cur_program != nullptr ? g_cur_program : g_console_program;
  if (!level_valid(level) || g_call_levels[level].node == nullptr) return nullptr;
  return g_call_levels[level].node->block;
}

// Level 0 takes its name from the console program's name block, while a called level takes the
// name held by its workspace node, which is not cut to 8 characters. A level without a node gives
// an empty name.
std::string level_program_name(uint32_t level, uint32_t depth) {
  if (level == 0) {
    (void)depth;
    return record_name(g_console_program);
  }
  if (!level_valid(level) || g_call_levels[level].node == nullptr) return std::string();
  const WorkspaceNode* n = g_call_levels[level].node;
  return std::string(n->name, n->name_len);
}

// The sources are tried in order: the caller's workspace node, then the work program, then the
// name block of the caller's record. The result can be empty, which dump_level_block reports as a
// call from console mode.
std::string caller_name(const CallLevel& lv) {
  if (lv.caller_node != nullptr) return std::string(lv.caller_node->name, lv.caller_node->name_len);
  if (lv.caller_is_work) return record_name(g_console_program);
  return record_name(lv.caller_record);
}

// The CALL frame that begins `level`.
uint32_t level_call_frame(uint32_t level, uint32_t depth) {
  // Starts at the current level's CALL frame and goes down one level per step, since each level
  // stores the frame of its caller. With depth 3 and level 1, k = 3 yields level 2's frame and k =
  // 2 yields level 1's. For level == depth the loop does not run.
  uint32_t f = g_cur_call_level;
  for (uint32_t k = depth; k > level && level_valid(k); --k) f = g_call_levels[k].caller_frame;
  return f;
}

// The top frame of `level`.
uint32_t level_top_frame(uint32_t level, uint32_t depth) {
  if (level >= depth) return g_ctl_top;
  const uint32_t above = level_call_frame(level + 1, depth);
  return ctl_u32(above + CTL_PREV);
}

// ---- variables ---------------------------------------------------------------

struct Binding {
  // The name keeps its type marks: '$' for a string, '%' for an integer and a final '[' for an
  // array. The is_..._name tests below rely on them.
  std::string name;
  uint16_t slot;
};

// The names of the level's program bound to slots, in name-list order.
// When the same program runs again on a higher level, this level's
// bindings are those that the next higher activation saved.
std::vector<Binding> level_bindings(uint32_t level, uint32_t depth) {
  std::vector<Binding> out;
  uint8_t* rec = level_record(level);
  if (rec == nullptr) return out;
  const ProgramHeader* h = prog_header(rec);
  if (h->var_refs_offset == 0) return out;
  // A reference entry is 4 bytes: the slot word, then the offset of the name in the name list. The
  // slot's top bit is masked off, so what remains can be compared with slot numbers elsewhere.
  std::vector<uint16_t> slots(h->var_refs_count);
  for (uint32_t i = 0; i < h->var_refs_count; ++i) {
    uint16_t s;
    std::memcpy(&s, rec + h->var_refs_offset + 4 * i, 2);
    slots[i] = static_cast<uint16_t>(s & 0x7FFF);
  }
  // Looks upward for the nearest level that runs the same block and stops there, because that
  // activation replaced this level's bindings. For a program on levels 1 and 3, level 1 passes
  // over level 2 and takes the slots saved by level 3. If no level above runs the block, the slots
  // in the record itself stand.
  for (uint32_t k = level + 1; k <= depth && level_valid(k); ++k) {
    const CallLevel& up = g_call_levels[k];
    if (up.node == nullptr || up.node->block != rec) continue;
    if (up.saved_slots_mark != 0) {
      // The mark can be negative; its magnitude is the slot that holds the saved list. Zero means
      // there is no such list, and the slots read from the record are kept.
      const uint16_t s = static_cast<uint16_t>(up.saved_slots_mark < 0 ? -up.saved_slots_mark : up.saved_slots_mark);
      const uint32_t b = s <= var_highest_slot() ? var_slot_entry(s) : 0;
      // The block type is checked before the count is read, and the copy stops at the shorter of
      // the two lists, so neither one is overrun.
      if (b != 0 && var_block_type(b) == VAR_SAVED_SLOTS) {
        const uint32_t n = var_u32(b + VSS_COUNT);
        for (uint32_t i = 0; i < n && i < slots.size(); ++i) {
          slots[i] = static_cast<uint16_t>(var_u16(b + VSS_SLOTS + 2 * i) & 0x7FFF);
        }
      }
    }
    break;
  }
  // Name-list order: the names in the list, each with its table entry.
  std::vector<std::pair<uint16_t, uint32_t>> by_offset;  // name offset, entry
  for (uint32_t i = 0; i < h->var_refs_count; ++i) {
    uint16_t off;
    std::memcpy(&off, rec + h->var_refs_offset + 4 * i + 2, 2);
    // The entry index travels with the offset, because sorting by name would otherwise lose the
    // link to slots[i]. Offsets outside the name list are dropped.
    if (off < h->var_names_length) by_offset.emplace_back(off, i);
  }
  std::sort(by_offset.begin(), by_offset.end());
  for (const auto& [off, i] : by_offset) {
    const uint8_t* n = rec + h->var_names_offset + off;
    // A name is a length byte followed by its characters and must end inside the list. At offset
    // 10 with length 5 it fills bytes 10 to 15, so the list must be at least 16 bytes long.
    if (off + 1u + n[0] > h->var_names_length) continue;
    out.push_back({std::string(reinterpret_cast<const char*>(n + 1), n[0]), slots[i]});
  }
  return out;
}

bool is_array_name(const std::string& n) { return !n.empty() && n.back() == '['; }
// The type mark stands before the '[' of an array. "A$[" has l = 2 and n[1] is '$', so it is a
// string name, and so is "A$". An empty name, or a lone "[", gives l = 0 and is refused before the
// index is used.
bool is_string_name(const std::string& n) {
  const size_t l = n.size() - (is_array_name(n) ? 1 : 0);
  return l > 0 && n[l - 1] == '$';
}
bool is_int_name(const std::string& n) {
  const size_t l = n.size() - (is_array_name(n) ? 1 : 0);
  return l > 0 && n[l - 1] == '%';
}

// Decides by name alone, without looking at the variable's block. Sections 0, 1 and 7 take every
// name; 8 to 10 take plain variables that are numeric, string and integer; 11 takes all arrays; 12
// to 14 split the arrays in the same order of types.
bool kind_matches(int section, const std::string& name) {
  const bool array = is_array_name(name), str = is_string_name(name), integer = is_int_name(name);
  switch (section) {
    case 0:
    case 1:
    case 7:
      return true;
    case 8:
      return !array && !str && !integer;
    case 9:
      return !array && str;
    case 10:
      return !array && integer;
    case 11:
      return array;
    case 12:
      return array && !str && !integer;
    case 13:
      return array && str;
    case 14:
      return array && integer;
    default:
      return false;
  }
}

void put_number_cell(uint32_t at) {
  ValueCell c;
  // Copying the cell out means its offset in the partition need not be aligned for a ValueCell.
  std::memcpy(&c, g_partition_base + at, sizeof c);
  dump_put_numeric_value(&c);
}

// Offset 0 stands for a string without a block, as in an array element that holds none. It is
// reported with length 0 rather than read from the partition base.
void put_string_block(uint32_t b) {
  if (b == 0) {
    dump_put_string_value(nullptr, 0);
    return;
  }
  dump_put_string_value(g_partition_base + b + VS_TEXT, var_u32(b + VS_LEN));
}

// The name arrives with its open '[' and gets the closing bracket here. The block must be an array
// block: both callers check its type first, as the dimension fields are read without a test.
void put_array(const std::string& name, uint32_t b) {
  dump_text(name + "]");
  const uint32_t dims = var_u32(b + VA_DIMS);
  const uint32_t count = var_u32(b + VA_COUNT);
  dump_pad(40);
  dump_text("Number of elements = ");
  dump_put_int(count);
  dump_eol();
  int32_t lower[3] = {0, 0, 0};
  uint32_t extent[3] = {1, 1, 1};
  const uint32_t lb_at[3] = {VA_LB1, VA_LB2, VA_LB3}, ex_at[3] = {VA_EXT1, VA_EXT2, VA_EXT3};
  std::string shape = "  Defined dimensions = ";
  for (uint32_t d = 0; d < dims && d < 3; ++d) {
    lower[d] = static_cast<int32_t>(var_u32(b + lb_at[d]));
    // The added 1 turns the stored difference into a number of elements. Bounds 1:5 are stored as
    // lower 1 and 4, giving extent 5, and the shape text gets back to 5 as 1 + 5 - 1.
    extent[d] = var_u32(b + ex_at[d]) + 1;  // stored as upper - lower
    if (d != 0) shape += ", ";
    shape += std::to_string(lower[d]) + ":" + std::to_string(lower[d] + static_cast<int64_t>(extent[d]) - 1);
  }
  dump_text(shape);
  dump_eol();
  const bool strings = var_block_type(b) == VAR_STR_ARRAY;
  for (uint32_t i = 0; i < count && !dump_stopped(); ++i) {
    // The last subscript varies fastest.
    uint32_t rest = i;
    int32_t subs[3] = {0, 0, 0};
    // Peels the subscripts off the element number from the last dimension to the first. With
    // bounds 0:1 and 0:2 the extents are 2 and 3; element 4 gives 4 % 3 = 1 for the last
    // subscript, then 4 / 3 = 1 for the first, so it prints as [1,1].
    for (int d = static_cast<int>(dims < 3 ? dims : 3) - 1; d >= 0; --d) {
      // An extent of 0 is taken as 1, since it would otherwise divide by zero.
      const uint32_t e = extent[d] == 0 ? 1 : extent[d];
      subs[d] = lower[d] + static_cast<int32_t>(rest % e);
      rest /= e;
    }
    std::string head = "  [";
    for (uint32_t d = 0; d < dims && d < 3; ++d) {
      if (d != 0) head += ",";
      head += std::to_string(subs[d]);
    }
    dump_text(head + "]");
    if (strings) {
      // A string array holds 4-byte offsets of string blocks, whereas a numeric array holds its
      // 8-byte cells in place. The two strides must match the block type tested above.
      put_string_block(var_u32(b + VA_DATA + 4 * i));
    } else {
      put_number_cell(b + VA_DATA + 8 * i);
    }
  }
}

// The name bound to `slot` on a level below `level`: the name and the level.
bool find_caller_binding(uint32_t level, uint32_t depth, uint16_t slot, std::string* name, uint32_t* at) {
  // Searches from the nearest lower level down to 0, so the closest binding wins when several
  // levels share the slot. The counter is signed because it has to pass below 0 to end the loop.
  for (int32_t k = static_cast<int32_t>(level) - 1; k >= 0; --k) {
    for (const Binding& b : level_bindings(static_cast<uint32_t>(k), depth)) {
      if (b.slot == slot) {
        *name = b.name;
        *at = static_cast<uint32_t>(k);
        return true;
      }
    }
  }
  return false;
}

// The link programs' system array after the main program's variables,
// once a link program has run (an element holds a string).
void dump_link_answers(int section, const std::string* only, bool first) {
  static const std::string NAME = "_FSM$[";
  // Of the variable sections, these are the ones that can include a string array: all variables,
  // all arrays and string arrays. For any other section nothing is added.
  if (section != 7 && section != 11 && section != 13) return;
  if ((only != nullptr && *only != NAME) || VAR_FSM_SLOT > var_highest_slot()) return;
  const uint32_t b = var_slot_entry(VAR_FSM_SLOT);
  if (b == 0 || var_block_type(b) != VAR_STR_ARRAY) return;
  bool used = false;
  // An array whose elements are all 0 has no string in it yet and is left out of the report.
  for (uint32_t i = 0; i < var_u32(b + VA_COUNT); ++i) used = used || var_u32(b + VA_DATA + 4 * i) != 0;
  if (!used) return;
  // dump_vars passes its own flag, so the blank line that opens the list is written here just when
  // no variable came before.
  if (first) dump_eol();
  put_array(NAME, b);
}

void dump_vars(int section, uint32_t level, uint32_t depth) {
  const std::string* only = dump_find_option(DUMP_OPT_NAME);
  // Slots below the first slot recorded in the CALL frame belong to earlier levels, so a name
  // bound to one is a reference to a caller's variable. With a first slot of 20, a name on slot 12
  // is traced to its caller and one on slot 23 shows its own value. Level 0 has no caller and uses
  // 0, which no slot is below.
  const uint32_t first_slot = level == 0 ? 0 : ctl_u16(level_call_frame(level, depth) + CTL_CALL_FIRST_SLOT);
  bool first = true;
  for (const Binding& v : level_bindings(level, depth)) {
    if (dump_stopped()) return;
    // Slot 0 means the name is not bound. The statement's target array is passed over because the
    // report is being written into it.
    if (v.slot == 0 || (v.slot == g_dump_target_slot && g_dump_target_slot != 0)) continue;
    if (only != nullptr && *only != v.name) continue;
    if (!kind_matches(section, v.name)) continue;
    if (v.slot > var_highest_slot()) continue;
    // The blank line waits for the first name that passes the filters, so a level with nothing to
    // show adds no empty space.
    if (first) dump_eol();
    first = false;
    std::string shown = v.name;
    if (shown.size() > 1 && shown[0] == ']' && shown.back() == '$' && !is_string_name(shown.substr(0, shown.size() - 1) + "$")) {
      shown.pop_back();
      shown.push_back('[');
    }
    std::string caller;
    uint32_t caller_level = 0;
    // If no lower level binds the slot, control falls through and the variable is shown with its
    // value like a local one.
    if (level > 0 && v.slot < first_slot && find_caller_binding(level, depth, v.slot, &caller, &caller_level)) {
      dump_text(shown + " refers to " + caller);
      if (dump_column() > 66) {
        dump_eol();
        dump_text(" ");
      }
      dump_text(" in level ");
      dump_put_int(caller_level);
      dump_eol();
      continue;
    }
    const uint32_t b = var_slot_entry(v.slot);
    if (is_array_name(v.name)) {
      // An array name without an array block is still listed, with 0 elements. The type test also
      // keeps put_array from reading dimension fields out of another kind of block.
      if (b == 0 || (var_block_type(b) != VAR_NUM_ARRAY && var_block_type(b) != VAR_STR_ARRAY)) {
        dump_text(shown + "]");
        dump_pad(40);
        dump_text("Number of elements = 0");
        dump_eol();
        continue;
      }
      put_array(shown, b);
      continue;
    }
    dump_text(shown);
    // A plain variable without a block has not been given storage, so it is shown with its
    // default: an empty string or a zeroed cell.
    if (b == 0) {
      if (is_string_name(v.name)) {
        dump_put_string_value(nullptr, 0);
      } else {
        ValueCell zero{};
        dump_put_numeric_value(&zero);
      }
      continue;
    }
    switch (var_block_type(b)) {
      case VAR_STRING:
        put_string_block(b);
        break;
      case VAR_NUMBER:
        put_number_cell(b + VN_CELL);
        break;
      default:
        // A plain name must lead to a string or a number block. Any other type raises an error and
        // ends the section, so the names after it are not listed.
        err_raise(65535);
        return;
    }
  }
  if (level == 0) dump_link_answers(section, only, first);
}

// ---- stack frames --------------------------------------------------------------

std::string label_name(uint8_t* rec, uint32_t number) {
  const ProgramHeader* h = prog_header(rec);
  // Labels are numbered from 1, so 0 finds nothing, and a program without a label list gives an
  // empty name.
  if (h->label_names_offset == 0 || number == 0) return std::string();
  // A 4-byte list head, then {length, name, 4 bytes} per label.
  const uint8_t* p = rec + h->label_names_offset + NAME_LIST_HEAD;
  const uint8_t* end = rec + h->label_names_offset + h->label_names_length;
  for (uint32_t k = 1; p < end && *p != 0; ++k) {
    if (k == number && p + 1 + *p <= end) return std::string(reinterpret_cast<const char*>(p + 1), *p);
    // Steps over the length byte, the name and the extra bytes. A label of 5 characters takes 1 +
    // 5 + 4 = 10 bytes.
    p += 1 + *p + LABEL_EXTRA;
  }
  return std::string();
}

// The GOSUB that returns to the frame's position: the last GOSUB (or
// ON ... GOSUB) statement before it, on the return line or, when the
// return is at the start of a line, on the line before.
void put_gosub_frame(uint8_t* rec, uint32_t frame) {
  const uint32_t ret = ctl_u32(frame + CTL_GOSUB_POS);
  bool found = false;
  if (rec != nullptr) {
    const ProgramHeader* h = prog_header(rec);
    uint32_t p = h->first_line_offset, prev = 0, prev_header = 0, at = 0, at_header = 0;
    while (p < h->used_end) {
      uint32_t header = 0;
      const uint32_t length = prog_record_length(rec + p, &header);
      // A zero length would keep the walk on the same record for ever, and line number 0xFFFF
      // marks the end of the lines.
      if (length == 0 || prog_record_line(rec + p) == 0xFFFF) break;
      // The return position may equal the end of the line, which is the case when the GOSUB is its
      // last statement. For a record at 100 with a 4-byte header and length 20, positions 105 to
      // 120 belong to this line; 104, the start of its first statement, sends the search to the
      // line before.
      if (ret > p + header && ret <= p + length) {
        at = p;
        at_header = header;
        break;
      }
      if (ret <= p + header) {
        at = prev;
        at_header = prev_header;
        break;
      }
      prev = p;
      prev_header = header;
      p += length;
    }
    if (at != 0) {
      uint32_t header = 0;
      const uint32_t length = prog_record_length(rec + at, &header);
      // When the line before was chosen, the return position lies beyond its end, so the scan is
      // cut at the end of the record.
      const uint32_t stop = std::min(ret, at + length);
      const uint16_t line = prog_record_line(rec + at);
      // The test compares before it decrements, so q runs from stop - 1 down to the first byte
      // after the header. Going backwards finds the GOSUB nearest to the return position first.
      for (uint32_t q = stop; q-- > at + at_header && !found;) {
        // 0xE0 is followed by a line number and 0xA1 by a label number, both two bytes with the
        // high byte first. The bound on q + 3 keeps those two bytes inside the record.
        if (rec[q] == 0x37 && q + 3 < at + length && (rec[q + 1] == 0xE0 || rec[q + 1] == 0xA1)) {
          const uint16_t target = mem_load_be_word(rec + q + 2);
          dump_text("GOSUB on line ");
          dump_put_int(line);
          dump_text(" going to ");
          if (rec[q + 1] == 0xE0) {
            dump_text("line ");
            dump_put_int(target);
          } else {
            dump_text("label " + label_name(rec, target));
          }
          // For ON ... GOSUB just the line is reported, without naming the target that was taken.
          found = true;
        } else if (rec[q] == 0x35 && q + 2 < stop && rec[q + 1] == 0xEB && rec[q + 2] == 0x01) {
          dump_text("ON GOSUB on line ");
          dump_put_int(line);
          found = true;
        }
      }
    }
  }
  if (!found) dump_text("Corrupted GOSUB entry on FIG stack");
  dump_eol();
}

void put_for_frame(uint32_t frame, uint32_t level, uint32_t depth) {
  dump_text("FOR/NEXT loop starting at line ");
  dump_put_int(ctl_u16(frame + CTL_FOR_LINE));
  dump_eol();
  const uint16_t slot = ctl_u16(frame + CTL_FOR_SLOT);
  std::string name;
  // The frame stores a slot, not a name, so the name is looked up in the level's bindings. It
  // stays empty if no plain variable is bound to the slot.
  for (const Binding& b : level_bindings(level, depth)) {
    if (b.slot == slot && !is_array_name(b.name)) {
      name = b.name;
      break;
    }
  }
  dump_text("  Variable = " + name);
  uint32_t limit_col = 60;
  // "  Variable = " takes 13 columns, so a name of 20 characters ends at column 33 and leaves a
  // gap before column 35. A longer name moves the step and the limit to a line of their own, with
  // the limit at column 40.
  if (name.size() < 21) {
    dump_pad(35);
  } else {
    dump_eol();
    dump_text("  ");
    limit_col = 40;
  }
  dump_text("Step value = ");
  ValueCell c;
  std::memcpy(&c, g_ctl_base + frame + CTL_FOR_STEP, sizeof c);
  dump_put_number(&c);
  dump_pad(limit_col);
  dump_text("Limit = ");
  std::memcpy(&c, g_ctl_base + frame + CTL_FOR_LIMIT, sizeof c);
  dump_put_number(&c);
  dump_eol();
}

void dump_stack_frames(int section, uint32_t level, uint32_t depth) {
  const uint32_t call = level_call_frame(level, depth);
  uint8_t* rec = level_record(level);
  bool first = true;
  // Follows the links from the newest frame to the oldest, so inner loops are listed before the
  // outer ones. The level's own CALL frame ends the walk, and so does a zero link.
  for (uint32_t f = level_top_frame(level, depth); f != call && f != 0 && !dump_stopped(); f = ctl_u32(f + CTL_PREV)) {
    const uint32_t kind = ctl_kind(f);
    const bool show = (kind == CTL_FOR && (section == 4 || section <= 2)) ||
                      (kind == CTL_WHILE && (section == 5 || section <= 2)) ||
                      (kind == CTL_GOSUB && (section == 6 || section <= 2));
    if (!show) continue;
    if (first) dump_eol();
    first = false;
    if (kind == CTL_FOR) {
      put_for_frame(f, level, depth);
    } else if (kind == CTL_WHILE) {
      dump_text("WHILE/WEND loop starting at line ");
      dump_put_int(ctl_u16(f + CTL_WHILE_LINE));
      dump_eol();
    } else {
      put_gosub_frame(rec, f);
    }
    if (kind == CTL_CALL) break;
  }
}

// ---- user functions -------------------------------------------------------------

void dump_user_fns(int section, uint32_t level) {
  uint8_t* rec = level_record(level);
  if (rec == nullptr) return;
  struct Fn {
    uint16_t line;
    int order;  // long names first at equal lines
    std::string name;
  };
  std::vector<Fn> fns;
  const ProgramHeader* h = prog_header(rec);
  const uint8_t* block = rec + h->name_block_offset;
  // The last byte of the name block counts the short-name functions, whose entries follow
  // directly: a key byte, then the line number with its high byte first.
  const uint8_t count = block[PROGRAM_NAME_BLOCK_SIZE - 1];
  const uint8_t* table = block + PROGRAM_NAME_BLOCK_SIZE;
  for (int i = 0; i < count; ++i) {
    const uint8_t key = table[i * DEF_FN_ENTRY_SIZE];
    const uint16_t line = mem_load_be_word(table + i * DEF_FN_ENTRY_SIZE + 1);
    if (line == 0) continue;
    // The key's low bits give the letter, its high bit a string function.
    std::string name(1, static_cast<char>('A' + (key & 0x7F) % 26));
    // Key 0x82, for example, gives 2 from its low bits, which is 'C', and its high bit adds '$',
    // so the function is listed as FNC$.
    if (key & 0x80) name += "$";
    fns.push_back({line, 1, name});
  }
  if (h->function_names_offset != 0 && h->function_table_offset != 0) {
    const uint8_t* p = rec + h->function_names_offset + NAME_LIST_HEAD;
    const uint8_t* end = rec + h->function_names_offset + h->function_names_length;
    for (uint32_t k = 0; k < h->function_count && p < end && *p != 0; ++k) {
      uint16_t line;
      std::memcpy(&line, rec + h->function_table_offset + 2 * k, 2);
      if (line != 0 && p + 1 + *p <= end) fns.push_back({line, 0, std::string(reinterpret_cast<const char*>(p + 1), *p)});
      p += 1 + *p + FUNCTION_EXTRA;
    }
  }
  std::stable_sort(fns.begin(), fns.end(), [](const Fn& a, const Fn& b) {
    return a.line != b.line ? a.line < b.line : a.order < b.order;
  });
  bool first = true;
  for (const Fn& f : fns) {
    const bool str = !f.name.empty() && f.name.back() == '$';
    // Section 16 keeps the numeric functions and 17 the string ones; 15 passes both.
    if ((section == 16 && str) || (section == 17 && !str)) continue;
    if (first) dump_eol();
    first = false;
    dump_text("User defined function FN" + f.name + " found on line ");
    dump_put_int(f.line);
    dump_eol();
  }
}

// ---- RETRY --------------------------------------------------------------------

void dump_retry(uint32_t level, uint32_t depth) {
  dump_eol();
  dump_text("RETRY ");
  uint16_t line = 0;
  uint32_t stmt = 0;
  // The current level's failing statement is in the globals. For a lower level it was saved in the
  // entry of the level above when that call was made, hence level + 1. A line of 0 means there is
  // nothing to retry.
  if (level == depth) {
    line = g_failing_line;
    stmt = g_failing_stmt_offset;
  } else if (level + 1 < g_call_levels.size()) {
    line = g_call_levels[level + 1].failing_line;
    stmt = g_call_levels[level + 1].failing_stmt;
  }
  uint8_t* rec = level == depth && g_cur_program != nullptr ? g_cur_program : level_record(level);
  if (line == 0 || rec == nullptr) {
    dump_text("not active");
    dump_eol();
    return;
  }
  dump_text("active");
  dump_eol();
  dump_text("  Statement:");
  dump_eol();
  std::string text;
  {
    // Looking up the line can raise an error, which the guard catches so that the report goes on.
    // The text is then empty, as it is when the record found has another line number, and the
    // arrow is written alone.
    ErrGuard guard;
    const uint32_t off = prog_find_line_in(line, rec);
    if (!guard.failed() && prog_record_line(rec + off) == line) {
      text = dbg_statement_text(rec, line, stmt, off, 0, 0);
    }
  }
  dump_text("-->" + text);
  dump_eol();
}

}  // namespace

void dump_active_programs() {
  const uint32_t depth = g_call_depth;
  const std::string work = record_name(g_console_program);
  // With nothing called and no named program there is nothing to list, so the heading is left out
  // too.
  if (depth == 0 && !printable_start(work)) return;
  dump_eol();
  dump_text("*** ACTIVE PROGRAMS");
  dump_eol();
  dump_eol();
  // The total adds the console program and every block in the workspace list, whether or not it is
  // active. A program running on two levels appears twice in the list below but counts once here.
  uint64_t total = g_console_program != nullptr ? prog_header(g_console_program)->used_end : 0;
  for (const WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    if (n->block != nullptr) total += prog_header(n->block)->used_end;
  }
  for (uint32_t level = 0; level <= depth; ++level) {
    std::string name = level_program_name(level, depth);
    // Drops the directory part before the name is cut or padded to 8 characters; otherwise a long
    // path would leave no room for the program's own name.
    const size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    uint8_t* rec = level_record(level);
    if (level == 0 && !printable_start(name)) name = "Console";
    name.resize(8, ' ');
    std::string num = std::to_string(level);
    if (num.size() < 3) num.insert(0, 3 - num.size(), ' ');
    std::string size = std::to_string(rec != nullptr ? prog_header(rec)->used_end : 0);
    if (size.size() < 6) size.insert(0, 6 - size.size(), ' ');
    dump_text("  " + num + " " + name + " (" + size + ")  ");
    // Puts three programs on a line: levels 2, 5, 8 and so on end one, and the last level closes a
    // line that is not full.
    if (level % 3 == 2 || level == depth) dump_eol();
  }
  dump_eol();
  dump_text("    TOTAL PROGRAM SPACE USED = ");
  dump_put_int(static_cast<int64_t>(total));
  dump_eol();
}

void dump_level_block(int section, uint32_t level, uint32_t depth) {
  dump_eol();
  dump_text("*** ENVIRONMENT LEVEL = ");
  dump_put_int(level);
  std::string name = level_program_name(level, depth);
  if (level == 0 && !printable_start(name)) name = "No program currently loaded";
  // From column 40, "PROGRAM = " and a name of 30 characters end at column 79. Longer names get
  // their own line, indented to column 5.
  if (name.size() < 31) {
    dump_pad(40);
  } else {
    dump_eol();
    dump_pad(5);
  }
  dump_text("PROGRAM = " + name);
  dump_eol();
  if (level > 0 && level_valid(level)) {
    const CallLevel& lv = g_call_levels[level];
    const std::string caller = caller_name(lv);
    // A set console_mode takes precedence even when the caller has a name, and the calling line
    // number is then not shown.
    if (!printable_start(caller) || lv.console_mode != 0) {
      dump_text("    Called from console mode");
    } else {
      dump_text("    Called by " + caller);
      if (caller.size() > 50) {
        dump_eol();
        dump_pad(11);
      }
      dump_text(" at line number ");
      dump_put_int(lv.return_line);
    }
    dump_eol();
  }
  switch (section) {
    case 0:
    case 1:
      dump_active_programs();
      dump_vars(section, level, depth);
      // The full report passes 2, which selects loops and subroutines alike, and 15 in the next
      // call for functions of both types. The section number itself would not select the functions
      // properly.
      dump_stack_frames(2, level, depth);
      dump_user_fns(15, level);
      dump_retry(level, depth);
      break;
    case 2:
    case 4:
    case 5:
    case 6:
      dump_stack_frames(section, level, depth);
      break;
    case 15:
    case 16:
    case 17:
      dump_user_fns(section, level);
      break;
    case 33:
      dump_retry(level, depth);
      break;
    default:
      // Sections 7 to 14 are the variable lists, which kind_matches tells apart. Any other number
      // leaves just the level heading.
      if (section >= 7 && section <= 14) dump_vars(section, level, depth);
      break;
  }
}
