// vellumtx: the state of a transaction log, and the restore of a
// transaction that a crash left unfinished in it (LOGOPEN answers error 65
// until then).
//
//   vellumtx [--restore] LOG
//   vellumtx [--restore] --task ID [--config DIR]
//
// With --task the log is the one this task's slot in Master.Log names (the
// configuration folder: --config, else VELLUM_CONFIG_DIR, XDG_CONFIG_HOME
// or HOME as vellum finds it). Exit status: 0 nothing to undo or all
// undone, 1 undone with conflicts (records another task changed since are
// left and reported), 2 a log or file that cannot be used, 64 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary/journal/recover.h"
#include "files/files.h"
#include "interpreter/task_id.h"
#include "values/memory.h"

namespace {

void print_line(void*, const char* line) { std::printf("%s\n", line); }

std::string config_folder(const char* given) {
  std::string folder;
  const char* own = std::getenv("VELLUM_CONFIG_DIR");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (given != nullptr) {
    folder = given;
  } else if (own != nullptr && *own != 0) {
    folder = own;
  } else if (xdg != nullptr && *xdg != 0) {
    folder = std::string(xdg) + "/vellum";
  } else if (home != nullptr && *home != 0) {
    folder = std::string(home) + "/.config/vellum";
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--restore] LOG\n       %s [--restore] --task ID [--config DIR]\n", self,
               self);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  bool restore = false;
  const char* log = nullptr;
  const char* task = nullptr;
  const char* config = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--restore") == 0) {
      restore = true;
    } else if (std::strcmp(argv[i], "--task") == 0 && i + 1 < argc) {
      task = argv[++i];
    } else if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else if (argv[i][0] == '-' || log != nullptr) {
      return usage(argv[0]);
    } else {
      log = argv[i];
    }
  }
  if ((log == nullptr) == (task == nullptr)) return usage(argv[0]);
  char name[512];
  if (task != nullptr) {
    const size_t n = std::strlen(task);
    char id[TASK_ID_SIZE + 1] = {};
    std::memcpy(id, task, n <= TASK_ID_SIZE ? n : 0);
    const int32_t ordinal = n == 0 || n > TASK_ID_SIZE ? -1 : task_id_to_number(id);
    const int32_t number = ordinal < 0 ? -1 : task_id_from_number(ordinal, id);
    if (number < 0) {
      std::fprintf(stderr, "%s: not a task id\n", task);
      return 64;
    }
    const std::string folder = config_folder(config);
    if (folder.empty() || txn_master_slot_name(folder.c_str(), number, name, sizeof name) != 0) {
      std::printf("task %s: no transaction log named in %sMaster.Log\n", task, folder.c_str());
      return 0;
    }
    log = name;
  }
  if (file_state_setup(16) != 0 || buf_io_reserve(4096) != 0) return 2;
  return txn_recover_log(log, restore, print_line, nullptr);
}
