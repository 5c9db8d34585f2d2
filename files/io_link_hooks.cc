// The I/O statements' link hooks as they stand before the dictionary is
// wired in: no channel is linked, so each operation is the driver's own
// and no list meets a linked format.
#include "files/io_link_hooks.h"

#include "interpreter/channel.h"
#include "values/errors.h"

namespace {

void driver_operation() { chan_driver_call(g_io_op); }
bool no_dictionary_target(const ValueCell*) { return false; }
int no_field_table(const uint8_t*, uint32_t, bool) { return -1; }
// Reached only after a begin that found a field table.
int no_field(const ValueCell*) { return ERR_NOT_AVAILABLE; }
int no_field_value(ValueCell*) { return ERR_NOT_AVAILABLE; }
void no_skip() {}
int no_record(std::string*) { return ERR_NOT_AVAILABLE; }

}  // namespace

IoLinkHooks g_io_link = {driver_operation, no_dictionary_target, no_field_table, no_field,
                         no_field_value,   no_field_value,       no_skip,        no_record};
