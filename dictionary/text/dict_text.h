// The dictionary's text form: a readable definition of a dictionary file
// QKDBD (its formats, data names, logical files and printer records), the
// records it stands for, and the file itself written and read through the
// local keyed driver. vellumdd makes, lists and checks dictionaries with
// it; the tests build their dictionaries from the same text.
//
// Text (one statement a line, '#' starts a comment, also after " #"):
//   file direct|large RECORD-SIZE        the file (default: direct 256)
//   format NAME                          starts a format, ended by "end"
//     stamp TEXT                         24-character change stamp
//     main OFFSET=BYTE ...               main-record bytes 90-95 (decimal,
//                                        or a character)
//     letters ATTR ITEMS NAMES           section letters ('-' = no items)
//     language MARKER                    main-record byte 65
//     widths ATTR NAMES                  entry widths (13 and 20)
//     start N                            first start position (1)
//     name NAME key=value ...            one data name; keys: length,
//        storage, scale (places + 1), type, justify, required, occurs,
//        default (a '_' stands for a blank), yesno, field_end, uncounted,
//        start, raw (attribute bytes from 13 on, hex), present (attribute
//        byte 3's presence bits, or-ed in)
//     list K HEX                         item list K (0-7) given byte for
//                                        byte ('-' empty)
//     items HEX                          the whole item-lists content
//     section LETTER HEX                 another section, content in hex
//     damage WHAT VALUE                  a wrong count on purpose (tests):
//                                        attr-count, attr-total,
//                                        names-total, items-total,
//                                        attr-width, names-width
//     omit LETTER                        a section left out
//   end
//   printer DEVICE NAME                  default printer table of a device
//   mnemonics PRINTER HEX                a printer table's mnemonic blob
//   raw KEY-HEX DATA-HEX                 a record byte for byte
//   link NAME                            a logical file, ended by "end"
//     data|sort|text NAME                default file names (a data or sort
//                                        name over 8 characters is stored
//                                        in its 14-character long form)
//     format NAME, type LETTER, size TEXT, program NAME, server XY,
//     table NAME, fixed, code3 XYZ, name_c NAME
//     letter L                           key-section letter (K when a
//                                        layout or key is given)
//     layout TEXT                        key-layout text (rest of the line)
//     key N TEXT                         a key expression (rest of the line)
//     wide                               key entries of 10 bytes
//     skip L1 L2 L3                      lengths of the skipped items
//     damage a|b|l3|mark VALUE           A, B, L3 or the section letter
//     damage omit 1                      no key section record
//   end
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/device.h"

struct DictTextName {
  std::string name;
  int length = 1, storage = 0, scale = 0, type_code = 0, justify = 0, required = 0;
  int occurs = 0;   // 0: no occurrences
  int start = 0;    // 0: after the previous one
  int present = 0;  // presence bits of the attribute value blocks
  bool has_default = false, yes_no = false, field_end = false, uncounted = false;
  std::string default_text;
  std::string raw;  // attribute bytes from 13 on
};

struct DictTextFormat {
  std::string name;
  std::string stamp = "12/01/05        10:00:00";
  uint8_t main[6] = {0, 0, 0, 0, 0, 0};  // bytes 90-95
  char attr_letter = 'A', items_letter = 'I', names_letter = 'N', language = ' ';
  int attr_width = 13, name_width = 20, first_start = 1;
  std::vector<DictTextName> names;
  std::vector<std::pair<int, std::string>> lists;      // item lists given byte for byte
  std::vector<std::pair<char, std::string>> sections;  // other sections
  std::vector<std::pair<std::string, int>> damage;
  std::string omit;
  bool raw_items = false;
  std::string items;  // with raw_items: the item-lists content
};

struct DictTextLink {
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

struct DictTextRecord {
  std::string key;  // the significant key bytes
  std::string data;
};

struct DictText {
  bool large = false;
  uint32_t record_size = 256;
  std::vector<DictTextFormat> formats;
  std::vector<DictTextLink> links;
  std::vector<DictTextRecord> extra;  // printers, mnemonics, raw records
};

// ---- text (dict_text_parse.cc, dict_text_list.cc) -------------------------------
// Parses a definition; false with a message naming the line.
bool dict_text_parse(const std::string& text, DictText* out, std::string* error);
// The definition as text that parses back to the same records.
std::string dict_text_print(const DictText& d);

// ---- records (dict_text_records.cc) ---------------------------------------------
// A format's tables as the dictionary holds them: the attribute and names
// entries, and the item-lists content.
struct DictTextTables {
  std::string attrs, names, items;
};
DictTextTables dict_text_format_tables(const DictTextFormat& f);
// The records of one format: its main record and its sections split into
// parts of at most record_size data bytes.
std::vector<DictTextRecord> dict_text_format_records(const DictTextFormat& f, uint32_t record_size);
// The records of one logical file: the main link record and its key
// section split into parts of at most record_size bytes.
std::vector<DictTextRecord> dict_text_link_records(const DictTextLink& l, uint32_t record_size);
// A logical file's key definition: the key count, the entries and the texts.
std::string dict_text_key_definition(const DictTextLink& l);
// All records of the dictionary: logical files, formats, then the others.
std::vector<DictTextRecord> dict_text_records(const DictText& d);
// Text padded with `c` (or cut) to n bytes.
std::string dict_text_pad(const std::string& s, size_t n, char c = ' ');

// ---- the file (dict_text_file.cc) ----------------------------------------------
// Creates `folder`/QKDBD and writes every record in key order; "" or a
// message. A record size below a main record's 96 bytes is refused.
std::string dict_text_write(const std::string& folder, const DictText& d);
// Reads every record of `folder`/QKDBD in key order, with the file's kind
// and record size; "" or a message.
std::string dict_text_read(const std::string& folder, DictText* kind, std::vector<DictTextRecord>* records);
// Takes the file's exclusive lock: called with one try at the lock, true
// once a try succeeds; false gives up.
using DictTextLockWait = std::function<bool(const std::function<bool()>& try_lock)>;
// Replaces the definitions of d's formats in an existing QKDBD, holding
// the file's exclusive lock for the whole change (unless `wait_lock` is
// empty) and while `while_held` runs after it. `halfway` runs between two
// record writes of each format, half of its new records written.
std::string dict_text_replace_formats(const std::string& folder, const DictText& d, const DictTextLockWait& wait_lock,
                                      const std::function<void()>& while_held = {},
                                      const std::function<void()>& halfway = {});
// A local disk device "D<index>" on `folder` as the IPL declares one (local
// driver, 64 KB buffer, the IPL's lock bytes), so that the file's locks
// meet those of sessions on the folder.
void dict_text_disk(DeviceEntry* d, const std::string& folder, int index);

// ---- listing and checking (dict_text_list.cc, dict_text_check.cc) ---------------
// The definition of a file's records: formats, logical files and printer
// records in the text form where that form rebuilds their records byte for
// byte, every other record as it is.
DictText dict_text_decode(const DictText& kind, const std::vector<DictTextRecord>& records);
// Checks the records as the dictionary reads them: one line per problem,
// naming the format or logical file. None: a sound dictionary.
// `kind` is the file's kind and record size, as dict_text_read gives them.
std::vector<std::string> dict_text_check(const DictText& kind, const std::vector<DictTextRecord>& records);
