// The OPT= word parser shared by OPEN, ADD, ERASE and RENAME.
//
// Each word is checked against the words already read: a word may need
// others before it, or allow only some. The rules are table rows: the bits
// that must all be present before (need), one of which must be present
// (need_any), and the only bits allowed before (allowed; ALL for no
// limit, 0 for "must be the first word").
#include "files/open_options.h"

#include <cstring>

#include "files/names.h"
#include "interpreter/option_clauses.h"

uint8_t g_opt_disk_rel = 0;
uint8_t g_opt_disk_id = 0;
uint8_t g_open_via_dictionary = 0;

OptTextSpan g_opt_file_names[3];
uint8_t g_opt_alias[OPT_ALIAS_SIZE];
uint8_t g_opt_table_name[OPT_TABLE_NAME_MAX + 1];

namespace {

constexpr OpenOptionBits ALL = 0xFFFFFFFF;
constexpr OpenOptionBits FILE_WORDS = OPT_DATA_FILE | OPT_SORT_FILE | OPT_TEXT_FILE;
// DLINK and the words that may come with it.
constexpr OpenOptionBits DLINK_WORDS = OPT_DLINK | OPT_CHECK | OPT_ALIAS | OPT_CREATE | FILE_WORDS;

enum WordValue : uint8_t { VALUE_NONE, VALUE_ALIAS, VALUE_TABLE, VALUE_FILE };

struct OptionWord {
  const char* text;  // up to and including its '='
  OpenOptionBits bit;
  OpenOptionBits need;
  OpenOptionBits need_any;
  OpenOptionBits allowed;
  WordValue value;
};

// clang-format off
const OptionWord WORDS[] = {
    {"DDE",        OPT_DDE,       0, 0, OPT_TEXT | OPT_ALIAS | OPT_CREATE, VALUE_NONE},
    {"LINK",       OPT_LINK,      0, 0, OPT_TEXT | OPT_ALIAS | OPT_CREATE, VALUE_NONE},
    {"OLIB",       OPT_OLIB,      0, 0, 0, VALUE_NONE},
    {"TEXT",       OPT_TEXT,      0, 0, OPT_LINK | DLINK_WORDS, VALUE_NONE},
    {"CHECK",      OPT_CHECK,     OPT_DLINK, FILE_WORDS, OPT_DLINK | OPT_ALIAS | FILE_WORDS, VALUE_NONE},
    {"DLINK",      OPT_DLINK,     0, 0, OPT_CHECK | OPT_ALIAS | OPT_CREATE | FILE_WORDS, VALUE_NONE},
    {"SHELL",      OPT_SHELL,     0, 0, ALL, VALUE_NONE},
    {"SHMEM",      OPT_SHMEM,     0, 0, 0, VALUE_NONE},
    {"ALIAS=",     OPT_ALIAS,     0, OPT_LINK | OPT_DLINK, ALL, VALUE_ALIAS},
    {"CREATE",     OPT_CREATE,    0, OPT_LINK | OPT_DLINK, ALL, VALUE_NONE},
    {"SOCKET",     OPT_SOCKET,    0, 0, 0, VALUE_NONE},
    {"TABLE=",     OPT_TABLE,     0, 0, 0, VALUE_TABLE},
    {"INITTAB",    OPT_INITTAB,   0, 0, 0, VALUE_NONE},
    {"REVERSED",   OPT_REVERSED,  0, 0, ALL, VALUE_NONE},
    {"EXCLUSIVE",  OPT_EXCLUSIVE, 0, 0, ALL, VALUE_NONE},
    {"DATA-FILE=", OPT_DATA_FILE, OPT_DLINK, 0, OPT_CHECK | OPT_DLINK | OPT_ALIAS | OPT_CREATE | FILE_WORDS, VALUE_FILE},
    {"SORT-FILE=", OPT_SORT_FILE, OPT_DLINK, 0, OPT_CHECK | OPT_DLINK | OPT_ALIAS | OPT_CREATE | FILE_WORDS, VALUE_FILE},
    {"TEXT-FILE=", OPT_TEXT_FILE, OPT_DLINK, 0, OPT_CHECK | OPT_DLINK | OPT_ALIAS | OPT_CREATE | FILE_WORDS, VALUE_FILE},
};
// clang-format on

const OptionWord* find_word(const uint8_t* w, size_t n) {
  if (n < 3 || n > 10) return nullptr;
  for (const OptionWord& o : WORDS) {
    if (std::strlen(o.text) == n && std::memcmp(o.text, w, n) == 0) return &o;
  }
  return nullptr;
}

bool disk_configured(uint8_t id) {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (d.in_use && d.name[0] == 'D' && static_cast<uint8_t>(d.name[1]) == id) return true;
  }
  return false;
}

bool is_id_char(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "DISK" rel 'D' id, the whole word.
OpenOptionBits parse_disk(const uint8_t* w, size_t n, OpenOptionBits seen) {
  if ((seen & OPT_DISK) != 0 || n != 7) return OPT_ERR_UNKNOWN;
  const uint8_t rel = w[4];
  if ((rel != '<' && rel != '=' && rel != '>') || w[5] != 'D' || !is_id_char(w[6])) {
    return OPT_ERR_UNKNOWN;
  }
  if (g_stmt_opcode == STMT_ADD || !disk_configured(w[6])) return OPT_ERR_CONFLICT;
  g_opt_disk_rel = rel;
  g_opt_disk_id = w[6];
  return OPT_DISK;
}

// The value after the word's '=': 0 or an error bit.
OpenOptionBits take_value(const OptionWord& o, const uint8_t* v, size_t n, size_t offset) {
  switch (o.value) {
    case VALUE_ALIAS:
      if (n < 4 || n > 9 || (v[0] != '#' && v[0] != '%')) return OPT_ERR_UNKNOWN;
      std::memset(g_opt_alias, ' ', sizeof g_opt_alias);
      std::memcpy(g_opt_alias, v, n);
      return 0;
    case VALUE_TABLE:
      if (n > OPT_TABLE_NAME_MAX) return OPT_ERR_UNKNOWN;
      std::memcpy(g_opt_table_name, v, n);
      g_opt_table_name[n] = 0;
      return 0;
    case VALUE_FILE: {
      // A longer name fits no name field of the logical file.
      if (n > OPT_FILE_VALUE_MAX) return OPT_ERR_TOO_LONG;
      const int slot = o.bit == OPT_DATA_FILE ? 0 : o.bit == OPT_SORT_FILE ? 1 : 2;
      g_opt_file_names[slot] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(n)};
      return 0;
    }
    case VALUE_NONE:
      return n == 0 ? 0 : OPT_ERR_UNKNOWN;
  }
  return OPT_ERR_UNKNOWN;
}

// One word against the bits seen before it: its bit, or an error bit.
OpenOptionBits check_word(const uint8_t* text, size_t at, size_t n, OpenOptionBits seen) {
  const uint8_t* w = text + at;
  if (n > 4 && std::memcmp(w, "DISK", 4) == 0) return parse_disk(w, n, seen);
  const uint8_t* eq = static_cast<const uint8_t*>(std::memchr(w, '=', n));
  const size_t word_len = eq != nullptr ? static_cast<size_t>(eq - w) + 1 : n;
  const OptionWord* o = find_word(w, word_len);
  if (o == nullptr) return OPT_ERR_UNKNOWN;
  if ((o->value == VALUE_NONE) != (eq == nullptr)) return OPT_ERR_UNKNOWN;
  if ((seen & o->bit) != 0 || o->bit == OPT_SHELL) return OPT_ERR_CONFLICT;
  const OpenOptionBits before = seen & ~(OPT_ERR_NOT_AVAILABLE | OPT_DISK | OPT_REVERSED | OPT_EXCLUSIVE);
  if ((seen & o->need) != o->need) return OPT_ERR_CONFLICT;
  if (o->need_any != 0 && (seen & o->need_any) == 0) return OPT_ERR_CONFLICT;
  if ((before & ~o->allowed) != 0) return OPT_ERR_CONFLICT;
  // TEXT after DLINK opens the logical file's text file as a text-linked
  // channel; with LINK only LINK itself may precede it.
  if (o->bit == OPT_TEXT && (seen & OPT_DLINK) == 0 && (before & ~OPT_LINK) != 0) return OPT_ERR_CONFLICT;
  // CREATE on a DLINK without LINK creates the linked files, which only
  // OPEN does.
  if (o->bit == OPT_CREATE && (seen & OPT_LINK) == 0 && g_stmt_opcode != STMT_OPEN) {
    return OPT_ERR_CONFLICT;
  }
  if (o->bit == OPT_EXCLUSIVE) return OPT_ERR_NOT_AVAILABLE;
  const size_t value_at = at + word_len;
  const OpenOptionBits e = take_value(*o, text + value_at, n - word_len, value_at);
  return e != 0 ? e : o->bit;
}

}  // namespace

namespace {

// The shared parse; `server` gives the data server's two words their own
// meaning: SHMEM ends the parse as "not available" whatever came before it
// (no shared memory is ever opened there), and SOCKET is accepted but has
// no effect, so the name is opened as a file.
OpenOptionBits parse_options(bool server) {
  std::memset(g_opt_file_names, 0, sizeof g_opt_file_names);
  std::memset(g_opt_alias, ' ', sizeof g_opt_alias);
  g_opt_table_name[0] = 0;
  g_opt_disk_rel = 0;
  g_opt_disk_id = 0;
  const uint8_t* text = g_opt_opt;
  const size_t length = g_opt_opt_len > 0 ? g_opt_opt_len - 1 : 0;
  uint8_t sep = '|';
  size_t at = 0;
  if (length > 5 && std::memcmp(text, "SEP=", 4) == 0) {
    sep = text[4];
    at = 5;
  }
  OpenOptionBits seen = 0;
  while (at <= length) {
    size_t end = at;
    while (end < length && text[end] != sep) ++end;
    if (server && end - at == 5 && std::memcmp(text + at, "SHMEM", 5) == 0) return OPT_ERR_NOT_AVAILABLE;
    const OpenOptionBits r = check_word(text, at, end - at, seen);
    seen |= r;
    if ((r & (OPT_ERR_CONFLICT | OPT_ERR_UNKNOWN | OPT_ERR_TOO_LONG)) != 0) return seen;
    at = end + 1;
  }
  return server ? seen & ~OPT_SOCKET : seen;
}

}  // namespace

OpenOptionBits chan_open_parse_options() { return parse_options(false); }

OpenOptionBits chan_open_parse_options_srv() { return parse_options(true); }
