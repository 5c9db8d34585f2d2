#include "terminal/prt_library.h"

#include <dlfcn.h>

bool prt_bind_library(int* state, const char* soname, const PrtLibraryEntry* entries, int count) {
  if (*state == 0) {
    *state = -1;
    if (void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
      bool all = true;
      for (int i = 0; i < count; ++i) {
        // A function pointer is written through its object, as dlsym's
        // own interface documents.
        *entries[i].slot = dlsym(lib, entries[i].name);
        all = all && *entries[i].slot != nullptr;
      }
      if (all) *state = 1;
    }
  }
  return *state == 1;
}
