// Test support: builds a dictionary file QKDBD from a readable table,
// through the project's own keyed drivers (a DIRECT file with an 11-byte
// key, or a large-format keyed file).
//
// Table (one statement a line, '#' starts a comment):
//   file direct|large RECORD-SIZE        the file (default: direct 256)
//   format NAME                          starts a format, ended by "end"
//     stamp TEXT                         24-character change stamp
//     main OFFSET=BYTE ...               main-record bytes 90-95 (decimal,
//                                        or 'c' for a character)
//     letters ATTR ITEMS NAMES           section letters ('-' = blank)
//     language MARKER                    main-record byte 65
//     widths ATTR NAMES                  entry widths (13 and 20)
//     start N                            first start position (1)
//     name NAME key=value ...            one data name; keys: length,
//        storage, scale (places + 1), type, justify, required, occurs,
//        default, yesno, field_end, uncounted, start, raw, present
//        (attribute byte 3's presence bits, or-ed in)
//     list K HEX                         item list K replaced byte for byte
//     items HEX                          the whole item-lists content
//     section LETTER HEX                 an extra section, content in hex
//     damage WHAT VALUE                  attr-count, attr-total,
//                                        names-total, items-total,
//                                        attr-width, names-width
//     omit LETTER                        a section left out
//   end
//   printer DEVICE NAME                  default printer of a device
//   mnemonics PRINTER HEX                a printer's mnemonic blob
//   raw KEY-HEX DATA-HEX                 a record byte for byte
//   link NAME                            a logical file, ended by "end"
//     data|sort|text NAME                default file names (a data or sort
//                                        name over 8 characters is stored
//                                        in its 14-character long form)
//     format NAME, type LETTER, size TEXT, program NAME, server XY,
//     table NAME, fixed, code3 XYZ, name_c NAME
//     letter L                           key-section letter (default K when
//                                        a layout or key is given)
//     layout TEXT                        key-layout text (rest of the line)
//     key N TEXT                         a key expression (rest of the line)
//     wide                               key entries of 10 bytes
//     skip L1 L2 L3                      lengths of the skipped items
//     damage a|b|l3|mark VALUE           A, B, L3 or the section letter;
//     damage omit 1                      no key section record
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interpreter/device.h"

namespace dictfix {

struct DataName {
  std::string name;
  int length = 1, storage = 0, scale = 0, type_code = 0, justify = 0, required = 0;
  int occurs = 0;  // 0: no occurrences
  int start = 0;   // 0: after the previous one
  int present = 0;  // presence bits of the attribute value blocks
  bool has_default = false, yes_no = false, field_end = false, uncounted = false;
  std::string default_text;
  std::string raw;  // attribute bytes from 13 on
};

struct Format {
  std::string name;
  std::string stamp = "12/01/05        10:00:00";
  uint8_t main[6] = {0, 0, 0, 0, 0, 0};  // bytes 90-95
  char attr_letter = 'A', items_letter = 'I', names_letter = 'N', language = ' ';
  int attr_width = 13, name_width = 20, first_start = 1;
  std::vector<DataName> names;
  std::vector<std::pair<int, std::string>> lists;      // replaced item lists
  std::vector<std::pair<char, std::string>> sections;  // extra sections
  std::vector<std::pair<std::string, int>> damage;
  std::string omit;
  bool raw_items = false;
  std::string items;  // with raw_items: the item-lists content
};

struct Link {
  std::string name, data, sort, text, format, program, server, table, size;
  std::string code3 = "   ", name_c;
  char type = 'I';
  bool fixed = false;
  char letter = ' ';
  std::string layout;
  std::vector<std::pair<int, std::string>> keys;
  bool has_keys = false, wide = false;
  int skip[3] = {0, 0, 0};
  std::vector<std::pair<std::string, int>> damage;
};

struct Record {
  std::string key;   // the significant key bytes
  std::string data;
};

struct Dictionary {
  bool large = false;
  uint32_t record_size = 256;
  std::vector<Format> formats;
  std::vector<Link> links;
  std::vector<Record> extra;  // printers, mnemonics, raw records
};

// Parses a table; false with a message naming the line.
bool parse_table(const std::string& text, Dictionary* out, std::string* error);
// The records of one format: its main record and its sections split into
// parts of at most record_size data bytes.
std::vector<Record> format_records(const Format& f, uint32_t record_size);
// The records of one logical file: the main link record and its key
// section split into parts of at most record_size bytes.
std::vector<Record> link_records(const Link& l, uint32_t record_size);
// The same definition as the data server's reply to request 67 sends it
// (layout and key definitions not yet compiled).
std::string link_reply(const Link& l);
// What a data server's reply to request 66 says beside the definition:
// the variant loaded (0 global, 1 local), the language letter the client
// asked for (0: none), the load stamp, and the replace bit of its users.
struct ReplyOptions {
  int variant = 0;
  uint8_t language = 0;
  int32_t day = 0, millionths = 0;
  bool replace = false;
};
// The same definition as the data server's reply to request 66 sends it
// for a first load (FormatDefinitionRecord): the tables a local load
// makes of the format's records, its record zero-filled.
std::string format_reply(const Format& f, const ReplyOptions& options);
// All records of the dictionary.
std::vector<Record> dictionary_records(const Dictionary& d);

// Creates `folder`/QKDBD and writes every record; "" or a message. A
// record size below a main record's 96 bytes is refused.
std::string write_dictionary(const std::string& folder, const Dictionary& d);
// Replaces the definitions of d's formats in an existing QKDBD, holding
// the file's exclusive lock for the whole change (unless `lock` is false)
// and while `while_held` runs after it. `halfway` runs between two record
// writes of each format, half of its new records written (no record or
// transfer lock of the file held, only the exclusive lock when taken).
std::string replace_formats(const std::string& folder, const Dictionary& d, bool lock,
                            const std::function<void()>& while_held = {},
                            const std::function<void()>& halfway = {});

// A local disk device "D<index>" on `folder` as the IPL declares one (local
// driver, 64 KB buffer, the IPL's lock bytes).
void make_disk(DeviceEntry* d, const std::string& folder, int index);

// Runs the FORMAT statement `op` (0 include ... 3 delete) on the named
// format ('#' or '%' first) as the decoder leaves its operands, with a
// binding slot of its own holding `block`; raises what the statement
// raises.
void format_statement(const std::string& name, int op, uint8_t block);

}  // namespace dictfix
