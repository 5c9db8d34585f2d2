// A dictionary file checked as the dictionary reads it: every format's
// main record and sections (chained parts, totals, attribute, names and
// item-list tables, data names inside the record), every logical file's
// main record and key section, and the formats the logical files name.
#include <map>
#include <set>

#include "dictionary/qkdbd_format.h"
#include "dictionary/text/dict_text.h"
#include "dictionary/text/dict_text_internal.h"

namespace {

using Records = std::vector<DictTextRecord>;
using Problems = std::vector<std::string>;

// Joins each section's parts as the reader does: from part '1' on while
// the total in the head is not reached. A section the reader would refuse
// is a problem and left out.
std::map<char, std::string> sections_of(const std::string& what, const Records& group, const DictText& kind,
                                        Problems* out) {
  // Grouped by the section letter in key byte 9. The shorter key of a main record has no such byte
  // and is skipped. Parts keep the order of the input, which has to be key order for the joining
  // below.
  std::map<char, Records> parts;
  for (const DictTextRecord& r : group) {
    if (r.key.size() == QKDBD_KEY_LEN) parts[r.key[9]].push_back(r);
  }
  std::map<char, std::string> joined;
  for (const auto& p : parts) {
    const std::string where = what + " section " + std::string(1, p.first);
    const Records& rs = p.second;
    // rs is never empty, because a letter enters the map together with its first record.
    if (rs[0].key[10] != '1') {
      out->push_back(where + ": no part 1");
      continue;
    }
    // The head stands in part 1 alone and opens with two 0xFF bytes; the total is read from it
    // only after that test.
    const std::string first = dict_text_part(rs[0], kind);
    if (first.size() < static_cast<size_t>(QKDBD_SECTION_HEAD) || dict_text_at(first, 0) != 0xFF || dict_text_at(first, 1) != 0xFF) {
      out->push_back(where + ": no section head");
      continue;
    }
    // The total counts the head too, since it is compared with the joined parts, head included.
    // With a total of 600 and parts of 256 bytes, two parts give 512, the third gives 768, and the
    // result is cut to 600.
    const size_t total = dict_text_get16(first, QKS_TOTAL);
    std::string all;
    char want = '1';
    for (const DictTextRecord& r : rs) {
      if (all.size() >= total) break;
      // A gap stops the joining: after part 1 a part 3 is not taken, and the shortage is reported
      // below. Parts beyond the total are never looked at.
      if (r.key[10] != want) break;
      if (r.data.empty()) break;
      all += dict_text_part(r, kind);
      ++want;
    }
    if (all.size() < total) {
      out->push_back(where + ": its head says " + std::to_string(total) + " bytes, its parts hold " +
                     std::to_string(all.size()));
      continue;
    }
    // The stored text still begins with the section head, so the callers' offsets count from
    // there.
    joined[p.first] = all.substr(0, total);
  }
  return joined;
}

// A section that is there but cannot be read has its problem already.
bool missing(char letter, const Records& group) {
  // Looks at the raw records, not the joined sections, so that a section refused in sections_of is
  // not reported a second time as absent.
  for (const DictTextRecord& r : group) {
    if (r.key.size() == QKDBD_KEY_LEN && r.key[9] == letter) return false;
  }
  return true;
}

// Goes from the outside in: main record, sections, table sizes, then the single entries. A problem
// that would make later offsets meaningless returns at once, while problems of single data names
// are collected.
void check_format(const std::string& name, const Records& group, const DictText& kind, Problems* out) {
  const std::string what = "format " + name;
  const DictTextRecord* main = nullptr;
  for (const DictTextRecord& r : group) {
    if (r.key.size() == QKDBD_NAME_KEY_LEN) main = &r;
  }
  if (main == nullptr) {
    out->push_back(what + ": sections without a main record");
    return;
  }
  const std::string m = dict_text_part(*main, kind);
  if (m.size() < static_cast<size_t>(QKM_MIN_LEN)) {
    out->push_back(what + ": main record of " + std::to_string(m.size()) + " bytes, at least 96 expected");
    return;
  }
  std::map<char, std::string> sections = sections_of(what, group, kind, out);
  // The main record names the letters of its three sections; they are not fixed, so they are read
  // only after the length test.
  const char attr_letter = m[QKM_ATTR_LETTER], items_letter = m[QKM_ITEMS_LETTER], names_letter = m[QKM_NAMES_LETTER];
  if (sections.count(attr_letter) == 0) {
    if (missing(attr_letter, group)) out->push_back(what + ": no attribute section " + std::string(1, attr_letter));
    return;
  }
  if (sections.count(names_letter) == 0) {
    if (missing(names_letter, group)) out->push_back(what + ": no names section " + std::string(1, names_letter));
    return;
  }
  const std::string& attr = sections[attr_letter];
  const std::string& names = sections[names_letter];
  // The count comes from the attribute section and governs the names table as well; the entry
  // widths are read separately from each section.
  const size_t width = dict_text_at(attr, QKS_WIDTH), count = dict_text_at(attr, QKS_COUNT), name_width = dict_text_at(names, QKS_WIDTH);
  if (width < 13) {
    out->push_back(what + ": attribute entries of " + std::to_string(width) + " bytes, at least 13 expected");
    return;
  }
  // With 20 data names of width 13 the table needs 260 bytes after its start. Passing this keeps
  // the substr calls of the loop below inside the section.
  if (QKS_TABLE + count * width > attr.size()) {
    out->push_back(what + ": " + std::to_string(count) + " data names need " + std::to_string(count * width) +
                   " bytes of attributes, the section holds " + std::to_string(attr.size() - QKS_TABLE));
    return;
  }
  // A width of 0 is refused by itself, because the size test would pass for any count and every
  // name would come out empty.
  if (name_width == 0 || QKS_TABLE + count * name_width > names.size()) {
    out->push_back(what + ": the names section does not hold " + std::to_string(count) + " names");
    return;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = dict_text_trim(names.substr(QKS_TABLE + i * name_width, name_width));
    const std::string a = attr.substr(QKS_TABLE + i * width, width);
    if (n.empty()) out->push_back(what + ": data name " + std::to_string(i + 1) + " has no name");
    // Names are compared after trimming. A second blank name is therefore reported both as having
    // no name and as occurring twice.
    if (!seen.insert(n).second) out->push_back(what + ": data name " + n + " twice");
    // The first byte of an attribute entry is the data name's length.
    if (dict_text_at(a, 0) == 0) out->push_back(what + ": data name " + n + " has length 0");
  }
  // A blank letter means the format has no item lists.
  if (items_letter != ' ' && sections.count(items_letter) != 0) {
    const std::string items = sections[items_letter].substr(QKDBD_SECTION_HEAD);
    size_t off = 0;
    // Up to eight lists follow one another, each a 16-bit length and then its bytes; content that
    // ends after fewer lists is accepted. In 10 bytes, a first length of 3 moves off to 5, and a
    // second length of 4 would need 11 bytes, so list 1 is reported.
    for (int k = 0; k < 8 && off < items.size(); ++k) {
      // The first half must stay first: it makes sure that the two length bytes exist before they
      // are read.
      if (off + 2 > items.size() || off + 2 + dict_text_get16(items, off) > items.size()) {
        out->push_back(what + ": item list " + std::to_string(k) + " runs past its section");
        break;
      }
      off += 2 + dict_text_get16(items, off);
    }
  }
}

// `formats` must already hold every format name of the file, or a valid reference would be
// reported as undefined.
void check_link(const std::string& name, const Records& group, const DictText& kind,
                const std::set<std::string>& formats, Problems* out) {
  const std::string what = "logical file " + name;
  const DictTextRecord* main = nullptr;
  for (const DictTextRecord& r : group) {
    if (r.key.size() == QKDBD_NAME_KEY_LEN) main = &r;
  }
  if (main == nullptr) {
    out->push_back(what + ": a key section without a main record");
    return;
  }
  const std::string m = dict_text_part(*main, kind);
  if (m.size() < DICT_LINK_MAIN_LEN) {
    out->push_back(what + ": main record of " + std::to_string(m.size()) + " bytes, 224 expected");
    return;
  }
  const std::string format = dict_text_trim(m.substr(65, 8));
  // An empty format name is allowed, and an undefined one does not stop the check of the key
  // section.
  if (!format.empty() && formats.count(format) == 0) out->push_back(what + ": its format " + format + " is not defined");
  const char letter = m[62];
  // A blank section letter means there is no key section, so the main record was all there is to
  // check.
  if (letter == ' ') return;
  std::map<char, std::string> sections = sections_of(what, group, kind, out);
  if (sections.count(letter) == 0) {
    if (missing(letter, group)) out->push_back(what + ": no key section " + std::string(1, letter));
    return;
  }
  const std::string& s = sections[letter];
  // Three item lengths in the head, two single bytes and a 16-bit one, say how much lies before
  // the key data. Lengths 2, 3 and 10 put it 15 bytes after the head.
  const size_t skipped = DICT_LINK_SECTION_HEAD + dict_text_at(s, 15) + dict_text_at(s, 16) + dict_text_get16(s, 17);
  if (skipped + 4 > s.size()) {
    out->push_back(what + ": the key section ends inside its skipped items");
    return;
  }
  // Two 16-bit lengths stand here, for the layout and the definition; the test above guarantees
  // their four bytes.
  const size_t a = dict_text_get16(s, skipped), b = dict_text_get16(s, skipped + 2);
  // One byte more than the two lengths is required: 20 and 30 need 51 bytes after the four length
  // bytes.
  if (skipped + 4 + a + b + 1 > s.size()) {
    out->push_back(what + ": key layout and definition of " + std::to_string(a + b + 1) +
                   " bytes run past the section");
  }
}

}  // namespace

std::vector<std::string> dict_text_check(const DictText& kind, const Records& records) {
  std::map<std::string, Records> formats, links;
  for (const DictTextRecord& r : records) {
    // Only these two key lengths are examined, which also makes key byte 0 and the eight name
    // bytes certain to exist. Records with other keys or other first letters are passed over
    // without a problem.
    const bool named = r.key.size() == QKDBD_NAME_KEY_LEN || r.key.size() == QKDBD_KEY_LEN;
    if (named && r.key[0] == 'F') formats[dict_text_trim(r.key.substr(1, 8))].push_back(r);
    if (named && r.key[0] == 'B') links[dict_text_trim(r.key.substr(1, 8))].push_back(r);
  }
  Problems out;
  std::set<std::string> names;
  // Formats go first because the logical files are checked against their names. A name is entered
  // even when its format has problems, so a logical file using it is not reported as well.
  for (const auto& f : formats) {
    names.insert(f.first);
    check_format(f.first, f.second, kind, &out);
  }
  for (const auto& l : links) check_link(l.first, l.second, kind, names, &out);
  return out;
}
