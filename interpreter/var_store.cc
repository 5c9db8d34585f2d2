// Variable store: block allocation, resizing and release, the slot table,
// the free-slot chains and the symbol-name table.
#include "interpreter/var_store.h"

#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/decode.h"
#include "interpreter/var_pending.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "values/errors.h"

uint32_t g_heap_base = 0;
uint32_t g_heap_tail = 0;
uint32_t g_heap_free = 0;
uint32_t g_heap_gc_threshold = 0;
uint32_t g_var_slots = 0;
uint32_t g_var_names = 0;
uint8_t g_in_called_program = 0;
uint8_t g_prm_if47 = 0;
uint16_t g_temp_array_slot = 0;

uint8_t g_var_alloc_mode = 0;
uint16_t g_var_alloc_type = 0;
uint16_t g_var_alloc_name = 0;
uint32_t g_var_alloc_dims = 0;
uint32_t g_var_alloc_index = 0;
uint32_t g_var_alloc_block_size = 0;
uint8_t g_var_alloc_int_flag = 0;
uint8_t g_var_alloc_release = 0;
uint32_t g_var_alloc_string_mark = 0;
uint32_t g_var_alloc_block = 0;
uint32_t g_var_alloc_need = 0;
uint8_t g_var_alloc_adopted = 0;

int var_clear_program_refs(uint16_t slot) {
  if (g_cur_program == nullptr) return 0;
  const ProgramHeader* h = prog_header(g_cur_program);
  if (h->var_refs_offset == 0) return 0;
  int found = 0;
  uint8_t* e = g_cur_program + h->var_refs_offset;
  for (uint32_t i = 0; i < h->var_refs_count; ++i, e += 4) {
    uint16_t s;
    std::memcpy(&s, e, 2);
    if (s == slot) {
      prog_set_ref_slot(e, 0);
      found = 1;
    }
  }
  return found;
}

uint32_t var_level_slot_count() { return ctl_u32(g_cur_call_level + CTL_CALL_SLOT_COUNT); }
void var_set_level_slot_count(uint32_t n) { ctl_set_u32(g_cur_call_level + CTL_CALL_SLOT_COUNT, n); }
uint32_t var_level_free_head() { return ctl_u32(g_cur_call_level + CTL_CALL_FREE_HEAD); }
void var_set_level_free_head(uint32_t n) { ctl_set_u32(g_cur_call_level + CTL_CALL_FREE_HEAD, n); }

namespace {

inline bool guarded_error() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

uint32_t round_down(uint32_t v, uint32_t m) { return v - v % m; }
uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Size of the block a create of this type and dims makes.
uint32_t create_size(uint16_t type, uint32_t dims) {
  switch (type) {
    case VAR_STRING: return round_down(dims + 32, 32) + 20;
    case VAR_SLOT_TABLE: return 268;
    case VAR_ELEMENT: return round_down(dims + 4, 4) + 20;
    case VAR_NAME_TABLE: return 160;
    case VAR_NUM_ARRAY:
    case VAR_STR_ARRAY: return round_up(dims, 4) + 56;
    case VAR_ALIAS:
    case VAR_NUMBER: return 20;
    case VAR_ENTER_LINK: return 24 + round_up(dims, 4);
    case VAR_SAVED_SLOTS: return round_up(dims * 2, 4) + 12;
    default: return 0;
  }
}

// Size of the free block directly after `b`, 0 when none.
uint32_t following_free(uint32_t b) {
  uint32_t next = b + var_block_size(b);
  if (next >= g_heap_tail || var_block_type(next) != VAR_FREE) return 0;
  return var_block_size(next);
}

// Grows block b in place by `grow` bytes taken from the free block after it
// (R bytes). A remainder of at most `absorb` bytes is swallowed too; the
// result is the number of bytes the block actually grew.
uint32_t grow_into_following(uint32_t b, uint32_t grow, uint32_t r, uint32_t absorb) {
  uint32_t size = var_block_size(b);
  uint32_t rest = r - grow;
  if (rest <= absorb) grow = r, rest = 0;
  var_set_u32(b + VB_SIZE, size + grow);
  if (rest != 0) {
    uint32_t f = b + size + grow;
    var_set_u16(f + VB_TYPE, VAR_FREE);
    var_set_u16(f + VB_SLOT, 0);
    var_set_u32(f + VB_SIZE, rest);
  }
  g_heap_free -= grow;
  return grow;
}

// Puts a slot on the current level's free-slot chain.
void chain_slot(uint16_t slot) {
  var_set_slot_entry(slot, var_level_free_head());
  var_set_level_free_head(slot);
}

// Points the owner of block b (slot entry, array element, heap globals) at b.
void repoint_owner(uint32_t b) {
  uint16_t type = var_block_type(b);
  uint16_t slot = var_u16(b + VB_SLOT);
  if (type == VAR_ELEMENT) {
    uint32_t arr = var_slot_entry(var_u32(b + VS_OWNER));
    var_set_u32(arr + VA_DATA + 4 * slot, b);
    return;
  }
  if (type == VAR_SLOT_TABLE) g_var_slots = b;
  if (type == VAR_NAME_TABLE) g_var_names = b;
  var_set_slot_entry(slot, b);
}

// Writes a block header at the tail and advances it.
uint32_t place_at_tail(uint16_t type, uint16_t slot, uint32_t size) {
  uint32_t b = g_heap_tail;
  var_set_u16(b + VB_TYPE, type);
  var_set_u16(b + VB_SLOT, slot);
  var_set_u32(b + VB_SIZE, size);
  // The body is left as it is: an adopted string's text is already there;
  // every caller writes the fields of its type.
  g_heap_tail += size;
  return b;
}

// Makes room at the tail for `size` bytes (space check and moving the
// string work area). False when a guarded error stopped it.
bool reserve_tail(uint32_t size, uint32_t check_need, bool adopt) {
  g_var_alloc_need = check_need;
  var_check_space(0);
  if (guarded_error() || g_var_alloc_mode == VAR_RELEASE) return false;
  g_var_alloc_need = size;
  var_make_room(adopt);
  return !guarded_error();
}

void name_table_init(uint32_t b, uint32_t area) {
  var_set_u32(b + VAR_NT_AREA, area);
  var_set_u32(b + VAR_NT_FIRST, b + VAR_NT_HEAD);
  var_set_u32(b + VAR_NT_COUNT, 0);
  var_set_u32(b + VAR_NT_FREE, area);
  var_set_u32(b + VAR_NT_LOWEST, b + VAR_NT_HEAD + area);
  var_set_u32(b + VAR_NT_END, b + VAR_NT_HEAD + area);
}

void do_create() {
  uint16_t type = g_var_alloc_type;
  uint16_t slot = g_var_alloc_name;
  uint32_t size = create_size(type, g_var_alloc_dims);
  uint32_t check = type == VAR_STR_ARRAY && g_var_alloc_block_size > size ? g_var_alloc_block_size : size;
  bool adopt = type == VAR_STRING || type == VAR_ELEMENT;
  g_var_alloc_adopted = 0;
  if (!reserve_tail(size, check, adopt)) {
    g_var_alloc_block = 0;
    return;
  }
  uint32_t b = place_at_tail(type, type == VAR_ELEMENT ? static_cast<uint16_t>(g_var_alloc_index) : slot, size);
  switch (type) {
    case VAR_STRING:
    case VAR_ELEMENT:
      var_set_u32(b + VS_LEN, 0);
      var_set_u32(b + VS_CAP, size - VS_TEXT);
      var_set_u32(b + VS_OWNER, type == VAR_ELEMENT ? slot : 0);
      break;
    case VAR_SLOT_TABLE:
      std::memset(g_partition_base + b + 8, 0, size - 8);
      var_set_u32(b + VST_HIGHEST, (size - VST_ENTRIES) / 4 - 1);
      break;
    case VAR_NAME_TABLE: name_table_init(b, size - VAR_NT_HEAD); break;
    case VAR_NUM_ARRAY:
    case VAR_STR_ARRAY:
      std::memset(g_partition_base + b + 8, 0, size - 8);
      if (type == VAR_NUM_ARRAY) var_set_u32(b + VA_INTFLAG, g_var_alloc_int_flag);
      break;
    case VAR_NUMBER:
      var_set_u32(b + VN_INTFLAG, g_var_alloc_int_flag);
      std::memset(g_partition_base + b + VN_CELL, 0, 8);
      break;
    case VAR_SAVED_SLOTS:
      std::memset(g_partition_base + b + 8, 0, size - 8);
      var_set_u32(b + 8, g_var_alloc_dims);
      break;
    default: std::memset(g_partition_base + b + 8, 0, size - 8); break;
  }
  g_var_alloc_int_flag = 0;
  if (type == VAR_ELEMENT) {
    uint32_t arr = var_slot_entry(slot);
    var_set_u32(arr + VA_DATA + 4 * g_var_alloc_index, b);
  } else if (type == VAR_SLOT_TABLE) {
    g_var_slots = b;
  } else if (type == VAR_NAME_TABLE) {
    g_var_names = b;
    var_set_slot_entry(slot, b);
  } else {
    var_set_slot_entry(slot, b);
  }
  g_var_alloc_block = b;
}

// A number made between statements with room to spare at the tail: the
// heap, the string area and the allocator's words end as do_create leaves
// them when its space check needs no compaction and the value stack is
// empty. False (nothing done) for every other case, which the full road
// takes.
bool create_number_at_tail(uint16_t slot, uint8_t int_flag) {
  constexpr uint32_t size = 20;  // create_size(VAR_NUMBER)
  const uint64_t above = static_cast<uint64_t>(g_heap_tail) + size + 20;
  if (g_vstack_top != g_vstack_base || guarded_error() || above > g_strarea_limit) return false;
  const int64_t available = static_cast<int64_t>(g_strarea_limit) - g_strarea_top +
                            (static_cast<int64_t>(g_strarea_base) - g_heap_tail) + g_heap_free - size;
  if (available < 512) return false;
  mem_bump_epoch();
  g_var_alloc_need = size;
  g_var_alloc_adopted = 0;
  g_strarea_base = g_strarea_top = static_cast<uint32_t>(above);
  const uint32_t b = place_at_tail(VAR_NUMBER, slot, size);
  var_set_u32(b + VN_INTFLAG, int_flag);
  std::memset(g_partition_base + b + VN_CELL, 0, 8);
  g_var_alloc_int_flag = 0;
  var_set_slot_entry(slot, b);
  g_var_alloc_block = b;
  return true;
}

// Frees block b without touching its slot.
void free_raw(uint32_t b) {
  g_var_alloc_block = b;
  var_free_block();
}

enum class Owner { kSlot, kElement, kSlotTable, kNameTable };

// Where the block of an owner lies now (a compaction may have moved it).
uint32_t locate(Owner o, uint16_t slot, uint32_t index) {
  switch (o) {
    case Owner::kElement: return var_u32(var_slot_entry(slot) + VA_DATA + 4 * index);
    case Owner::kSlotTable: return g_var_slots;
    case Owner::kNameTable: return g_var_names;
    default: return var_slot_entry(slot);
  }
}

// A block that must move for a resize: a new block of new_size is made at
// the tail, `keep` bytes after the header are copied (at most the old
// block's), the rest is zeroed, and the old block is freed. Returns the new
// block (0 when a guarded error stopped it); *old_out receives the old
// block's position at the time of the move (its fields after the header
// stay readable: freeing rewrites the header only).
uint32_t move_to_tail(Owner o, uint16_t slot, uint32_t index, uint32_t new_size, uint32_t keep,
                      uint32_t* old_out = nullptr) {
  uint16_t type = g_var_alloc_type;
  if (!reserve_tail(new_size, new_size, false)) return 0;
  uint32_t old = locate(o, slot, index);
  if (old_out != nullptr) *old_out = old;
  uint32_t old_size = var_block_size(old);
  if (keep > old_size - 8) keep = old_size - 8;
  if (keep > new_size - 8) keep = new_size - 8;
  uint32_t b = place_at_tail(type, var_u16(old + VB_SLOT), new_size);
  std::memmove(g_partition_base + b + 8, g_partition_base + old + 8, keep);
  std::memset(g_partition_base + b + 8 + keep, 0, new_size - 8 - keep);
  free_raw(old);
  repoint_owner(b);
  return b;
}

void resize_string(bool element) {
  uint32_t b = g_var_alloc_block;
  uint32_t cap = var_u32(b + VS_CAP);
  uint32_t want = element ? round_down(g_var_alloc_dims + 16, 8) : round_down(g_var_alloc_dims + 64, 32);
  if (want <= cap) return;
  uint32_t r = following_free(b);
  if (r >= want - cap) {
    uint32_t grew = grow_into_following(b, want - cap, r, 20);
    var_set_u32(b + VS_CAP, cap + grew);
    return;
  }
  uint16_t slot = element ? static_cast<uint16_t>(var_u32(b + VS_OWNER)) : var_u16(b + VB_SLOT);
  uint32_t index = var_u16(b + VB_SLOT);
  uint32_t nb = move_to_tail(element ? Owner::kElement : Owner::kSlot, slot, index, want + VS_TEXT, 12);
  if (nb == 0) return;
  var_set_u32(nb + VS_CAP, want);
  g_var_alloc_block = nb;
}

void resize_slot_table() {
  uint32_t b = g_var_slots;
  uint32_t size = var_block_size(b);
  uint32_t r = following_free(b);
  if (r >= 256) {
    grow_into_following(b, 256, r, 20);
  } else {
    uint32_t new_size = size + 256;
    // The slot that asked for the growth is not in use yet.
    uint32_t count = var_level_slot_count();
    var_set_level_slot_count(count > 0 ? count - 1 : 0);
    uint32_t nb = move_to_tail(Owner::kSlotTable, 0, 0, new_size, size - 8);
    var_set_level_slot_count(count);
    if (nb == 0) return;
    b = nb;
  }
  uint32_t highest = (var_block_size(b) - VST_ENTRIES) / 4 - 1;
  uint32_t old_highest = var_u32(b + VST_HIGHEST);
  if (highest > old_highest) {
    std::memset(g_partition_base + b + VST_ENTRIES + 4 * (old_highest + 1), 0, 4 * (highest - old_highest));
  }
  var_set_u32(b + VST_HIGHEST, highest);
  g_var_alloc_block = b;
}

// Rewrites a name table's pointers after its block moved or its area grew;
// the texts sit `texts_from_end` bytes below the area's end.
void name_table_repoint(uint32_t b, uint32_t area, uint32_t texts_from_end) {
  var_set_u32(b + VAR_NT_AREA, area);
  var_set_u32(b + VAR_NT_FIRST, b + VAR_NT_HEAD);
  var_set_u32(b + VAR_NT_END, b + VAR_NT_HEAD + area);
  var_set_u32(b + VAR_NT_LOWEST, b + VAR_NT_HEAD + area - texts_from_end);
}

void resize_name_table() {
  uint32_t b = g_var_names;
  uint32_t area = var_u32(b + VAR_NT_AREA);
  uint32_t r = following_free(b);
  uint32_t old = b;
  uint32_t new_area;
  if (r >= 256) {
    new_area = area + grow_into_following(b, 256, r, 20);
  } else {
    b = move_to_tail(Owner::kNameTable, 1, 0, VAR_NT_HEAD + area + 256, 0, &old);
    if (b == 0) return;
    area = var_u32(old + VAR_NT_AREA);  // a compaction may have trimmed it
    new_area = var_block_size(b) - VAR_NT_HEAD;
    std::memcpy(g_partition_base + b + 8, g_partition_base + old + 8, VAR_NT_HEAD - 8);
  }
  uint32_t count = var_u32(old + VAR_NT_COUNT);
  uint32_t texts = var_u32(old + VAR_NT_END) - var_u32(old + VAR_NT_LOWEST);
  // Texts go to the new end first (they may overlap their old place when
  // the block grew in place), then the entries.
  std::memmove(g_partition_base + b + VAR_NT_HEAD + new_area - texts,
               g_partition_base + old + VAR_NT_HEAD + area - texts, texts);
  if (b != old) {
    std::memmove(g_partition_base + b + VAR_NT_HEAD, g_partition_base + old + VAR_NT_HEAD, 8 * count);
  }
  var_set_u32(b + VAR_NT_COUNT, count);
  var_set_u32(b + VAR_NT_FREE, new_area - 8 * count - texts);
  name_table_repoint(b, new_area, texts);
  g_var_alloc_block = b;
}

void resize_num_array() {
  uint32_t b = g_var_alloc_block;
  uint32_t size = var_block_size(b);
  uint32_t want = round_up(g_var_alloc_dims, 4) + VA_DATA;
  if (want <= size) {
    uint32_t release = size - want;
    if (release >= 8) {
      var_set_u32(b + VB_SIZE, want);
      uint32_t f = b + want;
      var_set_u16(f + VB_TYPE, VAR_FREE);
      var_set_u16(f + VB_SLOT, 0);
      var_set_u32(f + VB_SIZE, release);
      free_raw(f);
    }
  } else {
    uint32_t r = following_free(b);
    if (r >= want - size) {
      grow_into_following(b, want - size, r, 7);
    } else {
      uint16_t slot = var_u16(b + VB_SLOT);
      b = move_to_tail(Owner::kSlot, slot, 0, want, want - 8);
      if (b == 0) return;
    }
  }
  var_set_u32(b + VA_DIMS, 0);
  g_var_alloc_block = b;
}

void free_string_elements(uint32_t arr) {
  uint32_t n = var_u32(arr + VA_COUNT) + var_u32(arr + VA_SPARE);
  uint32_t room = (var_block_size(arr) - VA_DATA) / 4;
  if (n > room) n = room;
  for (uint32_t i = n; i-- > 0;) {
    uint32_t e = var_u32(arr + VA_DATA + 4 * i);
    if (e != 0) {
      var_set_u32(arr + VA_DATA + 4 * i, 0);
      free_raw(e);
    }
  }
}

void resize_str_array() {
  uint32_t b = g_var_alloc_block;
  uint16_t slot = var_u16(b + VB_SLOT);
  free_string_elements(b);
  free_raw(b);
  var_set_slot_entry(slot, 0);
  g_var_alloc_type = VAR_STR_ARRAY;
  g_var_alloc_name = slot;
  do_create();
}

void do_resize() {
  switch (g_var_alloc_type) {
    case VAR_STRING: resize_string(false); break;
    case VAR_ELEMENT: resize_string(true); break;
    case VAR_SLOT_TABLE: resize_slot_table(); break;
    case VAR_NAME_TABLE: resize_name_table(); break;
    case VAR_NUM_ARRAY: resize_num_array(); break;
    case VAR_STR_ARRAY: resize_str_array(); break;
    default: err_raise(ERR_NOT_AVAILABLE); break;
  }
}

void do_free() {
  uint32_t b = g_var_alloc_block;
  uint16_t type = var_block_type(b);
  uint16_t slot = var_u16(b + VB_SLOT);
  if (type == VAR_STR_ARRAY) free_string_elements(b);
  if (type == VAR_ELEMENT) {
    uint32_t arr = var_slot_entry(var_u32(b + VS_OWNER));
    if (arr != 0) var_set_u32(arr + VA_DATA + 4 * slot, 0);
  } else if (type != VAR_SLOT_TABLE && type != VAR_NAME_TABLE) {
    if (g_var_alloc_release) {
      chain_slot(slot);
    } else {
      var_set_slot_entry(slot, 0);
    }
  }
  free_raw(b);
}

void do_clear() {
  uint32_t b = g_var_alloc_block;
  switch (var_block_type(b)) {
    case VAR_STRING:
    case VAR_ELEMENT: var_set_u32(b + VS_LEN, 0); break;
    case VAR_NUMBER: std::memset(g_partition_base + b + VN_CELL, 0, 8); break;
    case VAR_NUM_ARRAY:
      g_var_alloc_type = VAR_NUM_ARRAY;
      g_var_alloc_dims = 0;
      resize_num_array();
      break;
    case VAR_STR_ARRAY:
      g_var_alloc_type = VAR_STR_ARRAY;
      g_var_alloc_dims = 0;
      g_var_alloc_block_size = VA_DATA;
      resize_str_array();
      break;
    default: err_raise(ERR_NOT_AVAILABLE); break;
  }
}

void do_release() {
  uint16_t type = g_var_alloc_type;
  uint16_t slot = g_var_alloc_name;
  if (type == VAR_SAVED_SLOTS) {
    uint32_t n = var_level_slot_count();
    if (n > 0) var_set_level_slot_count(n - 1);
    return;
  }
  chain_slot(slot);
  if (type != VAR_ENTER_LINK) var_name_remove(slot);
}

// Insert (grow) or delete elements of a one-dimensional array.
void do_insert_delete(bool insert) {
  uint32_t b = g_var_alloc_block;
  bool strings = var_block_type(b) == VAR_STR_ARRAY;
  uint32_t width = strings ? 4 : 8;
  uint32_t n = g_var_alloc_dims;
  uint32_t count = var_u32(b + VA_COUNT);
  uint32_t spare = var_u32(b + VA_SPARE);
  uint32_t pos = g_var_alloc_index;
  if (!insert) {
    if (pos > count || n > count - pos) {
      err_raise(42);
      return;
    }
    if (strings) {
      for (uint32_t i = pos + n; i-- > pos;) {
        uint32_t e = var_u32(b + VA_DATA + 4 * i);
        if (e != 0) {
          var_set_u32(b + VA_DATA + 4 * i, 0);
          free_raw(e);
        }
      }
    }
    uint8_t* data = g_partition_base + b + VA_DATA;
    std::memmove(data + pos * width, data + (pos + n) * width, (count - pos - n) * width);
    std::memset(data + (count - n) * width, 0, n * width);
    var_set_u32(b + VA_COUNT, count - n);
    var_set_u32(b + VA_EXT1, var_u32(b + VA_EXT1) - n);
    var_set_u32(b + VA_SPARE, spare + n);
  } else {
    if (pos > count) pos = count;
    if (n > spare) {
      uint32_t elems = count + n + 16;
      uint32_t new_size = VA_DATA + elems * width;
      uint16_t slot = var_u16(b + VB_SLOT);
      g_var_alloc_type = var_block_type(b);
      uint32_t nb = move_to_tail(Owner::kSlot, slot, 0, new_size, VA_DATA - 8 + count * width);
      if (nb == 0) return;
      b = nb;
      std::memset(g_partition_base + b + VA_DATA + count * width, 0, (elems - count) * width);
      spare = elems - count;
    }
    uint8_t* data = g_partition_base + b + VA_DATA;
    std::memmove(data + (pos + n) * width, data + pos * width, (count - pos) * width);
    std::memset(data + pos * width, 0, n * width);
    var_set_u32(b + VA_COUNT, count + n);
    var_set_u32(b + VA_EXT1, var_u32(b + VA_EXT1) + n);
    var_set_u32(b + VA_SPARE, spare - n);
  }
  if (strings) {
    uint32_t total = var_u32(b + VA_COUNT);
    for (uint32_t i = 0; i < total; ++i) {
      uint32_t e = var_u32(b + VA_DATA + 4 * i);
      if (e != 0) var_set_u16(e + VB_SLOT, static_cast<uint16_t>(i));
    }
  }
  g_var_alloc_block = b;
}

// Name table entry k: slot u16, length i16, offset i32 from the area end.
uint32_t nt_entry(uint32_t k) { return g_var_names + VAR_NT_HEAD + 8 * k; }
const uint8_t* nt_text(uint32_t e) {
  return g_partition_base + var_u32(g_var_names + VAR_NT_END) - var_u32(e + 4);
}

int compare_names(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb) {
  uint32_t n = la < lb ? la : lb;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

}  // namespace

uint32_t var_gc_threshold_for(uint32_t s) {
  s = round_up(s, 4);
  uint32_t t = 0;
  if (s >= 5000) t = 512;
  if (s >= 10000) t = 1536;
  if (s >= 15000) t = 2560;
  if (s >= 20000) t = 4096;
  if (s >= 25000) t = s / 4;
  if (s >= 50000) t = s / 3;
  if (s >= 75000) t = s / 2;
  return t;
}

void var_alloc() {
  mem_bump_epoch();  // blocks are made, moved, freed or retyped
  switch (g_var_alloc_mode) {
    case VAR_CREATE: do_create(); break;
    case VAR_RESIZE: do_resize(); break;
    case VAR_FREE_BLOCK: do_free(); break;
    case VAR_CLEAR: do_clear(); break;
    case VAR_RELEASE: do_release(); break;
    case VAR_INSERT: do_insert_delete(true); break;
    case VAR_DELETE: do_insert_delete(false); break;
    default: err_raise(ERR_NOT_AVAILABLE); break;
  }
}

void var_free_block() {
  mem_bump_epoch();
  uint32_t b = g_var_alloc_block;
  uint32_t size = var_block_size(b);
  var_set_u16(b + VB_TYPE, VAR_FREE);
  var_set_u16(b + VB_SLOT, 0);
  g_heap_free += size;
  // Merge the free blocks that follow; a free block is never merged into
  // one in front of it.
  for (uint32_t next = b + size; next < g_heap_tail && var_block_type(next) == VAR_FREE;
       next = b + size) {
    size += var_block_size(next);
  }
  var_set_u32(b + VB_SIZE, size);
}

void var_free_level_block(uint16_t slot) {
  const uint32_t b = var_slot_entry(slot);
  const uint16_t type = var_block_type(b);
  if (type != VAR_NUMBER && type != VAR_STRING) {
    g_var_alloc_mode = VAR_FREE_BLOCK;
    g_var_alloc_block = b;
    g_var_alloc_release = 0;
    var_alloc();
    return;
  }
  var_set_slot_entry(slot, 0);
  // A called program's by-value parameters are made at the tail and freed
  // by the return: giving the tail back lets each CALL find the heap as
  // the one before found it, with nothing for the merge to do.
  if (b + var_block_size(b) == g_heap_tail && g_strarea_top == g_strarea_base && g_vstack_top == g_vstack_base) {
    mem_bump_epoch();
    g_heap_tail = b;
    g_strarea_base = g_strarea_top = g_heap_tail + 20;
    return;
  }
  free_raw(b);
}

void var_heap_init(uint32_t heap_base) {
  mem_bump_epoch();
  g_heap_base = heap_base;
  g_heap_tail = heap_base;
  g_heap_free = 0;
  g_heap_gc_threshold = var_gc_threshold_for(g_partition_size);
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  g_vstack_top = g_vstack_base;
  // Slot table (slot 0) and name table (slot 1) are laid down by hand: the
  // create path needs them to exist.
  uint32_t st = place_at_tail(VAR_SLOT_TABLE, 0, 268);
  std::memset(g_partition_base + st + 8, 0, 260);
  var_set_u32(st + VST_HIGHEST, 63);
  g_var_slots = st;
  var_set_slot_entry(0, st);
  uint32_t nt = place_at_tail(VAR_NAME_TABLE, 1, 160);
  name_table_init(nt, 128);
  g_var_names = nt;
  var_set_slot_entry(1, nt);
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  var_set_level_slot_count(VAR_FIRST_PROGRAM_SLOT);
  var_set_level_free_head(0);
  var_create_block(2, VAR_STRING, 0);     // PREFIX
  var_create_array(3, true, 2);           // CGV( values
  var_create_block(4, VAR_STRING, 0);     // DATEMASK
  var_create_array(5, true, 20);          // OOIO method layer
  var_create_array(6, false, 20);
  var_create_array(7, true, 2);
  var_create_array(8, true, 2);
  var_create_array(VAR_FSM_SLOT, true, 2);
}

uint32_t var_create_block(uint16_t slot, uint16_t type, uint32_t dims, uint8_t int_flag) {
  g_var_alloc_mode = VAR_CREATE;
  g_var_alloc_type = type;
  g_var_alloc_name = slot;
  g_var_alloc_dims = dims;
  g_var_alloc_int_flag = int_flag;
  g_var_alloc_block_size = 0;
  g_var_alloc_string_mark = 0;
  if (type == VAR_NUMBER && create_number_at_tail(slot, int_flag)) return g_var_alloc_block;
  var_alloc();
  return g_var_alloc_block;
}

uint32_t var_create_array(uint16_t slot, bool string_array, uint32_t count, int32_t lower) {
  uint32_t width = string_array ? 4 : 8;
  g_var_alloc_block_size = VA_DATA + count * width;
  g_var_alloc_mode = VAR_CREATE;
  g_var_alloc_type = string_array ? VAR_STR_ARRAY : VAR_NUM_ARRAY;
  g_var_alloc_name = slot;
  g_var_alloc_dims = count * width;
  g_var_alloc_string_mark = 0;
  var_alloc();
  uint32_t b = g_var_alloc_block;
  if (b == 0) return 0;
  var_set_u32(b + VA_DIMS, 1);
  var_set_u32(b + VA_LB1, static_cast<uint32_t>(lower));
  var_set_u32(b + VA_EXT1, count - 1);
  var_set_u32(b + VA_COUNT, count);
  return b;
}

void var_store_string(uint16_t slot, const uint8_t* text, uint32_t len) {
  // Bytes in the string work area move when the heap grows: they are
  // followed through the request's string mark.
  const uint8_t* area = g_partition_base + g_strarea_base;
  bool in_area = text >= area && text < g_partition_base + g_strarea_limit;
  g_var_alloc_string_mark = in_area ? static_cast<uint32_t>(text - g_partition_base) : 0;
  uint32_t b = var_slot_entry(slot);
  g_var_alloc_adopted = 0;
  if (b == 0) {
    g_var_alloc_mode = VAR_CREATE;
    g_var_alloc_type = VAR_STRING;
    g_var_alloc_name = slot;
    g_var_alloc_dims = len;
    g_var_alloc_block_size = 0;
    var_alloc();
    b = g_var_alloc_block;
  } else if (var_u32(b + VS_CAP) < len) {
    g_var_alloc_mode = VAR_RESIZE;
    g_var_alloc_type = VAR_STRING;
    g_var_alloc_block = b;
    g_var_alloc_dims = len;
    var_alloc();
    b = var_slot_entry(slot);
  }
  if (guarded_error() || b == 0) {
    g_var_alloc_string_mark = 0;
    return;
  }
  if (in_area) text = g_partition_base + g_var_alloc_string_mark;
  if (!g_var_alloc_adopted) std::memmove(g_partition_base + b + VS_TEXT, text, len);
  var_set_u32(b + VS_LEN, len);
  g_var_alloc_string_mark = 0;
  g_var_alloc_adopted = 0;
}

void var_heap_reset() {
  mem_bump_epoch();
  g_heap_base = g_heap_tail = g_heap_free = g_heap_gc_threshold = 0;
  g_var_slots = g_var_names = 0;
  g_temp_array_slot = 0;
}

void var_let_system_slot(uint16_t slot, ValueCell* value) {
  if (g_var_slots == 0) {  // no variable store in this session yet
    err_raise(ERR_NOT_AVAILABLE);
    return;
  }
  if (value->kind != VALUE_STRING) {
    err_raise(20);
    return;
  }
  var_store_string(slot, val_string_bytes(value), val_string_len(value));
}

uint32_t var_stored_string_length(const uint8_t* code) {
  if (g_var_slots == 0 || code == nullptr) {  // no variable store in this session yet
    err_raise(ERR_NOT_AVAILABLE);
    return 0;
  }
  uint32_t index = (static_cast<uint32_t>(code[1]) << 8 | code[2]) & 0x1FFF;
  uint8_t* entry = exec_ref_entry(index);
  if (entry == nullptr) {
    err_raise(30);
    return 0;
  }
  uint16_t slot;
  std::memcpy(&slot, entry, 2);
  if (slot == 0 || slot > var_highest_slot()) return 0;
  uint32_t b = var_slot_entry(slot);
  return b == 0 ? 0 : var_u32(b + VS_LEN);
}

ValueCell* bif_stl(ValueCell* top) {
  if (!val_check_scratch(top, 1)) return top;
  uint8_t* code = g_code_ptr;
  if (code != nullptr) g_code_ptr = code + 3;
  uint32_t n = var_stored_string_length(code);
  ValueCell* cell = top - 1;
  val_set_int(cell, static_cast<int32_t>(n));
  return cell;
}

uint16_t var_new_slot() {
  uint32_t slot = var_level_slot_count();
  if (slot > 0xFFFF) {
    err_raise(33);
    return 0;
  }
  var_set_level_slot_count(slot + 1);
  if (slot > var_highest_slot()) {
    g_var_alloc_mode = VAR_RESIZE;
    g_var_alloc_type = VAR_SLOT_TABLE;
    g_var_alloc_block = g_var_slots;
    var_alloc();
    if (guarded_error()) {
      var_set_level_slot_count(slot);
      return 0;
    }
  }
  return static_cast<uint16_t>(slot);
}

int32_t var_name_search(const uint8_t* name, uint32_t len, int mode) {
  int32_t lo = -1;
  int32_t hi = static_cast<int32_t>(var_u32(g_var_names + VAR_NT_COUNT));
  int32_t mid = 0;
  int last = 1;
  while (lo + 1 < hi) {
    mid = (lo + hi) / 2;
    uint32_t e = nt_entry(static_cast<uint32_t>(mid));
    last = compare_names(nt_text(e), static_cast<int16_t>(var_u16(e + 2)), name, len);
    if (last == 0) break;
    if (last < 0) lo = mid; else hi = mid;
  }
  if (last == 0) {
    if (mode == 0) return var_u16(nt_entry(static_cast<uint32_t>(mid)));
    if (mode == 1) return mid;
    return -(mid + 1);
  }
  if (mode == 0) return 0;
  // Not found: the insertion position is hi (the first entry above).
  return hi;
}

int32_t var_symbol_lookup(const uint8_t* name, uint32_t len) {
  // Before the variable store is laid out no name has a symbol yet.
  if (g_var_names == 0) return -1;
  const int32_t found = var_name_search(name, len, 0);
  const int32_t pos = var_name_search(name, len, 1);
  return found != 0 ? pos : -(pos + 1);
}

uint16_t var_bind_name(const uint8_t* name, uint32_t len, uint16_t ref_flags, uint8_t int_flag) {
  uint32_t slot = var_level_free_head();
  if (slot != 0) {
    var_set_level_free_head(var_slot_entry(slot));
  } else {
    slot = var_new_slot();
    if (slot == 0) return 0;
  }
  var_set_slot_entry(slot, 0);
  bool array = (ref_flags & REF_SUBS_MASK) != 0;
  if (!array) {
    uint32_t b = (ref_flags & REF_STRING) ? var_create_block(static_cast<uint16_t>(slot), VAR_STRING, 0)
                                          : var_create_block(static_cast<uint16_t>(slot), VAR_NUMBER, 0, int_flag);
    if (b == 0) return 0;
  }
  if (g_in_called_program) return static_cast<uint16_t>(slot);
  if (!var_name_insert(name, len, static_cast<uint16_t>(slot))) return 0;
  return static_cast<uint16_t>(slot);
}

bool var_name_insert(const uint8_t* name, uint32_t len, uint16_t slot) {
  // The text is copied before any growth: `name` may point into a block
  // that a compaction moves.
  uint8_t copy[256];
  if (len > sizeof copy) len = sizeof copy;
  std::memcpy(copy, name, len);
  if (len + 8 >= var_u32(g_var_names + VAR_NT_FREE)) {
    if (var_block_size(g_var_names) > 64000) {
      err_raise(33);
      return false;
    }
    g_var_alloc_mode = VAR_RESIZE;
    g_var_alloc_type = VAR_NAME_TABLE;
    g_var_alloc_block = g_var_names;
    var_alloc();
    if (guarded_error()) return false;
  }
  int32_t pos = var_name_search(copy, len, 1);
  uint32_t nt = g_var_names;
  uint32_t count = var_u32(nt + VAR_NT_COUNT);
  uint32_t lowest = var_u32(nt + VAR_NT_LOWEST) - len;
  std::memcpy(g_partition_base + lowest, copy, len);
  uint32_t at = nt_entry(static_cast<uint32_t>(pos));
  std::memmove(g_partition_base + at + 8, g_partition_base + at, 8 * (count - pos));
  var_set_u16(at, slot);
  var_set_u16(at + 2, static_cast<uint16_t>(len));
  var_set_u32(at + 4, var_u32(nt + VAR_NT_END) - lowest);
  var_set_u32(nt + VAR_NT_LOWEST, lowest);
  var_set_u32(nt + VAR_NT_COUNT, count + 1);
  var_set_u32(nt + VAR_NT_FREE, var_u32(nt + VAR_NT_FREE) - (len + 8));
  return true;
}

void var_name_remove_entry(uint32_t k) {
  uint32_t nt = g_var_names;
  uint32_t count = var_u32(nt + VAR_NT_COUNT);
  if (k >= count) return;
  uint32_t e = nt_entry(k);
  uint32_t len = var_u16(e + 2);
  uint32_t end = var_u32(nt + VAR_NT_END);
  uint32_t text = end - var_u32(e + 4);
  uint32_t lowest = var_u32(nt + VAR_NT_LOWEST);
  // Texts below the removed one move up over it.
  std::memmove(g_partition_base + lowest + len, g_partition_base + lowest, text - lowest);
  std::memmove(g_partition_base + e, g_partition_base + e + 8, 8 * (count - k - 1));
  for (uint32_t j = 0; j + 1 < count; ++j) {
    uint32_t f = nt_entry(j);
    uint32_t t = end - var_u32(f + 4);
    if (t < text) var_set_u32(f + 4, var_u32(f + 4) - len);
  }
  var_set_u32(nt + VAR_NT_LOWEST, lowest + len);
  var_set_u32(nt + VAR_NT_COUNT, count - 1);
  var_set_u32(nt + VAR_NT_FREE, var_u32(nt + VAR_NT_FREE) + len + 8);
}

int var_name_remove(uint16_t slot) {
  int found = 0;
  if (!g_in_called_program) {
    uint32_t count = var_u32(g_var_names + VAR_NT_COUNT);
    for (uint32_t k = 0; k < count; ++k) {
      if (var_u16(nt_entry(k)) != slot) continue;
      var_name_remove_entry(k);
      found = 1;
      break;
    }
  }
  if (var_clear_program_refs(slot)) found = 1;
  return found;
}
