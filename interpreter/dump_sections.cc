// DUMP, the global parts: the escape condition, the common globals,
// formats, system variables, resident programs, windows, channels, the IPL
// configuration, the keyword list and the identification lines.
//
// The IPL sections are separate routines so that the data server can put
// its own forms in their place.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "interpreter/channel.h"
#include "interpreter/device.h"
#include "interpreter/dump.h"
#include "interpreter/flow.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/prm.h"
#include "language/program_area.h"
#include "interpreter/recovery.h"
#include "interpreter/sysvalues.h"
#include "interpreter/var_store.h"
#include "language/lexer.h"
#include "values/charmask.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/numtext.h"
#include "values/strings.h"
#include "values/tz.h"

namespace {

constexpr uint16_t CGV_SLOT = 3;  // the common globals' string array

// ---- system variables ------------------------------------------------------------

struct SysVar {
  const char* name;
  ValueCell* (*handler)(ValueCell*);
  bool common;
};

// The value stack grows downward, so the new cell lies one below top. The limit is tested before
// the cell is written; with no room left, error 33 is raised and top comes back unchanged, which
// dump_system_vars reads as "no value".
ValueCell* push_one_byte(ValueCell* top, uint8_t b) {
  ValueCell* c = top - 1;
  if (c < g_vstack_limit) {
    err_raise(33);
    return top;
  }
  val_set_string(c, &b, 1);
  return c;
}
ValueCell* value_esc(ValueCell* top) { return push_one_byte(top, 27); }
ValueCell* value_quo(ValueCell* top) { return push_one_byte(top, '"'); }

// clang-format off
const SysVar SYS_VARS[] = {
    {"ARGC", sys_value_argc, false},         {"CDN", bif_cdn, false},
    {"CDS", bif_cds, false},                 {"CMASK", sys_value_cmask, false},
    {"CTL", sys_value_ctl, true},            {"DATEMASK", sys_value_datemask, false},
    {"DATESTRINGS", sys_value_datestrings, false}, {"DAY", sys_value_day, false},
    {"DIR", sys_value_dir, true},            {"DNE", sys_value_dne, false},
    {"DSZ", sys_value_dsz, false},           {"ERC", sys_value_erc, true},
    {"ERR", sys_value_err, true},            {"ERRBUF", sys_value_errbuf, false},
    {"ESC", value_esc, false},               {"FDT", sys_value_fdt, false},
    {"FMTNL", sys_value_fmtnl, false},       {"HOTKEY", sys_value_hotkey, false},
    {"OCH", sys_value_och, false},           {"PGCHARBASE", sys_value_pgcharbase, false},
    {"PGN", sys_value_pgn, true},            {"PRC", sys_value_prc, true},
    {"PREFIX", sys_value_prefix, true},      {"PRM", sys_value_prm, false},
    {"PSZ", sys_value_psz, true},            {"PTN", sys_value_ptn, false},
    {"QUO", value_quo, false},               {"SEP", sys_value_sep, false},
    {"SYS", sys_value_sys, true},            {"TIM", sys_value_tim, false},
    {"TRACEMODE", sys_value_tracemode, true}, {"TSM", sys_value_tsm, false},
    {"UNT", sys_value_unt, false},
};
// clang-format on

void put_value_cell(const ValueCell* c) {
  // Any kind other than VALUE_STRING goes to the numeric writer, so a handler in SYS_VARS must
  // return one of those two sorts of cell.
  if (c->kind == VALUE_STRING) {
    dump_put_string_value(val_string_bytes(c), val_string_len(c));
  } else {
    dump_put_numeric_value(c);
  }
}

// ---- keywords ---------------------------------------------------------------------

// clang-format off
const char* const SECTION_WORDS[39] = {
    "ALL", "ENVIRONMENT", "STACKINFO", "CALLSTACK", "FORLOOPS", "WHILELOOPS", "GOSUBS", "VARS",
    "NUM VARS", "STR VARS", "INT VARS", "ARRAYS", "NUM ARRAYS", "STR ARRAYS", "INT ARRAYS",
    "USER FNS", "NUM USER FNS", "STR USER FNS", "ADDR PROGRAMS", "GHOSTS", "WINDOWS", "CHANNELS",
    "FILES", "PRINTERS", "TERMINALS", "IPLINFO", "IPLFILE", "IPLCONFIG", "IPLPRMS", "IPLDEVS",
    "SYSTEM", "SYSCOMMON", "GLOBAL VARS", "RETRY", "FORMATS", "ACTIVE PROGRAMS", "ESCAPE WHEN",
    "HELP", "VERSION"};
// The list as HELP shows it without a search text, row by row.
const char* const HELP_ORDER[39] = {
    "ALL", "VARS", "IPLINFO", "ENVIRONMENT", "INT VARS", "IPLFILE", "ADDR PROGRAMS", "NUM VARS",
    "IPLCONFIG", "ACTIVE PROGRAMS", "STR VARS", "IPLPRMS", "FORLOOPS", "GLOBAL VARS", "IPLDEVS",
    "WHILELOOPS", "ARRAYS", "CHANNELS", "GOSUBS", "INT ARRAYS", "FILES", "CALLSTACK", "NUM ARRAYS",
    "GHOSTS", "STACKINFO", "STR ARRAYS", "PRINTERS", "ESCAPE WHEN", "USER FNS", "TERMINALS",
    "RETRY", "NUM USER FNS", "WINDOWS", "SYSTEM", "STR USER FNS", "VERSION", "SYSCOMMON",
    "FORMATS", "HELP"};
// clang-format on

// Product line: the words are this build's; version and date are defined.
const char* const IDENT_TEXTS[] = {
    "@(#)vellum BASIC run-time Level 8.7.0  (04/15/09)   ",
    "@(#) Feature: Journaling",
    "@(#) Feature: ODBC Client",
    "@(#)Computer: INTEL 386/486   OS Name/Level: MS Win32 ",
};

// Strips trailing blanks and zero bytes alike, since padded fields may end in either. A field of
// nothing but padding becomes empty, which the EDIT and EDITF defaults rely on.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

// For fixed-width fields that need not end in a zero byte: copying stops at the first zero or
// after max bytes, whichever comes first. Building a std::string straight from such a pointer
// could read past a completely filled field.
std::string fixed_text(const char* p, size_t max) {
  std::string s;
  for (size_t i = 0; i < max && p[i] != 0; ++i) s.push_back(p[i]);
  return s;
}

void put_at(uint32_t column, const std::string& text) {
  dump_pad(column);
  dump_text(text);
}

// ---- PRM table ---------------------------------------------------------------------

void prm_line(const char* word, const std::string& value, bool is_default) {
  put_at(3, word);
  put_at(30, value);
  if (is_default) put_at(50, "<< Default >>");
  dump_eol();
}

// Marks Off as the default, so it suits just those parameters whose default is Off. One that is On
// by default, such as LONGVAR, has to call prm_line with its own default test.
void prm_flag_line(const char* word, bool on) { prm_line(word, on ? "On" : "Off", !on); }

// Two upper-case digits, high half first: 0x8A gives "8A". The PGCHARBASE line takes just the
// first of them.
std::string hex2(uint8_t b) {
  static const char HEX[] = "0123456789ABCDEF";
  return std::string{HEX[b >> 4], HEX[b & 15]};
}

// "MON DD, HH:MI" of day `day` of the current year at `minute`.
std::string dst_change_text(int32_t day, int32_t minute) {
  static const char* const MONTHS[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // The clock serves solely to find the year, which decides whether February has 28 or 29 days in
  // the table below.
  const time_t now = static_cast<time_t>(sys_clock_now());
  tm t{};
  gmtime_r(&now, &t);
  const int year = t.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int lengths[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Whole months are taken off until the rest fits. Day 70 of a common year: 70 - 31 = 39, 39 - 28
  // = 11, giving MAR 11; in a leap year it is MAR 10. The month < 11 test keeps the index inside
  // both tables, so a day number that is too large stays in December.
  int month = 0;
  int left = day;
  while (month < 11 && left > lengths[month]) left -= lengths[month++];
  char out[32];
  // 120 minutes prints as 02:00. The hour wraps at 24, so minute 1440 prints as 00:00 while the
  // date stays the same.
  std::snprintf(out, sizeof out, "%s %02d, %02d:%02d", MONTHS[month], left, (minute / 60) % 24, minute % 60);
  return out;
}

}  // namespace

void dump_escape_when() {
  dump_eol();
  dump_text("*** GLOBAL ESCAPE WHEN INFORMATION");
  dump_eol();
  // The condition code, not its text, tells whether a breakpoint is set. The listed text is kept
  // separately and can be missing when the statement could not be listed; the arrow then stands
  // alone on its line.
  if (g_global_escape_code != nullptr) {
    dump_text("    Breakpoint:");
    dump_eol();
    std::string text;
    if (g_global_escape_text != nullptr) text.assign(reinterpret_cast<const char*>(g_global_escape_text), g_global_escape_text_len);
    dump_text("-->" + text);
    dump_eol();
  } else {
    dump_text("    No breakpoints currently active");
    dump_eol();
  }
}

void dump_global_vars() {
  dump_eol();
  dump_text("*** COMMON GLOBAL VARIABLES");
  dump_eol();
  // The slot number is compared with the highest slot in use before its entry is read. An unused
  // slot, or a block that is not a string array, leaves the section with its heading alone.
  const uint32_t b = CGV_SLOT <= var_highest_slot() ? var_slot_entry(CGV_SLOT) : 0;
  if (b == 0 || var_block_type(b) != VAR_STR_ARRAY) return;
  const std::string* only = dump_find_option(DUMP_OPT_NAME);
  bool first = true;
  const uint32_t count = var_u32(b + VA_COUNT);
  // Elements 0 and 1 are passed over, so a count of 2 or less lists nothing. The stop request is
  // looked at before each element, which lets a long listing end early.
  for (uint32_t i = 2; i < count && !dump_stopped(); ++i) {
    // An element holds a 32-bit offset from the partition base, not a pointer; zero means that no
    // string is there.
    const uint32_t e = var_u32(b + VA_DATA + 4 * i);
    if (e == 0) continue;
    const uint8_t* t = g_partition_base + e + VS_TEXT;
    const uint32_t len = var_u32(e + VS_LEN);
    // The string packs a name and its value: one length byte n, n name bytes, a two-byte value
    // length with the high byte first, then the value. This test makes sure that both length bytes
    // lie inside the string before they are read below.
    if (len < 3 || t[0] == 0 || len < 3u + t[0]) continue;
    const uint32_t n = t[0];
    const uint32_t v = static_cast<uint32_t>(t[1 + n] << 8 | t[2 + n]);
    // The parts must fill the string exactly. Name AB with value XYZ has n = 2 and v = 3, so len
    // must be 3 + 2 + 3 = 8, and the value starts at t[5]. Elements that do not add up are skipped
    // without a message.
    if (3 + n + v != len) continue;
    const std::string name(reinterpret_cast<const char*>(t + 1), n);
    // The name option has to match in full and in the same case; it is no search text.
    if (only != nullptr && *only != name) continue;
    if (first) dump_eol();
    first = false;
    dump_text(name);
    dump_put_string_value(t + 3 + n, v);
  }
}

// Hook for the code that can read the dictionary. As long as it is null, dump_formats writes its
// heading and nothing more. The argument is the NAME option, or null when none was given.
void (*dump_format_values)(const std::string* name) = nullptr;

void dump_formats() {
  dump_eol();
  dump_text("*** FORMATS/DATA NAMES");
  dump_eol();
  // The formats and their values are the dictionary's to read.
  if (dump_format_values != nullptr) dump_format_values(dump_find_option(DUMP_OPT_NAME));
}

void dump_system_vars(bool common_only) {
  dump_eol();
  dump_text("*** SYSTEM VARIABLES");
  dump_eol();
  dump_eol();
  for (const SysVar& v : SYS_VARS) {
    if (dump_stopped()) return;
    if (common_only && !v.common) continue;
    dump_text(v.name);
    // The stack top is kept here and put back at the end of each round, so a handler's pushed cell
    // is dropped before the next variable is evaluated.
    ValueCell* const saved = g_vstack_top;
    ValueCell* top = g_vstack_top;
    ValueCell* c = nullptr;
    {
      // The guard spans the handler call alone. A variable whose handler raises an error is
      // treated as if nothing had been pushed and is listed with an empty value, and the loop goes
      // on to the next one.
      ErrGuard guard;
      c = v.handler(top);
      if (guard.failed()) c = top;
    }
    if (c != top) {
      put_value_cell(c);
    } else {
      dump_put_string_value(nullptr, 0);
    }
    // The string is released after it has been written and before the top moves back. When c
    // equals top there is no new cell, and releasing it would touch a cell that belongs to the
    // caller.
    if (c != top) val_string_release(c);
    g_vstack_top = saved;
  }
}

void dump_addr_programs() {
  dump_eol();
  dump_text("*** ADDR'ED PROGRAMS");
  dump_eol();
  bool any = false;
  for (const WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    // Just the workspaces in state 2 count as ADDR'ed. Entries in other states are passed over and
    // do not suppress the "No programs" message.
    if (n->state != 2) continue;
    any = true;
    put_at(4, std::string(n->name, n->name_len));
    dump_eol();
  }
  if (!any) {
    dump_text("    No programs currently ADDR'ed");
    dump_eol();
  }
}

void dump_windows() {
  // The window system is never active in this build: nothing is written.
}

// Section 21 writes all three parts, 22 to 24 just the matching one. The channel index is walked
// again for each part, so channels come out grouped by device kind and, within a part, in index
// order.
void dump_channels(int section) {
  dump_eol();
  dump_text("*** CHANNEL INFORMATION");
  dump_eol();
  struct Part {
    int section;
    const char* title;
    const char* heading;
    int device_class;
  };
  const Part parts[3] = {
      {22, "Files", "  Channel         File Name", DEVCLASS_DISK},
      {23, "Printers", "  Channel         Printer I.D.", DEVCLASS_PRINTER},
      {24, "Terminals", "  Channel         Task I.D.", DEVCLASS_TERMINAL},
  };
  for (const Part& p : parts) {
    if (section != 21 && section != p.section) continue;
    dump_eol();
    dump_text(p.title);
    dump_eol();
    bool any = false;
    for (ChannelIndexEntry* e = g_chan_index; e != nullptr && e < g_chan_index_end; ++e) {
      // Free entries, entries without a context block, channel 0 and numbers from 0xFFFE up are
      // not listed. The block test must come before the context is used below.
      if (e->channel == CHAN_FREE || e->block == nullptr || e->channel == 0 || e->channel >= 0xFFFE) continue;
      const ChannelContext* c = e->block;
      const DeviceEntry* dev = c->device;
      if (dev == nullptr) continue;
      std::string shown;
      if (p.device_class == DEVCLASS_DISK) {
        // The Files part covers four device classes, whereas printers and terminals must match
        // their class exactly. A channel on one of these devices is still left out when no file is
        // attached, so the file pointer is tested before its name is read.
        const bool disk = dev->device_class == DEVCLASS_DISK || dev->device_class == DEVCLASS_FOREIGN ||
                          dev->device_class == DEVCLASS_ODBC || dev->device_class == DEVCLASS_SERVER;
        if (!disk || c->file == nullptr || c->file->device_class != 0) continue;
        if (c->file->file_type == 5 || c->file->file_type == 10) continue;
        shown = fixed_text(c->file->name, OFS_NAME_MAX);
      } else {
        if (dev->device_class != p.device_class) continue;
        // Printer names are cut at 2 characters, terminal names at 4.
        shown = fixed_text(dev->name, p.device_class == DEVCLASS_PRINTER ? 2 : 4);
      }
      // The column heading waits for the first channel that passes the tests, so an empty part
      // shows its title and "No channels open" without a heading.
      if (!any) {
        dump_text(p.heading);
        dump_eol();
      }
      any = true;
      put_at(5, std::to_string(e->channel));
      put_at(21, shown);
      dump_eol();
    }
    if (!any) {
      dump_text("    No channels open");
      dump_eol();
    }
  }
}

void dump_ipl_file() {
  dump_eol();
  dump_text(std::string("IPL input file = ") + g_ipl_file_name);
  dump_eol();
}

void dump_ipl_config() {
  uint32_t disks_printers_terms = g_device_count;
  dump_text("Device definitions = ");
  // This counts the whole device table, whatever the device class.
  dump_put_int(disks_printers_terms);
  dump_eol();
  dump_text("Number of FDT's = ");
  dump_put_int(g_fdt_count);
  dump_eol();
  dump_text("Date format = ");
  // The date order is held as a character code; printing it through a one-character string gives
  // the letter and not a number. The delimiter below is treated the same way.
  dump_text(std::string(1, static_cast<char>(g_date_order)));
  dump_eol();
  dump_text("Date delimiter = ");
  dump_text(std::string(1, static_cast<char>(g_date_delimiter)));
  dump_eol();
  // Both days must be above zero: dst_change_text would turn day 0 into "JAN 00". Without a fixed
  // window the three DST lines are left out altogether.
  if (g_dst_window.fixed != 0 && g_dst_window.start_day > 0 && g_dst_window.end_day > 0) {
    dump_text("DST begin = " + dst_change_text(g_dst_window.start_day, g_dst_window.start_minute));
    dump_eol();
    dump_text("DST end = " + dst_change_text(g_dst_window.end_day, g_dst_window.end_minute));
    dump_eol();
    dump_text("DST adjust = ");
    dump_put_int(g_dst_window.adjustment);
    dump_text(" minutes");
    dump_eol();
  }
  dump_text("Partition size = ");
  dump_put_int(g_ipl_partition_size);
  dump_eol();
}

void dump_ipl_prms() {
  dump_eol();
  dump_text("Parameter (PRM)              Status");
  dump_eol();
  // prm_flag can give a null pointer; such a parameter is shown as Off, the same as a flag byte of
  // zero.
  const auto flag = [](const char* word, int index) {
    const uint8_t* f = prm_flag(index);
    prm_flag_line(word, f != nullptr && *f != 0);
  };
  const auto yes = [](const char* word, uint8_t on) { prm_flag_line(word, on != 0); };
  flag("ALLOC", PRM_ALLOC);
  prm_line("BASE-YEAR", std::to_string(g_base_year), g_base_year == 1900);
  if (!g_files_server_profile) yes("BTRIEVE", g_btrieve_mode);  // a data server has no Btrieve
  // CMASK: ".=.|$=$" with the decimal character and the currency text.
  const CharacterMask& m = num_char_mask();
  // Index 2 is the second '.', which gives way to the decimal character; the currency text, at
  // most 8 bytes of it, goes on the end. A decimal comma with currency EUR gives ".=,|$=EUR". The
  // default mark compares the finished text.
  std::string cmask = ".=.|$=";
  cmask[2] = static_cast<char>(m.decimal_char);
  cmask.append(reinterpret_cast<const char*>(m.currency), m.currency_len <= 8 ? m.currency_len : 8);
  prm_line("CMASK", cmask, cmask == ".=.|$=$");
  if (g_cobol_mode != 0) {
    // The sector default is printed with its sign turned: a stored -8 appears as "On - 0,8,0".
    prm_line("COBOL", "On - 0," + std::to_string(-g_rms_default_sectors) + ",0", false);
  } else {
    prm_line("COBOL", "Off", true);
  }
  flag("CREATWDBATTR", PRM_CREATWDBATTR);
  flag("CVTSTRIP", PRM_CVTSTRIP);
  const std::string debug = fixed_text(g_debug_program, sizeof g_debug_program);
  prm_line("DEBUG", debug.empty() ? "Off" : debug, debug.empty());
  flag("DISABLE", PRM_DISABLE);
  const uint8_t* dct = prm_flag(PRM_DONTCHECKTEXT);
  const bool checks = dct == nullptr || *dct == 0;
  prm_line("DONTCHECKTEXT", checks ? "On" : "Off", checks);
  // Kept blank-padded; before the PRM defaults are set the field is empty.
  std::string edit = trim_right(fixed_text(g_edit_program, sizeof g_edit_program));
  std::string editf = trim_right(fixed_text(g_editf_program, sizeof g_editf_program));
  // The standard names are filled in before the default test, so an empty field is reported as the
  // default, just like a field that holds the standard name.
  if (edit.empty()) edit = "*EDIT*";
  if (editf.empty()) editf = "8EDITF";
  prm_line("EDIT", edit, edit == "*EDIT*");
  prm_line("EDITF", editf, editf == "8EDITF");
  flag("EDITPUBLICS", PRM_EDITPUBLICS);
  flag("ERRMASK", PRM_ERRMASK);
  flag("FULL-COMPARE", PRM_FULL_COMPARE);
  flag("IEEESWAP", PRM_IEEESWAP);
  flag("IF47", PRM_IF47);
  flag("JOURNALING", PRM_JOURNALING);
  flag("LISTPAREN", PRM_LISTPAREN);
  flag("LOCKBYCHANNEL", PRM_LOCKBYCHANNEL);
  flag("LONG-PROMPT", PRM_LONG_PROMPT);
  // LONGVAR and SHORTVAR are two views of g_shortvar_mode. At zero they show On and Off, both
  // marked as default; at any other value they show Off and On, and neither is marked.
  prm_line("LONGVAR", g_shortvar_mode == 0 ? "On" : "Off", g_shortvar_mode == 0);
  yes("NOBANNER", g_opt_nobanner);
  flag("NOROUND", PRM_NOROUND);
  yes("NOSTRERR", g_opt_nostrerr);
  flag("NOTRANS", PRM_NOTRANS);
  yes("NOWINCLOSE", g_opt_nowinclose);
  flag("ORA-DONTWRITENULLS", PRM_ORA_DONTWRITENULLS);
  flag("ORA-NVLNULLS", PRM_ORA_NVLNULLS);
  flag("OFF-ERR127", PRM_OFF_ERR127);
  if (g_openlib_count <= 0) {
    prm_line("OPENLIB", "Off", true);
  } else {
    // Each library gets its own row as name,channel, with the word OPENLIB on the first row alone.
    // The index is held below OPENLIB_MAX as well as the count, so a larger count cannot run past
    // the table.
    for (int i = 0; i < g_openlib_count && i < OPENLIB_MAX; ++i) {
      const std::string entry = trim_right(fixed_text(g_openlibs[i].name, sizeof g_openlibs[i].name)) + "," +
                                std::to_string(g_openlibs[i].channel);
      if (i == 0) {
        put_at(3, "OPENLIB");
      }
      put_at(30, entry);
      dump_eol();
    }
  }
  // The high digit alone is shown, 0xC0 as "C", but the default test uses the whole byte: 0xC1
  // would also show "C", without the default mark.
  prm_line("PGCHARBASE", std::string(1, hex2(g_opt_pgcharbase)[0]), g_opt_pgcharbase == 0xC0);
  prm_line("PUBLICS", std::to_string(g_publics_count), g_publics_count == 100);
  prm_line("QUIT", std::to_string(g_quit_key), g_quit_key == 2);
  flag("READONLY", PRM_READONLY);
  prm_line("SEP", hex2(g_opt_sep_char), g_opt_sep_char == 0x8A);
  flag("SERIAL-EOF", PRM_SERIAL_EOF);
  yes("SHORTVAR", g_shortvar_mode);
  flag("SHORT-ERROR", PRM_SHORT_ERROR);
  flag("SLEEPLOCK", PRM_SLEEPLOCK);
  flag("SMPLOCK", PRM_SMPLOCK);
  prm_line("STACK", std::to_string(g_ctl_stack_size), g_ctl_stack_size == 8192);
  const std::string sys = fixed_text(g_system_text, sizeof g_system_text);
  // Just the first 11 characters are compared, the length of "command.com", so the text still
  // counts as the default when something follows that name.
  prm_line("SYSTEM", sys, sys.compare(0, 11, "command.com") == 0);
  flag("UNIQUE-KEYS", PRM_UNIQUE_KEYS);
  flag("UPPER", PRM_UPPER);
  flag("VAR-NOTSET-ERR", PRM_VAR_NOTSET_ERR);
  prm_line("WAITLOCK", std::to_string(g_waitlock), g_waitlock == 15);
  prm_line("WINDOWCOUNT", std::to_string(g_window_count), g_window_count == 50);
}

void dump_ipl_devs() {
  // The data-server time-out statistics take the section's place; no
  // data-server slot has counts in this build, so nothing is written.
  if (dump_option_set(DUMP_OPT_STATS)) return;
  dump_eol();
  dump_text("Devices (DEV)");
  dump_eol();
  const bool locks = dump_option_set(DUMP_OPT_LOCKS), options = dump_option_set(DUMP_OPT_OPTIONS);
  // L and O are the widths of the optional headings " LkCode" (7) and " Cache  Share" (13). Each
  // later column adds them, so the path starts at 30, or at 37 with LOCKS, 43 with OPTIONS and 50
  // with both. A change to either heading text needs the same change here.
  const uint32_t L = locks ? 7 : 0, O = options ? 13 : 0;
  std::string head = "  Disk   Enabled ";
  if (locks) head += " LkCode";
  if (options) head += " Cache  Share";
  head += "  Sub-dirs  Path";
  dump_text(head);
  dump_eol();
  bool any = false;
  for (uint32_t i = 0; i < g_device_count && !dump_stopped(); ++i) {
    const DeviceEntry& d = g_device_table[i];
    const int cls = d.device_class;
    if (cls != DEVCLASS_DISK && cls != DEVCLASS_FOREIGN && cls != DEVCLASS_ODBC && cls != DEVCLASS_SERVER) continue;
    any = true;
    put_at(5, fixed_text(d.name, 4));
    put_at(12, d.disabled ? "No" : "Yes");
    if (locks) {
      uint32_t bits = 0;
      // Counts the shifts until the value is zero, which gives the position of the highest set
      // bit. A lock base of 0x40 gives 7, written with two digits as 07; between T or R in front
      // and D or U behind, the code reads for example R07U. A lock base of zero gives 00.
      for (uint64_t v = d.lock_base; v != 0; v >>= 1) ++bits;
      std::string code(1, d.lock_code_t ? 'T' : 'R');
      code += (bits < 10 ? "0" : "") + std::to_string(bits);
      code.push_back(d.lock_code_d ? 'D' : 'U');
      put_at(20, code);
    }
    if (options) {
      // Both option columns print Yes for a stored zero.
      put_at(L + 20, d.close_on_last_use == 0 ? "Yes" : "No");
      put_at(L + 27, d.share == 0 ? "Yes" : "No");
    }
    const std::string arg(d.argument, d.argument_length);
    if (d.foreign_type != 0) {
      // The argument up to its first ':' only: the user and password follow it.
      put_at(L + O + 30, "Access using server " + arg.substr(0, arg.find(':')));
    } else if (d.prefix_or_links != 0 && cls == DEVCLASS_DISK) {
      put_at(L + O + 30, "Access using PREFIX");
    } else {
      // This is the one branch that fills the Sub-dirs column; the two "Access using" forms leave
      // it blank and start at the path column.
      put_at(L + O + 22, d.subdir_chars != 0 ? "Yes" : "No");
      // A disk path is printed whole, because cutting at ':' would leave just "C" of a path such
      // as C:\DATA. For the other classes the text ends before the first ':'; with no ':' in it,
      // find gives npos and substr returns all of it.
      put_at(L + O + 30, cls == DEVCLASS_DISK ? arg : arg.substr(0, arg.find(':')));
    }
    dump_eol();
  }
  if (!any) {
    dump_text("    None defined");
    dump_eol();
  }
  // LOCKS and OPTIONS add columns to the disk table alone, so with either one the terminal and
  // printer tables are not written.
  if (locks || options) return;
  dump_eol();
  dump_text("  Terminal    Driver         Port");
  dump_eol();
  any = false;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (d.device_class != DEVCLASS_TERMINAL) continue;
    any = true;
    put_at(5, fixed_text(d.name, 4));
    put_at(15, d.window_mode == 1 ? "Window" : "Non-window");
    put_at(30, std::string(d.argument, d.argument_length));
    dump_eol();
  }
  if (!any) {
    dump_text("    None defined");
    dump_eol();
  }
  dump_eol();
  dump_text("  Printer    Type        Width   Lock   Timeout  Command");
  dump_eol();
  any = false;
  static const char* const SPOOL[5] = {"0=No Spool", "1=Spool, pipe", "2=Slave", "3=Spool, /tmp", "4=File append"};
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (d.device_class != DEVCLASS_PRINTER) continue;
    any = true;
    put_at(5, fixed_text(d.name, 4));
    // Modes 0 to 4 have a text; a higher one is printed as its bare number, which also keeps the
    // index inside SPOOL.
    put_at(12, d.spool_mode < 5 ? SPOOL[d.spool_mode] : std::to_string(d.spool_mode));
    // The width shown is the buffer size less 4: a buffer of 136 prints as 132.
    put_at(27, std::to_string(d.buffer_size - 4));
    put_at(35, d.printer_lock ? "Yes" : "No");
    // The printer's own time-out goes first; zero there means that the general device time-out is
    // shown.
    put_at(43, std::to_string(d.printer_timeout != 0 ? d.printer_timeout : d.timeout));
    put_at(50, std::string(d.argument, d.argument_length));
    dump_eol();
  }
  if (!any) {
    dump_text("    None defined");
    dump_eol();
  }
}

// Section 25 writes all four parts under one heading, 26 to 29 one part each: input file,
// configuration, parameters, devices.
void dump_ipl_section(int section) {
  dump_eol();
  dump_text("*** IPL ENVIRONMENT INFORMATION");
  dump_eol();
  if (section == 25 || section == 26) dump_ipl_file();
  if (section == 25 || section == 27) {
    dump_eol();
    dump_ipl_config();
  }
  if (section == 25 || section == 28) dump_ipl_prms();
  if (section == 25 || section == 29) dump_ipl_devs();
}

void dump_help(const std::string* search) {
  dump_eol();
  dump_text("*** DUMP KEYWORDS");
  dump_eol();
  dump_eol();
  std::vector<const char*> words;
  if (search == nullptr) {
    // Both keyword tables must keep 39 entries with the same words, or HELP would differ with and
    // without a search text.
    words.assign(HELP_ORDER, HELP_ORDER + 39);
  } else {
    for (const char* w : SECTION_WORDS) {
      // Matches the search text anywhere in a keyword, in the same case: NUM finds NUM VARS, NUM
      // ARRAYS and NUM USER FNS. An empty text, unlike a null pointer, matches every keyword and
      // lists them in section order.
      if (std::string(w).find(*search) != std::string::npos) words.push_back(w);
    }
  }
  static const uint32_t COLUMNS[3] = {1, 25, 50};
  for (size_t i = 0; i < words.size(); ++i) {
    dump_pad(COLUMNS[i % 3]);
    dump_text(words[i]);
    dump_pad(i % 3 == 2 ? 75 : COLUMNS[i % 3 + 1]);
    // A row ends after its third word or after the last word of the list, so five words make a row
    // of three and a row of two. With no match, no row is written.
    if (i % 3 == 2 || i + 1 == words.size()) dump_eol();
  }
}

void dump_version() {
  dump_eol();
  for (const char* text : IDENT_TEXTS) {
    // Skips the four characters "@(#)" at the start of each identification text; a new entry in
    // IDENT_TEXTS must begin with them too.
    std::string t = trim_right(text + 4);
    if (t.compare(0, 4, "Comp") == 0) {
      // The computer text holds two facts and is written as two lines, "Computer: INTEL 386/486"
      // and "OS Name/Level: MS Win32". The first half is written here and erased, and the rest
      // falls through to the common output below.
      const size_t at = t.find("OS N");
      if (at != std::string::npos) {
        dump_text(trim_right(t.substr(0, at)));
        dump_eol();
        t.erase(0, at);
      }
    }
    dump_text(t);
    dump_eol();
  }
}

// Section numbers are the positions in SECTION_WORDS counted from 0: ALL is 0, CHANNELS 21,
// VERSION 38. Inserting or moving a keyword there shifts the cases here and the numbers tested in
// dump_channels and dump_ipl_section. Numbers without a case, such as 33 for RETRY, write nothing.
void dump_global_part(int section) {
  switch (section) {
    case 0:
      dump_escape_when();
      dump_global_vars();
      dump_formats();
      dump_system_vars(false);
      dump_addr_programs();
      dump_windows();
      // ALL has to pass the group numbers 21 and 25, since the two routines compare with those and
      // would write headings without content, or less, for 0.
      dump_channels(21);
      dump_ipl_section(25);
      break;
    case 1:
      dump_escape_when();
      dump_global_vars();
      dump_formats();
      break;
    case 7:
    case 32:
      dump_global_vars();
      break;
    case 18:
      dump_addr_programs();
      break;
    case 19:
      // GHOSTS is answered with an error in place of a listing.
      err_raise(65535);
      break;
    case 20:
      dump_windows();
      break;
    case 21:
    case 22:
    case 23:
    case 24:
      dump_channels(section);
      break;
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
      dump_ipl_section(section);
      break;
    case 30:
    case 31:
      // SYSTEM and SYSCOMMON share one routine; 31 limits it to the rows marked common.
      dump_system_vars(section == 31);
      break;
    case 34:
      dump_formats();
      break;
    case 35:
      dump_active_programs();
      break;
    case 36:
      dump_escape_when();
      break;
    case 37:
      dump_help(g_dump_help_search);
      break;
    case 38:
      dump_version();
      break;
    default:
      break;
  }
}
