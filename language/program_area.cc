// Growing, shrinking and handing out program work areas.
#include "language/program_area.h"

#include <cstddef>

#include "language/cursor.h"
#include "language/program_store.h"
#include "values/memory.h"

// Sizes, moves and tracks the heap blocks that hold program records. Growing and shrinking both
// measure the code pointer's offset first, reallocate, then store the new size and repoint the
// interpreter. Nodes come from a table where state 0 marks a free slot; those in use are also
// chained in a list, which growing searches for the owner of a moved block.
uint32_t g_main_area_size = 0;
uint32_t g_main_area_min = 0;
WorkspaceNode* g_workspace_nodes = nullptr;
uint32_t g_workspace_node_count = 0;
WorkspaceNode* g_workspace_list = nullptr;
uint32_t g_workspace_epoch = 0;

namespace {

// Byte distance of p into [base, base + size), or -1 when outside.
ptrdiff_t offset_in(const uint8_t* p, const uint8_t* base, uint32_t size) {
  if (p == nullptr || base == nullptr) return -1;
  auto pi = reinterpret_cast<uintptr_t>(p);
  auto bi = reinterpret_cast<uintptr_t>(base);
  if (pi < bi || pi >= bi + size) return -1;
  return static_cast<ptrdiff_t>(pi - bi);
}

WorkspaceNode* node_of(const uint8_t* block) {
  for (WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    if (n->block == block) return n;
  }
  return nullptr;
}

// Moves the interpreter's pointers from old_block to new_block.
void follow_move(uint8_t* old_block, uint8_t* new_block, uint32_t old_size, ptrdiff_t code_offset) {
  // old_block may already be freed, so its address is compared but not read through. A code
  // pointer outside the block (offset -1) keeps its value.
  if (g_cur_program == old_block) {
    g_cur_program = new_block;
    if (code_offset >= 0) g_code_ptr = new_block + code_offset;
  }
  (void)old_size;
}

}  // namespace

int mem_grow_program_area(uint32_t bytes) {
  // A called program's area is chosen only while it runs; in console mode the main area grows,
  // whatever g_cur_program points to.
  const bool called = g_call_depth > 0 && !g_console_mode && g_cur_program != nullptr &&
                      g_cur_program != g_console_program;
  uint8_t* block = called ? g_cur_program : g_console_program;
  if (block == nullptr) return 0;
  ProgramHeader* h = prog_header(block);
  const uint32_t used = h->used_end;
  const uint32_t allocated = h->allocated;
  if (allocated > used && allocated - used > bytes) return 1;

  // At most `bytes` are free here, so need cannot go negative. Rounding down and adding a full
  // step leaves more than `bytes` free: used 1000, allocated 1024 and bytes 100 give need 76,
  // increment 256 and 1280 in all.
  const uint64_t need = static_cast<uint64_t>(used) + bytes - allocated;
  const uint64_t increment = (need & ~static_cast<uint64_t>(AREA_STEP - 1)) + AREA_STEP;
  const uint64_t new_size = allocated + increment;
  if (new_size > 0xFFFFFFFFu) return 0;
  // An area at or below the limit may still cross it, once; after that it is refused.
  if (new_size > AREA_LIMIT && allocated > AREA_LIMIT) return 0;

  const ptrdiff_t code_offset =
      block == g_cur_program ? offset_in(g_code_ptr, block, allocated) : -1;
  WorkspaceNode* node = block == g_console_program ? nullptr : node_of(block);
  // The header grows in its steps, the block underneath by half its size
  // at a time: storing lines one by one then copies the record a
  // logarithmic number of times, not once per step. The line cache stays
  // valid: its offsets count from the first line, wherever the record is.
  uint8_t* grown = block;
  // Capacity may exceed the size in the header, and then only the header changes: growing to 1280
  // asks for 1920 bytes, which also covers 1536 and 1792.
  if (mem_capacity(block) < new_size) {
    uint64_t ahead = new_size + new_size / 2;
    if (ahead > 0xFFFFFFFFu) ahead = new_size;
    grown = static_cast<uint8_t*>(mem_realloc(block, static_cast<size_t>(ahead)));
  }
  if (grown == nullptr) return 0;  // the block is left as it was

  h = prog_header(grown);
  h->allocated = static_cast<uint32_t>(new_size);
  follow_move(block, grown, allocated, code_offset);
  if (block == g_console_program) {
    g_console_program = grown;
    g_main_area_size = static_cast<uint32_t>(new_size);
  } else if (node != nullptr) {
    node->block = grown;
    node->size = static_cast<uint32_t>(new_size);
  }
  return 1;
}

void mem_shrink_program_area(uint32_t bytes) {
  uint8_t* block = g_console_program;
  if (block == nullptr) return;
  ProgramHeader* h = prog_header(block);
  const uint32_t allocated = h->allocated;
  uint32_t decrement = bytes & ~(AREA_STEP - 1);
  if (allocated <= g_main_area_min || decrement == 0) return;
  if (decrement > allocated - g_main_area_min) decrement = allocated - g_main_area_min;
  // Never below the bytes in use: the record must stay whole.
  const uint32_t floor = (h->used_end + AREA_STEP - 1) & ~(AREA_STEP - 1);
  if (allocated <= floor) return;
  // With allocated 2048, minimum 512, 1000 bytes in use and 1500 requested, decrement starts at
  // 1280; the floor of 1024 cuts it to 1024.
  if (decrement > allocated - floor) decrement = allocated - floor;
  const ptrdiff_t code_offset =
      block == g_cur_program ? offset_in(g_code_ptr, block, allocated) : -1;
  auto* shrunk = static_cast<uint8_t*>(mem_realloc(block, allocated - decrement));
  if (shrunk == nullptr) return;
  prog_header(shrunk)->allocated = allocated - decrement;
  follow_move(block, shrunk, allocated, code_offset);
  g_console_program = shrunk;
  g_main_area_size = allocated - decrement;
}

int mem_alloc_workspace_node(uint32_t size, WorkspaceNode** node) {
  // Size 1000 plus the header is 1370, rounded down to 1280, plus a step is 1536. Even size 0
  // gives 512, so the clearing below fits.
  const uint64_t area =
      ((static_cast<uint64_t>(size) + WORKSPACE_HEADER) & ~static_cast<uint64_t>(AREA_STEP - 1)) +
      AREA_STEP;
  WorkspaceNode* free_node = nullptr;
  for (uint32_t i = 0; i < g_workspace_node_count; ++i) {
    if (g_workspace_nodes[i].state == 0) {
      free_node = &g_workspace_nodes[i];
      break;
    }
  }
  if (free_node == nullptr) return 16;
  if (area > 0xFFFFFFFFu) return 33;
  auto* block = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(area)));
  if (block == nullptr) return 33;
  ++g_workspace_epoch;
  free_node->state = 1;
  free_node->next = g_workspace_list;
  g_workspace_list = free_node;
  free_node->block = block;
  free_node->size = static_cast<uint32_t>(area);
  // Clearing must come before the allocated size is stored, because that word lies within the
  // cleared bytes.
  mem_zero(block, WORKSPACE_HEADER_CLEAR);
  prog_header(block)->allocated = static_cast<uint32_t>(area);
  *node = free_node;
  return 0;
}

void mem_release_workspace_node(WorkspaceNode* node) {
  if (node == nullptr) return;
  ++g_workspace_epoch;
  mem_free(node->block);
  node->block = nullptr;
  node->state = 0;
  node->size = 0;
  for (WorkspaceNode** link = &g_workspace_list; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      break;
    }
  }
  // Cleared only after the loop, because unlinking reads it.
  node->next = nullptr;
}
