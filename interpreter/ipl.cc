// The configuration reader (see ipl.h): the two passes over the IPL file
// and its INCLUDE files, "IPLPRM.TXT", $ expansion, the order check and the
// CNF, PTN, DEV, IPL and END lines with the tables they allocate.
#include "interpreter/ipl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "interpreter/channel.h"
#include "interpreter/control_stack.h"
#include "interpreter/flow.h"
#include "interpreter/ipl_devices.h"
#include "interpreter/ipl_text.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "language/program_area.h"
#include "interpreter/recovery.h"
#include "interpreter/task_id.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/date.h"
#include "values/decimal.h"
#include "values/memory.h"
#include "values/tz.h"
#include "values/values.h"

char g_ipl_file_name[4096] = "IPLINPUT.TXT";
// The reader's position in the required order of lines: 0 at the start, 1 after CNF, 2 after PTN,
// 3 after a DEV line and 4 after the IPL line. KINDS tells which lines each state accepts.
int g_ipl_state = 0;
// Points into g_device_table at the first terminal that a DEV line set up. Slave printers are
// compared with it, so that terminal must come before them in the configuration.
DeviceEntry* g_control_terminal_dev = nullptr;
uint32_t g_ipl_partition_size = 0;
uint8_t g_cnf_close_default = 1;
uint8_t g_cnf_share_default = 0;
uint8_t g_cnf_prompt_flag = 0;
char g_start_program[65] = "";
uint8_t g_spool_in_use = 0;
uint8_t g_odbc_in_use = 0;
uint8_t g_term_windowed_defs = 0;
uint8_t g_prefix_disk_seen = 0;
// One buffer shared by all disks, and by a terminal whose buffer size happens to equal
// g_disk_buffer_size.
uint8_t* g_disk_buffer = nullptr;
uint32_t g_disk_buffer_size = 1024;
IplServerProfile g_ipl_server;

namespace {

void sink_to_error_box(const char* text, size_t length) { sys_error_box(text, length); }
// Lets the END line succeed when no dictionary set-up has been hooked in.
bool no_dictionary_tables() { return true; }

}  // namespace

void (*g_ipl_message_sink)(const char* text, size_t length) = sink_to_error_box;
bool (*ipl_dictionary_tables)() = no_dictionary_tables;

namespace {

// ---- reader state ----------------------------------------------------------------
char s_line[IPL_LINE_MAX + 2];  // the current line after $ expansion
char s_raw[IPL_LINE_MAX + 2];   // the same line as read (what messages show)
// Tells the first DEV line from the later ones, since only that line may take its name from the
// session's task id.
uint32_t s_dev_lines = 0;       // DEV lines of the session so far
// Worked out on the PTN line but applied on the IPL line, because the variable heap is set up only
// there.
uint32_t s_gc_threshold = 0;
int s_iplprm_state = 0;         // 0 not tried, 1 reading, 2 finished or not wanted

// Owns an include file that stays open between the passes, so the second pass reads the files the
// first one found. A node goes when its file has been read again, or in ipl_read_config after a
// failure.
struct IncludeNode {
  IncludeNode* next;
  IplTextFile* file;
};
IncludeNode* s_includes = nullptr;  // opened in the first pass, in file order
IncludeNode* s_active = nullptr;    // the include being read
IplTextFile* s_ipl_file = nullptr;
IplTextFile* s_iplprm_file = nullptr;

// The data server's lines when its IPL file is missing. Their PRM lines
// carry a blank before "=", which the keyword comparison never matches:
// they change no setting.
constexpr const char* BUILT_IN_LINES[] = {
    "CNF 1,2,1,50",     "PTN 1,60000",       "PRM WINDOWCOUNT = 0",
    "PRM SYSMEM = 20",  "PRM STACK = 2",     "DEV D0,1,,,,1,,",
    "DEV T0,5,,,,,,tty", "IPL 1,2,T0",       "END",
};
constexpr int BUILT_IN_COUNT = static_cast<int>(sizeof BUILT_IN_LINES / sizeof BUILT_IN_LINES[0]);
int s_built_in = -1;  // next built-in line; -1 while reading a file

constexpr const char* IPLPRM_NAME = "IPLPRM.TXT";

void close_file(IplTextFile*& f) { ipl_text_free(f); }

// Why the last open_named failed: the name tried and its errno.
std::string s_open_name;
uint32_t s_open_error = 0;

// Opens a file named in the configuration (exact case first, then the
// upper-cased name). Null when neither opens; the failure is kept for the
// message: the exact name's, unless the upper-cased name exists and fails
// for another reason than its absence.
IplTextFile* open_named(const char* name) {
  IplTextFile* f = ipl_text_new();
  if (f == nullptr) return nullptr;
  if (ipl_text_open(f, name)) return f;
  s_open_name = name;
  s_open_error = g_os_errno;
  std::string upper(name);
  // Only the last path component is upper-cased; directories keep their case. "/conf/ipl.txt" is
  // tried again as "/conf/IPL.TXT".
  const size_t slash = upper.find_last_of("/\\");
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
  }
  if (upper != name) {
    if (ipl_text_open(f, upper.c_str())) return f;
    if (g_os_errno != ENOENT) {
      s_open_name = upper;
      s_open_error = g_os_errno;
    }
  }
  ipl_text_free(f);
  return nullptr;
}

// READ_SHOWN: a failure whose message has been shown.
enum ReadResult { READ_LINE, READ_END, READ_ERROR, READ_SHOWN };

// One line of a file into s_raw (terminated): empty lines skipped, at most
// 150 characters a piece, Ctrl-Z at the start ends the file. Each line
// starts with a clear status word, as every read of the file layer does:
// what a device's set-up left there does not outlive its line.
ReadResult read_line(IplTextFile* f) {
  g_io_status = 0;
  const int n = ipl_text_read_line(f, reinterpret_cast<uint8_t*>(s_raw), IPL_READ_PIECE);
  if (n < 0) return READ_ERROR;
  if (n == 0) return READ_END;
  if (s_raw[0] == 0x1A) return READ_END;
  s_raw[n] = 0;
  return READ_LINE;
}

// The keyword must stand in capitals at the start of the line with one blank behind it; the file
// name begins at character 8.
bool is_include(const char* line) {
  return std::strlen(line) >= 8 && std::strncmp(line, "INCLUDE ", 8) == 0;
}

// A line of an include file that is delivered (else the include ends).
bool include_delivers(const char* line) {
  // A line of one or two characters, or one that begins with "END", closes the include, and
  // whatever follows it in that file is not read.
  return std::strlen(line) > 2 && std::strncmp(line, "END", 3) != 0;
}

// Shows the message and returns false, so that a handler can report and give up in one statement;
// in the int handlers false becomes the 0 that stops the reader.
bool fail(const char* message) {
  ipl_error(message);
  return false;
}

// "IPL open error" with the path tried and the system's reason on a line
// of its own, so that a user sees which file start-up looked for.
bool fail_open() {
  char problem[8192];
  ipl_error("IPL open error", ipl_text_open_problem(s_open_name.c_str(), s_open_error, problem, sizeof problem));
  return false;
}

// First pass: the next line, reading INCLUDE files as they come.
ReadResult next_line_first_pass() {
  // Opens and queues the includes while read_config counts the DEV lines. Lines from an include
  // are not tested for INCLUDE again, so includes do not nest; read_config later skips such a line
  // because its fourth character is not a blank.
  for (;;) {
    if (s_active != nullptr) {
      const ReadResult r = read_line(s_active->file);
      if (r == READ_LINE && include_delivers(s_raw)) return READ_LINE;
      if (r == READ_ERROR) return r;
      // The file is kept open and set back to its start for the second pass, while reading goes on
      // in the main file.
      ipl_text_rewind(s_active->file);
      s_active = nullptr;
      continue;
    }
    const ReadResult r = read_line(s_ipl_file);
    if (r != READ_LINE || !is_include(s_raw)) return r;
    // The name is expanded in s_line, so s_raw still holds the line as written if a message has to
    // show it.
    std::strcpy(s_line, s_raw);
    if (!ipl_expand_vars(s_line)) {
      fail("Expanded line in IPL file overflows buffer");
      return READ_SHOWN;
    }
    auto* node = static_cast<IncludeNode*>(mem_alloc(sizeof(IncludeNode)));
    IplTextFile* f = node != nullptr ? open_named(s_line + 8) : nullptr;
    if (f == nullptr) {
      mem_free(node);
      // With a node in hand it was the opening that failed, and the message can name the path.
      // Without one no name was tried, so the plain text is used.
      if (node != nullptr) {
        fail_open();
      } else {
        fail("IPL open error");
      }
      return READ_SHOWN;
    }
    node->file = f;
    // Adding at the tail keeps the includes in file order, which the second pass relies on when it
    // takes them from the head.
    IncludeNode** tail = &s_includes;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    s_active = node;
  }
}

// Second pass: each INCLUDE line switches to the next opened include.
ReadResult next_line_second_pass() {
  // Built-in lines go through s_raw like lines read from a file, so expansion, order check and
  // messages treat both alike.
  if (s_built_in >= 0) {
    if (s_built_in >= BUILT_IN_COUNT) return READ_END;
    std::strcpy(s_raw, BUILT_IN_LINES[s_built_in++]);
    return READ_LINE;
  }
  for (;;) {
    if (s_active != nullptr) {
      const ReadResult r = read_line(s_active->file);
      if (r == READ_LINE && include_delivers(s_raw)) return READ_LINE;
      if (r == READ_ERROR) return r;
      // The active include is the head of the list here, so unlinking it only moves the head on to
      // the include for the next INCLUDE line.
      IncludeNode* done = s_active;
      s_includes = done->next;
      close_file(done->file);
      mem_free(done);
      s_active = nullptr;
      continue;
    }
    const ReadResult r = read_line(s_ipl_file);
    // Includes are matched by position and not by name. When none is left, the INCLUDE line itself
    // is returned and read_config passes over it.
    if (r == READ_LINE && is_include(s_raw) && s_includes != nullptr) {
      s_active = s_includes;
      continue;
    }
    return r;
  }
}

// "IPLPRM.TXT" lines, read right after the PTN line.
ReadResult next_line_iplprm() {
  // A line under three characters, an END line, the end of the file and a read error all finish
  // this file alike. The READ_END result sends read_config back to the main file, so none of them
  // stops start-up.
  const ReadResult r = read_line(s_iplprm_file);
  if (r == READ_LINE && std::strlen(s_raw) >= 3 && std::strncmp(s_raw, "END", 3) != 0) {
    return READ_LINE;
  }
  close_file(s_iplprm_file);
  s_iplprm_state = 2;
  return READ_END;
}

// ---- CNF ------------------------------------------------------------------------------
int ipl_line_cnf(const char* p) {
  // These three values are only tested for zero; the fourth field, or the server's channel count
  // in its place, sizes the channel table.
  uint32_t abc[3];
  for (uint32_t& v : abc) {
    v = ipl_get_number(p);
    p = ipl_skip_field(p);
  }
  const uint32_t fdt = g_ipl_server.on && g_ipl_server.channels != 0 ? g_ipl_server.channels
                                                                     : ipl_get_number(p);
  p = ipl_skip_field(p);
  if (abc[0] == 0 || abc[1] == 0 || abc[2] == 0 || fdt == 0) return fail("Invalid parameter");

  // The table gets one entry per DEV line counted in the first pass, and at least one. It is not
  // grown later, so pointers such as g_control_terminal_dev stay valid.
  const uint32_t devices = g_device_count > 0 ? g_device_count : 1;
  g_device_table = static_cast<DeviceEntry*>(mem_alloc(devices * sizeof(DeviceEntry)));
  if (g_device_table == nullptr) return fail("Not enough memory");
  g_fdt_count = fdt;
  if (g_ipl_device_hooks.open_files(fdt) != 0) return fail("Not enough memory");
  if (chan_table_setup(fdt) != 0) return fail("Not enough memory");

  char text[65];
  size_t n = 0;
  // Takes at most 64 printable characters and stops at a comma or colon, which leaves room for the
  // terminator in text.
  while (n < 64 && p[n] != 0 && p[n] != ',' && p[n] != ':' && static_cast<uint8_t>(p[n]) >= 0x20 &&
         static_cast<uint8_t>(p[n]) <= 0x7E) {
    text[n] = p[n];
    ++n;
  }
  text[n] = 0;
  std::memcpy(g_exception_program, text, n + 1);
  p = ipl_skip_field(p);
  g_cnf_prompt_flag = ipl_get_number(p) != 0;
  p = ipl_skip_field(p);
  // A cnf7 character from '0' to '4' replaces this field of the line; with anything else the
  // number is read from the line.
  const char cnf7 = g_ipl_server.on ? g_ipl_server.cnf7 : 0;
  // The two defaults move together: 2 clears both, 3 sets sharing only, 4 sets both, and any other
  // number sets closing only.
  switch (cnf7 >= '0' && cnf7 <= '4' ? static_cast<uint32_t>(cnf7 - '0') : ipl_get_number(p)) {
    case 2: g_cnf_close_default = 0; g_cnf_share_default = 0; break;
    case 3: g_cnf_close_default = 0; g_cnf_share_default = 1; break;
    case 4: g_cnf_close_default = 1; g_cnf_share_default = 1; break;
    default: g_cnf_close_default = 1; g_cnf_share_default = 0; break;
  }
  p = ipl_skip_field(p);
  g_date_order = (*p == 'D' || *p == 'Y') ? static_cast<uint8_t>(*p) : 'M';
  p = ipl_skip_field(p);
  // A blank counts as a valid delimiter, but an empty field, where p stands on the comma or the
  // terminator, falls back to "/".
  g_date_delimiter = static_cast<uint8_t>(*p) >= 0x20 && static_cast<uint8_t>(*p) <= 0x7E &&
                             *p != ','
                         ? static_cast<uint8_t>(*p)
                         : '/';
  p = ipl_skip_field(p);
  int32_t day[2] = {0, 0};
  int32_t minute[2] = {120, 120};
  // Each turn reads a day with an optional hour, where 120 minutes means two o'clock. In
  // "89:3,300" the first skip stops at the colon, so the hour 3 gives 180 minutes; day 300 keeps
  // 120.
  for (int i = 0; i < 2; ++i) {
    day[i] = static_cast<int32_t>(ipl_get_number(p));
    p = ipl_skip_field(p);
    if (*p == ':') {
      p = ipl_skip_field(p);
      const uint32_t hour = ipl_get_number(p);
      // Hour 0 or an hour above 23 is passed over, and the 120 minutes stand.
      if (hour >= 1 && hour <= 23) minute[i] = static_cast<int32_t>(hour * 60);
      p = ipl_skip_field(p);
    }
  }
  // A single day has no matching end, so the fixed dates are set only when both are given.
  if (day[0] != 0 && day[1] != 0) date_dst_set_fixed(day[0], minute[0], day[1], minute[1]);
  g_ipl_state = 1;
  return 1;
}

// ---- PTN ------------------------------------------------------------------------------
int ipl_line_ptn(const char* p) {
  // Seven fields are read, but only the first two are used: both must be non-zero, and the second
  // is the partition size.
  uint32_t v[7];
  for (uint32_t& x : v) {
    x = ipl_get_number(p);
    p = ipl_skip_field(p);
  }
  if (v[0] == 0 || v[1] == 0) return fail("Invalid parameter");
  // Rounds up to a multiple of 4, so 60001 becomes 60004 and 60000 stays.
  const uint32_t size = (v[1] + 3) & ~3u;
  // The threshold is a share of larger partitions and a fixed step for smaller ones: 80000 gives
  // 40000, 60000 gives 20000 and 12000 gives 1536. Below 5000 it is 0, which leaves the heap's own
  // threshold alone.
  s_gc_threshold = size >= 75000   ? size / 2
                   : size >= 50000 ? size / 3
                   : size >= 25000 ? size / 4
                   : size >= 20000 ? 4096
                   : size >= 15000 ? 2560
                   : size >= 10000 ? 1536
                   : size >= 5000  ? 512
                                   : 0;
  // One block holds the partition and, above it, the value stack.
  if (!val_session_init(size + IPL_VALUE_STACK, IPL_VALUE_STACK, 0)) return fail("Not enough memory");
  g_ipl_partition_size = size;
  g_ipl_state = 2;
  return 1;
}

// ---- DEV ------------------------------------------------------------------------------
constexpr int32_t BAUDS[] = {0,    110,   150,   300,   600,   1200,  2400,   4800,  9600,
                             14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};

constexpr const char* BAD_SERVER_TYPE = "Invalid Silverfallow foreign file server type";

// The kind, when this program has it.
const IplDeviceKind* available(IplDeviceKindId id) {
  // A kind without a driver counts as absent, and the DEV line that asks for it is refused.
  const IplDeviceKind* kind = &g_ipl_device_kinds[id];
  return kind->driver != nullptr ? kind : nullptr;
}
void kind_prepare(const IplDeviceKind* kind, DeviceEntry* d) {
  if (kind->prepare != nullptr) kind->prepare(d);
}
// A kind without a connect step counts as connected.
int kind_connect(const IplDeviceKind* kind, DeviceEntry* d) {
  return kind->connect != nullptr ? kind->connect(d) : 0;
}

// A disk's server type 1..5: 2 a data server, 3 an ODBC source, the others
// a database behind the foreign file server.
IplDeviceKindId server_kind(int type) {
  // The caller passes 0 to 5. Type 0 falls to the foreign kind, but dev_disk has already refused
  // it by then.
  return type == 2 ? IPL_KIND_DATA_SERVER : type == 3 ? IPL_KIND_ODBC : IPL_KIND_FOREIGN;
}

// The disks 0-9, 10-35 and 36-61.
bool is_disk_id(char id) {
  return (id >= '0' && id <= '9') || (id >= 'A' && id <= 'Z') || (id >= 'a' && id <= 'z');
}

// Sets up one disk from its DEV fields. The second field does double duty: a digit names a server
// type and letters set the lock codes. Class, driver and lock base start as those of a local disk
// and are replaced when a server type applies.
bool dev_disk(DeviceEntry* d, const char* b_field, uint32_t c, uint32_t dd, uint32_t e) {
  const char id = d->name[1];
  if (d->name[0] != 'D' || !is_disk_id(id)) {
    return fail("Disk device name must be D0-D9, DA-DZ or Da-Dz");
  }
  d->buffer_size = static_cast<int32_t>(g_disk_buffer_size);
  d->io_buffer = g_disk_buffer;
  d->lock_base = IPL_LOCK_BASE;
  d->lock_code_t = 1;
  d->lock_code_d = 1;
  const char b = *b_field;
  if (b >= '0' && b <= '9') {
    const int k = b - '0';
    if (k > 5 || (k == 0 && !g_ipl_server.on)) return fail(BAD_SERVER_TYPE);
    // On the data server no kind is looked up, so the null here is expected and the next test must
    // come before the null check.
    const IplDeviceKind* kind = g_ipl_server.on ? nullptr : available(server_kind(k));
    if (g_ipl_server.on) {
      // The data server reaches no other server: any server type is a
      // local disk.
    } else if (kind == nullptr) {
      return fail(BAD_SERVER_TYPE);
    } else if (k == 2) {
      // The server id selects one of 36 connection slots. A server that
      // cannot be reached leaves the disk disabled; the line goes on.
      if (!((id >= '0' && id <= '9') || (id >= 'A' && id <= 'Z'))) {
        return fail("Data-server disk name must be D0-D9 or DA-DZ");
      }
      d->driver = kind->driver;
      d->device_class = DEVCLASS_SERVER;
      // A failed connection does not end start-up: the entry stays in the table marked as
      // disabled, and functions such as SSZ( then answer with error 17.
      if (kind_connect(kind, d) != 0) d->disabled = 1;
    } else if (k == 3) {
      kind_prepare(kind, d);
      d->foreign_type = 3;
      d->driver = kind->driver;
      d->device_class = DEVCLASS_ODBC;
      g_odbc_in_use = 1;
    } else {
      d->foreign_type = k;
      d->driver = kind->driver;
      d->device_class = DEVCLASS_FOREIGN;
      // This prepare step runs after type, driver and class are set, while the ODBC one runs
      // before them. Keep each in its place, since a hook may read or change those fields.
      kind_prepare(kind, d);
    }
  } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
    if (b != 'T' && b != 'R') return fail("Invalid format for LOCK parameter");
    // "T" sets the first code and "R" clears it; an optional second letter does the same with "D"
    // and "U". "RU" clears both, while "R" alone leaves the second code at 1.
    d->lock_code_t = b == 'T';
    const char second = b_field[1];
    if (second != 0 && second != ',' && second != ':') {
      if (second != 'D' && second != 'U') return fail("Invalid format for LOCK parameter");
      d->lock_code_d = second == 'D';
    }
  }
  if (c > 9) {
    return fail("Invalid Subdirectory parameter.\r\nA 0 means don't bother with subdirectories.\r\n"
                "A value of 1 means use 3 character subdirectory names.\r\n"
                "A value between 2 and 9 inclusive means use that many characters");
  }
  // The value 1 is short for three characters, while 0 and 2 to 9 are taken as they are.
  d->subdir_chars = static_cast<uint8_t>(c == 1 ? 3 : c);
  const int ft = d->foreign_type;
  const bool ffs = ft == 1 || ft == 4 || ft == 5;
  if (dd != 0) {
    if (ffs) {
      // For the foreign types the field is a number, not a flag: 1 to 20 are kept and anything
      // larger becomes 200.
      d->prefix_or_links = static_cast<uint8_t>(dd < 21 ? dd : 200);
    } else {
      d->prefix_or_links = 1;
      if (c != 0) return fail("Subdirectory flag can not be combined with PREFIX flag");
    }
  }
  if (ft == 4 && c == 0 && d->argument_length > 3) {
    return fail("Cannot mix SQL and Windows Authentication for SQL Server");
  }
  if (ffs) {
    static const char* const MESSAGES[] = {
        nullptr,
        "No match for server id in SERVER.MAP",
        "Could not resolve network address for Silverfallow foreign file server",
        "Invalid Silverfallow foreign file server type",
        "Could not create client-end connection to Silverfallow foreign file server",
        "Could not connect to Silverfallow foreign file server",
        "Silverfallow foreign file server could not connect to foreign database",
        nullptr,
        "Could not open Silverfallow Rivuredu File for SQL",
    };
    const int r = kind_connect(&g_ipl_device_kinds[IPL_KIND_FOREIGN], d);
    if (r != 0) {
      // Codes with no text here, such as 7 or a negative one, still stop the line but show nothing
      // from this place.
      if (r > 0 && r <= 8 && MESSAGES[r] != nullptr) ipl_error(MESSAGES[r]);
      return false;
    }
  }
  // The ODBC source has shown its own message.
  if (ft == 3 && kind_connect(&g_ipl_device_kinds[IPL_KIND_ODBC], d) != 0) return false;
  // Zero keeps the default that ipl_line_dev took from the CNF line; 3 turns closing off and any
  // other value turns it on.
  if (e != 0) d->close_on_last_use = e != 3;
  // The remaining steps concern local disks only; server, ODBC and foreign disks are finished
  // here.
  if (d->device_class != DEVCLASS_DISK) return true;
  ipl_dev_check_ntfs(d);
  // Zero takes the default of the CNF line, 3 and 4 share the file, and other values do not.
  d->share = e == 0 ? g_cnf_share_default : (e == 3 || e == 4) ? 1 : 0;
  return true;
}

// Sets up a printer entry, where dd is the spool mode and e the timeout. Mode 2 is a slave
// printer, which belongs to a terminal.
bool dev_printer(DeviceEntry* d, uint32_t b, uint32_t dd, uint32_t e) {
  if (dd > 4) return fail("Cannot invoke spooler under DOS");
  d->spool_mode = static_cast<uint8_t>(dd);
  if (dd == 1 || dd == 3) g_spool_in_use = 1;
  if (dd == 2) {
    if (g_control_terminal_dev == nullptr) {
      return fail("DEV sequence error, no terminal defined for this slave printer");
    }
    const DeviceEntry* t = g_control_terminal_dev;
    // A slave printer is kept only when its argument equals the control terminal's. Otherwise its
    // entry is wiped and the count lowered, so the next DEV line can use the slot, and the line
    // still succeeds.
    if (t->argument_length != d->argument_length ||
        std::memcmp(t->argument, d->argument, d->argument_length) != 0) {
      std::memset(d, 0, sizeof *d);
      --g_device_count;
      return true;
    }
  }
  d->printer_timeout = static_cast<uint16_t>(e);
  if (b > 0) {
    if (b > 65000) return fail("Line Print Carriage Width to big");
    // Widths below 32 are raised to 32, and the buffer has 4 bytes more than the line: a width of
    // 20 gives a line of 32 and a buffer of 36. Without a width the table's 136 bytes give 132.
    const uint32_t width = b < 32 ? 32 : b;
    d->buffer_size = static_cast<int32_t>(width + 4);
    d->printer_line_width = static_cast<uint16_t>(width);
  } else {
    d->printer_line_width = static_cast<uint16_t>(d->buffer_size - 4);
  }
  d->io_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(d->buffer_size) + (dd == 2 ? 40 : 0)));
  d->work_area = static_cast<uint8_t*>(mem_alloc(88));
  if (d->io_buffer == nullptr || d->work_area == nullptr) return fail("Not enough memory");
  if (std::strncmp(d->argument, "TTY", 3) == 0 && d->argument_length > 3) {
    // The port is the character code plus 16, so "TTY1" gives 49 + 16 = 65.
    d->port = static_cast<uint8_t>(d->argument[3]) + 16;
  }
  return true;
}

// Checks the line settings, gives the terminal its buffers and makes the first one the control
// terminal. row_class is passed apart because device_class is overwritten here.
bool dev_terminal(DeviceEntry* d, const IplDeviceKind* kind, int row_class, uint32_t a, uint32_t b,
                  uint32_t c, uint32_t dd, uint32_t e) {
  if (std::strncmp(d->argument, "TTY", 3) == 0 || std::strncmp(d->argument, "COM", 3) == 0) {
    const char fourth = d->argument[3];
    // Up to three digits form the port, so "COM12" gives 12 and the argument stays as written.
    if (fourth >= '0' && fourth <= '9') {
      int port = 0;
      for (int i = 3; i < 6 && d->argument[i] >= '0' && d->argument[i] <= '9'; ++i) {
        port = port * 10 + d->argument[i] - '0';
      }
      d->port = port;
    } else if (fourth != 0) {
      // Any other character becomes a port by its code less 48, and the argument is rewritten to
      // match: "TTYA" gives 65 - 48 = 17 and "COM17".
      d->port = fourth - 48;
      std::snprintf(d->argument, sizeof d->argument, "COM%d", d->port);
    }
    // The rewritten text can differ in length from the one on the DEV line, so the stored length
    // is taken again.
    d->argument_length = static_cast<uint8_t>(std::strlen(d->argument));
  }
  bool baud_ok = false;
  // The table holds 0, so an empty speed field passes.
  for (int32_t rate : BAUDS) baud_ok = baud_ok || rate == static_cast<int32_t>(a);
  if (!baud_ok || b > 2 || (c != 0 && c != 7 && c != 8) || dd > 2 || e > 3) {
    return fail("Invalid SERAL PORT configuration");
  }
  d->baud = static_cast<int32_t>(a);
  // The fields are joined bit by bit: b 1, c 8 and dd 2 give 0x0008, 0x0003 and 0x0004, together
  // 0x000F.
  uint16_t mode = b == 1 ? 0x0008 : b == 2 ? 0x0012 : 0;
  if (c == 7) mode |= 0x0002;
  if (c == 8) mode |= 0x0003;
  if (dd == 2) mode |= 0x0004;
  d->serial_mode = mode;
  d->handshake = static_cast<uint16_t>(e);
  // Both kinds of terminal end in this one class, which is what ipl_line_ipl searches for; what
  // was a windowed row is remembered in window_mode.
  d->device_class = DEVCLASS_TERMINAL;
  if (row_class == DEVCLASS_WINDOWED_ROW) {
    d->window_mode = 1;
    g_term_windowed_defs = 1;
  }
  d->lock_base = 0;
  d->lock_code_t = 0;
  d->lock_code_d = 0;
  d->term_definition = nullptr;  // the built-in default definition
  d->term_columns = 80;
  d->term_rows = 24;
  if (static_cast<uint32_t>(d->buffer_size) == g_disk_buffer_size) {
    d->io_buffer = g_disk_buffer;
    d->work_area = static_cast<uint8_t*>(mem_alloc(512));
  } else {
    // A windowed terminal's buffer begins 8 bytes inside its block, so io_buffer is then not the
    // address that mem_alloc gave.
    const size_t front = d->window_mode ? 8 : 0;
    auto* block = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(d->buffer_size) + front));
    d->io_buffer = block != nullptr ? block + front : nullptr;
    d->work_area = static_cast<uint8_t*>(mem_alloc(5120));
  }
  if (d->io_buffer == nullptr || d->work_area == nullptr) return fail("Not enough memory");
  // Only the first terminal gets this role; later ones leave the pointer as it is.
  if (g_control_terminal_dev == nullptr) {
    g_control_terminal_dev = d;
    d->control_terminal = 1;
  }
  // A definition that cannot be prepared leaves the terminal on what it
  // has; the line goes on.
  kind_connect(kind, d);
  return true;
}

// One row for each DEV type, found by using the type number as index, so the order of the rows
// must not change.
struct TypeRow {
  IplDeviceKindId kind;
  int32_t buffer_size;
  int32_t device_class;
};

// By DEV type; 0 and 6 are no row.
constexpr TypeRow TYPE_ROWS[8] = {
    {IPL_KIND_COUNT, 0, 0},
    {IPL_KIND_DISK, 1024, DEVCLASS_DISK},
    {IPL_KIND_DISK, 1024, DEVCLASS_DISK},
    {IPL_KIND_PRINTER, 136, DEVCLASS_PRINTER},
    {IPL_KIND_PRINTER, 136, DEVCLASS_PRINTER},
    {IPL_KIND_TERMINAL, 2048, DEVCLASS_WINDOWED_ROW},
    {IPL_KIND_COUNT, 0, 0},
    {IPL_KIND_SERIAL, 512, DEVCLASS_TERMINAL},
};

// Reads the fields common to all devices, claims a table entry and passes the rest to the set-up
// for the device's class. Result 1 lets the reader go on; 0 ends start-up.
int ipl_line_dev(const char* p) {
  const bool first_dev = s_dev_lines++ == 0;
  const char* name_field = p;
  size_t name_len = 0;
  while (name_field[name_len] != 0 && name_field[name_len] != ',' && name_len < 5) ++name_len;
  // The scan stops at five characters and the array holds six, so a name that is too long is still
  // terminated and fails the length test below.
  char name[6] = {};
  std::memcpy(name, name_field, name_len);
  // The session's own id replaces the name only on the very first DEV line, and only when that
  // line names a terminal.
  if (first_dev && name[0] == 'T' && g_task_id_given) {
    std::memset(name, 0, sizeof name);
    name_len = strnlen(g_task_id, TASK_ID_SIZE);
    std::memcpy(name, g_task_id, name_len);
  }
  p = ipl_skip_field(p);
  int type = static_cast<int>(ipl_get_number(p));
  p = ipl_skip_field(p);
  int forced_port = -1;
  // Type 6 is a serial terminal on the console port: the serial driver's
  // row, port 0. Like type 5 it takes its model from the windowed
  // definition set; it keeps window mode 0, since it gets no screen state
  // for the window statements to work on.
  const bool console_serial = type == 6;
  if (console_serial) {
    type = 7;
    forced_port = 0;
  }
  if (type < 1 || type > 7 || type == 6) return fail("Invalid device on IPL line");
  const TypeRow& row = TYPE_ROWS[type];
  const IplDeviceKind* kind = available(row.kind);
  if (kind == nullptr) return fail("Invalid device on IPL line");
  uint32_t field[5];
  const char* b_field = nullptr;
  for (int i = 0; i < 5; ++i) {
    // The second field is also kept as text, because a disk may have lock letters there that
    // ipl_get_number would turn into 0.
    if (i == 1) b_field = p;
    field[i] = ipl_get_number(p);
    p = ipl_skip_field(p);
  }
  DeviceEntry* d = nullptr;
  for (uint32_t i = 0; i < g_device_count && d == nullptr; ++i) {
    if (!g_device_table[i].in_use) d = &g_device_table[i];
  }
  // When every entry is taken the line is ignored without a message, and it still moves the state
  // to 3.
  if (d == nullptr) {
    g_ipl_state = 3;
    return 1;
  }
  d->in_use = 1;
  d->driver = kind->driver;
  d->buffer_size = row.buffer_size;
  d->device_class = row.device_class;
  const bool terminal = row.device_class == DEVCLASS_WINDOWED_ROW || row.device_class == DEVCLASS_TERMINAL;
  if (!terminal && name_len != 2) return fail("Device name must be 2 characters");
  if (terminal && (name_len < 2 || name_len > 4)) return fail("Device name must 2, 3, or 4 characters");
  std::memcpy(d->name, name, name_len);
  // Set before the class handlers run, since dev_disk may replace it with the line's own value.
  d->close_on_last_use = g_cnf_close_default;
  d->timeout = 15;
  // A terminal starts at -1, or at 0 for type 6, until its argument names a port; other devices
  // start at 0.
  d->port = terminal ? forced_port : 0;
  // The argument is all that remains of the line, so commas and colons in it are kept.
  const size_t arg_len = std::strlen(p);
  if (arg_len > DEVICE_ARGUMENT_MAX) return fail("DEV record last argument is too long");
  std::memcpy(d->argument, p, arg_len + 1);
  d->argument_length = static_cast<uint8_t>(arg_len);
  if (std::strncmp(d->argument, "CON", 3) == 0) d->port = 0;

  bool ok;
  switch (row.device_class) {
    case DEVCLASS_DISK:
      ok = dev_disk(d, b_field, field[2], field[3], field[4]);
      break;
    case DEVCLASS_PRINTER:
      ok = dev_printer(d, field[1], field[3], field[4]);
      break;
    default:
      ok = dev_terminal(d, kind, row.device_class, field[0], field[1], field[2], field[3], field[4]);
      break;
  }
  if (!ok) return 0;
  if (console_serial) g_term_windowed_defs = 1;
  g_ipl_state = 3;
  return 1;
}

// ---- IPL ------------------------------------------------------------------------------
int ipl_line_ipl(const char* p) {
  // Builds the working session from what the earlier lines set: control stack, variable heap,
  // start program and work program area. It then registers prefix disks and opens the console
  // channel. The device table must be complete, so this line is accepted only after a DEV line.
  p = ipl_skip_field(p);
  // Only the low 8 bits count, so the area is at most 255 units of 256 bytes, or 65280.
  const uint32_t area_units = ipl_get_number(p) & 0xFF;
  p = ipl_skip_field(p);
  p = ipl_skip_field(p);

  auto* ctl = static_cast<uint8_t*>(mem_alloc(g_ctl_stack_size));
  if (ctl == nullptr) return fail("Not enough memory to allocate CALL stack");
  exec_ctl_init(ctl, g_ctl_stack_size);
  var_heap_init(4);
  // This follows var_heap_init so that the PTN line's value is the one that stands; zero leaves
  // the heap's own value.
  if (s_gc_threshold != 0) g_heap_gc_threshold = s_gc_threshold;

  size_t n = 0;
  while (n < 64 && static_cast<uint8_t>(p[n]) >= 0x20 && static_cast<uint8_t>(p[n]) <= 0x7E) ++n;
  std::memcpy(g_start_program, p, n);
  g_start_program[n] = 0;
  char install[65];
  // A program named in the settings file takes the place of the one on the IPL line. The entry is
  // emptied straight away, so the next start goes back to the configured program.
  if (os_ini_get(g_path_settings_ini, "QVI", "installprogram", "", install, sizeof install) > 0) {
    n = 0;
    while (n < 64 && static_cast<uint8_t>(install[n]) >= 0x20 && static_cast<uint8_t>(install[n]) <= 0x7E) ++n;
    std::memcpy(g_start_program, install, n);
    g_start_program[n] = 0;
    os_ini_set(g_path_settings_ini, "QVI", "installprogram", "");
  }

  // Line 1 of the work program runs the start program.
  prog_set_name(reinterpret_cast<const uint8_t*>(g_start_program), static_cast<uint32_t>(std::strlen(g_start_program)));

  // A program area must hold a fresh program record; smaller sizes grow
  // to the smallest that does.
  uint32_t area_size = area_units * 256;
  // Two units give 512 bytes and are raised to 1024; ten units give 2560 and are kept.
  if (area_size < 1024) area_size = 1024;
  auto* area = static_cast<uint8_t*>(mem_alloc(area_size));
  auto* companion = static_cast<uint8_t*>(mem_alloc(2));
  if (area == nullptr || companion == nullptr) return fail("Not enough memory");
  // The area, its allocated size and the main area sizes are set before prog_header_init, which is
  // given no argument of its own.
  g_console_program = area;
  prog_header(area)->allocated = area_size;
  g_main_area_size = g_main_area_min = area_size;
  prog_header_init();
  g_cur_program = g_console_program;

  DeviceEntry* terminal = nullptr;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use) continue;
    // The first terminal in the table takes the session's id as its name, which is how the device
    // lookup further down finds it.
    if (terminal == nullptr && d->device_class == DEVCLASS_TERMINAL) {
      terminal = d;
      std::memcpy(d->name, g_task_id, TASK_ID_SIZE);
    }
    if ((d->device_class == DEVCLASS_DISK || d->device_class == DEVCLASS_SERVER) && d->prefix_or_links) {
      ipl_dev_add_prefix(d);
    }
  }
  if (terminal == nullptr) return fail("No control task T0 defined");
  // This test has to follow the loop, because ipl_dev_add_prefix sets g_prefix_disk_seen there.
  if (g_prm_journaling && !g_prefix_disk_seen) {
    return fail("A PREFIX directory must be defined to use PRM JOURNALING");
  }

  if (g_ipl_server.on) {
    // The data server has no console: only the internal channel's entry
    // is saved.
    chan_select(CHAN_SELECT_CLEAR);
    g_channel_no = CHAN_INTERNAL;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    if (chan_table_op(2) != 0) return fail("Not enough memory");
    g_ipl_state = 4;
    return 1;
  }
  // Channel 0 on the control terminal, found by the session's id.
  chan_select(CHAN_SELECT_CLEAR);
  g_channel_no = CHAN_CONSOLE;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  // The id is placed in a cell just below the stack top for the lookup, and val_reset_statement
  // clears the stack again before the outcome is judged.
  ValueCell* cell = g_vstack_top - 1;
  val_set_string(cell, g_task_id, static_cast<uint32_t>(strnlen(g_task_id, TASK_ID_SIZE)));
  const int resolved = g_ipl_device_hooks.resolve_device(cell);
  val_reset_statement();
  // Finding some device is not enough: it must be the very entry renamed above, or another device
  // answers to the session's id.
  if (resolved != 0 || g_result_is_error || g_cur_device != terminal) {
    return fail("Invalid device on IPL line");
  }
  g_cur_chan_ctx.size_given = 1;
  g_cur_chan_ctx.file_type = FILE_DIRECTORY;
  g_cur_chan_ctx.terminator = 0x8A;
  g_channel_no = CHAN_CONSOLE;
  if (chan_table_op(2) != 0) return fail("Not enough memory");
  g_ipl_state = 4;
  return 1;
}

// ---- END -------------------------------------------------------------------------------
int ipl_finish() {
  // The END line closes the main file, allocates the tables sized by earlier settings and opens
  // the session to escapes. Server slots are shared last, once every allocation has succeeded.
  close_file(s_ipl_file);
  g_trace_resync = 1;
  g_workspace_node_count = g_publics_count;
  // The node holds host pointers: its size is the host record's, not the
  // 86 bytes of the 32-bit layout.
  g_workspace_nodes =
      static_cast<WorkspaceNode*>(mem_alloc(static_cast<size_t>(g_publics_count) * sizeof(WorkspaceNode)));
  void* aliases = mem_alloc(OPEN_ALIAS_ENTRIES * OPEN_ALIAS_ENTRY_SIZE);
  auto* levels = static_cast<uint8_t*>(mem_alloc(1450));
  if (g_workspace_nodes == nullptr || aliases == nullptr || !ipl_dictionary_tables() || levels == nullptr) {
    return fail("Not enough memory");
  }
  levels[68] = 1;
  g_escape_enabled = 1;
  g_ipl_device_hooks.share_server_slots();
  return 1;
}

// Kinds in the order of their table; END is the reader's own.
struct LineKind {
  const char* kind;
  int (*handler)(const char* fields);
  int state_needed;  // the states that accept it: bit n for state n
};
// The masks allow PRM lines only between PTN and the first DEV line, since state 3 accepts just
// DEV and IPL.
const LineKind KINDS[] = {
    {"CNF", ipl_line_cnf, 1 << 0},
    {"DEV", ipl_line_dev, (1 << 2) | (1 << 3)},
    {"PTN", ipl_line_ptn, 1 << 1},
    {"IPL", ipl_line_ipl, 1 << 3},
    {"PRM", ipl_line_prm, 1 << 2},
    {"END", nullptr, 1 << 4},
};

// The first pass opens the includes and counts DEV lines, and the second pass runs the handlers in
// order. Two passes are needed because the CNF line allocates the device table before any DEV line
// has been handled.
int read_config() {
  ipl_init_date_names();
  s_line[0] = 0;
  s_raw[0] = 0;
  s_iplprm_state = 0;
  // An environment entry IPLPRM=N, or any value with that first letter, marks the extra file as
  // not wanted. The data server does not look at it.
  for (char** e = os_env_entries(); !g_ipl_server.on && e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "IPLPRM=", 7) == 0 && ((*e)[7] == 'N' || (*e)[7] == 'n')) s_iplprm_state = 2;
  }
  s_built_in = -1;
  s_ipl_file = open_named(g_ipl_file_name);
  if (s_ipl_file == nullptr && !g_ipl_server.on) return fail_open();

  g_device_count = 0;
  if (s_ipl_file == nullptr) {
    s_built_in = 0;
    // Matches the two DEV lines among the built-in ones, since the counting pass is skipped for
    // them.
    g_device_count = 2;
    if (g_ipl_server.event != nullptr) g_ipl_server.event(IPL_EVENT_BUILT_IN);
  } else if (g_ipl_server.on) {
    // The overrides stand only for the built-in lines.
    g_ipl_server.channels = 0;
    g_ipl_server.cnf7 = 0;
    if (g_ipl_server.event != nullptr) g_ipl_server.event(IPL_EVENT_FILE_READ);
  }
  for (; s_built_in < 0;) {
    const ReadResult r = next_line_first_pass();
    if (r == READ_SHOWN) return 0;
    if (r == READ_ERROR) return fail("IPL read error");
    if (r == READ_END) break;
    // Counts the line as read, before expansion; the device table is sized from this number.
    if (std::strncmp(s_raw, "DEV ", 4) == 0) ++g_device_count;
    // DEV lines are not accepted after the IPL line, so counting can stop here.
    if (std::strncmp(s_raw, "IPL ", 4) == 0) break;
  }
  s_active = nullptr;
  if (s_ipl_file != nullptr) ipl_text_rewind(s_ipl_file);

  g_waitlock = 15;
  g_disk_buffer_size = 1024;
  // Allocated before any handler runs, because DEV lines hand this pointer to the disks.
  g_disk_buffer = static_cast<uint8_t*>(mem_alloc(g_disk_buffer_size));
  if (g_disk_buffer == nullptr) return fail("Not enough memory");

  for (;;) {
    ReadResult r = READ_END;
    // State 2 is first reached right after the PTN line. s_iplprm_state leaves 0 at once, so the
    // file is looked for a single time, and a missing one is no error.
    if (g_ipl_state == 2 && s_iplprm_state == 0) {
      s_iplprm_file = nullptr;
      if (g_path_config[0] != 0) {
        std::string path = std::string(g_path_config) + IPLPRM_NAME;
        s_iplprm_file = open_named(path.c_str());
      }
      s_iplprm_state = s_iplprm_file != nullptr ? 1 : 2;
    }
    if (s_iplprm_state == 1) r = next_line_iplprm();
    if (r != READ_LINE) {
      // Cleared first so that a message about the end of the file does not show the line before
      // it.
      s_raw[0] = 0;
      r = next_line_second_pass();
      // A proper configuration returns from inside the loop at its END line, so running out of
      // lines means that END is absent.
      if (r == READ_END) return fail("IPL sequence error");
      if (r == READ_ERROR) return fail("IPL read error");
    }
    std::strcpy(s_line, s_raw);
    if (!ipl_expand_vars(s_line)) return fail("Expanded line in IPL file overflows buffer");
    const size_t len = std::strlen(s_line);
    if (len < 3) continue;
    // The keyword must be followed by a blank or control character: "DEVICE" is skipped and not
    // read as a DEV line.
    if (len > 3 && static_cast<uint8_t>(s_line[3]) > 0x20) continue;
    const LineKind* kind = nullptr;
    for (const LineKind& k : KINDS) {
      if (std::strncmp(s_line, k.kind, 3) == 0) kind = &k;
    }
    // A line with an unknown keyword is passed over, so remarks need no mark of their own.
    if (kind == nullptr) continue;
    if ((kind->state_needed & (1 << g_ipl_state)) == 0) return fail("IPL sequence error");
    if (kind->handler == nullptr) return ipl_finish();
    // Servers are logged in to after all DEV lines and before the IPL line's work begins. The data
    // server has none to log in to.
    if (kind->handler == ipl_line_ipl && !g_ipl_server.on && !g_ipl_device_hooks.login_servers()) return 0;
    if (!kind->handler(len > 4 ? s_line + 4 : "")) return 0;
  }
}

}  // namespace

// A comma is consumed, but a colon behind a value is left standing so that the caller can see it:
// "5:3,7" gives ":3,7", and a second call gives "3,7". At the end of the text p stays on the
// terminator, so further calls do no harm.
const char* ipl_skip_field(const char* p) {
  const char* start = p;
  while (*p != 0 && *p != ',' && *p != ':') ++p;
  if (*p == ',') return p + 1;
  if (p == start && *p == ':') return p + 1;
  return p;
}

// Characters that are no digits are passed over, so "1x2" reads as 12 and an empty field as 0.
// Digits after the ninth significant one are dropped, which keeps the value at 999999999 or less.
uint32_t ipl_get_number(const char* p) {
  uint32_t v = 0;
  for (; *p != 0 && *p != ',' && *p != ' ' && *p != ':' && static_cast<uint8_t>(*p) > 0x20 &&
         static_cast<uint8_t>(*p) != 0x7F;
       ++p) {
    if (*p >= '0' && *p <= '9' && v < 100000000) v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  return v;
}

// Expands in place, so line needs room for IPL_LINE_MAX characters and the terminator. False means
// that the result would be longer; the text may by then be partly expanded.
bool ipl_expand_vars(char* line) {
  size_t len = std::strlen(line);
  size_t i = 0;
  while (i < len) {
    if (line[i] != '$') {
      ++i;
      continue;
    }
    // A doubled "$" stays in the line as both characters and starts no name.
    if (line[i + 1] == '$') {
      i += 2;
      continue;
    }
    const char* value = nullptr;
    size_t name_len = 0;
    for (char** e = os_env_entries(); e != nullptr && *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq == nullptr || eq == *e) continue;
      const size_t n = static_cast<size_t>(eq - *e);
      // The comparison covers the length of the environment name, so the first entry whose name
      // begins the text after "$" is taken, whatever character follows it.
      if (std::strncmp(line + i + 1, *e, n) == 0) {
        value = eq + 1;
        name_len = n;
        break;
      }
    }
    // An unknown name is removed together with its "$" and the letters and digits behind it:
    // "A$XY/B" becomes "A/B". The index stays put, so a "$" that moves up is looked at next.
    if (value == nullptr) {
      size_t j = i + 1;
      while (j < len && ((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z') ||
                         (line[j] >= '0' && line[j] <= '9'))) {
        ++j;
      }
      std::memmove(line + i, line + j, len - j + 1);
      std::memset(line + len - (j - i) + 1, 0, j - i);
      len -= j - i;
      continue;
    }
    const size_t value_len = std::strlen(value);
    // Tested before any byte moves. "D$V/x" with V set to "abc" gives 5 - 1 - 1 + 3 = 6
    // characters.
    if (len - 1 - name_len + value_len > IPL_LINE_MAX) return false;
    std::memmove(line + i + value_len, line + i + 1 + name_len, len - i - 1 - name_len + 1);
    std::memcpy(line + i, value, value_len);
    len = len - 1 - name_len + value_len;
    // Steps over the inserted value, so a "$" inside it is not expanded again.
    i += value_len;
  }
  return true;
}

// Copies a line for display with login details replaced by "****"; out must hold IPL_LINE_MAX + 1
// bytes. On PRM lines everything behind a login keyword is cut.
void ipl_mask_line(const char* line, char* out) {
  std::string s(line);
  static const char* const LOGIN_WORDS[] = {"ORACLE-LOGIN=", "ORACLE_LOGIN="};
  if (s.compare(0, 3, "PRM") == 0) {
    for (const char* w : LOGIN_WORDS) {
      const size_t at = s.find(w);
      if (at != std::string::npos) s = s.substr(0, at + std::strlen(w)) + "****";
    }
  } else if (s.compare(0, 3, "DEV") == 0) {
    // The argument follows the seventh field; a server reference there
    // carries "entry:user/password".
    const char* p = s.c_str() + (s.size() > 4 ? 4 : s.size());
    // Skips name, type and five fields; a line with fewer fields leaves p at its end, and the
    // searches below then find nothing.
    for (int i = 0; i < 7 && *p != 0; ++i) p = ipl_skip_field(p);
    const size_t arg = static_cast<size_t>(p - s.c_str());
    const size_t colon = s.find(':', arg);
    const size_t slash = s.find('/', arg);
    if (colon != std::string::npos && slash != std::string::npos && slash > colon) {
      // Keeps the entry name, so "entry:user/password" shows as "entry:****".
      s = s.substr(0, colon + 1) + "****";
    } else if (colon == std::string::npos && slash != std::string::npos && s.find('\\', arg) == std::string::npos &&
               slash > arg && s[arg] != '/') {
      s = s.substr(0, arg) + "****";
    }
  }
  const size_t n = s.size() < IPL_LINE_MAX ? s.size() : IPL_LINE_MAX;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// Shows s_raw and not the expanded line, so values taken from the environment stay out of the
// message.
void ipl_error(const char* message, const char* detail) {
  char shown[IPL_LINE_MAX + 2];
  ipl_mask_line(s_raw, shown);
  std::string text = "'IPLINPUT' file error.\n";
  text += message;
  text += ".\nError =>\"";
  text += shown;
  text += "\"";
  if (detail != nullptr) {
    text += "\n";
    text += detail;
  }
  g_ipl_message_sink(text.data(), text.size());
}

// The flag is set even when the disk has no argument; only the prefix list needs one.
void ipl_dev_add_prefix(DeviceEntry* device) {
  g_prefix_disk_seen = 1;
  if (device->argument_length > 0) g_ipl_device_hooks.prefix_list(device->argument, device->argument_length);
}

// A prefix disk keeps the lock base it has, and its volume is not looked at.
void ipl_dev_check_ntfs(DeviceEntry* device) {
  if (device->prefix_or_links) return;
  if (g_ipl_device_hooks.high_lock_volume(device->argument, device->argument_length)) {
    device->lock_base = IPL_LOCK_BASE_NTFS;
  }
}

// Only the names: the time zone taken from the environment just before
// the reader runs stays in force.
void ipl_init_date_names() {
  static const char* const MONTHS[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",
                                         "MAY",     "JUNE",     "JULY",      "AUGUST",
                                         "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  // The table starts with Friday, so index 0 is Friday and code that indexes the day names must
  // count from there.
  static const char* const DAYS[7] = {"FRIDAY",  "SATURDAY",  "SUNDAY",  "MONDAY",
                                      "TUESDAY", "WEDNESDAY", "THURSDAY"};
  // Packs the names one after another, each with its terminator, and records where each starts.
  // "JANUARY" takes 8 bytes, so "FEBRUARY" starts at offset 8, and the stored lengths leave the
  // terminator out.
  auto store = [](const char* const* names, int count, uint8_t* buf, const uint8_t** ptrs,
                  uint8_t* lengths) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      const size_t n = std::strlen(names[i]);
      std::memcpy(buf + at, names[i], n + 1);
      ptrs[i] = buf + at;
      lengths[i] = static_cast<uint8_t>(n);
      at += n + 1;
    }
  };
  store(MONTHS, 12, g_month_name_buf, g_month_names, g_month_name_lengths);
  store(DAYS, 7, g_day_name_buf, g_day_names, g_day_name_lengths);
}

// Only forgets pointers and counts: it frees no memory and closes no file, so their owner must
// have dealt with them first. The configuration file name, the message sink and the dictionary
// hook keep their values.
void ipl_session_reset() {
  g_ipl_state = 0;
  g_control_terminal_dev = nullptr;
  g_ipl_partition_size = 0;
  g_cnf_close_default = 1;
  g_cnf_share_default = 0;
  g_cnf_prompt_flag = 0;
  g_start_program[0] = 0;
  g_spool_in_use = 0;
  g_odbc_in_use = 0;
  g_term_windowed_defs = 0;
  g_prefix_disk_seen = 0;
  g_disk_buffer = nullptr;
  g_disk_buffer_size = 1024;
  g_device_table = nullptr;
  g_device_count = 0;
  s_dev_lines = 0;
  s_gc_threshold = 0;
  s_iplprm_state = 0;
  s_built_in = -1;
  g_ipl_server = IplServerProfile{};
  s_includes = nullptr;
  s_active = nullptr;
  s_ipl_file = nullptr;
  s_iplprm_file = nullptr;
  s_raw[0] = 0;
  s_line[0] = 0;
}

// Wraps read_config so that each of its many early returns releases the open files and the include
// nodes in one place. On success ipl_finish has already closed the main file.
int ipl_read_config() {
  const int ok = read_config();
  if (!ok) {
    close_file(s_ipl_file);
    close_file(s_iplprm_file);
    while (s_includes != nullptr) {
      IncludeNode* n = s_includes;
      s_includes = n->next;
      close_file(n->file);
      mem_free(n);
    }
  }
  return ok;
}
