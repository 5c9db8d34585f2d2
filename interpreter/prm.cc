// PRM options: the flag table, the PRM line's words and SETPRM (see prm.h).
#include "interpreter/prm.h"

#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/flow.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/server_requests.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/lexer.h"
#include "language/lister.h"
#include "values/charmask.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/numtext.h"
#include "values/strings.h"
#include "values/tz.h"

// Holds the interpreter's PRM options as plain globals and offers two ways to set them: the words
// of a PRM line and the SETPRM verb. A PRM line is walked field by field; each field is matched
// against a keyword table, whose handler checks the value and stores it in its global. On/off
// options are also reachable by number through the FLAGS table, which is what packing them into
// four bytes, unpacking them and SETPRM work on. A session reset puts defaults back, so a default
// is written twice, in the initialiser here and in the reset, and both must change together.
uint8_t g_prm_disable = 0;
uint8_t g_opt_alloc = 0;
uint8_t g_opt_readonly = 0;
uint8_t g_prm_serial_eof = 0;
uint8_t g_prm_off_err127 = 0;
uint8_t g_prm_dontchecktext = 0;
uint8_t g_prm_sleeplock = 0;
uint8_t g_prm_notrans = 0;
uint8_t g_prm_creatwdbattr = 0;
uint8_t g_prm_lockbychannel = 0;
uint8_t g_prm_ora_nvlnulls = 0;
uint8_t g_prm_ora_dontwritenulls = 0;
uint8_t g_prm_smplock = 0;
uint8_t g_prm_journaling = 0;
uint8_t g_prm_unique_keys = 0;
uint8_t g_prm_sql_numeric_nulls = 0;
uint8_t g_prm_pipe_fstat_ok = 0;

uint8_t g_waitlock = 15;
uint8_t g_btrieve_mode = 0;
uint8_t g_cobol_mode = 0;
// Kept as zero or a negative number: the COBOL word stores its sector count negated, so 2 is held
// as -2.
int32_t g_rms_default_sectors = 0;
uint16_t g_base_year = 1900;
char g_debug_program[65] = {};
// Blank padded to the full 64 bytes with no terminating zero, so it must be read by length and not
// as a C string. It holds zeros until prm_session_reset or an EDIT= word fills it.
char g_edit_program[64];
char g_editf_program[64];
uint8_t g_journal_compression = 0;
char g_journal_dir[128];
uint64_t g_journal_switch_bytes = 0;
uint32_t g_journal_recheck_minutes = 0;
// Names of up to 8 characters and their zero, the latest one in row 0; only the first
// g_load_trigger_count rows count.
char g_load_triggers[LOADTRIGGER_MAX][9] = {};
int g_load_trigger_count = 0;
OpenLibEntry g_openlibs[OPENLIB_MAX] = {};
int g_openlib_count = 0;
// A length byte, up to 134 characters, then a zero: 136 bytes when full.
uint8_t g_oracle_login[136] = {};
uint8_t g_opt_pgcharbase = 192;
uint8_t g_opt_nobanner = 0;
uint8_t g_opt_nowinclose = 0;
uint16_t g_publics_count = 100;
uint8_t g_quit_key = 2;
char g_system_text[65] = "command.com";
char* g_tplog_name = nullptr;
char* g_tplog_path = nullptr;
uint16_t g_window_count = 50;
// While this is nonzero, prm_unpack leaves the NOTRANS flag as it is.
uint8_t g_txn_log_open = 0;

namespace {

// These fill the last three places of FLAGS, so the pack and unpack loops have a byte behind each
// bit and need no test for unused ones.
uint8_t g_prm_spare[3] = {};

// ORDER PRM
uint8_t* const FLAGS[PRM_FLAG_COUNT] = {
    &g_opt_upper,          &g_prm_disable,        &g_opt_alloc,
    &g_opt_errmask,        &g_opt_full_compare,   &g_prm_if47,
    &g_prm_long_prompt,    &g_opt_noround,        &g_opt_readonly,
    &g_prm_off_err127,     &g_prm_serial_eof,     &g_prm_listparen,
    &g_prm_dontchecktext,  &g_prm_sleeplock,      &g_prm_short_error,
    &g_prm_var_notset_err, &g_prm_notrans,        &g_opt_ieeeswap,
    &g_prm_creatwdbattr,   &g_prm_lockbychannel,  &g_prm_ora_nvlnulls,
    &g_prm_ora_dontwritenulls, &g_prm_smplock,    &g_prm_journaling,
    &g_prm_editpublics,    &g_opt_cvtstrip,       &g_prm_unique_keys,
    &g_prm_sql_numeric_nulls, &g_prm_pipe_fstat_ok, &g_prm_spare[0],
    &g_prm_spare[1],       &g_prm_spare[2],
};

// Text longer than `cap` is cut and shorter text is followed by blanks; no zero is written, so
// `out` may be exactly `cap` bytes.
void set_blank_padded(char* out, size_t cap, const char* text) {
  std::memset(out, ' ', cap);
  size_t n = std::strlen(text);
  std::memcpy(out, text, n < cap ? n : cap);
}

// The word's values and the scan position of the line.
struct Scan {
  // Where the line is to be read on from. ipl_line_prm skips one more field from here after the
  // handler returns, so a handler leaves it on the last field it used, not on the one after.
  const char* p;
};

// Copies printable characters up to a comma or `max`; returns the length.
size_t get_text(const char* p, char* out, size_t max) {
  // `out` needs max + 1 bytes, as the closing zero is written even when `max` characters were
  // taken.
  size_t n = 0;
  while (n < max && p[n] != 0 && p[n] != ',' && static_cast<uint8_t>(p[n]) >= 0x20 &&
         static_cast<uint8_t>(p[n]) <= 0x7E) {
    out[n] = p[n];
    ++n;
  }
  out[n] = 0;
  return n;
}

// A prefix test only: whatever follows the keyword is left to the handler, so UPPERCASE also
// matches UPPER.
bool word_is(const char* p, const char* keyword) {
  return std::strncmp(p, keyword, std::strlen(keyword)) == 0;
}

// Gives false so that a handler can report and stop the line in one return. Handlers that call
// ipl_error directly and then return true report the problem but let the rest of the line be read.
bool fail(const char* message) {
  ipl_error(message);
  return false;
}

// Each word handler reads from `v` (the text after the keyword) and may
// move the scan past further fields; false stops the reader.
using WordHandler = bool (*)(const char* v, Scan* scan);

// The result is true whatever the value, so a handler that clears a flag does not stop the line.
bool set_flag(int index, uint8_t value) {
  *FLAGS[index] = value;
  return true;
}

// Makes a handler that looks at neither the value nor the scan: the word's presence sets the flag,
// and text after it, as in UPPER=0, does not turn it off.
#define FLAG_WORD(name, index) \
  bool name(const char*, Scan*) { return set_flag(index, 1); }
FLAG_WORD(w_alloc, PRM_ALLOC)
FLAG_WORD(w_creatwdbattr, PRM_CREATWDBATTR)
FLAG_WORD(w_cvtstrip, PRM_CVTSTRIP)
FLAG_WORD(w_disable, PRM_DISABLE)
FLAG_WORD(w_dontchecktext, PRM_DONTCHECKTEXT)
FLAG_WORD(w_editpublics, PRM_EDITPUBLICS)
FLAG_WORD(w_errmask, PRM_ERRMASK)
FLAG_WORD(w_full_compare, PRM_FULL_COMPARE)
FLAG_WORD(w_ieeeswap, PRM_IEEESWAP)
FLAG_WORD(w_if47, PRM_IF47)
FLAG_WORD(w_listparen, PRM_LISTPAREN)
FLAG_WORD(w_lockbychannel, PRM_LOCKBYCHANNEL)
FLAG_WORD(w_long_prompt, PRM_LONG_PROMPT)
FLAG_WORD(w_noround, PRM_NOROUND)
FLAG_WORD(w_notrans, PRM_NOTRANS)
FLAG_WORD(w_off_err127, PRM_OFF_ERR127)
FLAG_WORD(w_ora_dontwritenulls, PRM_ORA_DONTWRITENULLS)
FLAG_WORD(w_ora_nvlnulls, PRM_ORA_NVLNULLS)
FLAG_WORD(w_readonly, PRM_READONLY)
FLAG_WORD(w_serial_eof, PRM_SERIAL_EOF)
FLAG_WORD(w_short_error, PRM_SHORT_ERROR)
FLAG_WORD(w_sleeplock, PRM_SLEEPLOCK)
FLAG_WORD(w_smplock, PRM_SMPLOCK)
FLAG_WORD(w_sql_numeric_nulls, PRM_SQL_NUMERIC_NULLS)
FLAG_WORD(w_unique_keys, PRM_UNIQUE_KEYS)
FLAG_WORD(w_upper, PRM_UPPER)
FLAG_WORD(w_var_notset_err, PRM_VAR_NOTSET_ERR)
#undef FLAG_WORD

bool w_sentinel(const char*, Scan*) { return set_flag(PRM_SMPLOCK, 0); }
// Clears its flag where the words made by FLAG_WORD set theirs.
bool w_pipe_fstat_ok(const char*, Scan*) { return set_flag(PRM_PIPE_FSTAT_OK, 0); }
bool w_ignored(const char*, Scan*) { return true; }
// The assigned 1 doubles as the true result that lets the line go on.
bool w_nobanner(const char*, Scan*) { return (g_opt_nobanner = 1); }
bool w_nowinclose(const char*, Scan*) { return (g_opt_nowinclose = 1); }
bool w_nostrerr(const char*, Scan*) { return (g_opt_nostrerr = 1); }
bool w_longvar(const char*, Scan*) {
  // Set in a statement of its own: returning the assigned 0, in the form w_shortvar uses, would
  // read as false and stop the line.
  g_shortvar_mode = 0;
  return true;
}
bool w_shortvar(const char*, Scan*) { return (g_shortvar_mode = 1); }
bool w_dstpre2007(const char*, Scan*) {
  date_dst_pre2007();
  return true;
}

bool w_btrieve(const char*, Scan*) {
  // The data server has no Btrieve access: the word is ignored there.
  if (g_ipl_server.on) return true;
  // The mode is set before the clash with COBOL is tested, and the clash is only reported: both
  // modes then stay on and the line goes on. w_cobol does the same from its side, so the order of
  // the two words does not matter.
  g_btrieve_mode = 1;
  if (g_cobol_mode) ipl_error("BTRIEVE and COBOL can not both be active");
  return true;
}

// Moves to the next field; false at the end of the line.
bool next_field(Scan* scan) {
  // Tests the character after the move, so the scan has moved on even when the result is false.
  scan->p = ipl_skip_field(scan->p);
  return *scan->p != 0;
}

bool w_cobol(const char* v, Scan* scan) {
  scan->p = v;
  // The keyword carries no separator of its own, so both COBOL=0,2 and COBOL,0,2 are taken; the 0
  // is passed over and 2 is the sector count.
  if (*scan->p == ',' || *scan->p == '=') ++scan->p;
  ipl_get_number(scan->p);  // read and not used
  next_field(scan);
  const uint32_t sectors = ipl_get_number(scan->p);
  // Checked before anything is stored, so a refused count leaves COBOL mode as it was.
  if (sectors > 4) return fail("Invaild default sector parameter for RMS files");
  g_rms_default_sectors = -static_cast<int32_t>(sectors);
  g_cobol_mode = 1;
  if (g_btrieve_mode) ipl_error("BTRIEVE and COBOL can not both be active");
  return true;
}

bool w_base_year(const char* v, Scan*) {
  const uint32_t year = ipl_get_number(v);
  // 1900 and 2000 pass, 1950 does not; the limit of 9900 also keeps the value within 16 bits.
  if (year % 100 != 0 || year > 9900) {
    return fail("Invalid BASE-YEAR= parameter.\r\nThe base year must be a multiple of 100");
  }
  g_base_year = static_cast<uint16_t>(year);
  return true;
}

// CMASK="dtext": d the decimal point, text (at most 8) the currency.
bool w_cmask(const char* v, Scan* scan) {
  // The second character is looked at only once the first is known to be a quote, so an empty
  // value is not read past its end.
  if (*v != '"' || (v[1] != '.' && v[1] != ',')) return fail("Invalid CMASK value");
  const char* text = v + 2;
  const char* close = std::strchr(text, '"');
  if (close == nullptr || close - text > 8) return fail("Invalid CMASK value");
  // Starts from the initial mask and not the current one, so nothing of an earlier CMASK remains.
  // With \",EUR\" the decimal point becomes a comma, the thousands mark a full stop and the
  // currency EUR, of length 3; with no text after the first character the initial currency stays.
  CharacterMask m = CHAR_MASK_INITIAL;
  if (v[1] == ',') {
    m.decimal_char = ',';
    m.thousands_char = '.';
  }
  const size_t n = static_cast<size_t>(close - text);
  if (n > 0) {
    std::memset(m.currency, 0, sizeof m.currency);
    std::memcpy(m.currency, text, n);
    m.currency_len = static_cast<uint16_t>(n);
  }
  // The default mask is replaced along with the current one, so going back to the default keeps
  // the line's choice.
  num_char_mask() = m;
  num_char_mask_default() = m;
  // Reading goes on after the closing quote, because a comma inside the mask would otherwise pass
  // for the end of the field.
  scan->p = close + 1;
  return true;
}

bool w_debug(const char* v, Scan*) {
  get_text(v, g_debug_program, 64);
  return true;
}

bool w_edit(const char* v, Scan*) {
  // One byte more than the 64 that get_text may take, for its zero; the zero is then dropped by
  // the blank padding.
  char text[65];
  get_text(v, text, 64);
  set_blank_padded(g_edit_program, sizeof g_edit_program, text);
  return true;
}

bool w_editf(const char* v, Scan*) {
  char text[65];
  get_text(v, text, 64);
  set_blank_padded(g_editf_program, sizeof g_editf_program, text);
  return true;
}

// JOURNALING[,]c,dir,mb,n,minutes
bool w_journaling(const char* v, Scan* scan) {
  // The flag goes on before any field is read, so the bare word is enough. The line may end after
  // any field, and the settings not reached keep their earlier values.
  set_flag(PRM_JOURNALING, 1);
  scan->p = v;
  if (*scan->p == ',' || *scan->p == '=') ++scan->p;
  g_journal_compression = static_cast<uint8_t>(ipl_get_number(scan->p));
  if (!next_field(scan)) return true;
  char dir[129];
  get_text(scan->p, dir, 128);
  set_blank_padded(g_journal_dir, sizeof g_journal_dir, dir);
  if (!next_field(scan)) return true;
  const uint32_t mb = ipl_get_number(scan->p);
  // Widened before the multiplication: 10 gives 10485760 bytes, and 4096 or more would not fit in
  // 32 bits.
  g_journal_switch_bytes = static_cast<uint64_t>(mb) * 1048576u;
  if (!next_field(scan)) return true;
  ipl_get_number(scan->p);  // read and not used
  if (!next_field(scan)) return true;
  const uint32_t minutes = ipl_get_number(scan->p);
  // The minutes are read in any case but kept only with a nonzero switch size.
  if (mb != 0) g_journal_recheck_minutes = minutes;
  return true;
}

// LOADTRIGGER=name[,name...]: every following field is a name.
bool w_loadtrigger(const char* v, Scan* scan) {
  scan->p = v;
  for (;;) {
    char name[140];
    // The buffer is far longer than a valid name so that one of more than 8 characters is seen at
    // its real length and refused, not cut to fit.
    const size_t n = get_text(scan->p, name, sizeof name - 1);
    if (n == 0 || n > 8) return fail("Invalid 3GL Trigger name");
    if (g_load_trigger_count < LOADTRIGGER_MAX) {
      // The rows in use move down by one to free row 0, so LOADTRIGGER=A,B leaves B before A. The
      // count test above keeps the move inside the table; once it is full, further names are still
      // checked but not stored.
      std::memmove(g_load_triggers[1], g_load_triggers[0],
                   sizeof g_load_triggers[0] * static_cast<size_t>(g_load_trigger_count));
      std::memcpy(g_load_triggers[0], name, n + 1);
      ++g_load_trigger_count;
    }
    const char* before = scan->p;
    // Ends at the end of the line, or when the scan did not move, which would otherwise repeat the
    // same name for ever.
    if (!next_field(scan) || scan->p == before) return true;
  }
}

// OPENLIB=name,channel
bool w_openlib(const char* v, Scan* scan) {
  const char* comma = std::strchr(v, ',');
  if (comma == nullptr) {
    return fail("A channel number must follow OPENLIB parameter as follows:\r\n"
                "PRM OPENLIB=libname,channel");
  }
  if (g_openlib_count == OPENLIB_MAX) return fail("Too many PRM OPENLIB's specified");
  OpenLibEntry& e = g_openlibs[g_openlib_count];
  size_t n = static_cast<size_t>(comma - v);
  // A longer library name is cut to fit, without a message.
  if (n > sizeof e.name - 1) n = sizeof e.name - 1;
  const uint32_t channel = ipl_get_number(comma + 1);
  bool used = false;
  for (int i = 0; i < g_openlib_count; ++i) used = used || g_openlibs[i].channel == channel;
  // Nothing is written to the entry until the channel is known to be from 1 to 32764 and not taken
  // by an earlier OPENLIB; the count is raised last, so a refused word adds no entry.
  if (channel < 1 || channel > 32764 || used) {
    return fail("Channel number specified on PRM OPENLIB is invalid");
  }
  std::memcpy(e.name, v, n);
  e.name[n] = 0;
  e.channel = static_cast<uint16_t>(channel);
  ++g_openlib_count;
  // Left on the channel field, so the main loop steps over the number and does not look it up as a
  // word.
  scan->p = comma + 1;
  return true;
}

// ORACLE-LOGIN=: the value runs to the end of the line.
bool w_oracle_login(const char* v, Scan* scan) {
  // Unlike get_text, the loop below stops neither at a comma nor at bytes above 0x7E, so both may
  // be part of a login.
  size_t n = 0;
  while (n < 134 && v[n] != 0 && static_cast<uint8_t>(v[n]) >= 0x20) ++n;
  g_oracle_login[0] = static_cast<uint8_t>(n);
  std::memcpy(g_oracle_login + 1, v, n);
  g_oracle_login[n + 1] = 0;
  // A login without a slash is reported but stays stored, and the line goes on.
  if (std::memchr(v, '/', n) == nullptr) ipl_error("Invalid format for ORACLE-LOGIN");
  scan->p = v;
  return true;
}

bool w_pgcharbase(const char* v, Scan*) {
  static const char LETTERS[] = "189ABCDEF";
  static const uint8_t BASES[] = {16, 128, 144, 160, 176, 192, 208, 224, 240};
  // The test for zero is needed because strchr finds the terminator too, which would give index 9,
  // one past the end of BASES. Only the first character of the value counts: C is at index 5 and
  // gives 192.
  const char* at = *v != 0 ? std::strchr(LETTERS, *v) : nullptr;
  if (at == nullptr) {
    return fail("PGCHARBASE values are 1, 8, 9, A, B, C, D, E and F. Default value is C");
  }
  g_opt_pgcharbase = BASES[at - LETTERS];
  return true;
}

bool w_publics(const char* v, Scan*) {
  const uint32_t n = ipl_get_number(v);
  if (n < 5 || n > 200) return fail("PUBLICS value must be between 5 and 200. Default value is 100");
  g_publics_count = static_cast<uint16_t>(n);
  return true;
}

bool w_quit(const char* v, Scan*) {
  const uint32_t n = ipl_get_number(v);
  if (n > 255) return fail("Invalid QUIT definition");
  g_quit_key = static_cast<uint8_t>(n);
  return true;
}

// Capital letters only: a to f give -1, as does any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool w_sep(const char* v, Scan*) {
  const int hi = hex_value(v[0]);
  // The second digit is read only after a valid first, and the character after it only when both
  // are valid, so a short value is not read past its zero. SEP=7C gives 7 * 16 + 12 = 124.
  const int lo = hi < 0 ? -1 : hex_value(v[1]);
  if (lo < 0 || (v[2] != 0 && v[2] != ',')) {
    return fail("Invalid SEP= parameter.\r\nThe value must be 2 characters long and a valid "
                "hexadecimal value\r\n( i.e. each character must be between '0' thru '9' or "
                "'A' thru 'F' )");
  }
  g_opt_sep_char = static_cast<uint8_t>(hi * 16 + lo);
  g_field_separator = g_opt_sep_char;  // the separator of the next statement too
  return true;
}

bool w_stack(const char* v, Scan*) {
  const uint32_t n = ipl_get_number(v);
  if (n < 2048 || n > 64000) {
    return fail("CALL stack greater than max size (64000 bytes) or less than min (2048)");
  }
  g_ctl_stack_size = (n + 3) & ~3u;
  // Rounded up to a multiple of 4: 2049 becomes 2052. The upper limit is itself a multiple of 4,
  // so rounding cannot pass 64000.
  return true;
}

bool w_system(const char* v, Scan*) {
  get_text(v, g_system_text, 64);
  return true;
}

// TPLOGNAME= and TPLOGPATH= keep a tracked copy of their text.
bool set_tracked_text(char** target, const char* v, bool folder) {
  char text[152];
  size_t n = get_text(v, text, 150);
  // The empty text is tested first, as there is no last character to look at; as a folder it
  // becomes a lone backslash.
  const bool add_slash = folder && (n == 0 || (text[n - 1] != '\\' && text[n - 1] != '/'));
  // Room for the text, a possible backslash and the zero: a folder of 6 characters without a slash
  // takes all 8 bytes.
  auto* block = static_cast<char*>(mem_alloc(n + 2));
  if (block == nullptr) return fail("Not enough memory");
  std::memcpy(block, text, n);
  if (add_slash) block[n++] = '\\';
  block[n] = 0;
  // The old copy is given up only once the new one is complete, so running out of memory leaves
  // the earlier text in place.
  mem_free(*target);
  *target = block;
  return true;
}
bool w_tplogname(const char* v, Scan*) { return set_tracked_text(&g_tplog_name, v, false); }
bool w_tplogpath(const char* v, Scan*) { return set_tracked_text(&g_tplog_path, v, true); }

bool w_waitlock(const char* v, Scan*) {
  const uint32_t n = ipl_get_number(v);
  if (n > 60) {
    return fail("WAITLOCK value must be between 0 and 60. Default time to wait\r\n"
                "for a record in a file to become available is 15 seconds");
  }
  g_waitlock = static_cast<uint8_t>(n);
  return true;
}

bool w_windowcount(const char* v, Scan*) {
  const uint32_t n = ipl_get_number(v);
  if (n < 5 || n > 200) {
    return fail("WINDOWCOUNT value must be between 5 and 200. Default WINDOWCOUNT value is 50");
  }
  // Stored two above the number given: WINDOWCOUNT=20 leaves 22 here.
  g_window_count = static_cast<uint16_t>(n + 2);
  return true;
}

// A keyword that takes a value includes its \"=\" or other separator, which keeps EDIT= and EDITF=
// apart. The first entry that matches as a prefix wins, so a new keyword that begins with another
// one must stand before it.
struct Word {
  const char* keyword;
  WordHandler handler;
};

// clang-format off
const Word WORDS[] = {
  {"ALLOC", w_alloc},
  {"BASE-YEAR=", w_base_year}, {"BASE_YEAR=", w_base_year},
  {"BTRIEVE", w_btrieve},
  {"CMASK=", w_cmask}, {"CMASK ", w_cmask},
  {"COBOL", w_cobol},
  {"CREATWDBATTR", w_creatwdbattr},
  {"CVTSTRIP", w_cvtstrip},
  {"DEBUG=", w_debug},
  {"DISABLE", w_disable},
  {"DONTCHECKTEXT", w_dontchecktext},
  {"DSTPRE2007", w_dstpre2007},
  {"EDIT=", w_edit},
  {"EDITF=", w_editf},
  {"EDITPUBLICS", w_editpublics},
  {"ERRMASK", w_errmask},
  {"FULL-COMPARE", w_full_compare}, {"FULL_COMPARE", w_full_compare},
  {"IEEESWAP", w_ieeeswap},
  {"IF47", w_if47},
  {"JOURNALING", w_journaling},
  {"LISTPAREN", w_listparen},
  {"LOADTRIGGER=", w_loadtrigger},
  {"LOCKBYCHANNEL", w_lockbychannel},
  {"LONG-PROMPT", w_long_prompt}, {"LONG_PROMPT", w_long_prompt},
  {"LONGVAR", w_longvar},
  {"MONITOR,", w_ignored}, {"WATCH=", w_ignored},
  {"NOBANNER", w_nobanner},
  {"NOROUND", w_noround},
  {"NOSTRERR", w_nostrerr},
  {"NOTRANS", w_notrans},
  {"NOWINCLOSE", w_nowinclose},
  {"OFF-ERR127", w_off_err127}, {"OFF_ERR127", w_off_err127},
  {"OPENLIB=", w_openlib},
  {"ORA-DONTWRITENULLS", w_ora_dontwritenulls}, {"ORA_DONTWRITENULLS", w_ora_dontwritenulls},
  {"ORA-NVLNULLS", w_ora_nvlnulls}, {"ORA_NVLNULLS", w_ora_nvlnulls},
  {"ORACLE-LOGIN=", w_oracle_login}, {"ORACLE_LOGIN=", w_oracle_login},
  {"PGCHARBASE=", w_pgcharbase},
  {"PIPE-FSTAT-OK", w_pipe_fstat_ok}, {"PIPE_FSTAT_OK", w_pipe_fstat_ok},
  {"PUBLICS=", w_publics},
  {"QUIT=", w_quit},
  {"READONLY", w_readonly},
  {"SENTINEL", w_sentinel},
  {"SEP=", w_sep},
  {"SERIAL-EOF", w_serial_eof}, {"SERIAL_EOF", w_serial_eof},
  {"SHORT-ERROR", w_short_error}, {"SHORT_ERROR", w_short_error},
  {"SHORTVAR", w_shortvar},
  {"SLEEPLOCK", w_sleeplock},
  {"SMEHELP=", w_ignored},
  {"SMPLOCK", w_smplock},
  {"SOCKETPOLLRATE=", w_ignored},
  {"SQL-NUMERIC-NULLS", w_sql_numeric_nulls}, {"SQL_NUMERIC_NULLS", w_sql_numeric_nulls},
  {"STACK=", w_stack},
  {"SYSTEM=", w_system},
  {"TPLOGNAME=", w_tplogname},
  {"TPLOGPATH=", w_tplogpath},
  {"UNIQUE-KEYS", w_unique_keys}, {"UNIQUE_KEYS", w_unique_keys},
  {"UPPER", w_upper},
  {"VAR-NOTSET-ERR", w_var_notset_err}, {"VAR_NOTSET_ERR", w_var_notset_err},
  {"WAITLOCK=", w_waitlock},
  {"WINDOWCOUNT=", w_windowcount},
};
// clang-format on

void no_servers(uint8_t*, uint32_t) {}

}  // namespace

// Points at a function that does nothing until it is replaced, so SETPRM can call it without a
// test; it must not be set to null.
void (*prm_send_to_servers)(uint8_t*, uint32_t) = no_servers;

// The index is not checked and must be below PRM_FLAG_COUNT. The pointer leads to the option
// itself, so a write through it takes effect at once.
uint8_t* prm_flag(int index) { return FLAGS[index]; }

// The first flag is the highest bit of the first byte: index 0 is 0x80 in out[0], index 9 is 0x40
// in out[1]. Four bytes hold 32 flags, so the table cannot grow past that without changing this
// format.
void prm_pack(uint8_t out[4]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < PRM_FLAG_COUNT; ++i) {
    if (*FLAGS[i] != 0) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
}

// Sets the whole table and not just the bits that are on: a zero bit clears its flag. To change
// one option, start from the bytes of prm_pack.
void prm_unpack(const uint8_t in[4]) {
  for (int i = 0; i < PRM_FLAG_COUNT; ++i) {
    // These three keep their present values whatever the incoming bits say.
    if (i == PRM_SLEEPLOCK || i == PRM_SMPLOCK || i == PRM_JOURNALING) continue;
    if (i == PRM_NOTRANS && g_txn_log_open) continue;
    *FLAGS[i] = (in[i / 8] & (0x80 >> (i % 8))) != 0 ? 1 : 0;
  }
}

void prm_session_reset() {
  for (uint8_t* flag : FLAGS) *flag = 0;
  g_waitlock = 15;
  g_btrieve_mode = 0;
  g_cobol_mode = 0;
  g_rms_default_sectors = 0;
  g_base_year = 1900;
  std::memset(g_debug_program, 0, sizeof g_debug_program);
  // The program names are filled here and not by their initialisers, as they need blanks and not
  // zeros behind the text.
  set_blank_padded(g_edit_program, sizeof g_edit_program, "*EDIT*");
  set_blank_padded(g_editf_program, sizeof g_editf_program, "8EDITF");
  g_journal_compression = 0;
  std::memset(g_journal_dir, ' ', sizeof g_journal_dir);
  g_journal_switch_bytes = 0;
  g_journal_recheck_minutes = 0;
  std::memset(g_load_triggers, 0, sizeof g_load_triggers);
  g_load_trigger_count = 0;
  std::memset(g_openlibs, 0, sizeof g_openlibs);
  g_openlib_count = 0;
  std::memset(g_oracle_login, 0, sizeof g_oracle_login);
  g_opt_pgcharbase = 192;
  g_opt_nobanner = 0;
  g_opt_nowinclose = 0;
  g_opt_nostrerr = 0;
  g_publics_count = 100;
  g_quit_key = 2;
  std::strcpy(g_system_text, "command.com");
  g_tplog_name = nullptr;
  g_tplog_path = nullptr;
  g_window_count = 50;
  g_txn_log_open = 0;
  g_ctl_stack_size = 8192;
}

// Returns 0 as soon as a handler refuses its value; the words before it have already taken effect.
// A word that matches no keyword is passed over without a message.
int ipl_line_prm(const char* fields) {
  Scan scan{fields};
  while (*scan.p != 0) {
    const char* word = scan.p;
    for (const Word& w : WORDS) {
      // Comparing two characters first spares most entries the full comparison; the second is read
      // only when the first matched, so a one-character word is not overrun.
      if (word[0] != w.keyword[0] || word[1] != w.keyword[1] || !word_is(word, w.keyword)) continue;
      if (!w.handler(word + std::strlen(w.keyword), &scan)) return 0;
      break;
    }
    // Keeps the scan from falling back behind the word just handled, which would have it read
    // again.
    if (scan.p < word) scan.p = word;
    const char* before = scan.p;
    scan.p = ipl_skip_field(scan.p);
    // A scan that does not move would loop for ever, so the line ends here.
    if (scan.p == before) break;
  }
  return 1;
}

ValueCell* verb_setprm(ValueCell* top) {
  // The operand must be a string of exactly four bytes, the form prm_pack produces; anything else
  // raises error 46 and changes no flag. Either way the one operand cell is taken off the stack.
  if ((top->kind & 0xE0) != VALUE_STRING || val_string_len(top) != 4) {
    err_raise(46);
    return top + 1;
  }
  uint8_t bytes[4];
  // Copied out first, since the string's bytes are not to be used once it is released.
  std::memcpy(bytes, val_string_bytes(top), 4);
  prm_unpack(bytes);
  val_string_release(top);
  uint8_t flags[PRM_FLAG_COUNT];
  // Read back from the table after unpacking, one byte per flag, so what is sent shows the flags
  // prm_unpack left alone and not the bits that were asked for.
  for (int i = 0; i < PRM_FLAG_COUNT; ++i) flags[i] = *FLAGS[i];
  prm_send_to_servers(flags, PRM_FLAG_COUNT);
  return top + 1;
}
