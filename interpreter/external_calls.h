// Calls into user shared libraries: API( loads a library for one call,
// XCALL finds its procedure in the libraries named by SVFAL_EXTERNAL=.
// The calling convention is in interpreter/vellum_external.h.
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

constexpr int EXT_ARGS_MAX = 20;
constexpr int EXT_NAME_MAX = 255;
constexpr uint32_t EXT_POOL_SIZE = 12288;
constexpr int EXT_PRELOAD_MAX = 19;
constexpr uint32_t EXT_ERR_NO_LIBRARY = 126;    // dlopen failed
constexpr uint32_t EXT_ERR_NO_PROCEDURE = 127;  // dlsym failed

// API( text form (8D E2) and numeric form (8D E3).
ValueCell* bif_api(ValueCell* top);
ValueCell* bif_api_number(ValueCell* top);
// XCALL (statement 0x7C).
ValueCell* verb_xcall(ValueCell* top);

// One call into `proc` of `library` with `count` host-width words (a count
// outside 0..EXT_ARGS_MAX calls nothing and gives 0). False
// when the library or the procedure is missing (g_os_errno 126 or 127).
// `text` non-null: the zero-terminated text the result points to is copied
// into it before the library is released.
struct ExtResult {
  intptr_t value;
  bool has_text;
};
bool ext_dll_call(const char* library, const char* proc, int count, const intptr_t* words, ExtResult* out,
                  std::string* text);
// Drops the preloaded XCALL libraries (session reset, tests).
void ext_session_reset();
