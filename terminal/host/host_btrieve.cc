// The record manager's entry, bound at start-up under PRM BTRIEVE: the
// configured library (libsvrm.so unless [Host] btrieve_library names
// another), its "BTRCALL" entry and the version check. Any failure frees
// the library, switches Btrieve access off and says so; the session goes
// on with the native file system.
#include <dlfcn.h>

#include <cstdlib>

#include "files/names.h"
#include "interpreter/os_env.h"
#include "remote/btrieve.h"
#include "remote/remote.h"
#include "terminal/host/host.h"

void* g_btrieve_library = nullptr;
int (*g_btrieve_check_version)(void* btrcall) = file_btrieve_check_version;

namespace {

const char UNABLE[] = "Unable to initialize Btrieve! Using native file system.";

void unbind() {
  if (g_btrieve_library != nullptr) dlclose(g_btrieve_library);
  g_btrieve_library = nullptr;
  g_btrcall = nullptr;
}

}  // namespace

int gui_bind_btrieve() {
  unbind();
  char library[4096] = "libsvrm.so";
  if (g_path_settings_ini[0] != 0) {
    os_ini_get(g_path_settings_ini, "Host", "btrieve_library", "libsvrm.so", library, sizeof library);
  }
  g_btrieve_library = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (g_btrieve_library == nullptr) return 0;
  g_btrcall = dlsym(g_btrieve_library, "BTRCALL");
  if (g_btrcall == nullptr || g_btrieve_check_version(g_btrcall) != 1) {
    unbind();
    return 0;
  }
  return 1;
}

void gui_bind_btrieve_at_start() {
  if (g_btrieve_mode != 0 && gui_bind_btrieve() == 1) {
    // The process's record-manager opens and locks end with it.
    std::atexit(file_btrieve_reset);
    return;
  }
  if (g_btrieve_mode == 0) return;
  g_btrieve_mode = 0;
  g_host_message(UNABLE);
}
