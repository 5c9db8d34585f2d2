// Variable store: space checks, moving the string work area, compaction by
// sliding, garbage collection of default-valued variables and the
// free-slot chain rebuild.
#include <vector>

#include "interpreter/control_stack.h"
#include "interpreter/var_store.h"
#include "values/errors.h"

namespace {

// Finds room for variable blocks by moving the string work area and closing gaps in the heap. The
// heap runs from g_heap_base to g_heap_tail, with the string area above it and g_strarea_limit as
// the end; all are offsets from g_partition_base. Requests arrive in the shared g_var_alloc
// fields, and var_check_space and var_make_room fall back on var_compact when space is short.
// Compaction drops unused slots, slides blocks down, repairs the pointers to them and pulls the
// strings after the heap. Block offsets held across these calls go stale and must be read again
// from the slot table.
constexpr uint32_t MOVE_PIECE = 65528;  // large moves go in pieces

inline bool guarded_error() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }
uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Adds the room above the strings, the gap below them and the freed heap bytes, less the request.
// With limit 10000, top 6000, base 5020, tail 5000, 300 free and 1000 needed, that is 3320. It is
// signed because the result may be negative.
int64_t available_bytes() {
  return static_cast<int64_t>(g_strarea_limit) - g_strarea_top + (static_cast<int64_t>(g_strarea_base) - g_heap_tail) +
         g_heap_free - g_var_alloc_need;
}

bool string_cell_on_stack() {
  for (ValueCell* c = g_vstack_top; c < g_vstack_base; ++c) {
    if (c->kind == VALUE_STRING) return true;
  }
  return false;
}

// Moves the used part of the string work area so that it starts at
// new_base, and re-points every string cell on the value stack (and the
// string mark of the request) that lies in it.
void move_string_area(uint32_t new_base) {
  // There is no limit check here: the caller must have made sure that the used part fits at
  // new_base.
  uint32_t base = g_strarea_base;
  uint32_t top = g_strarea_top;
  if (new_base == base) return;
  uint32_t len = top - base;
  // memmove copes with the overlap; the pieces keep single moves short.
  if (new_base < base) {
    for (uint32_t done = 0; done < len;) {
      uint32_t n = len - done < MOVE_PIECE ? len - done : MOVE_PIECE;
      std::memmove(g_partition_base + new_base + done, g_partition_base + base + done, n);
      done += n;
    }
  } else {
    for (uint32_t left = len; left > 0;) {
      uint32_t n = left < MOVE_PIECE ? left : MOVE_PIECE;
      left -= n;
      std::memmove(g_partition_base + new_base + left, g_partition_base + base + left, n);
    }
  }
  for (ValueCell* c = g_vstack_top; c < g_vstack_base; ++c) {
    // The upper bound is inclusive so that an empty string standing right at the top moves along
    // too.
    if (c->kind == VALUE_STRING && c->low >= base && c->low <= top) c->low = c->low - base + new_base;
  }
  if (g_var_alloc_string_mark >= base && g_var_alloc_string_mark <= top && g_var_alloc_string_mark != 0) {
    g_var_alloc_string_mark = g_var_alloc_string_mark - base + new_base;
  }
  g_strarea_base = new_base;
  g_strarea_top = new_base + len;
}

// A reference cell holds a slot number, so a slot freed while referenced could come to mean
// another variable.
bool slot_on_stack(uint16_t slot) {
  for (ValueCell* c = g_vstack_top; c < g_vstack_base; ++c) {
    if (c->kind == VALUE_REF && var_ref_slot(c) == slot) return true;
  }
  return false;
}

bool slot_is_for_variable(uint16_t slot) {
  // The frame at offset 0 is the bottom of the control stack and is tested too before the walk
  // ends.
  for (uint32_t f = g_ctl_top;; f = ctl_u32(f + CTL_PREV)) {
    if (ctl_u32(f + CTL_KIND) == CTL_FOR && ctl_u16(f + CTL_FOR_SLOT) == slot) return true;
    if (f == 0) return false;
  }
}

uint32_t level_first_slot() {
  return g_cur_call_level == 0 ? 0 : ctl_u16(g_cur_call_level + CTL_CALL_FIRST_SLOT);
}

// Marks the slots on the current level's free-slot chain.
void mark_chain(std::vector<uint8_t>& marks) {
  uint32_t count = var_level_slot_count();
  marks.assign(count + 1, 0);
  // A free slot's entry holds the number of the next free slot, with 0 as the end. The guard
  // bounds the walk even if the chain loops.
  uint32_t guard = count + 1;
  for (uint32_t s = var_level_free_head(); s != 0 && s < count && guard-- > 0; s = var_slot_entry(s)) {
    marks[s] = 1;
  }
}

// These fixed slots are kept by the collector even when their contents are empty.
bool protected_string(uint32_t slot) { return slot == 2 || slot == 4; }
bool protected_array(uint32_t slot) { return slot == 3 || (slot >= 5 && slot <= VAR_FSM_SLOT); }

void free_with_release(uint32_t b) {
  // The release flag is put back afterwards, but the mode and block of the current request stay
  // overwritten.
  uint8_t saved = g_var_alloc_release;
  g_var_alloc_release = 1;
  g_var_alloc_mode = VAR_FREE_BLOCK;
  g_var_alloc_block = b;
  var_alloc();
  g_var_alloc_release = saved;
}

// Size a block keeps when it slides in a trimming compaction.
uint32_t trimmed_size(uint32_t b) {
  uint32_t size = var_block_size(b);
  switch (var_block_type(b)) {
    case VAR_STRING:
    // Text is kept to the next multiple of 4: 13 bytes of text keep 16.
    case VAR_ELEMENT: return VS_TEXT + round_up(var_u32(b + VS_LEN), 4);
    case VAR_SLOT_TABLE: {
      uint32_t used = var_level_slot_count();
      uint32_t spare = (var_u32(b + VST_HIGHEST) + 1 - used) * 4;
      // Leaves 4 to 256 bytes of spare entries: 100 used slots take 400 bytes and keep 512.
      if (spare > 256) return ((used * 4 + 256) & ~255u) + VST_ENTRIES;
      return size;
    }
    case VAR_NAME_TABLE: {
      uint32_t free = var_u32(b + VAR_NT_FREE);
      // Gives up whole multiples of 128: of 300 free bytes 256 go and 44 stay.
      if (free > 128) return size - (free - free % 128);
      return size;
    }
    case VAR_NUM_ARRAY:
    case VAR_STR_ARRAY: {
      uint32_t width = var_block_type(b) == VAR_NUM_ARRAY ? 8 : 4;
      if (var_u32(b + VA_SPARE) > 16) {
        // Keeps room for 16 further elements, and never more than the block already has.
        uint32_t keep = round_up(VA_DATA + (var_u32(b + VA_COUNT) + 16) * width, 4);
        return keep < size ? keep : size;
      }
      return size;
    }
    default: return size;
  }
}

// Moves block b (size `size` before, `ns` after trimming) down to w.
void slide_block(uint32_t b, uint32_t w, uint32_t ns) {
  uint16_t type = var_block_type(b);
  if (type == VAR_NAME_TABLE) {
    // These values are read first because the moves below may overwrite the old header.
    uint32_t area = var_u32(b + VAR_NT_AREA);
    uint32_t count = var_u32(b + VAR_NT_COUNT);
    uint32_t texts = var_u32(b + VAR_NT_END) - var_u32(b + VAR_NT_LOWEST);
    uint32_t new_area = ns - VAR_NT_HEAD;
    // Entries sit at the front of the table and texts at its end, so trimming takes the bytes
    // between them. The entries must move first, since the texts may land on their old place.
    std::memmove(g_partition_base + w, g_partition_base + b, VAR_NT_HEAD + 8 * count);
    std::memmove(g_partition_base + w + VAR_NT_HEAD + new_area - texts,
                 g_partition_base + b + VAR_NT_HEAD + area - texts, texts);
    var_set_u32(w + VB_SIZE, ns);
    var_set_u32(w + VAR_NT_FREE, var_u32(w + VAR_NT_FREE) - (area - new_area));
    var_set_u32(w + VAR_NT_AREA, new_area);
    // These fields are offsets within the partition, not within the block, so they must be worked
    // out anew after a move.
    var_set_u32(w + VAR_NT_FIRST, w + VAR_NT_HEAD);
    var_set_u32(w + VAR_NT_END, w + VAR_NT_HEAD + new_area);
    var_set_u32(w + VAR_NT_LOWEST, w + VAR_NT_HEAD + new_area - texts);
    g_var_names = w;
    var_set_slot_entry(1, w);
    return;
  }
  if (w != b) std::memmove(g_partition_base + w, g_partition_base + b, ns);
  var_set_u32(w + VB_SIZE, ns);
  switch (type) {
    case VAR_STRING:
    case VAR_ELEMENT: var_set_u32(w + VS_CAP, ns - VS_TEXT); break;
    case VAR_SLOT_TABLE:
      var_set_u32(w + VST_HIGHEST, (ns - VST_ENTRIES) / 4 - 1);
      g_var_slots = w;
      break;
    case VAR_NUM_ARRAY:
    case VAR_STR_ARRAY: {
      uint32_t width = type == VAR_NUM_ARRAY ? 8 : 4;
      uint32_t room = (ns - VA_DATA) / width;
      uint32_t count = var_u32(w + VA_COUNT);
      // Trimming may have cut off spare elements, so the count is limited to what still fits.
      if (var_u32(w + VA_SPARE) > room - count) var_set_u32(w + VA_SPARE, room - count);
      break;
    }
    default: break;
  }
  // Owner pointers.
  uint16_t slot = var_u16(w + VB_SLOT);
  if (type == VAR_ELEMENT) {
    // An element's slot field is its index in the array. The array is found through its slot
    // entry, which is right whether or not the array itself has moved yet.
    uint32_t arr = var_slot_entry(var_u32(w + VS_OWNER));
    var_set_u32(arr + VA_DATA + 4 * slot, w);
  } else {
    var_set_slot_entry(type == VAR_SLOT_TABLE ? 0 : slot, w);
  }
}

void slide(bool trim) {
  uint32_t w = g_heap_base;
  for (uint32_t b = g_heap_base; b < g_heap_tail;) {
    // The size is taken before the slide, which can overwrite this header or store a trimmed size
    // in it.
    uint32_t size = var_block_size(b);
    if (var_block_type(b) != VAR_FREE) {
      uint32_t ns = trim ? trimmed_size(b) : size;
      slide_block(b, w, ns);
      w += ns;
    }
    b += size;
  }
  g_heap_tail = w;
  g_heap_free = 0;
}

}  // namespace

bool var_check_space(uint32_t released) {
  // False means nothing moved, with 512 bytes kept in reserve. True tells the caller that
  // compaction ran, so its offsets are stale and the request itself may have changed.
  if (available_bytes() - 512 + released >= 0) return false;
  var_compact(3);
  if (available_bytes() - 512 + released >= 0) return true;
  if (g_var_alloc_mode == VAR_CREATE) {
    // Saved slots that do not fit raise no error: the request is turned into a release for the
    // caller to carry on with.
    if (g_var_alloc_type == VAR_SAVED_SLOTS) {
      g_var_alloc_mode = VAR_RELEASE;
      return true;
    }
    // Other creations empty the value stack and, except for elements, run a release before error
    // 33 is raised.
    g_vstack_top = g_vstack_base;
    if (g_var_alloc_type != VAR_ELEMENT) {
      g_var_alloc_mode = VAR_RELEASE;
      var_alloc();
      g_var_alloc_mode = VAR_CREATE;
    }
  }
  err_raise(33);
  return true;
}

void var_make_room(bool adopt) {
  uint32_t need = g_var_alloc_need;
  uint32_t tail = g_heap_tail;
  uint64_t above = static_cast<uint64_t>(tail) + need + 20;
  g_var_alloc_adopted = 0;
  // When the marked string starts the work area directly behind the heap and no string cell is on
  // the stack, the new block can take over the string where it lies; the area then restarts behind
  // it.
  if (adopt && g_var_alloc_string_mark != 0 && g_var_alloc_string_mark == g_strarea_base &&
      g_strarea_base == tail + 20 && above <= g_strarea_limit && !string_cell_on_stack()) {
    g_strarea_base = g_strarea_top = static_cast<uint32_t>(above);
    g_var_alloc_adopted = 1;
    return;
  }
  // With an empty value stack no string is in use, so the area simply restarts without copying.
  // Compaction sets g_heap_free to 0, so the loop compacts at most once before it raises 33.
  if (g_vstack_top == g_vstack_base) {
    while (above > g_strarea_limit) {
      if (g_heap_free == 0) {
        err_raise(33);
        return;
      }
      var_compact(3);
      above = static_cast<uint64_t>(g_heap_tail) + need + 20;
    }
    g_strarea_base = g_strarea_top = static_cast<uint32_t>(above);
    return;
  }
  if (static_cast<uint64_t>(g_strarea_limit) - g_strarea_top > static_cast<uint64_t>(need) + 80) {
    move_string_area(g_strarea_base + need);
    return;
  }
  if (g_heap_free != 0) {
    var_compact(3);
    // Compaction has put the strings right behind the heap, so they must now move up again by the
    // size of the request.
    uint64_t new_base = static_cast<uint64_t>(g_heap_tail) + need + 20;
    if (new_base + (g_strarea_top - g_strarea_base) <= g_strarea_limit) {
      move_string_area(static_cast<uint32_t>(new_base));
      return;
    }
  }
  err_raise(33);
}

// var_make_room leaves the same 20-byte gap, and its test for taking over a string relies on it.
void var_rebase_strings() { move_string_area(g_heap_tail + 20); }

void var_compact(int mode) {
  mem_bump_epoch();  // blocks move or are freed
  // Mode 1 closes gaps without trimming and does nothing more when there are none.
  if (mode == 1) {
    if (g_heap_free == 0) return;
    slide(false);
    var_rebase_strings();
    return;
  }
  // The order matters: collection adds slots to the free chain, the rebuild then lowers the slot
  // count, and the slide can trim the slot table to it.
  if (mode == 2 && g_cur_call_level == 0) var_collect_garbage();
  if (var_level_free_head() != 0) var_rebuild_free_slots();
  slide(true);
  var_rebase_strings();
}

void var_collect_garbage() {
  mem_bump_epoch();  // blocks move or are freed
  std::vector<uint8_t> free_marks;
  // Free slots must be known beforehand, because their entries are chain links and would be
  // misread as block offsets.
  mark_chain(free_marks);
  uint32_t count = var_level_slot_count();
  if (count > var_highest_slot() + 1) count = var_highest_slot() + 1;
  for (uint32_t slot = 2; slot < count; ++slot) {
    if (free_marks[slot]) continue;
    uint16_t s = static_cast<uint16_t>(slot);
    uint32_t b = var_slot_entry(slot);
    bool collect = false;
    if (b == 0) {
      collect = !protected_array(slot);
    } else {
      switch (var_block_type(b)) {
        case VAR_STRING: collect = !protected_string(slot) && var_u32(b + VS_LEN) == 0; break;
        case VAR_NUM_ARRAY:
        case VAR_STR_ARRAY:
          if (var_u32(b + VA_DIMS) == 0) {
            collect = !protected_array(slot);
          } else if (var_block_type(b) == VAR_STR_ARRAY && !slot_on_stack(s)) {
            uint32_t n = var_u32(b + VA_COUNT);
            for (uint32_t i = 0; i < n; ++i) {
              // The array's offset is read afresh for each element, so it stays right if freeing
              // the previous one moved blocks.
              uint32_t e = var_u32(var_slot_entry(slot) + VA_DATA + 4 * i);
              if (e != 0 && var_u32(e + VS_LEN) == 0) {
                g_var_alloc_mode = VAR_FREE_BLOCK;
                g_var_alloc_block = e;
                var_alloc();
              }
            }
          }
          break;
        case VAR_NUMBER: {
          const ValueCell* c = reinterpret_cast<const ValueCell*>(g_partition_base + b + VN_CELL);
          // A FOR variable that stands at 0 is still needed by its loop.
          collect = c->kind == VALUE_INT && c->low == 0 && !slot_is_for_variable(s);
          break;
        }
        default: break;
      }
    }
    if (!collect || slot_on_stack(s)) continue;
    if (var_name_remove(s) == 0) continue;
    // Read again in case removing the name moved the block.
    b = var_slot_entry(slot);
    if (b != 0) {
      free_with_release(b);
    } else {
      // A slot without a block has nothing to free, so it is linked into the chain by hand.
      var_set_slot_entry(slot, var_level_free_head());
      var_set_level_free_head(slot);
    }
  }
}

void var_rebuild_free_slots() {
  mem_bump_epoch();  // blocks move or are freed
  std::vector<uint8_t> marks;
  mark_chain(marks);
  uint32_t count = var_level_slot_count();
  uint32_t first = level_first_slot();
  // On the main level the fixed slots below VAR_FIRST_PROGRAM_SLOT are neither cut off nor
  // chained.
  if (first < VAR_FIRST_PROGRAM_SLOT && g_cur_call_level == 0) first = VAR_FIRST_PROGRAM_SLOT;
  while (count > first && marks[count - 1]) --count;
  var_set_level_slot_count(count);
  uint32_t head = 0;
  // Going downwards leaves the lowest slot at the head. With 7, 9 and 12 free out of 13 slots, 12
  // is cut off and the chain runs 7, 9, 0.
  for (uint32_t s = count; s-- > first;) {
    if (!marks[s]) continue;
    var_set_slot_entry(s, head);
    head = s;
  }
  var_set_level_free_head(head);
}
