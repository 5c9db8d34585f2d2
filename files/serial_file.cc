// SERIAL files: placeholder until the byte-stream placement lands.
#include "files/local_driver.h"

void file_serial_read_write(int) { g_io_status |= STATUS_NOT_AVAILABLE; }
