// vellumck: checks local files on disk (classic keyed, SERIAL, the other
// local formats and the indexed engine's file pairs) and prints what it
// finds. With --rebuild it rebuilds them instead: a pair's indexes are
// refilled from the records and what a change cut short left is cleared,
// under the pair's exclusive lock; a SORT/DIRECT file (classic or large
// format) is written again beside itself from every record a key still
// reaches and put in place, the old file kept as NAME.old. Exit status:
// 0 sound (leaks of free space are reported but allowed), 1 damage (also
// a rebuild that had to drop records), 2 a file that cannot be opened, is
// busy (rebuild: open elsewhere) or is of no known kind (rebuild: not a
// pair or SORT/DIRECT file), 3 no damage but the state a stopped change
// left, which the next writer finishes (or --rebuild), 64 usage. Over
// several files the worst counts: 2, then 1, then 3. A word that starts
// with '-' and is no option is refused (64): a file of such a name is
// given as ./-NAME.
//
// With --dlink FOLDER LINK [DATA SORT] it checks the sort file of the DLINK
// logical file LINK against the keys its data records derive;
// --dlink-rebuild refills the sort file with them. The check runs in a
// session of the sessions' configuration (--ipl FILE, else FOLDER's
// IPLINPUT.TXT; --task ID for a '#' in a name), whose disks hold QKDBD and
// the files, under the names the definition and its link program give,
// or DATA and SORT (the link program then not run); what a link program
// prints goes to standard error. A folder without a
// configuration is the session's one disk, where no link program runs.
#include <cstdio>
#include <cstring>

#include "engines/isam/isam.h"
#include "files/pair.h"
#include "files/local_check.h"
#include "files/local_rebuild.h"
#include "apps/vellumck_dlink.h"
#include "platform/os_usage.h"

namespace {

const char* severity_name(CheckSeverity s) {
  switch (s) {
    case CHECK_DAMAGE: return "damage";
    case CHECK_LEAK: return "leak";
    case CHECK_STOP: return "stopped";
  }
  return "?";
}

void print_pair_line(void*, const char* line) { std::printf("  %s\n", line); }

// A file pair (named by its index or its data file) goes to the pair
// checker, whose findings are lines of their own.
int check_pair(const char* path) {
  std::printf("%s: indexed file pair\n", path);
  return isam_check_pair(path, print_pair_line, nullptr) == ISAM_CHECK_DAMAGE ? 1 : 0;
}

int rebuild_local(const char* path) {
  std::printf("%s: rebuilding SORT/DIRECT file\n", path);
  switch (file_rebuild_path(path, print_pair_line, nullptr)) {
    case REBUILD_SOUND: return 0;
    case REBUILD_LOST: return 1;
    case REBUILD_FAILED:
    case REBUILD_BUSY: return 2;
  }
  return 2;
}

int rebuild_pair(const char* path) {
  if (!isam_names_pair(path)) return rebuild_local(path);
  std::printf("%s: rebuilding indexed file pair\n", path);
  int r = isam_rebuild_pair(path, print_pair_line, nullptr);
  if (r < 0) return 2;
  return r == ISAM_CHECK_DAMAGE ? 1 : 0;
}

const OsUsage USAGE = {
    "vellumck",
    "[--rebuild] FILE...\n--dlink|--dlink-rebuild [--ipl FILE] [--task ID] FOLDER LINK [DATA SORT]",
    "Checks local files (SORT, DIRECT, SERIAL, the other local formats, indexed file pairs);\n"
    "with --rebuild rebuilds them instead.\n"
    "  --rebuild        rebuild each FILE (the old one kept as FILE.old)\n"
    "  --dlink          check the sort file of the DLINK logical file LINK in FOLDER\n"
    "  --dlink-rebuild  refill that sort file from the data records\n"
    "  --ipl FILE       the sessions' configuration (default FOLDER/IPLINPUT.TXT)\n"
    "  --task ID        the task id for a '#' in a name\n"
    "  -h, --help       this text;  --version  the version\n"
    "Exit status: 0 sound, 1 damage, 2 cannot be opened or busy, 3 a stopped change left\n"
    "its state, 64 usage; over several files the worst counts (2, 1, 3).\n"};

// Exit codes by weight: 2 (cannot check), 1 (damage), 3 (stopped), 0.
int weight(int rc) { return rc == 2 ? 3 : rc == 1 ? 2 : rc == 3 ? 1 : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  if (argc >= 2 && (std::strcmp(argv[1], "--dlink") == 0 || std::strcmp(argv[1], "--dlink-rebuild") == 0)) {
    VellumckDlinkArgs a;
    a.rebuild = std::strcmp(argv[1], "--dlink-rebuild") == 0;
    int i = 2;
    for (; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--ipl") == 0) {
        a.ipl = argv[i + 1];
      } else if (std::strcmp(argv[i], "--task") == 0) {
        a.task = argv[i + 1];
      } else {
        break;
      }
    }
    const int rest = argc - i;
    if (const int rc = os_usage_operands(USAGE, i, argc, argv); rc >= 0) return rc;
    if (rest != 2 && rest != 4) return os_usage_refuse(USAGE, "--dlink takes FOLDER LINK [DATA SORT]");
    a.folder = argv[i];
    a.link = argv[i + 1];
    if (rest == 4) {
      a.data = argv[i + 2];
      a.sort = argv[i + 3];
    }
    return vellumck_dlink(a);
  }
  bool rebuild = argc >= 2 && std::strcmp(argv[1], "--rebuild") == 0;
  int first = rebuild ? 2 : 1;
  if (const int rc = os_usage_operands(USAGE, first, argc, argv); rc >= 0) return rc;
  if (argc <= first) return os_usage_refuse(USAGE, "no FILE named");
  int worst = 0;
  for (int i = first; i < argc; ++i) {
    if (rebuild) {
      int rc = rebuild_pair(argv[i]);
      if (weight(rc) > weight(worst)) worst = rc;
      continue;
    }
    if (isam_names_pair(argv[i])) {
      int rc = check_pair(argv[i]);
      if (weight(rc) > weight(worst)) worst = rc;
      continue;
    }
    CheckReport report;
    bool opened = file_check_path(argv[i], report);
    std::printf("%s: %s\n", argv[i], report.kind.c_str());
    for (const CheckFinding& f : report.findings) {
      std::printf("  %s: %s\n", severity_name(f.severity), f.text.c_str());
    }
    int rc = 0;
    if (!opened || report.kind.rfind("not a local file", 0) == 0) {
      rc = 2;
    } else if (report.count(CHECK_DAMAGE) != 0) {
      rc = 1;
    } else if (report.count(CHECK_STOP) != 0) {
      rc = 3;
    }
    std::printf("  %llu keys or records, %d damage, %d leaks, %d stopped-operation states\n",
                static_cast<unsigned long long>(report.keys), report.count(CHECK_DAMAGE),
                report.count(CHECK_LEAK), report.count(CHECK_STOP));
    if (weight(rc) > weight(worst)) worst = rc;
  }
  return worst;
}
