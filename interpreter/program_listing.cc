/*
 * Routes line listing through a hook that may be null.
 */
#include "interpreter/program_listing.h"

void (*g_list_lines)(uint16_t, uint16_t) = nullptr;

void exec_list_lines(uint16_t first, uint16_t last) {
  if (g_list_lines != nullptr) g_list_lines(first, last);
}
