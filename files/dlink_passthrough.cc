// The dictionary-link layer as every record read and write of the I/O
// statements reaches it. A channel that is not dictionary-linked goes
// straight to its driver (through the logging hook while logging is on);
// the DLINK translation into operations on the data and sort files comes
// with the dictionary, and until then a DLINK channel answers "not
// available".
#include "dictionary/dictionary.h"
#include "files/files.h"

void dict_dlink_io() {
  if (g_cur_chan_dlink) {
    g_io_status = STATUS_NOT_AVAILABLE;
    return;
  }
  chan_driver_call(g_io_op);
}
