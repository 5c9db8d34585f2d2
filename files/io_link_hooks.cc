// The I/O statements' link hooks as they stand before the dictionary is
// wired in: no list meets a linked format.
#include "files/io_link_hooks.h"

#include "values/errors.h"

namespace {

bool no_dictionary_target(const ValueCell*) { return false; }
int no_field_table(const uint8_t*, uint32_t, bool) { return -1; }
// Reached only after a begin that found a field table.
int no_field(const ValueCell*) { return ERR_NOT_AVAILABLE; }
int no_field_value(ValueCell*) { return ERR_NOT_AVAILABLE; }
void no_skip() {}
int no_record(std::string*) { return ERR_NOT_AVAILABLE; }

}  // namespace

IoLinkHooks g_io_link = {no_dictionary_target, no_field_table, no_field, no_field_value,
                         no_field_value,       no_skip,        no_record};
