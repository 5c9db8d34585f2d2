// Test support over the dictionary's text form: the data server's replies
// and the FORMAT statement.
#include "tests/dictionary/qkdbd_writer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/format_definition_format.h"
#include "dictionary/format_table.h"
#include "dictionary/qkdbd_format.h"
#include "interpreter/cursor.h"
#include "interpreter/record_text.h"
#include "tests/support/test_deadline.h"
#include "values/memory.h"

namespace dictfix {
namespace {

// Turns definitions in the dictionary's text form into what the tests feed to the code: a data
// server's replies, changed formats in an existing file, and a FORMAT statement with its operands
// on the stack. Both reply builders fill a fixed head with flags and lengths, then append the
// variable parts in the order of those lengths, so a reader finds a part by adding up the lengths
// before it. The lengths therefore have to agree with the parts appended at the end.
void put16(std::string* s, size_t at, uint32_t v) {
  qk_put16(reinterpret_cast<uint8_t*>(&(*s)[at]), static_cast<uint16_t>(v));
}

}  // namespace

std::string link_reply(const Link& l) {
  std::string r(93, '\0');
  const std::string data = l.data, sort = l.sort, text = l.text;
  // Set when the name is longer than 8 bytes: CUSTDATLONGER has 13, so this byte is 1 and byte 21
  // holds 13.
  r[4] = static_cast<char>(data.size() > 8 ? 1 : 0);
  r[5] = static_cast<char>(sort.size() > 8 ? 1 : 0);
  r[6] = static_cast<char>(l.server.empty() ? 0 : 1);
  r[8] = static_cast<char>(l.fixed ? 1 : 0);
  r.replace(17, 3, dict_text_pad(l.code3, 3));
  r[20] = l.type;
  // A table name goes out only together with a server; otherwise its length is 0 and nothing is
  // appended for it.
  const std::string table = l.server.empty() ? std::string() : l.table;
  r[21] = static_cast<char>(data.size());
  r[22] = static_cast<char>(sort.size());
  r[23] = static_cast<char>(text.size());
  r[24] = static_cast<char>(table.size());
  std::string tables[5];
  tables[0] = l.layout;
  // The first zero byte says the key definitions are not compiled. With one key E1$(17,8) there
  // follow the count 1, an 8-byte entry and the 9 bytes of text, 19 in all; without keys a second
  // zero is the count.
  if (l.type == 'I' && l.letter != ' ') tables[1] = std::string(1, '\0') + (l.has_keys ? dict_text_key_definition(l) : std::string(1, '\0'));
  // The five lengths take four bytes each, high byte first, from 27 to 46; tables left empty send
  // a length of 0.
  for (int t = 0; t < 5; ++t) {
    const uint32_t n = static_cast<uint32_t>(tables[t].size());
    r[static_cast<size_t>(27 + 4 * t)] = static_cast<char>(n >> 24);
    r[static_cast<size_t>(28 + 4 * t)] = static_cast<char>(n >> 16);
    put16(&r, static_cast<size_t>(29 + 4 * t), n & 0xFFFF);
  }
  // Conversion stops at the first character that is no digit: 1234567xyz gives 1234567, and a
  // blank size gives 0.
  const uint32_t size = static_cast<uint32_t>(std::strtoul(l.size.c_str(), nullptr, 10));
  r[47] = static_cast<char>(size >> 24);
  r[48] = static_cast<char>(size >> 16);
  put16(&r, 49, size & 0xFFFF);
  // Padding to the exact field width keeps the head at 93 bytes; a longer or shorter text would
  // shift everything behind it.
  r.replace(51, 8, dict_text_pad(l.name, 8));
  r.replace(59, 8, dict_text_pad(l.format, 8));
  r.replace(67, 8, dict_text_pad("", 8));
  r.replace(75, 8, dict_text_pad(l.name_c, 8));
  r.replace(83, 8, dict_text_pad(l.program, 8));
  r.replace(91, 2, dict_text_pad(l.server, 2));
  r += data + sort + text + table;
  for (const std::string& t : tables) r += t;
  return r;
}

std::string format_reply(const Format& f, const ReplyOptions& o) {
  const DictTextTables t = dict_text_format_tables(f);
  const uint32_t count = static_cast<uint32_t>(f.names.size());
  std::string sec[FMT_SECTIONS];
  sec[FSEC_ATTRIBUTES] = t.attrs;
  sec[FSEC_NAMES] = t.names;
  uint16_t item_off[FMT_ITEM_LISTS] = {};
  std::string list0;
  // An omitted item section is sent as empty, and its offsets all stay 0.
  if (f.items_letter != ' ' && f.omit.find(f.items_letter) == std::string::npos) {
    sec[FSEC_ITEM_LISTS] = t.items;
    // Each list's offset; lists missing at the end read as empty.
    size_t off = 0;
    for (int k = 0; k < FMT_ITEM_LISTS; ++k) {
      // A list is a two-byte length and its bytes: with lengths 3 and 4 the lists start at 0, 5
      // and 11. Once fewer than two bytes remain, the offset sticks to the end of the table.
      if (off + 2 > t.items.size()) off = t.items.size();
      item_off[k] = static_cast<uint16_t>(off);
      if (off + 2 > t.items.size()) continue;
      const size_t len = static_cast<uint8_t>(t.items[off]) << 8 | static_cast<uint8_t>(t.items[off + 1]);
      // The first list is kept without its length, for the field positions worked out below.
      if (k == 0) list0 = t.items.substr(off + 2, len);
      off += 2 + len;
    }
  }
  // The language table: the section of the asked letter, else the first
  // section from letter '5' on unless it is one of the format's own.
  uint8_t lang_width = 0, lang_flag = 0;
  if (f.language != ' ' && o.language != 0) {
    // The format's own sections join the search with empty data because they can win it: with own
    // letters A and N and a section Q, A is the lowest, so no language table is sent, while a
    // section 7 would be taken.
    std::vector<std::pair<char, std::string>> all = f.sections;
    all.emplace_back(f.attr_letter, "");
    if (f.items_letter != ' ') all.emplace_back(f.items_letter, "");
    all.emplace_back(f.names_letter, "");
    const std::pair<char, std::string>* found = nullptr;
    for (const auto& s : f.sections) {
      if (static_cast<uint8_t>(s.first) == o.language) found = &s;
    }
    if (found == nullptr) {
      for (const auto& s : all) {
        if (s.first >= '5' && (found == nullptr || s.first < found->first)) found = &s;
      }
    }
    if (found != nullptr && found->first != f.attr_letter && found->first != f.items_letter &&
        found->first != f.names_letter && found->second.size() >= 2) {
      lang_width = static_cast<uint8_t>(found->second[0]);
      // The first byte is the width of one entry and the entries start at the third; anything
      // beyond one entry for each data name is cut off.
      sec[FSEC_LANGUAGE_GLOBAL + o.variant] = found->second.substr(2, count * lang_width);
      lang_flag = static_cast<uint8_t>(found->first - 4);
    }
  }
  // The record: from the first data name's start unless it is uncounted.
  uint32_t data_start = 0, length = 0, flagged = 0;
  for (size_t i = 0; i < f.names.size(); ++i) {
    const DataName& n = f.names[i];
    // Starts count from 1 and the offset from 0, so a start of 7 gives 6; a name without its own
    // start uses the format's first one.
    if (i == 0) data_start = n.uncounted ? 0 : static_cast<uint32_t>((n.start != 0 ? n.start : f.first_start) - 1);
    if (n.uncounted) ++flagged;
    // Uncounted names still take room: lengths 6, 10 and 8 give 24, even when the first is
    // uncounted. An occurs of 0 counts once.
    length += static_cast<uint32_t>(n.length * (n.occurs > 0 ? n.occurs : 1));
  }
  sec[FSEC_RECORD_GLOBAL + o.variant] = std::string(data_start + length, '\0');
  if (f.main[3] != 0 && !t.attrs.empty()) {
    rec_field_positions(reinterpret_cast<const uint8_t*>(t.attrs.data()), static_cast<uint32_t>(t.attrs.size()),
                        f.attr_width, reinterpret_cast<const uint8_t*>(list0.data()),
                        static_cast<uint32_t>(list0.size()), &sec[FSEC_FIELD_PAIRS]);
  }
  std::string r(FDR_SECTIONS, '\0');
  r[0] = 1;
  // The loaded variant gets state 1, the two others 4.
  for (int v = 0; v < 3; ++v) r[FDR_STATES + v] = static_cast<char>(v == o.variant ? 1 : 4);
  r[FDR_USERS] = static_cast<char>((o.variant == 0 ? FUSE_GLOBAL_PROGRAM : FUSE_LOCAL_PROGRAM) |
                                   (o.replace ? FDR_REPLACE : 0));
  // Built only after the sections, since it holds the language width and the number of field
  // pairs, at four bytes a pair.
  const uint8_t header[FDR_HEADER_LEN] = {static_cast<uint8_t>(count),
                                          static_cast<uint8_t>(f.attr_width),
                                          static_cast<uint8_t>(f.name_width),
                                          lang_width,
                                          0,
                                          f.main[0],
                                          static_cast<uint8_t>(flagged),
                                          static_cast<uint8_t>(sec[FSEC_FIELD_PAIRS].size() / 4),
                                          0,
                                          0,
                                          0,
                                          static_cast<uint8_t>(f.main[5] == 'Y' ? 1 : 0)};
  r.replace(FDR_HEADER, FDR_HEADER_LEN, reinterpret_cast<const char*>(header), FDR_HEADER_LEN);
  r[FDR_HEADER + FDH_LANG_FLAGS + o.variant] = static_cast<char>(lang_flag);
  put16(&r, FDR_DATA_START, data_start);
  r[FDR_MAIN_WORD] = static_cast<char>(f.main[1]);
  r[FDR_MAIN_WORD + 1] = static_cast<char>(f.main[2]);
  auto put32 = [&r](size_t at, uint32_t v) {
    put16(&r, at, v >> 16);
    put16(&r, at + 2, v & 0xFFFF);
  };
  put32(FDR_DAY, static_cast<uint32_t>(o.day));
  put32(FDR_MILLIONTHS, static_cast<uint32_t>(o.millionths));
  // Every section has its length here, an empty one 0, in the same order as the sections are
  // appended.
  for (int s = 0; s < FMT_SECTIONS; ++s) put32(FDR_SECTION_LENGTHS + 4 * static_cast<size_t>(s), static_cast<uint32_t>(sec[s].size()));
  for (int k = 0; k < FMT_ITEM_LISTS; ++k) put16(&r, FDR_ITEM_OFFSETS + 2 * static_cast<size_t>(k), item_off[k]);
  r.replace(FDR_NAME, 8, dict_text_pad(f.name, 8));
  for (const std::string& s : sec) r += s;
  return r;
}

std::string replace_formats(const std::string& folder, const Dictionary& d, bool lock,
                            const std::function<void()>& while_held, const std::function<void()>& halfway) {
  DictTextLockWait wait;
  if (lock) {
    // Without the lock the wait stays an empty function; with it, the lock is tried every
    // millisecond until the deadline.
    wait = [](const std::function<bool()>& try_lock) {
      return testsupport::wait_until(try_lock, testsupport::hang_deadline(), std::chrono::milliseconds(1));
    };
  }
  return dict_text_replace_formats(folder, d, wait, while_held, halfway);
}

void format_statement(const std::string& name, int op, uint8_t block) {
  // The stack grows downwards, so the last operand, the name, lies lowest and the operation
  // highest.
  ValueCell* top = g_vstack_base - 3;
  val_set_int(&top[2], op);
  dict_make_format_ref(&top[1], 0, block, static_cast<uint16_t>((name[0] == '%' ? FREF_LOCAL : 0) | FREF_DIRECT));
  val_set_string(&top[0], name.data(), static_cast<uint32_t>(name.size()));
  g_vstack_top = top;
  g_stmt_opcode = 0x7D;
  verb_format(top);
  g_stmt_opcode = 0;
}

}  // namespace dictfix
