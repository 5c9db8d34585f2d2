/*
 * Defaults for both hooks: the exchange reports zero items, abandoning does nothing.
 */
#include "interpreter/ooio_call.h"

namespace {

uint32_t no_io_items(uint32_t) { return 0; }
void no_method() {}

}  // namespace

uint32_t (*exec_io_items_exchange)(uint32_t) = no_io_items;
void (*exec_ooio_abandon)() = no_method;
