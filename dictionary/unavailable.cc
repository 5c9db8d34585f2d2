// Dictionary and journal state, and the services that later work builds.
// Until then each service answers as the real code answers "not
// available": the logging hook leaves STATUS_NOT_AVAILABLE like a driver,
// handlers raise 65535, and lookups return their "not found" value (for
// which the callers raise their own error).
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "values/errors.h"

LogicalFileEntry* g_cur_logical_file = nullptr;

