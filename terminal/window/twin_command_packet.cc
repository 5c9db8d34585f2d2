// The packet form of the window command engine: the operand reader, the
// group-0 dispatcher and its commands on the stack, the saved list, the
// function keys, scrolling, regions and panels, attribute and colour.
// CREATE, SHAPE and PANEL CREATE, the put commands and the queries live
// beside it (twin_command_*.cc).
#include <cstring>
#include <map>
#include <string>

#include "files/files.h"
#include "terminal/term_def_format.h"
#include "terminal/term_output.h"
#include "terminal/window/twin_command.h"
#include "terminal/window_verb.h"
#include "values/memory.h"

// ---- the operand reader ---------------------------------------------------------------

int TwinOperands::byte() {
  // At the end of the operands this returns 0 without moving, and 0 is also a legal value, so
  // callers must test bad.
  if (at + 1 > bytes.size()) {
    bad = true;
    return 0;
  }
  return bytes[at++];
}

// A signed word, high byte first: FF FF reads as -1, one of the special coordinates. A short read
// moves to the end, so every later read of a byte or word fails too.
int TwinOperands::number() {
  if (at + 2 > bytes.size()) {
    bad = true;
    at = bytes.size();
    return 0;
  }
  const int v = static_cast<int16_t>(mem_load_be_word(&bytes[at]));
  at += 2;
  return v;
}

int TwinOperands::count() {
  if (at + 2 > bytes.size()) {
    bad = true;
    at = bytes.size();
    return 0;
  }
  // Only the top four values turn negative: 0xFFFC to 0xFFFF become -4 to -1, the special counts
  // of the put and get families. 0xFFFB stays 65531, so long runs are still possible.
  const int v = mem_load_be_word(&bytes[at]);
  at += 2;
  return v >= 0xFFFC ? v - 0x10000 : v;
}

// The record is a byte 4, a length of 0 to 8 and the characters. The result is blank-padded and
// has no terminating zero, and a failure leaves it all blanks.
bool TwinOperands::name(char out[8]) {
  std::memset(out, ' ', 8);
  if (at + 2 > bytes.size() || bytes[at] != 4 || bytes[at + 1] > 8 || at + 2 + bytes[at + 1] > bytes.size()) {
    bad = true;
    at = bytes.size();
    return false;
  }
  std::memcpy(out, &bytes[at + 2], bytes[at + 1]);
  at += 2u + bytes[at + 1];
  return true;
}

// The pointer leads into the operand bytes themselves, so it holds only while that vector is
// unchanged. A zero length is valid and does not set bad.
const uint8_t* TwinOperands::string(uint32_t* length) {
  if (at + 2 > bytes.size() || at + 2 + mem_load_be_word(&bytes[at]) > bytes.size()) {
    bad = true;
    at = bytes.size();
    *length = 0;
    return nullptr;
  }
  *length = mem_load_be_word(&bytes[at]);
  const uint8_t* p = bytes.data() + at + 2;
  at += 2 + *length;
  return p;
}

// Takes whatever is left and cannot fail; a length of 0 means nothing followed.
const uint8_t* TwinOperands::rest(uint32_t* length) {
  *length = static_cast<uint32_t>(bytes.size() - at);
  const uint8_t* p = bytes.data() + at;
  at = bytes.size();
  return p;
}

// Reads one option record and moves past it only on success. The value points into the operands.
// Most codes take two bytes, while a NAME of five characters takes seven: code, length and text.
bool twin_next_option(TwinOperands* ops, TwinOption* out) {
  const size_t left = ops->bytes.size() - ops->at;
  const uint8_t* p = ops->bytes.data() + ops->at;
  if (left < 2) {
    ops->bad = true;
    return false;
  }
  out->code = p[0];
  out->value = p + 1;
  out->length = 1;
  size_t used = 2;
  if (out->code == TOPT_TITLE || out->code == TOPT_NAME) {
    out->value = p + 2;
    out->length = p[1];
    used = 2u + p[1];
  } else if (out->code == TOPT_CONTENTS) {
    if (left < 3) {
      ops->bad = true;
      return false;
    }
    out->value = p + 3;
    out->length = mem_load_be_word(p + 1);
    used = 3u + out->length;
  } else if (out->code == TOPT_BORDER || out->code == TOPT_INIT) {
    // CHAR x and FORMAT d carry a third byte.
    if (p[1] == 2 || (out->code == TOPT_BORDER && p[1] == 4)) used = 3;
  }
  // Tested before the position moves, since the lengths come from the packet. After a false return
  // the contents of out must not be used.
  if (used > left) {
    ops->bad = true;
    return false;
  }
  ops->at += used;
  return true;
}

// Only the stack is searched, so a saved window counts as not found. Null means the error has been
// set already and the caller just returns.
WindowRecord* twin_named_or_current(const char* name8, bool named) {
  if (!named) return g_cur_window;
  WindowRecord* w = twin_find_on_stack(name8);
  if (w == nullptr) twin_fail(88);
  return w;
}

namespace {

// The common ending of commands that changed the stack or the layout: modes of the window now
// current, then the cursor, and the flush last.
void finish() {
  twin_restore_modes(g_cur_window);
  twin_position_cursor();
  twin_paint_flush();
}

// A NAME option, the only option of these commands: named is set when one
// was given. False with the packet malformed.
bool name_option(TwinOperands* ops, char name8[8], bool* named) {
  *named = false;
  std::memset(name8, ' ', 8);
  while (ops->more()) {
    TwinOption o;
    if (!twin_next_option(ops, &o)) return false;
    // A name over eight characters is passed over like any other option: named stays false and the
    // command works as if no name was given.
    if (o.code == TOPT_NAME && o.length <= 8) {
      std::memcpy(name8, o.value, o.length);
      *named = true;
    }
  }
  return true;
}

// Qualifiers 2 and 12 empty both the stack and the saved list. Any other form takes a name and
// looks on the stack first, then among the saved windows.
void cmd_delete(TwinOperands* ops, int qualifier) {
  TerminalScreenState* s = twin_screen();
  if (qualifier == 2 || qualifier == 12) {
    // The saved windows are stacked invisibly above the current one so
    // that one sweep drops them all.
    while (g_twin_saved != nullptr) {
      // Each round takes the head of the saved list. The next pointer must be read before
      // twin_link_top relinks the record, and both counters follow the window by hand.
      WindowRecord* w = g_twin_saved;
      g_twin_saved = w->below;
      if (g_twin_saved != nullptr) g_twin_saved->above = nullptr;
      w->visibility = 0;
      twin_link_top(w);
      ++s->windows_on_stack;
      --s->windows_saved;
    }
    // A count of 1 leaves nothing above the bottom window to drop. Qualifier 12 goes on to clear
    // the window that remains.
    if (s->windows_on_stack > 1) twin_drop_all(qualifier == 2);
    if (qualifier == 12) twin_clear_window(g_cur_window);
    finish();
    return;
  }
  char name[8];
  if (!ops->name(name)) return;
  if (WindowRecord* w = twin_find_on_stack(name); w != nullptr) {
    if (w->flags & TWF_BASE) {
      twin_fail(72);
      return;
    }
    // Noted before the drop, because afterwards g_cur_window can no longer tell whether the
    // dropped window was the current one.
    const bool current = w == g_cur_window;
    twin_drop(w);
    if (current) twin_highlight(g_cur_window, 1, 1);
    return;
  }
  if (WindowRecord* w = twin_find_saved(name); w != nullptr) {
    twin_drop_saved(w);
    return;
  }
  twin_fail(88);
}

void cmd_select(TwinOperands* ops, int qualifier) {
  char name[8];
  if (!ops->name(name)) return;
  WindowRecord* w = twin_find_on_stack(name);
  if (w == nullptr) {
    twin_fail(88);
    return;
  }
  // Selecting the window that is already current does nothing. Qualifier 10 turns off the flag
  // that twin_select gets in every other case.
  if (w != g_cur_window) twin_select(w, qualifier != 10);
}

void cmd_push(TwinOperands* ops) {
  char name[8];
  bool named;
  if (!name_option(ops, name, &named)) return;
  if (twin_free_count() == 0) {
    twin_fail(71);
    return;
  }
  // Error 88 here means the name is already taken on the stack, where other commands use it for a
  // name not found. Without a name, twin_push gets null.
  if (named && twin_find_on_stack(name) != nullptr) {
    twin_fail(88);
    return;
  }
  if (twin_push(named ? name : nullptr)) finish();
}

// Drops the current window whatever its name. The base window is refused, so the stack keeps at
// least that one, and g_cur_window is read again after the drop for the highlight.
void cmd_pop() {
  WindowRecord* w = g_cur_window;
  if (w->flags & TWF_BASE) {
    twin_fail(72);
    return;
  }
  twin_drop(w);
  twin_highlight(g_cur_window, 1, 1);
}

void cmd_move(TwinOperands* ops) {
  // The two declarators are evaluated in order, so the column is read first, as it lies in the
  // packet. The move calls below take the row first.
  const int column = ops->number(), row = ops->number();
  char name[8];
  bool named;
  if (ops->bad || !name_option(ops, name, &named)) return;
  WindowRecord* w = twin_named_or_current(name, named);
  if (w == nullptr) return;
  if (column < 0 || row < 0) {
    twin_fail(87);
    return;
  }
  // Moving the base window shifts the origin of the screen on the plane instead, so the limit is
  // tested with the screen's size and not the window's. A sum equal to the limit still fits.
  if (w->flags & TWF_BASE) {
    if (column + twin_cols() > TWIN_PLANE_LIMIT || row + twin_rows() > TWIN_PLANE_LIMIT) {
      twin_fail(87);
      return;
    }
    if (column != g_twin_origin_col || row != g_twin_origin_row) twin_move_origin(row, column);
    return;
  }
  if (column + w->width > TWIN_PLANE_LIMIT || row + w->height > TWIN_PLANE_LIMIT) {
    twin_fail(87);
    return;
  }
  if (column != w->origin_col || row != w->origin_row) twin_move(w, row, column);
}

void cmd_save(TwinOperands* ops, int qualifier) {
  char name[8];
  if (!ops->name(name)) return;
  // The new name must be free in both lists, because cmd_delete looks it up in one after the other
  // and would reach only the first.
  if (twin_find_on_stack(name) != nullptr || twin_find_saved(name) != nullptr) {
    twin_fail(88);
    return;
  }
  WindowRecord* cur = g_cur_window;
  // Qualifier 16 hands the current window itself to twin_save; all other forms save a copy and
  // leave the window in use.
  if (qualifier == 16) {
    twin_save(cur, name);
    return;
  }
  if (cur->flags & TWF_BASE) {
    twin_fail(72);
    return;
  }
  if (twin_free_count() == 0) {
    twin_fail(71);
    return;
  }
  // The copy lies exactly over the window: taken off the stack again, it
  // leaves the screen as it was.
  const bool highlighted = cur->highlighted;
  // Pushes an unnamed window that becomes current; its record is then taken off the stack and
  // serves as the copy. The highlight state was read before this because the push can change it.
  if (!twin_push(nullptr)) return;
  WindowRecord* copy = g_cur_window;
  twin_unlink(copy);
  if (highlighted) twin_highlight_planes(cur, 1);
  TerminalScreenState* s = twin_screen();
  // As with twin_link_top in cmd_delete, the caller keeps the stack count in step with the
  // unlinking.
  --s->windows_on_stack;
  std::memcpy(copy->name, name, 8);
  copy->flags &= static_cast<uint8_t>(~TWF_PUSHED);
  // Goes in at the head, which keeps the saved list newest first. The head has a null above
  // pointer, and the old head must point back to the copy.
  copy->below = g_twin_saved;
  copy->above = nullptr;
  if (g_twin_saved != nullptr) g_twin_saved->above = copy;
  g_twin_saved = copy;
  ++s->windows_saved;
  finish();
}

// The terminal's function keys: the input-key entries of positive code.
int function_key_count() {
  // The list is a word with its total length, then entries of a length byte, a signed code word
  // and the rest. An entry 05 00 03 .. .. counts; one whose code is FF FE, or -2, does not.
  const uint8_t* def = g_term_cur.def;
  if (def == nullptr) return 0;
  const uint8_t* list = def + tdef_word(def, TDEF_WORD_KEYS);
  const int total = tdef_be16(list);
  int n = 0;
  for (int at = 0; at + 3 <= total;) {
    const int len = list[2 + at];
    // A length under 4 or past the total ends the walk with the count so far; a zero length would
    // otherwise loop forever.
    if (len < 4 || at + len > total) break;
    if (static_cast<int16_t>(tdef_be16(list + 2 + at + 1)) > 0) ++n;
    at += len;
  }
  return n;
}

void cmd_fkeys(TwinOperands* ops) {
  char name[8];
  bool named = false;
  std::memset(name, ' ', 8);
  // The NAME option, then a 0 byte, then the key string.
  while (ops->more() && ops->bytes[ops->at] != 0) {
    TwinOption o;
    if (!twin_next_option(ops, &o)) return;
    if (o.code == TOPT_NAME && o.length <= 8) {
      std::memcpy(name, o.value, o.length);
      named = true;
    }
  }
  // The loop stops at the 0 byte, taken here, or at the end of the operands. In the second case
  // byte() sets bad and twin_packet_command reports 89.
  if (ops->byte() != 0 || ops->bad) return;
  WindowRecord* w = twin_named_or_current(name, named);
  if (w == nullptr) return;
  uint32_t n;
  const uint8_t* keys = ops->rest(&n);
  // Nothing after the 0 byte clears all the keys of the window.
  if (n == 0) {
    twin_fkeys_release(w);
    return;
  }
  // The set as it is, then the entries replacing theirs, in key order.
  std::map<int, std::string> set;
  if (const TwinFkeySet* old = w->fkeys; old != nullptr && old->defs != nullptr) {
    // The stored form is the same as the packet's: key number, text length, text, with no gap
    // between entries.
    for (uint32_t at = 0; at + 2 <= old->size && at + 2 + old->defs[at + 1] <= old->size;
         at += 2u + old->defs[at + 1]) {
      set.emplace(old->defs[at], std::string(reinterpret_cast<const char*>(old->defs + at + 2), old->defs[at + 1]));
    }
  }
  const int limit = function_key_count();
  // Changes go only into the map, so an error halfway leaves the window's keys as they were. For
  // example 03 02 'A' 'B' 05 00 sets key 3 to AB and removes key 5. With no terminal definition
  // the limit is 0 and every key is refused.
  for (uint32_t at = 0; at < n;) {
    const int key = keys[at];
    if (key == 0 || key > limit) {
      twin_fail(95);
      return;
    }
    if (at + 2 > n || at + 2 + keys[at + 1] > n) {
      twin_fail(46);
      return;
    }
    const int len = keys[at + 1];
    if (len == 0) {
      set.erase(key);
    } else {
      set[key] = std::string(reinterpret_cast<const char*>(keys + at + 2), static_cast<size_t>(len));
    }
    at += 2u + static_cast<uint32_t>(len);
  }
  // Removing the last key releases the set, so a window never keeps an empty one from here.
  if (set.empty()) {
    twin_fkeys_release(w);
    return;
  }
  std::string defs;
  // The map gives ascending key order. Key and size both fit a byte, since each came from a single
  // byte.
  for (const auto& [key, text] : set) {
    defs.push_back(static_cast<char>(key));
    defs.push_back(static_cast<char>(text.size()));
    defs += text;
  }
  TwinFkeySet* shared = w->fkeys;
  // With one reference the record can be changed in place; otherwise a new record is needed so
  // that the other windows keep their keys.
  const bool own = shared != nullptr && shared->refs == 1;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(defs.size()));
  auto* made = own ? nullptr : static_cast<TwinFkeySet*>(mem_alloc(sizeof(TwinFkeySet)));
  // Both blocks are obtained before the old set is touched, so running out of memory leaves the
  // window's keys intact.
  if (bytes == nullptr || (!own && made == nullptr)) {
    mem_free(bytes);
    mem_free(made);
    twin_fail(33);
    return;
  }
  std::memcpy(bytes, defs.data(), defs.size());
  if (own) {
    // Only the bytes are exchanged; the record keeps its reference count and its place in the
    // screen's list.
    mem_free(shared->defs);
    shared->defs = bytes;
    shared->size = static_cast<uint32_t>(defs.size());
    return;
  }
  // A set other windows share stays theirs.
  twin_fkeys_release(w);
  TerminalScreenState* s = twin_screen();
  // The clearing gives null links. The new set then becomes the head of the doubly linked list,
  // and the old head, if there is one, must point back to it.
  std::memset(made, 0, sizeof *made);
  made->refs = 1;
  made->defs = bytes;
  made->size = static_cast<uint32_t>(defs.size());
  made->next = static_cast<TwinFkeySet*>(s->fkey_sets);
  if (made->next != nullptr) made->next->prev = made;
  s->fkey_sets = made;
  w->fkeys = made;
}

void cmd_resize(TwinOperands* ops) {
  const int columns = ops->number(), rows = ops->number();
  if (ops->bad) return;
  char name[8];
  std::memset(name, ' ', 8);
  bool named = false;
  int updown = 0, leftright = 0;
  while (ops->more()) {
    TwinOption o;
    if (!twin_next_option(ops, &o)) return;
    if (o.code == TOPT_NAME && o.length <= 8) {
      std::memcpy(name, o.value, o.length);
      named = true;
    } else if (o.code == TOPT_UPDOWN) {
      updown = o.value[0];
    } else if (o.code == TOPT_LEFTRIGHT) {
      leftright = o.value[0];
    }
  }
  // The size is tested before the name is looked up, so a bad size gives 93 even when the window
  // does not exist.
  if (columns <= 0 || rows <= 0) {
    twin_fail(93);
    return;
  }
  WindowRecord* w = twin_named_or_current(name, named);
  if (w != nullptr) twin_resize(w, rows, columns, updown, leftright);
}

void cmd_scroll(TwinOperands* ops, int qualifier) {
  WindowRecord* w = g_cur_window;
  // Qualifiers 0 and 1 only store the window's scroll switch; nothing moves on the screen.
  if (qualifier == 0 || qualifier == 1) {
    w->scroll = static_cast<uint8_t>(qualifier);
    return;
  }
  if (qualifier < 6 || qualifier > 9 || !ops->more()) return;
  int count = ops->number();
  if (count == 0) return;
  int direction = qualifier - 6;  // 0 up, 1 down, 2 left, 3 right
  // A negative count scrolls the other way: flipping the low bit swaps up with down and left with
  // right. Qualifier 6 with -3 scrolls three lines down.
  if (count < 0) {
    count = -count;
    direction ^= 1;
  }
  // Caps the work at the index of the last row or column: with last_inner_row 23, a count of 40
  // becomes 23.
  const int limit = direction < 2 ? w->last_inner_row : w->last_inner_col;
  if (count > limit) count = limit;
  for (int i = 0; i < count; ++i) twin_scroll_line(direction, 0);
}

void cmd_ioregion(TwinOperands* ops, int qualifier) {
  WindowRecord* w = g_cur_window;
  if (qualifier == 4) {
    // Read before the panel selection below, which may alter the window's flags.
    const bool active = (w->flags & TWF_AREA) != 0;
    // An index equal to panel_count lies one past the last panel and stands for none, as in
    // cmd_panel with qualifier 0.
    if (w->selected_panel >= 0) twin_panel_select(w->panel_count, 0);
    if (active) twin_ioregion_delete();
    w->panel_count = 0;
    w->regions = 0;
    finish();
    return;
  }
  // Size comes before position in the packet, but twin_ioregion_create takes the position first.
  const int columns = ops->number(), rows = ops->number(), column = ops->number(), row = ops->number();
  if (ops->bad) return;
  if (columns == 0 || rows == 0) {
    twin_fail(93);
    return;
  }
  if (twin_ioregion_create(column, row, columns, rows)) finish();
}

void cmd_panel(TwinOperands* ops, int qualifier) {
  WindowRecord* w = g_cur_window;
  if (qualifier == 3) {
    twin_cmd_panel_create(ops);
    return;
  }
  if (qualifier == 0) {
    twin_panel_select(w->panel_count, 0);
    return;
  }
  char name[8];
  if (!ops->name(name)) return;
  // Panels are looked up in the current window only. The index found here is good until panels are
  // created or deleted.
  const int index = twin_find_panel(w, name);
  if (index < 0) {
    twin_fail(88);
    return;
  }
  if (qualifier == 4) {
    twin_panel_delete(index);
  } else {
    twin_panel_select(index, 0);
  }
}

void cmd_attr(TwinOperands* ops) {
  const int attribute = ops->byte();
  if (ops->bad) return;
  // Only the low five bits are accepted; the underlying state is left alone on error.
  if (attribute & 0xE0) {
    twin_fail(73);
    return;
  }
  WindowRecord* w = g_cur_window;
  uint8_t attr = static_cast<uint8_t>(attribute);
  // With a low colour defined, low intensity is shown by that colour. The normal colour is saved
  // only on the first switch, or a second low attribute would save the low colour over it.
  // Attribute 0x02 is stored as 0x12, which twin_emit_attribute sends as 0x03.
  if (w->flags & TWF_LOW_DEFINED) {
    if (!(attr & 0x01)) {
      if (!(w->flags & TWF_LOW_ON)) {
        w->low_saved_colour = w->colour;
        w->colour = w->low_colour;
        w->flags |= TWF_LOW_ON;
      }
      attr |= 0x10;
    } else if (w->flags & TWF_LOW_ON) {
      w->colour = w->low_saved_colour;
      w->flags &= static_cast<uint8_t>(~TWF_LOW_ON);
    }
  }
  w->attr = attr;
  twin_send_modes(w->colour, w->attr);
  twin_paint_flush();
}

void cmd_colour(TwinOperands* ops) {
  const int colour = ops->byte();
  // The operand is read before the colour test, so a missing byte is still reported on a terminal
  // without colour.
  if (ops->bad || !twin_screen()->colour_capable) return;
  WindowRecord* w = g_cur_window;
  // While the low colour is showing, the new colour is only kept for the return to high intensity,
  // and nothing is sent.
  if (w->flags & TWF_LOW_ON) {
    w->low_saved_colour = static_cast<uint8_t>(colour);
    return;
  }
  if (colour == w->colour) return;
  w->colour = static_cast<uint8_t>(colour);
  twin_send_modes(w->colour, w->attr);
  twin_paint_flush();
}

void cmd_getinfo(TwinOperands* ops) {
  char name[8];
  bool named;
  if (!name_option(ops, name, &named)) return;
  // Only windows on the stack can be asked about; a saved one gives 88.
  WindowRecord* w = twin_named_or_current(name, named);
  if (w == nullptr) return;
  uint8_t info[TWIN_INFO_SIZE];
  twin_info_record(w, info);
  twin_write_answer(info, TWIN_INFO_SIZE);
}

// The qualifier is -1 when the packet has none, so sub-command 7 without a qualifier switches
// wrapping on.
void group0(TwinOperands* ops, int sub, int qualifier) {
  switch (sub) {
    case 0: twin_cmd_create(ops); return;
    case 1: cmd_delete(ops, qualifier); return;
    case 2: cmd_select(ops, qualifier); return;
    case 3: cmd_push(ops); return;
    case 4: cmd_pop(); return;
    case 5: cmd_move(ops); return;
    case 6: cmd_save(ops, qualifier); return;
    case 7: g_cur_window->wrap = qualifier != 0 ? 1 : 0; return;
    case 8: cmd_fkeys(ops); return;
    case 9: twin_cmd_shape(ops, qualifier); return;
    case 10: cmd_resize(ops); return;
    case 11: cmd_scroll(ops, qualifier); return;
    case 12: twin_refresh_screen(); return;
    case 13: {
      char name[8];
      if (!ops->name(name)) return;
      WindowRecord* w = twin_find_saved(name);
      if (w == nullptr) {
        twin_fail(88);
        return;
      }
      twin_restore(w);
      return;
    }
    case 14: cmd_ioregion(ops, qualifier); return;
    case 15: cmd_panel(ops, qualifier); return;
    case 16: twin_cmd_put(ops); return;
    case 17:
      // There must be a second window to change to; the one directly below the current window is
      // selected.
      if (twin_screen()->windows_on_stack < 2 || g_cur_window->below == nullptr) {
        twin_fail(13);
        return;
      }
      twin_select(g_cur_window->below, 1);
      return;
    case 18: cmd_attr(ops); return;
    case 30: cmd_getinfo(ops); return;
    case 31: cmd_colour(ops); return;
    default:
      if (sub >= 19 && sub <= 29) {
        twin_cmd_put_family(ops, sub);
        return;
      }
      twin_fail(65535);
      return;
  }
}

}  // namespace

int twin_write_answer(const uint8_t* answer, uint32_t n) {
  // The length word counts 9 + n and the answer starts at byte 11.
  if (n > 0xFFFF - TWIN_PKT_LENGTH_BASE) {
    twin_fail(33);
    return 0;
  }
  // The packet head is kept aside and put back after growing, so the result does not depend on the
  // buffer keeping its contents.
  uint8_t head[TWIN_PKT_OPERANDS];
  std::memcpy(head, g_io_buffer, TWIN_PKT_OPERANDS);
  if (g_io_buffer_cap < TWIN_PKT_OPERANDS + n) {
    if (buf_io_reserve(TWIN_PKT_OPERANDS + n) != 0 || g_io_buffer_cap < TWIN_PKT_OPERANDS + n) {
      twin_fail(33);
      return 0;
    }
    std::memcpy(g_io_buffer, head, TWIN_PKT_OPERANDS);
  }
  // memmove allows an answer that already lies inside the I/O buffer.
  std::memmove(g_io_buffer + TWIN_PKT_OPERANDS, answer, n);
  twin_packet_lengths(g_io_buffer, g_io_buffer + TWIN_PKT_OPERANDS + n);
  return 1;
}

void twin_packet_command(int group) {
  // The operands are copied out first: an answer may regrow the buffer.
  const uint32_t length = mem_load_be_word(g_io_buffer);
  // The length word does not count its own two bytes. The end is held to the buffer's capacity, so
  // a length that is too large cannot lead to reads past it.
  uint32_t end = 2 + length;
  if (end > g_io_buffer_cap) end = g_io_buffer_cap;
  const int code = g_io_buffer[10];
  const int sub = code & 0x7F;
  uint32_t start = TWIN_PKT_OPERANDS;
  int qualifier = -1;
  // The flagged sub-command has its qualifier as the first byte after the head, and the operands
  // then start one byte later.
  if (code & TWIN_QUALIFIER_BIT) {
    if (end <= start) {
      twin_fail(89);
      return;
    }
    qualifier = g_io_buffer[start++];
  }
  TwinOperands ops;
  if (end > start) ops.bytes.assign(g_io_buffer + start, g_io_buffer + end);
  if (group == 0) {
    group0(&ops, sub, qualifier);
  } else {
    twin_query(&ops, sub, qualifier);
  }
  // A packet cut short is malformed, whatever was done with its head.
  if (ops.bad && g_io_status == 0) twin_fail(89);
}
