// Test support over the dictionary's text form (dictionary/text/dict_text.h):
// the names the dictionary tests use for it, and what only tests need: the
// data server's replies built from a definition and the FORMAT statement
// run as the decoder leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dictionary/text/dict_text.h"
#include "interpreter/device.h"

namespace dictfix {

using DataName = DictTextName;
using Format = DictTextFormat;
using Link = DictTextLink;
using Record = DictTextRecord;
using Dictionary = DictText;

inline bool parse_table(const std::string& text, Dictionary* out, std::string* error) {
  return dict_text_parse(text, out, error);
}
inline std::vector<Record> format_records(const Format& f, uint32_t record_size) {
  return dict_text_format_records(f, record_size);
}
inline std::vector<Record> link_records(const Link& l, uint32_t record_size) {
  return dict_text_link_records(l, record_size);
}
inline std::vector<Record> dictionary_records(const Dictionary& d) { return dict_text_records(d); }
inline std::string write_dictionary(const std::string& folder, const Dictionary& d) {
  return dict_text_write(folder, d);
}
inline void make_disk(DeviceEntry* d, const std::string& folder, int index) { dict_text_disk(d, folder, index); }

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

// Replaces the definitions of d's formats in an existing QKDBD under the
// file's exclusive lock (unless `lock` is false), waiting for the lock no
// longer than a hang deadline (dict_text_replace_formats).
std::string replace_formats(const std::string& folder, const Dictionary& d, bool lock,
                            const std::function<void()>& while_held = {},
                            const std::function<void()>& halfway = {});

// Runs the FORMAT statement `op` (0 include ... 3 delete) on the named
// format ('#' or '%' first) as the decoder leaves its operands, with a
// binding slot of its own holding `block`; raises what the statement
// raises.
void format_statement(const std::string& name, int op, uint8_t block);

}  // namespace dictfix
