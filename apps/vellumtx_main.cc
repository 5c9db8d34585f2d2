// vellumtx: the state of a transaction log, and the restore of a
// transaction that a crash left unfinished in it (LOGOPEN answers error 65
// until then).
//
//   vellumtx [--restore [--abandon]] [--ipl FILE] LOG
//   vellumtx [--restore [--abandon]] [--ipl FILE] --task ID [--config DIR]
//
// With --task the log is the one this task's slot in Master.Log names (the
// configuration folder: --config, else VELLUM_CONFIG_DIR, XDG_CONFIG_HOME
// or HOME as vellum finds it). With --ipl the tasks' configuration is read
// (as the data server reads it: no server log-ins, no terminal): each data
// file is locked with the settings of the disk it lies on, and when the
// configuration journals (PRM JOURNALING) every restore is journaled as
// ROLLBACK journals its own. Without it the lock settings are those of a
// DEV line without lock fields, and nothing is journaled. A log on a
// data-server disk is refused: its server's machine restores it. A change
// whose file cannot be opened (moved, gone, busy) leaves the log
// unfinished, so that the restore can run again once the file is back;
// --abandon ends the transaction all the same, those changes left as they
// are, for a file that will never come back. Exit status: 0 nothing to
// undo or all undone, 1 undone with conflicts (records another task
// changed since, or abandoned changes, are left and reported), 2 a log or
// file that cannot be used, 64 usage; -h and --help print the usage,
// --version the version.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/wiring.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/recover.h"
#include "dictionary/journal/txn_scan.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/ipl.h"
#include "interpreter/task_id.h"
#include "language/program_store.h"
#include "platform/os_usage.h"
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

const OsUsage USAGE = {
    "vellumtx",
    "[--restore [--abandon]] [--ipl FILE] LOG\n[--restore [--abandon]] [--ipl FILE] --task ID [--config DIR]",
    "The state of a transaction log, and the restore of a transaction a crash left unfinished.\n"
    "  --restore     undo the unfinished transaction\n"
    "  --abandon     with --restore: end it even when a changed file cannot be opened\n"
    "  --ipl FILE    the tasks' configuration (disks, locks, journaling)\n"
    "  --task ID     the log this task's slot in Master.Log names\n"
    "  --config DIR  the configuration folder that holds Master.Log\n"
    "  -h, --help    this text;  --version  the version\n"
    "Exit status: 0 nothing to undo or all undone, 1 undone with conflicts, 2 a log or file\n"
    "that cannot be used, 64 usage.\n"};

void ipl_message(const char* text, size_t n) { std::fprintf(stderr, "%.*s\n", static_cast<int>(n), text); }

// The configuration of the tasks whose log this is: disks, and the
// journal when it journals (the restores are journaled under this
// program's name). False when it cannot be read.
bool read_configuration(const char* ipl, bool restore) {
  if (access(ipl, R_OK) != 0) {
    std::fprintf(stderr, "%s: cannot be read\n", ipl);
    return false;
  }
  std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "%s", ipl);
  g_ipl_server.on = true;
  g_ipl_message_sink = ipl_message;
  if (!ipl_read_config()) return false;
  if (restore) {
    static const char NAME[] = "VELLUMTX";
    std::memset(g_program_name, 0, sizeof g_program_name);
    std::memcpy(g_program_name, NAME, sizeof NAME - 1);
    g_program_name_len = sizeof NAME - 1;
    g_line_no = 0;
    jrn_start_journal();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  bool restore = false;
  bool abandon = false;
  const char* log = nullptr;
  const char* task = nullptr;
  const char* config = nullptr;
  const char* ipl = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--restore") == 0) {
      restore = true;
    } else if (std::strcmp(argv[i], "--abandon") == 0) {
      abandon = true;
    } else if (std::strcmp(argv[i], "--task") == 0 && i + 1 < argc) {
      task = argv[++i];
    } else if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else if (std::strcmp(argv[i], "--ipl") == 0 && i + 1 < argc) {
      ipl = argv[++i];
    } else if (argv[i][0] == '-') {
      return os_usage_refuse(USAGE, "unknown option %s", argv[i]);
    } else if (log != nullptr) {
      return os_usage_refuse(USAGE, "one LOG at most, not %s", argv[i]);
    } else {
      log = argv[i];
    }
  }
  if ((log == nullptr) == (task == nullptr)) return os_usage_refuse(USAGE, "name a LOG or --task ID, not both");
  if (abandon && !restore) return os_usage_refuse(USAGE, "--abandon goes with --restore");
  // Wired as a session is: the journal's stand-in in every driver call,
  // and the dictionary's tables made at the configuration's END line.
  app_wire_devices();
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
    std::memcpy(g_task_id, id, TASK_ID_SIZE);
  }
  if (txn_log_name_is_remote(log, std::strlen(log))) {
    std::printf("%s: a log on a data-server disk is restored on the server's machine\n", log);
    return 2;
  }
  if (ipl != nullptr) {
    if (!read_configuration(ipl, restore)) return 2;
  } else if (file_state_setup(16) != 0) {
    return 2;
  }
  if (buf_io_reserve(4096) != 0) return 2;
  const int mode = !restore ? TXN_RECOVER_REPORT : abandon ? TXN_RECOVER_ABANDON : TXN_RECOVER_RESTORE;
  const int result = txn_recover_log(log, mode, print_line, nullptr);
  jrn_close_journal();
  return result;
}
