// Work state of the lister shared by its walk (lister.cc) and its function
// and statement rules (lister_rules.cc).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "language/lister.h"

// Item classes: what an operand is, for parenthesising by precedence.
enum LstClass : uint8_t {
  LST_PLAIN = 0,
  LST_RELATION = 1,
  LST_SUM = 2,
  LST_PRODUCT = 3,
  LST_POWER = 4,  // also the boolean operators of IF 0x48
  LST_CONCAT = 5,  // string "+": a string operand is read whole before any operator
  LST_FN_OPEN = 7,
  LST_LINE_REF = 8,  // a line number or label: a plain operand for operators
  LST_NEGATION = 15,
};

struct LstState {
  uint8_t* out;   // text start (behind the image)
  uint32_t n;     // text length
  uint32_t cap;   // bytes the string work area can hold
  uint16_t len[LST_ITEMS_MAX + 1];
  uint8_t cls[LST_ITEMS_MAX + 1];
  uint8_t opens[LST_ITEMS_MAX + 1];  // condition "(" in front of the item, not written yet
  uint8_t dn_end[LST_ITEMS_MAX + 1];  // the item's text ends with a data name
  uint8_t var_first[LST_ITEMS_MAX + 1];  // the item's text begins with a variable's name
  uint8_t tight[LST_ITEMS_MAX + 1];      // a LIKE or =ALL: bound to the operand before it
  uint8_t str_tail[LST_ITEMS_MAX + 1];   // a relation whose right operand begins with a string (2: is a concatenation)
  uint8_t num_tail[LST_ITEMS_MAX + 1];   // a comparison whose right operand is surely a number
  int ni;
  uint8_t token;      // current statement token
  int stmt_base;      // items below belong to the line number
  int start_items;    // items present when START was met
  bool comma_due;
  bool channel_open;
  bool has_options;
  bool num_sizes;     // 0xA7 seen: the next NUM( has SIZ=
  bool def_head;
  bool needs_finish;
  bool list_seen;     // a list separator was met in this statement
  bool in_group;      // between 0xEF and 0xFA
  bool len_group;     // the group is the LEN= form: its two operands take a comma
  bool like_last;     // the last relation written was LIKE
  int option_count;
  int fn_depth;
  uint32_t pending_open;  // condition "(" waiting for the next operand
  uint32_t auto_blank;  // text length just after a blank the lister wrote
};

// ---- text and items (lister.cc) ---------------------------------------------
void lst_room(LstState* s, uint32_t k);
// Appends text; it belongs to the last item when there is one.
void lst_write(LstState* s, const char* text, uint32_t k);
inline void lst_write(LstState* s, const char* text) {
  lst_write(s, text, static_cast<uint32_t>(std::strlen(text)));
}
void lst_push_item(LstState* s, uint32_t k, uint8_t cls);
// Writes the "(" of the innermost condition group still open in front of
// the item it belongs to.
void lst_open_group(LstState* s);
// Start offset of item i (1 = the last).
uint32_t lst_item_start(const LstState* s, int i);
inline const uint8_t* lst_item_text(const LstState* s, int i) { return s->out + lst_item_start(s, i); }
inline uint32_t lst_item_len(const LstState* s, int i) { return s->len[s->ni - i]; }
bool lst_item_is(const LstState* s, int i, const char* text);
bool lst_item_begins(const LstState* s, int i, const char* text);
// Inserts text in front of item i; the text becomes part of it.
void lst_insert_before(LstState* s, int i, const char* text, uint32_t k);
inline void lst_insert_before(LstState* s, int i, const char* text) {
  lst_insert_before(s, i, text, static_cast<uint32_t>(std::strlen(text)));
}
// Appends text to item i (moving the later items).
void lst_append_to(LstState* s, int i, const char* text);
void lst_replace_item(LstState* s, int i, const char* text, uint32_t k);
void lst_drop_item(LstState* s, int i);
// Joins the last k items into one, writing sep between them (no separator
// in front of an item that starts with ","); the result has class cls.
void lst_join(LstState* s, int k, const char* sep, uint8_t cls);
// Removes the last k items and returns their texts, oldest first.
std::vector<std::string> lst_pop(LstState* s, int k);
void lst_push_string(LstState* s, const std::string& text, uint8_t cls);
inline int lst_items(const LstState* s) { return s->ni - s->stmt_base; }

// An argument entry that begins with this byte is written after the closing
// parenthesis (FMT('s text part).
constexpr char LST_AFTER_PARENTHESIS[] = "\x01";

// A relation item whose left operand is a string (its first word can start
// only a string operand) keeps parentheses where it is a whole argument:
// there the compiler takes that word as a string argument and the relation
// after it would not parse. Within a function argument or a subscript the
// parentheses leave no trace in the code.
void lst_keep_string_relation_parens(LstState* s, int i);
// A string operand standing for a number (a subscript, a channel) keeps the
// parentheses it stood in: bare, a word such as CDS would be read as the
// name of a numeric variable there.
void lst_keep_numeric_string_parens(LstState* s, int i);

// ---- rules (lister_rules.cc) ------------------------------------------------
// Takes the argument items of function byte f (the byte after 0x8D for
// extended functions) off the item stack and gives them back rearranged by
// the function's display rule, in source order (an entry that begins with
// "," carries its own comma); false when too few items stand or f has no
// row. *name receives the three-letter name.
bool lst_function_arguments(LstState* s, uint8_t f, const char** name, std::vector<std::string>* args);
// The finishing rule of the current statement, if it has one.
void lst_finish_statement(LstState* s);
// Text of a one-byte unsigned number item, or -1.
int lst_item_number(const LstState* s, int i);
