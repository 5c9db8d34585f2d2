// Binding the ODBC driver manager at run time, and the one environment.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "interpreter/os_env.h"
#include "remote/odbc.h"

namespace {

// Loads the driver manager library and fills the slots of g_odbc by symbol name, so later ODBC
// calls go through that table. Once a library is loaded, binding again only recomputes the menu
// flag. Releasing the environment also clears the stored connection strings.
void box_to_stderr(const char* caption, const char* text, int) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

}  // namespace

OdbcApi g_odbc = {};
void* g_odbc_library = nullptr;
char g_odbc_library_name[256] = "libodbc.so.2";
int32_t g_odbc_errors = 0;
SQLHENV g_odbc_env = nullptr;
int g_sql_request_code = 0;
void (*g_odbc_message_box)(const char* caption, const char* text, int icon) = box_to_stderr;

int sql_odbc_bound() {
  int found = 0;
// Each comparison adds 0 or 1, so a name added to the list needs ODBC_ENTRY_COUNT raised with it,
// or binding never reports success.
#define X(name, type) found += g_odbc.name != nullptr;
  ODBC_ENTRY_LIST(X)
#undef X
  return found == ODBC_ENTRY_COUNT ? 1 : 0;
}

int sql_odbc_bind_dll() {
  // A failed load leaves the handle null, so the next call tries again; a library that loaded but
  // lacks an entry is not reopened.
  if (g_odbc_library != nullptr) {
    sql_odbc_enable_menu();
    return sql_odbc_bound();
  }
  if (g_path_settings_ini[0] != 0) {
    os_ini_get(g_path_settings_ini, "Host", "odbc_library", "libodbc.so.2", g_odbc_library_name,
               sizeof g_odbc_library_name);
  }
  g_odbc_library = dlopen(g_odbc_library_name, RTLD_NOW | RTLD_LOCAL);
  if (g_odbc_library != nullptr) {
#define X(name, type) g_odbc.name = reinterpret_cast<type>(dlsym(g_odbc_library, #name));
    ODBC_ENTRY_LIST(X)
#undef X
  }
  sql_odbc_enable_menu();
  return sql_odbc_bound();
}

void sql_odbc_enable_menu() { g_odbc_menu_enabled = sql_odbc_bound() ? 1 : 0; }

void sql_odbc_free_env() {
  if (g_odbc_env != nullptr && g_odbc.SQLFreeEnv != nullptr) g_odbc.SQLFreeEnv(g_odbc_env);
  g_odbc_env = nullptr;
  // The completed strings hold passwords: nothing of them outlives RELEASE.
  for (int i = 0; i < 64; ++i) sql_odbc_set_completed_string(i, std::string());
}
