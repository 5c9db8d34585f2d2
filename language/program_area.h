// Program work areas: the tracked blocks that hold program records.
//
// The main program area (the work program) and one block per program loaded
// by CALL or ADDR (a workspace node). Areas grow in 256-byte steps and never
// beyond 5 MB once larger than that; when a block moves, the interpreter's
// pointers into it (g_console_program, g_cur_program, g_code_ptr, the
// node's block) follow it. A record's first two words are the bytes in use
// and the bytes allocated.
#pragma once

#include <cstdint>

constexpr uint32_t AREA_STEP = 256;
constexpr uint32_t AREA_LIMIT = 5242880;
constexpr uint32_t WORKSPACE_HEADER = 370;        // added to a request
constexpr uint32_t WORKSPACE_HEADER_CLEAR = 368;  // bytes zeroed on allocation

// One workspace node: a program held outside the work program.
struct WorkspaceNode {
  uint32_t state;         // 0 = free, 1 loaded for a CALL, 2 resident (ADDR)
  WorkspaceNode* next;    // next node in use, newest first
  uint8_t* block;         // the program record
  uint32_t size;          // bytes allocated
  uint32_t active_calls;  // current activations (at most 126)
  uint8_t name_len;       // 1..64
  char name[65];          // upper case, zero-terminated
};

extern uint32_t g_main_area_size;         // allocated size of the main area
extern uint32_t g_main_area_min;          // never shrunk below this
extern WorkspaceNode* g_workspace_nodes;  // the PUBLICS table
extern uint32_t g_workspace_node_count;
extern WorkspaceNode* g_workspace_list;  // nodes in use, newest first
// Moves whenever a node is taken, named or released: whoever remembers a
// node found by its name asks again once it has moved.
extern uint32_t g_workspace_epoch;

// 1 when the current area has more than `bytes` free or was grown to have
// it, 0 when refused (the caller raises 33).
int mem_grow_program_area(uint32_t bytes);
// Main area only: gives back `bytes` (rounded down to 256) above the minimum.
void mem_shrink_program_area(uint32_t bytes);
// 0 ok (*node set), 16 no free node, 33 no memory.
int mem_alloc_workspace_node(uint32_t size, WorkspaceNode** node);
void mem_release_workspace_node(WorkspaceNode* node);
