// Run-time binding of optional libraries (printing's print system client
// and PDF drawing libraries, the front end's terminfo): a library is opened
// at its first use instead of at start-up, where loading it with the
// libraries it pulls in cost every session milliseconds before its first
// prompt, and it stays loaded for the session.
#pragma once

struct PrtLibraryEntry {
  const char* name;
  void** slot;  // the function pointer that receives the entry point
};

// Opens `soname` and fills every entry's slot the first time it is called
// for `*state` (0 not tried yet; then 1 bound, -1 not available, missing
// library or entry point). Answers whether all entries are bound.
bool prt_bind_library(int* state, const char* soname, const PrtLibraryEntry* entries, int count);
