// BASIC errors: err_raise, the guard word and the error catalogue.
//
// With the guard word at zero err_raise unwinds by throwing BasicError, which
// only the recovery points catch (the main loop, the evaluation entry and a
// server session's request loop). With the guard armed it records the number
// in the guard word and returns; the code after a guarded raise must keep
// every buffer within bounds and skip the step that would overrun.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Reserved numbers that travel through err_raise.
constexpr int ERR_ZERO_CARRIER = 32767;  // stands for error 0
constexpr int ERR_RESTART = 32766;       // restart the main loop, no error
constexpr int ERR_NOT_AVAILABLE = 65535; // not in this version
constexpr int32_t ERR_GUARD_ARMED = 0xFFFF;

extern int32_t g_err_guard;   // 0 unwind; 0xFFFF armed; else the last error
extern int16_t g_last_error;  // the error being handled (ERR, ERR()
// Set to 1 by a resolve, select or lookup routine that returned a BASIC
// error number instead of its result; callers test it right after the call.
extern uint8_t g_result_is_error;
// A function-level ERR= clause (its line, or -label index): it covers the
// next function call only, so a built-in that succeeds clears it. The
// decoder sets it from the option byte; the option clauses save and clear
// it with the statement's others.
extern int32_t g_opt_err_line_fn;

// The unwinding object: the error number as a signed 16-bit value, so that
// 65535 travels as -1 and can never be mistaken for the armed guard 0xFFFF.
struct BasicError {
  int16_t number;
};

// Error numbers travel as signed 16-bit values; 0 is carried as 32767.
inline int16_t err_number16(int number) {
  if (number == 0) number = ERR_ZERO_CARRIER;
  return static_cast<int16_t>(static_cast<uint16_t>(number));
}

// Under the guard, error 0 is stored as 32767 too: a stored 0 would disarm
// the guard and turn the next raise into an unwinding one.
void err_raise(int number);
// Unwinds whatever the guard word holds: for the few places that cannot go
// on after an error (the recovery point re-raising, start-up).
[[noreturn]] void err_throw(int number);

// RAII guard for "evaluate without losing control": arms the guard word and
// restores the previous value on scope exit. result() is the guard value
// read back: ERR_GUARD_ARMED means no error.
class ErrGuard {
 public:
  ErrGuard() : saved_(g_err_guard) { g_err_guard = ERR_GUARD_ARMED; }
  ~ErrGuard() { g_err_guard = saved_; }
  ErrGuard(const ErrGuard&) = delete;
  ErrGuard& operator=(const ErrGuard&) = delete;
  int32_t result() const { return g_err_guard; }
  bool failed() const { return g_err_guard != ERR_GUARD_ARMED; }

 private:
  int32_t saved_;
};

// Runs f with the guard armed and returns the guard word read back:
// ERR_GUARD_ARMED when nothing was raised, else the last number raised.
template <class F>
int32_t err_guarded(F&& f) {
  ErrGuard guard;
  f();
  return guard.result();
}

// The catalogue of error texts (111 entries, ascending, last 65535).
struct ErrorMessageEntry {
  uint16_t number;
  const char* text;
};
extern const ErrorMessageEntry g_error_catalogue[];
extern const int ERROR_CATALOGUE_COUNT;
// The catalogue text for a number (compared as signed 16-bit), or nullptr.
const char* err_message_text(int number);

ValueCell* bif_erm(ValueCell* top);  // ERM(
ValueCell* bif_err(ValueCell* top);  // ERR(
