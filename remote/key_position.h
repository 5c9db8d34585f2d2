// The key-position machine of the SQL-backed channel drivers: which read
// request a READ, PREAD, FIND, EXTRACT or key function sends, given the
// channel's four position flags and the driver's two pending words, and how
// the outcome of that request changes them.
//
// The transitions are data: each driver passes its own tables (the foreign
// file server's are in key_position.def), read by the two routines below.
// Rules are tried in order; the first whose required inputs are all
// present and whose refused inputs are all absent decides. A decision with
// code 0 is an end of file answered without a request.
#pragma once

#include <cstddef>
#include <cstdint>

enum KeyPosKind : uint8_t {
  KP_READ,      // READ, PREAD, FIND, EXTRACT and their RECORD forms
  KP_NEXT,      // KEY( and the next-key function
  KP_PREVIOUS,  // the previous-key function
  KP_LAST,
  KP_FIRST,
};

// Inputs of a decision: the statement's modifiers and options and the
// channel's state as they stand before the request.
enum KeyPosInput : uint16_t {
  KPI_IND = 1u << 0,           // IND= given
  KPI_KEY = 1u << 1,           // KEY= given
  KPI_VALID = 1u << 2,         // key valid: a record is current
  KPI_SRT_CHANGED = 1u << 3,   // SRT= selected another key
  KPI_BACKWARD = 1u << 4,      // PREAD, PEXTRACT
  KPI_KEY_CHANGED = 1u << 5,   // flag: an end of file met going forwards
  KPI_BEFORE_FIRST = 1u << 6,  // flag: at open, after SRT=, after a backward end of file
  KPI_KEY_SET = 1u << 7,       // flag: the last read succeeded
  KPI_PENDING = 1u << 8,       // the pending word of the read's direction
  KPI_LOCK = 1u << 9,          // EXTRACT, PEXTRACT
  KPI_KEY_ZERO = 1u << 10,     // the key in use is key 0
  KPI_FIND = 1u << 11,         // FIND keeps the position
};

// What the current key is, or becomes, for the request.
enum KeyPosForm : uint8_t {
  KPF_NONE,      // no key is sent
  KPF_CURRENT,   // the current key
  KPF_BLANKS,    // the current key filled with blanks first
  KPF_GIVEN,     // the KEY= value becomes the current and the next key
  KPF_POSITION,  // the record position instead of a key
};

struct KeyPosRule {
  uint8_t kind;           // KeyPosKind
  uint16_t need;          // KeyPosInput bits that must be present
  uint16_t refuse;        // KeyPosInput bits that must be absent
  uint16_t code;          // request code; 0 = end of file without a request
  uint8_t form;           // KeyPosForm
  uint8_t keeps_key_set;  // key functions: key number set stays as it is
  const char* rule;       // the rule this row stands for
};

// The channel's position flags.
enum KeyPosFlag : uint8_t {
  KPS_VALID = 1u << 0,
  KPS_KEY_SET = 1u << 1,
  KPS_BEFORE_FIRST = 1u << 2,
  KPS_KEY_CHANGED = 1u << 3,
};

enum KeyPosOutcome : uint8_t {
  KPO_SUCCESS,
  KPO_END_OF_FILE,
  KPO_KEY_MISMATCH,  // a read by KEY= answered another key
  KPO_FAILED,
};

struct KeyPosEffect {
  uint8_t outcome;      // KeyPosOutcome
  uint16_t need;        // KeyPosInput bits of the decision
  uint16_t refuse;
  uint8_t set;          // KeyPosFlag bits set
  uint8_t clear;        // KeyPosFlag bits cleared
  uint8_t pending;      // 1: both pending words become 1
  const char* rule;
};

struct KeyPosState {
  uint8_t flags;            // KeyPosFlag
};
// The driver's pending words, process-wide: set when a read by key
// answered a record with another key, cleared by every read decision.
struct KeyPosPending {
  uint8_t forward;
  uint8_t backward;
};

struct KeyPosDecision {
  uint16_t code;
  uint8_t form;
  const KeyPosRule* rule;  // null: no rule matched (a table fault)
};

// The inputs that come from the state and the pending words.
uint16_t key_pos_inputs(const KeyPosState& state, const KeyPosPending& pending, uint16_t statement_inputs);
// Decides the request; a read clears both pending words, a key function
// clears key number set unless its rule keeps it.
KeyPosDecision key_pos_decide(const KeyPosRule* rules, size_t n, KeyPosKind kind, uint16_t inputs,
                              KeyPosState* state, KeyPosPending* pending);
// Applies the outcome of a read to the state; false when no row matched.
bool key_pos_apply(const KeyPosEffect* effects, size_t n, KeyPosOutcome outcome, uint16_t inputs,
                   KeyPosState* state, KeyPosPending* pending);

// The foreign file server's tables (key_position.def).
extern const KeyPosRule FFS_KEY_RULES[];
extern const size_t FFS_KEY_RULE_COUNT;
extern const KeyPosEffect FFS_KEY_EFFECTS[];
extern const size_t FFS_KEY_EFFECT_COUNT;

// One row of a driver's rule or effect table, for the RULE and EFFECT
// entries of its .def file.
#define KEY_POS_RULE_ROW(kind, need, refuse, code, form, keeps, rule) \
  {kind, static_cast<uint16_t>(need), static_cast<uint16_t>(refuse), code, form, keeps, rule},
#define KEY_POS_EFFECT_ROW(outcome, need, refuse, set, clear, pending, rule)                      \
  {outcome, static_cast<uint16_t>(need), static_cast<uint16_t>(refuse), static_cast<uint8_t>(set), \
   static_cast<uint8_t>(clear), pending, rule},
