// err_raise and the guard word.
#include "values/errors.h"

int32_t g_err_guard = 0;
uint8_t g_result_is_error = 0;
int16_t g_last_error = 0;
int32_t g_opt_err_line_fn = 0;

void err_raise(int number) {
  int16_t n = err_number16(number);
  if (g_err_guard != 0) {
    // Sign-extended: a guarded 65535 reads as -1, never as the armed 0xFFFF.
    g_err_guard = n;
    return;
  }
  throw BasicError{n};
}

void err_throw(int number) { throw BasicError{err_number16(number)}; }
