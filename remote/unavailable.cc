// What the foreign and ODBC services keep outside their drivers: the last
// native SQL error (TCB(20)) and the socket start-up Linux does not need.
#include "remote/remote.h"

int32_t g_sql_native_error = 0;

// Linux needs no socket library start-up.
int net_wsock_startup(int) { return 1; }

