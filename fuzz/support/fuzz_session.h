// A whole vellum session inside a fuzz target: the IPL reader, channel 0
// on the console device in line mode, the console command mode, the
// loader and the statement engine, as apps/vellum_main.cc starts them.
//
// Each run starts a fresh session (every tracked block freed, the tables
// read again from a small IPL file), so a run depends on its input only
// and a finding replays in a new process. The session lives in a private
// temporary folder, the current folder of the process, removed at exit.
//
// Sandbox: a fuzzed session must not reach outside its process and
// folder, so the statements that run commands, create, erase or rename
// files, open channels, load user libraries or sleep raise 65535 (see
// fuzz_session.cc), and a run is cut off after a statement budget: the
// first cut is an ESCAPE (the program stops at the console, which goes on
// reading the input), and a run that keeps going past a larger budget is
// abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Statements a run may execute before the ESCAPE, and before it is
// abandoned.
constexpr uint32_t FZ_STATEMENTS_ESCAPE = 512;
constexpr uint32_t FZ_STATEMENTS_ABANDON = 8192;

// Every session table back to its state before the IPL reader runs (the
// first call also makes the folder and the process settings).
void fz_session_reset();

// Runs one session: `input` is what the console reads (line mode) until
// its end, which ends the session. `before` runs inside the fresh session
// before the console reads its first line; it catches the BasicErrors it
// provokes.
void fz_session_run(const uint8_t* input, size_t size, const std::function<void()>& before = nullptr);

// The folder the session runs in (absolute, with a final '/').
const char* fz_session_folder();
