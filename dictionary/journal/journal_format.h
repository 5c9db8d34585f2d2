// The layouts of the log files are the journal engine's
// (engines/journal/journal_format.h); the session's journal code builds
// its bodies with the file layer's big-endian writers.
#pragma once

#include "engines/journal/journal_format.h"
#include "engines/journal/journal_record.h"
#include "engines/keyindex/local_format.h"  // be16_put, be32_put
#include "values/memory.h"       // mem_load_be_word, mem_load_be_dword
