// The console command mode's session state and the routes of its commands
// that other subsystems serve.
#pragma once

#include <cstdint>

// The last input line kept for recall, after six blanks, and its length
// with the blanks.
extern uint8_t* g_recall_line;
extern uint32_t g_recall_len;

// Routes of the console commands (replaceable; tests put fakes in place):
// the recall command "'": edits the recall line and leaves the edited text
// in `text` (room for 32767 bytes) with its length in *n (0 when
// abandoned); the line editor's prog_recall_edit, which apps/wiring.cc
// installs (65535 until then);
extern void (*con_recall_edit)(uint8_t* text, uint32_t* n);
// "." (continue with trace) and ";" / ";n" (single-step);
extern void (*con_step_command)(const uint8_t* text, uint32_t n);
// the quit box for a quit request (gui_quit_box): 1 when it handed over
// to the DEBUG= program, which the console then runs as a direct CALL
// command; the default drops the request.
extern int (*con_quit_dialog)();
