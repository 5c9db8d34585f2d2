// Task ids: the short text that names a session (its control terminal, its
// per-task file names and journal records, its identity on the data
// servers), the task number behind it, and TSK(.
//
// The codec packs task numbers 0..9931593 into two, three or four
// characters. Character classes: L (first character) index 0..40, where
// 0..14 are "TUVWXYZABEHIJKM" and 15..40 are 'a'..'z'; D a decimal digit;
// A a base-52 digit ('A'..'Z' 0..25, 'a'..'z' 26..51); X a base-62 digit
// ('0'..'9', 'A'..'Z', 'a'..'z').
//
//   form     numbers               number - base, most significant first
//   L X      0 .. 929              L*62 + X  (only L 0..14 and X 0..35)
//   L D D D  2542 .. 43541         ((L*10 + D)*10 + D)*10 + D
//   L D D A  43542 .. 256741       ((L*10 + D)*10 + D)*52 + A
//   L D A X  256742 .. 1578581     ((L*10 + D)*52 + A)*62 + X
//   L A X X  1578582 .. 9773989    ((L*52 + A)*62 + X)*62 + X
//   L X X    9773990 .. 9931593    (L*62 + X)*62 + X
//
// 930..2541 and numbers above 9931593 have no id. Decoding accepts a subset
// of what encoding writes: first letters from "TUVWXYZABEHIJKM" only, 'A'..'Z'
// in A positions and '0'..'9', 'A'..'Z' in X positions.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr int TASK_ID_SIZE = 4;
// The last task number of the two-character form (not every one has an id).
constexpr int32_t TASK_TWO_CHAR_LAST = 929;
constexpr int32_t TASK_NUMBER_MAX = 9931593;

// A task id: up to four characters, padded with zero bytes.
typedef char TaskId[TASK_ID_SIZE];

// The session's task id, its number and its code. Without a command-line
// id and before the log-in the session is "T0", number 0.
extern TaskId g_task_id;
extern uint8_t g_task_id_given;  // the command line gave g_task_id
extern int32_t g_task_ordinal;   // the task number
// The task code: for a three- or four-character id the characters packed
// 6 bits each (second | first << 6 | third << 12 | fourth << 18, with
// '0'..'9' 1..10, 'A'..'Z' 11..36, 'a'..'z' 37..62, anything else 0); for
// a two-character id (first character - 'A') * 62 + the second's base-62
// value. It numbers the journal's master-log slots and per-task files.
extern int32_t g_task_no;

// Restores the start-up state ("T0", no command-line id): the reset entry
// of unit tests.
void task_session_reset();

// Writes the id of number into out (two, three or four characters; the
// three-character form writes a zero fourth byte, the two-character form
// leaves bytes 2 and 3 as they were) and returns its task code, or returns
// -1 and writes nothing when the number has no id.
int32_t task_id_from_number(int32_t number, char* out);

// The task number of an id (at most four characters, ended by a zero byte
// or by the fourth character), or -1 when the text is malformed. Two
// characters read as L X; otherwise the second to fourth characters pick
// D D D, D D A, D A X or A X X, tried in that order, and anything else
// reads the first three characters as L X X.
int32_t task_id_to_number(const char* id);

// Adopts the task number agreed at log-in (0 without data servers): 1 ok,
// 0 when it fails. Without a command-line id the number is encoded and
// becomes the session's number, code and id (fails when it has no id).
// With one, the argument is ignored: the command-line id is decoded (fails
// when malformed), re-encoded in place, and its number and code stored.
int task_set_own_id(int32_t number);

// TSK( (integer 0..8) -> string: 0 the printers and terminals with their
// open state, 1 the work program's size and the session's id, 3 the ids of
// the running tasks found through the byte locks of "TERMINAL", 2 and 4..8
// empty. Errors 41 (argument), 33 (string work area), 103 ("TERMINAL").
ValueCell* bif_tsk(ValueCell* top);

// The file whose byte locks tell which task numbers the data-server
// processes of this working folder hold: the byte at offset n is locked
// while a process holds task number n.
constexpr const char* TASK_LOCK_FILE = "TERMINAL";
