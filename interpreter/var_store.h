// The variable store: typed blocks in the partition heap, the slot table,
// the sorted symbol-name table, and the string work area that always sits
// 20 bytes above the last block.
//
// Partition (offsets from g_partition_base):
//   [g_heap_base, g_heap_tail)   heap blocks (VarBlock), bump-allocated
//   20 bytes of gap
//   [g_strarea_base, g_strarea_top)  string work area, grows upward
//   [g_strarea_top, g_strarea_limit) free space
//   value stack above the limit
//
// Every "pointer" the layouts below store is a 32-bit offset from the
// partition base, so block sizes and DSZ come out the same on every host.
// Integers inside blocks are native little-endian words.
//
// Invariants:
//  1. Blocks tile [g_heap_base, g_heap_tail) exactly; every size is a
//     multiple of 4 and at least 8.
//  2. g_heap_free is the sum of the sizes of the type-8 blocks.
//  3. A slot's table entry holds its block, 0 (bound, no storage yet), or,
//     while the slot is on the free-slot chain, the next free slot.
//  4. Whenever the heap tail moves, the string work area moves with it and
//     every string cell on the value stack is re-pointed.
#pragma once

#include <cstdint>
#include <cstring>

#include "values/memory.h"
#include "values/value_cell.h"

// ---- block layout ---------------------------------------------------------
//   0 u16 type   2 u16 slot (element index for type 2)   4 u32 size
enum VarBlockType : uint16_t {
  VAR_STRING = 0,        // +8 length +12 capacity +16 spare, text from +20
  VAR_SLOT_TABLE = 1,    // +8 highest slot, entries from +12
  VAR_ELEMENT = 2,       // +8 length +12 capacity +16 owning array slot
  VAR_NAME_TABLE = 3,    // see VAR_NT_* below
  VAR_NUM_ARRAY = 4,     // descriptor, cells from +56
  VAR_STR_ARRAY = 5,     // descriptor, element offsets from +56
  VAR_ALIAS = 6,         // +8 u16 string slot +10 conversion +12 pos +16 len
  VAR_NUMBER = 7,        // +8 integer-only flag, cell at +12
  VAR_FREE = 8,
  VAR_ENTER_LINK = 9,    // see VEL_* below; ENTER's copy-back
  VAR_SAVED_SLOTS = 10,  // +8 count, u16 slots from +12
};

constexpr uint32_t VB_TYPE = 0, VB_SLOT = 2, VB_SIZE = 4;
constexpr uint32_t VS_LEN = 8, VS_CAP = 12, VS_OWNER = 16, VS_TEXT = 20;
constexpr uint32_t VST_HIGHEST = 8, VST_ENTRIES = 12;
constexpr uint32_t VN_INTFLAG = 8, VN_CELL = 12;
// Name table: +8 area size, +12 first entry, +16 count, +20 free bytes,
// +24 lowest name text, +28 end of area; entries from +32.
constexpr uint32_t VAR_NT_AREA = 8, VAR_NT_FIRST = 12, VAR_NT_COUNT = 16, VAR_NT_FREE = 20,
                   VAR_NT_LOWEST = 24, VAR_NT_END = 28, VAR_NT_HEAD = 32;
// Array descriptor.
constexpr uint32_t VA_DIMS = 8, VA_LB1 = 12, VA_EXT1 = 16, VA_LB2 = 20, VA_EXT2 = 24,
                   VA_LB3 = 28, VA_EXT3 = 32, VA_MUL1 = 36, VA_MUL2 = 40, VA_COUNT = 44,
                   VA_SPARE = 48, VA_INTFLAG = 52, VA_DATA = 56;
// ENTER link (24 bytes, 4 more per operand past the second): an array
// element or a substring of the caller given to an ENTER parameter.
//   +8 u16 caller's slot   +10 u16 parameter's reference index (0 = no copy)
//  +12 u16 the caller's reference flags (string, subscripts, substring form)
//  +14 u16 operand count (subscripts first, then the substring operands)
//  +16 i32 operands, in the order they are pushed
constexpr uint32_t VEL_SLOT = 8, VEL_PARAM = 10, VEL_FLAGS = 12, VEL_COUNT = 14, VEL_OPERANDS = 16;
// Saved reference slots: +8 u32 count, u16 slots from +12.
constexpr uint32_t VSS_COUNT = 8, VSS_SLOTS = 12;
// Alias.
constexpr uint32_t VAL_TARGET = 8, VAL_CONV = 10, VAL_POS = 12, VAL_LEN = 16;

// Reference cell of a variable: kind VALUE_REF; flags in bytes 4-5 and the
// slot in bytes 6-7 (the cell's low word).
constexpr uint16_t REF_STRING = 0x0400;
constexpr uint16_t REF_BYREF = 0x0200;
constexpr uint16_t REF_SUBS_MASK = 0x0180;  // number of subscripts << 7
constexpr uint16_t REF_SUBSTR_MASK = 0x0060;  // substring form << 5

inline uint16_t var_ref_flags(const ValueCell* c) { return static_cast<uint16_t>(c->low); }
inline uint16_t var_ref_slot(const ValueCell* c) { return static_cast<uint16_t>(c->low >> 16); }
inline void var_make_ref(ValueCell* c, uint16_t flags, uint16_t slot) {
  c->kind = VALUE_REF;
  c->exponent = 0;
  c->high = 0;
  c->low = static_cast<uint32_t>(flags) | (static_cast<uint32_t>(slot) << 16);
}

// ---- heap state -----------------------------------------------------------
extern uint32_t g_heap_base;
extern uint32_t g_heap_tail;
extern uint32_t g_heap_free;
extern uint32_t g_heap_gc_threshold;
extern uint32_t g_var_slots;  // slot table block (slot 0)
extern uint32_t g_var_names;  // symbol-name table block (slot 1)
extern uint8_t g_in_called_program;  // a CALLed program runs: names are not entered
extern uint8_t g_prm_if47;           // PRM IF47
extern uint16_t g_temp_array_slot;   // temporary system array of a statement
// The system slots: 2 PREFIX, 3 CGV( values, 4 DATEMASK, 5 and 6 the OOIO
// call arrays, 7 and 8 the debug and exception programs' parameters, 9
// _FSM$ (the link programs' two elements); a program's own slots follow.
constexpr uint16_t VAR_FSM_SLOT = 9;
constexpr uint16_t VAR_FIRST_PROGRAM_SLOT = 10;

// ---- the request record -----------------------------------------------------
enum VarRequestMode : uint8_t {
  VAR_CREATE = 0,
  VAR_RESIZE = 1,
  VAR_FREE_BLOCK = 2,
  VAR_CLEAR = 3,
  VAR_RELEASE = 4,
  VAR_INSERT = 5,
  VAR_DELETE = 6,
};
extern uint8_t g_var_alloc_mode;
extern uint16_t g_var_alloc_type;
extern uint16_t g_var_alloc_name;       // slot
extern uint32_t g_var_alloc_dims;
extern uint32_t g_var_alloc_index;
extern uint32_t g_var_alloc_block_size; // whole need of a new string array
extern uint8_t g_var_alloc_int_flag;
extern uint8_t g_var_alloc_release;
extern uint32_t g_var_alloc_string_mark;  // offset of the value being stored
extern uint32_t g_var_alloc_block;        // in: block to work on; out: result
extern uint32_t g_var_alloc_need;
extern uint8_t g_var_alloc_adopted;

// ---- word access ------------------------------------------------------------
inline uint32_t var_u32(uint32_t off) {
  uint32_t v;
  std::memcpy(&v, g_partition_base + off, 4);
  return v;
}
inline void var_set_u32(uint32_t off, uint32_t v) { std::memcpy(g_partition_base + off, &v, 4); }
inline uint16_t var_u16(uint32_t off) {
  uint16_t v;
  std::memcpy(&v, g_partition_base + off, 2);
  return v;
}
inline void var_set_u16(uint32_t off, uint16_t v) { std::memcpy(g_partition_base + off, &v, 2); }
inline uint16_t var_block_type(uint32_t b) { return var_u16(b + VB_TYPE); }
inline uint32_t var_block_size(uint32_t b) { return var_u32(b + VB_SIZE); }

// Slot table entry of a slot (callers make sure the slot is in the table).
inline uint32_t var_slot_entry(uint32_t slot) { return var_u32(g_var_slots + VST_ENTRIES + 4 * slot); }
inline void var_set_slot_entry(uint32_t slot, uint32_t v) {
  mem_bump_epoch();
  var_set_u32(g_var_slots + VST_ENTRIES + 4 * slot, v);
}
inline uint32_t var_highest_slot() { return var_u32(g_var_slots + VST_HIGHEST); }
// Slot count and free-slot head of the current CALL level.
uint32_t var_level_slot_count();
void var_set_level_slot_count(uint32_t n);
uint32_t var_level_free_head();
void var_set_level_free_head(uint32_t n);

// ---- interfaces -------------------------------------------------------------
// Lays out an empty heap at `heap_base` (an offset in the partition, above
// 0 so that no block sits at offset 0) and creates the system slots 0-8.
// The partition and the control stack must exist. Sets the threshold from
// the partition size.
void var_heap_init(uint32_t heap_base);
uint32_t var_gc_threshold_for(uint32_t partition_bytes);
// Forgets the heap (the partition is about to go): the reset entry of unit
// tests. Until var_heap_init runs again the services that need the store
// answer 65535.
void var_heap_reset();

void var_alloc();
ValueCell* var_resolve_ref(ValueCell* top);
uint16_t var_bind_name(const uint8_t* name, uint32_t len, uint16_t ref_flags, uint8_t int_flag);
uint16_t var_new_slot();
int32_t var_name_search(const uint8_t* name, uint32_t len, int mode);
// The binder's question (g_ref_symbol_lookup, language/reftables.h, which
// the wiring points here): the name's symbol index, or the negative
// insertion position while it has none.
int32_t var_symbol_lookup(const uint8_t* name, uint32_t len);
int var_name_remove(uint16_t slot);
// Enters `name` with `slot` into the symbol-name table (growing it); false
// after a guarded error.
bool var_name_insert(const uint8_t* name, uint32_t len, uint16_t slot);
// Removes entry k (0-based, in name order) of the symbol-name table.
void var_name_remove_entry(uint32_t k);
void var_free_block();
// Frees the number or string block of `slot` (its entry cleared) as a
// level's return does. When the block is the heap's last, the string work
// area is empty and no value is on the stack, the tail moves back over it
// instead of leaving a free block for a later merge.
void var_free_level_block(uint16_t slot);
void var_make_room(bool adopt);
bool var_check_space(uint32_t released);
void var_compact(int mode);
void var_collect_garbage();
void var_rebuild_free_slots();
void var_rebase_strings();

// Convenience wrappers over var_alloc for callers and tests. Each fills the
// request record and returns the resulting block (0 when a guarded error
// stopped it).
uint32_t var_create_block(uint16_t slot, uint16_t type, uint32_t dims, uint8_t int_flag = 0);
// Creates a one-dimensional array [lower, lower+count-1] in `slot`.
uint32_t var_create_array(uint16_t slot, bool string_array, uint32_t count, int32_t lower = 0);
// Stores a string into a scalar string slot (growing its block as needed).
void var_store_string(uint16_t slot, const uint8_t* text, uint32_t len);

// Clears every entry of the current program's variable reference table
// that holds `slot` (the program rebinds the name on next use); 1 when one
// did.
int var_clear_program_refs(uint16_t slot);
// Reads a field with conversion code 0 as numeric text (the NUM( handler).
extern ValueCell* (*g_var_numeric_text)(ValueCell* top);
