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

