// The journal reader is the journal engine's; the session's journal code
// and its tools read journals through it.
#pragma once

#include "engines/journal/journal_reader.h"
