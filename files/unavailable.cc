// Channel and file services that later work builds. Until then each one
// answers as the real code answers "not available": drivers and OS wrappers
// leave STATUS_NOT_AVAILABLE (error 65535 through err_flags_to_basic),
// routines that return a BASIC error number return 65535 as the signed
// 16-bit -1, and lookups return their own "not found" value. None of them
// reports success.
#include "files/files.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "values/errors.h"

namespace {

// 65535 as callers compare it: a signed 16-bit error number.
constexpr int NOT_AVAILABLE = -1;

}  // namespace


// 0 means "no CLOSE method pending", which is true while no channel can
// have OOIO methods.
int chan_ooio_close_pending() { return 0; }

int chan_ooio_drop(ValueCell*) { return NOT_AVAILABLE; }

// No OOIO definitions can be loaded yet, so no file name has a 'D' entry.
const uint8_t* chan_ooio_dlink_entry(const ValueCell*) { return nullptr; }

// Only a channel that OPEN marked as having methods runs a CLOSE method,
// and none can be marked yet.
int chan_ooio_on_close() {
  err_raise(ERR_NOT_AVAILABLE);
  return 1;
}

int chan_ooio_load(ValueCell*) { return NOT_AVAILABLE; }

void chan_ooio_names(ValueCell*) { err_raise(ERR_NOT_AVAILABLE); }

// The Btrieve access method (its refresh at the completion of an open).
void file_btrieve_refresh() { g_io_status |= STATUS_NOT_AVAILABLE; }

// The OOIO read and write hooks come with the OOIO issue; only a channel
// that OPEN marked as having methods calls them, and none can be marked
// before then.
int chan_ooio_after_read() {
  err_raise(ERR_NOT_AVAILABLE);
  return 1;
}

int chan_ooio_before_write() {
  err_raise(ERR_NOT_AVAILABLE);
  return 1;
}

int chan_ooio_on_remove() {
  err_raise(ERR_NOT_AVAILABLE);
  return 1;
}
