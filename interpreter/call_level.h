// CALL levels: entering a called program with its arguments, ENTER's
// binding of the parameters, and the return to the caller (EXIT, END,
// STOP, or an error the called program does not handle); the program
// loader (CALL, ADDR, LOAD, RUN by name) and the resident workspaces
// (DROP, DROPALL).
//
// A level is a CALL frame on the control stack (it owns the slots from its
// first slot up) and a CallLevel record that keeps what the call changes
// of its caller. The caller's arguments are taken when the CALL runs: a
// plain variable or a whole array by its slot (shared with the parameter),
// every other argument by its value. An array element, or a substring of a
// global ("]") string, is also remembered by its position: ENTER records
// it in an ENTER link block of the level, and the return assigns the
// parameter's last value to it (the copy-back). The level's variables,
// links and saved reference slots are freed by the return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "language/program_area.h"
#include "interpreter/trace.h"
#include "values/value_cell.h"

constexpr uint32_t CALL_ACTIVATIONS_MAX = 126;
constexpr uint32_t CALL_LEVELS_INITIAL = 10;
constexpr uint32_t CALL_LEVELS_GROWTH = 5;
constexpr uint32_t CALL_WORKSPACES_DEFAULT = 32;

// One argument of a CALL as the caller gave it.
enum CallArgKind : uint8_t {
  CALL_ARG_VALUE = 0,   // an expression, or a substring of a string that is not global
  CALL_ARG_SHARED = 1,  // a plain variable or a whole array: ENTER shares its slot
  CALL_ARG_LINKED = 2,  // an array element or a global string's substring: copied back
};
constexpr int CALL_LINK_OPERANDS_MAX = 5;  // three subscripts and a substring

struct CallArg {
  uint8_t kind;        // CallArgKind
  uint8_t is_string;   // string value or string variable
  uint8_t int_name;    // the caller wrote an integer name (a "%" name)
  uint16_t ref_flags;  // shared and linked: the caller's reference flags
  uint16_t slot;       // shared and linked: the caller's slot
  uint8_t operand_count;                     // linked: subscripts, then substring operands
  int32_t operands[CALL_LINK_OPERANDS_MAX];  // in the order they are pushed
  ValueCell number;    // the value of a numeric argument (linked: its value at the CALL)
  std::string text;    // the value of a string argument
};

// What a call keeps of its caller. The caller's program is kept by its
// workspace node (or as the work program): program records move when they
// grow, so no pointer into one outlives a statement.
struct CallLevel {
  // A CALL fills every field itself: made with Unfilled, the record is not
  // cleared first. Made plainly, it is all zeros (entry 0, tests).
  struct Unfilled {};
  CallLevel() = default;
  explicit CallLevel(Unfilled) {}

  WorkspaceNode* node;           // program running at this level
  WorkspaceNode* caller_node;    // the caller's program when it is a workspace
  uint8_t caller_is_work;        // the caller's program is the work program
  uint8_t* caller_record;        // any other caller record (never grown here)
  int32_t return_stmt_offset;    // -1: the caller goes on at its next line
  uint16_t return_line;          // caller's line of the CALL
  uint32_t caller_frame;         // the caller's CALL frame
  int32_t saved_slots_mark;      // slot of the saved reference slots, negative
                                 // when the program is not the caller's; 0 none
  int32_t seterr_line, setesc_line, seterc;
  uint8_t seterr_off;
  int32_t err_line, err_line_fn, erc_stmt, erc_fn;
  uint16_t failing_line;
  uint32_t failing_stmt;
  uint8_t failing_opcode;
  uint8_t precision;
  uint8_t console_mode;
  uint16_t console_next_line;    // where RUN goes on after a CALL typed at
  int32_t console_next_offset;   // the console returns
  uint8_t caller_in_call;
  uint8_t in_use;
  uint8_t shares_variables;      // ENTER without parameters
  uint8_t rerun_mark;            // the caller's g_rerun_statement
  uint8_t nested_run;            // the call was started by a nested run
  uint8_t ooio_call;             // the call took over the OOIO post-action
  uint8_t has_links;             // ENTER recorded an element or substring to copy back
  uint32_t items_done;           // the caller's I/O statement's completed items
  uint8_t trace_saved;           // trace suspended for the call (SKIPCALLS)
  TraceState trace;              // the caller's live trace state
  std::vector<CallArg> args;
  char program_name[65];
};

extern std::vector<CallLevel> g_call_levels;  // entry 0: the main program

// Enters the program of `node` as a new level: 0 ok, 1 out of memory, 2 no
// level left (the 127th activation or a full control stack).
int exec_call_bind_args(WorkspaceNode* node);
// Returns from the current level to its caller; `error` non-zero is raised
// again at the caller's CALL. Statement byte 0 for a return by error.
void exec_call_return_level(uint8_t stmt, int error);
// ENTER: binds the parameter list at g_code_ptr to the CALL's arguments.
void exec_enter_bind();

// The loader. `top` holds the name (and, for ADDR, an optional image
// string below it). Returns the new top.
ValueCell* prog_load_program(ValueCell* top);
// The image of g_cur_program as a program file holds it from its program
// file header on: the 12-byte header and the image (name block, lines,
// variable names). Used for ADDR strings and tests.
std::vector<uint8_t> prog_file_image(uint8_t* record);
// Loads a file image (program file header first) into a workspace node.
// 0 ok (node set) or the BASIC error.
int prog_load_image(const uint8_t* data, uint32_t len, const char* name, uint32_t state,
                    WorkspaceNode** node);
WorkspaceNode* prog_find_workspace(const char* name);
// FIXUP's load: the PROGRAM file `name` into a new workspace node in state
// 1 (not entered, not searched for among the workspaces). 0 ok (node set)
// or the BASIC error.
int prog_load_file_node(ValueCell* name, WorkspaceNode** node);

ValueCell* verb_call(ValueCell* top);
ValueCell* verb_addr(ValueCell* top);
ValueCell* verb_load(ValueCell* top);
ValueCell* verb_drop(ValueCell* top);
ValueCell* verb_dropall(ValueCell* top);

// Installs the routes of the program-level statements (ENTER, END/STOP/EXIT
// in a called program, RUN "name", var_clear inside a called program) and
// the recovery point's return to the caller.
void exec_call_install();
// The loader's half of exec_call_install (RUN "name").
void exec_loader_install();
// CLEAR inside a called program: a slot of the current level is freed, a
// slot of an outer level cleared to its default (arrays undimensioned).
void var_clear_level_slot(uint16_t slot);
// The record of the program that runs at the caller's side of `lv`.
uint8_t* exec_caller_record(const CallLevel& lv);
// GLOBALESCAPEWHEN: compiles the condition's text again against the names
// of the program that has just become current, so that its variables bind
// in that program.
void exec_call_recompile();
// Drops every level and workspace (session reset for tests).
void exec_call_session_reset();
