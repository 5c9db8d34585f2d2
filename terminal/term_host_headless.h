// The headless host of the terminal window: it records every host call as
// a line of text, answers the machine's questions from its settings, and
// turns an instance into a text snapshot that a diff can read. Unit tests
// and the data server use it; the front end in the user's terminal is a
// library of its own.
#pragma once

#include <string>
#include <vector>

#include "terminal/term_window.h"

struct HeadlessHost {
  std::vector<std::string> calls;
  bool focus = true;
  bool terminal_menu = true;
  // ESC 'O' 0: with spawn set the file really starts (term_open_spawn),
  // else the call is only recorded and answers open_result.
  bool spawn = false;
  int open_result = 33;
  std::string opened_file;
  std::vector<std::string> opened_argv;
};

// Makes `host` the terminal window's host (null: none).
void term_headless_install(HeadlessHost* host);
// Queues scripted keys into the instance's ring, as the keyboard would.
void term_headless_keys(const std::string& keys);
// The instance as text: the rows that are not blank as UTF-8 (line
// graphics as box drawing, controls as visible symbols), the cells whose
// attribute or colours differ from a new instance's in runs, then cursor,
// columns, rows, flags, escape state, national set and capture.
std::string term_snapshot(const TermInstance* t);
// One cell's character as UTF-8, as the snapshot shows it.
std::string term_cell_utf8(const TermCell& cell);
