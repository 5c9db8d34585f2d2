// A dictionary file's records back to the text form. Each format, logical
// file and printer record is decoded into its statements, printed, parsed
// again and rebuilt: only when the rebuilt records equal the file's byte
// for byte is the text kept, otherwise the object's records are listed as
// raw records. So a listing always makes the same file again, whatever
// the file holds (a damaged section, bytes the text form has no word for).
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "dictionary/qkdbd_format.h"
#include "dictionary/text/dict_text.h"
#include "dictionary/text/dict_text_internal.h"

namespace {

using Records = std::vector<DictTextRecord>;

// Trailing blanks are cut but zero bytes are not, so a zero-filled field comes back as zeros and
// fails is_word later. A start past the end gives an empty string where substr would throw.
std::string field(const std::string& s, size_t from, size_t n) {
  return from < s.size() ? dict_text_trim(s.substr(from, n)) : std::string();
}

// Two upper-case digits per byte. The loop variable is unsigned so that a byte from 80 up is not
// sign-extended into more digits. Empty input gives empty output, which is why print_format writes
// "-" for an empty list.
std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// A word of the text: a name the parser reads back whole (a '#' starts a
// comment only at the start of a word).
bool is_word(const std::string& s) {
  // An empty string is no word either, so callers with optional fields test for empty first.
  if (s.empty() || s[0] == '#') return false;
  for (unsigned char c : s) {
    // Blanks, control characters and everything from 7F up are refused. A name holding such a byte
    // makes the whole object fail and end up as raw records.
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// Keys as the file holds them.
std::string stored(const std::string& key) { return dict_text_pad(key, QKDBD_KEY_LEN, '\0'); }

// Records as the file would hold them: either kind of file stores each
// record whole, zero-filled to the record size, so zeros at the end say
// nothing.
bool same_records(Records a, Records b) {
  // The arguments are copies, because the comparison sorts them and trims their data.
  if (a.size() != b.size()) return false;
  auto by_key = [](const DictTextRecord& x, const DictTextRecord& y) { return stored(x.key) < stored(y.key); };
  std::sort(a.begin(), a.end(), by_key);
  std::sort(b.begin(), b.end(), by_key);
  for (size_t i = 0; i < a.size(); ++i) {
    dict_text_trim_zeros(&a[i].data);
    dict_text_trim_zeros(&b[i].data);
    // Keys are compared padded, since reading strips their trailing zeros: a 9-byte main key and
    // the same key with two zeros count as equal.
    if (stored(a[i].key) != stored(b[i].key) || a[i].data != b[i].data) return false;
  }
  return true;
}

// The sections of a format or logical file: letter -> the parts joined,
// false when a part is missing or out of order.
bool join_sections(const Records& group, const DictText& kind, std::map<char, std::string>* out) {
  // The part number each letter expects next. Records must arrive in key order, as the parts are
  // joined in the order they come.
  std::map<char, int> next_part;
  for (const DictTextRecord& r : group) {
    // Shorter keys are the main record, which belongs to no section.
    if (r.key.size() != QKDBD_KEY_LEN) continue;
    const char letter = r.key[9];
    const int part = static_cast<unsigned char>(r.key[10]);
    // A letter seen for the first time must begin with part '1'. Parts '1' and '3' fail at the
    // second record, because '2' was wanted.
    int& want = next_part.emplace(letter, '1').first->second;
    if (part != want) return false;
    ++want;
    (*out)[letter] += dict_text_part(r, kind);
  }
  // Each section as long as its head says, the zeros a DIRECT file's
  // record lost back at its end.
  for (auto& s : *out) {
    // The total is read from the joined bytes. Two parts of 256 bytes with a total of 300 (01 2C)
    // make 512 bytes, cut back to 300, which drops the zero filling of the last record. A total
    // smaller than the head itself is not believed, and the section stays as joined.
    const size_t total = dict_text_get16(s.second, QKS_TOTAL);
    if (s.second.size() >= static_cast<size_t>(QKDBD_SECTION_HEAD) && total >= QKDBD_SECTION_HEAD) {
      s.second.resize(total, '\0');
    }
  }
  return true;
}

// ---- formats --------------------------------------------------------------------------

void print_format(const DictTextFormat& f, std::ostringstream& o) {
  // A default object to compare with: a line is left out where the value is the default, as the
  // parser starts from the same defaults.
  const DictTextFormat base;
  o << "format " << f.name << "\n";
  if (f.stamp != base.stamp) o << "  stamp " << f.stamp << "\n";
  // The three letters share one line, so one difference prints them all. A blank items letter is
  // written as '-', because a blank could not be read back as a word.
  if (f.attr_letter != base.attr_letter || f.items_letter != base.items_letter || f.names_letter != base.names_letter) {
    o << "  letters " << f.attr_letter << " " << (f.items_letter == ' ' ? '-' : f.items_letter) << " " << f.names_letter
      << "\n";
  }
  if (f.language != ' ') o << "  language " << f.language << "\n";
  if (f.attr_width != base.attr_width || f.name_width != base.name_width) {
    o << "  widths " << f.attr_width << " " << f.name_width << "\n";
  }
  if (f.first_start != 1) o << "  start " << f.first_start << "\n";
  std::string main;
  // The six bytes are labelled 90 to 95 and zeros are left out: main[2] of 5 prints as "92=5".
  for (int i = 0; i < 6; ++i) {
    if (f.main[i] != 0) main += " " + std::to_string(90 + i) + "=" + std::to_string(f.main[i]);
  }
  if (!main.empty()) o << "  main" << main << "\n";
  for (const DictTextName& n : f.names) {
    o << "  name " << n.name << " length=" << n.length;
    if (n.storage != 0) o << " storage=" << n.storage;
    if (n.scale != 0) o << " scale=" << n.scale;
    if (n.type_code != 0) o << " type=" << n.type_code;
    if (n.justify != 0) o << " justify=" << n.justify;
    if (n.required != 0) o << " required=" << n.required;
    if (n.occurs != 0) o << " occurs=" << n.occurs;
    // Zero means that the name starts where the one before it ends; decode_format has already
    // reduced such starts to zero.
    if (n.start != 0) o << " start=" << n.start;
    if (n.present != 0) o << " present=" << n.present;
    if (n.yes_no) o << " yesno";
    if (n.field_end) o << " field_end";
    if (n.uncounted) o << " uncounted";
    // A blank would end the word, so "A B" is written as "A_B". That is also why read_defaults
    // refuses a text with a real underscore: it would come back as a blank.
    if (n.has_default) {
      std::string d = n.default_text;
      for (char& c : d) {
        if (c == ' ') c = '_';
      }
      o << " default=" << d;
    }
    if (!n.raw.empty()) o << " raw=" << hex(n.raw);
    o << "\n";
  }
  for (const auto& l : f.lists) o << "  list " << l.first << " " << (l.second.empty() ? "-" : hex(l.second)) << "\n";
  if (f.raw_items) o << "  items " << hex(f.items) << "\n";
  for (const auto& s : f.sections) o << "  section " << s.first << " " << hex(s.second) << "\n";
  for (char c : f.omit) o << "  omit " << c << "\n";
  o << "end\n";
}

// The item lists of a format's section: false unless it is eight lists
// that fill it exactly.
bool split_lists(const std::string& items, std::string lists[8]) {
  // Each list is a big-endian 16-bit length and that many bytes, so eight empty lists are 16 zero
  // bytes.
  size_t off = 0;
  for (int k = 0; k < 8; ++k) {
    // The bounds are tested here because dict_text_get16 gives zeros past the end, and a cut-off
    // section would otherwise pass as empty lists.
    if (off + 2 > items.size()) return false;
    const size_t n = dict_text_get16(items, off);
    if (off + 2 + n > items.size()) return false;
    lists[k] = items.substr(off + 2, n);
    off += 2 + n;
  }
  return off == items.size();
}

// Occurrences (list 0) and defaults (list 3) become the data names' own
// words when every entry reads as one the text makes.
bool read_occurs(const std::string& list, std::vector<DictTextName>* names) {
  // An entry is 5 bytes: FE, the number of the name counted from 1, a 16-bit count and 'N'. FE 02
  // 00 0C 4E gives the second name 12 occurrences.
  for (size_t i = 0; i < list.size(); i += 5) {
    if (i + 5 > list.size() || dict_text_at(list, i) != 0xFE || dict_text_at(list, i + 4) != 'N') return false;
    const size_t n = dict_text_at(list, i + 1);
    if (n == 0 || n > names->size()) return false;
    (*names)[n - 1].occurs = dict_text_get16(list, i + 2);
  }
  return true;
}

// An entry is a zero byte, the number of the name counted from 1, a length and the text: 00 01 03
// 41 42 43 gives the first name the default "ABC". Only the text is set here; has_default comes
// from the name's attribute entry.
bool read_defaults(const std::string& list, std::vector<DictTextName>* names) {
  size_t i = 0;
  while (i < list.size()) {
    if (i + 3 > list.size() || dict_text_at(list, i) != 0) return false;
    const size_t n = dict_text_at(list, i + 1), len = dict_text_at(list, i + 2);
    if (n == 0 || n > names->size() || i + 3 + len > list.size()) return false;
    const std::string text = list.substr(i + 3, len);
    if (text.find('_') != std::string::npos) return false;
    (*names)[n - 1].default_text = text;
    i += 3 + len;
  }
  return true;
}

// Unpacks the main record, then the attribute and name sections side by side, then the item lists,
// and last the starts, which need the occurrences from the lists. False means that the text form
// cannot carry the format, and the caller lists its records raw.
bool decode_format(const Records& group, const DictText& kind, DictTextFormat* f) {
  const DictTextRecord* main = nullptr;
  for (const DictTextRecord& r : group) {
    if (r.key.size() == QKDBD_NAME_KEY_LEN) main = &r;
  }
  // Bytes beyond the main record's length have no place in the text, so a longer record is
  // refused.
  if (main == nullptr || main->data.size() > static_cast<size_t>(QKM_MIN_LEN)) return false;
  // Reading strips trailing zeros, so the record is filled up again before fixed offsets are used
  // on it.
  std::string m = main->data;
  m.resize(QKM_MIN_LEN, '\0');
  f->name = field(m, QKM_NAME, 8);
  f->attr_letter = m[QKM_ATTR_LETTER];
  f->items_letter = m[QKM_ITEMS_LETTER];
  f->names_letter = m[QKM_NAMES_LETTER];
  f->language = m[QKM_LANGUAGE];
  f->stamp = m.substr(QKM_STAMP, QKM_STAMP_LEN);
  for (int i = 0; i < 6; ++i) f->main[i] = dict_text_at(m, static_cast<size_t>(QKM_MAIN_BYTE + i));
  std::map<char, std::string> sections;
  if (!join_sections(group, kind, &sections)) return false;
  // substr throws when a section is shorter than its head, and operator[] would add a missing
  // letter to the map. Both are ruled out by the checks before the first call; the items letter is
  // checked before its own call.
  auto content = [&](char letter) { return sections[letter].substr(QKDBD_SECTION_HEAD); };
  if (sections.count(f->attr_letter) == 0 || sections.count(f->names_letter) == 0) return false;
  for (const auto& s : sections) {
    if (s.second.size() < static_cast<size_t>(QKDBD_SECTION_HEAD)) return false;
  }
  const std::string attr = content(f->attr_letter), names = content(f->names_letter);
  f->attr_width = dict_text_at(attr, 0);
  f->name_width = dict_text_at(names, 0);
  const size_t count = dict_text_at(attr, 1);
  // An entry needs 13 bytes, because the start lies at 11 and 12 and the raw rest begins at 13.
  // The sizes must fit exactly: three names of width 13 make 2 + 39 = 41 bytes.
  if (f->attr_width < 13 || f->name_width == 0 || attr.size() != 2 + count * f->attr_width ||
      names.size() != 2 + count * f->name_width) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string a = attr.substr(2 + i * f->attr_width, f->attr_width);
    DictTextName n;
    n.name = dict_text_trim(names.substr(2 + i * f->name_width, f->name_width));
    n.length = dict_text_at(a, 0);
    // Byte 1 holds three values: 25 hex is field_end set, storage 2 and scale 2.
    n.field_end = (dict_text_at(a, 1) & 1) != 0;
    // The fourth storage bit sits in byte 4: with storage bits of 2 and that bit set, the value is
    // 10.
    n.storage = ((dict_text_at(a, 1) >> 1) & 7) + ((dict_text_at(a, 4) & 2) ? 8 : 0);
    n.scale = dict_text_at(a, 1) >> 4;
    // Byte 2 holds three values: 4A hex is type 2, justify 1 and required 1. The low bit of byte 4
    // adds 7 to the type, so type bits of 2 become 9.
    n.type_code = (dict_text_at(a, 2) & 7) + ((dict_text_at(a, 4) & 1) ? 7 : 0);
    n.justify = (dict_text_at(a, 2) >> 3) & 7;
    n.required = dict_text_at(a, 2) >> 6;
    n.has_default = (dict_text_at(a, 3) & 0x10) != 0;
    // What is left of the byte once the default flag is taken out.
    n.present = dict_text_at(a, 3) & ~0x10;
    n.uncounted = (dict_text_at(a, 4) & 0x40) != 0;
    n.yes_no = (dict_text_at(a, 4) & 0x80) != 0;
    // Bytes 5 to 10 are not read. The rebuilt entry must come out with the same ones, or
    // round_trips refuses the format.
    n.start = dict_text_get16(a, 11);
    n.raw = a.substr(13);
    while (!n.raw.empty() && n.raw.back() == '\0') n.raw.pop_back();
    if (!is_word(n.name)) return false;
    f->names.push_back(n);
  }
  // Starts: the running position where it agrees, else the start itself.
  f->first_start = f->names.empty() ? 1 : f->names[0].start;
  if (f->items_letter != ' ') {
    if (sections.count(f->items_letter) == 0) {
      // The main record names an items section the file does not hold. The "omit" line keeps that
      // state through the rebuild.
      f->omit += f->items_letter;
    } else {
      const std::string items = content(f->items_letter);
      std::string lists[8];
      if (!split_lists(items, lists)) {
        f->raw_items = true;
        f->items = items;
      } else {
        // A list with an entry that does not fit is kept whole under its number and printed as
        // hex.
        if (!read_occurs(lists[0], &f->names)) f->lists.emplace_back(0, lists[0]);
        if (!read_defaults(lists[3], &f->names)) f->lists.emplace_back(3, lists[3]);
        for (int k : {1, 2, 4, 5, 6, 7}) {
          if (!lists[k].empty()) f->lists.emplace_back(k, lists[k]);
        }
      }
    }
  }
  // With a first start of 1, a name of length 10 occurring 3 times moves the position to 31. A
  // next name at 31 gets 0 and prints no start; one at 40 keeps its 40.
  int pos = f->first_start;
  for (DictTextName& n : f->names) {
    const int start = n.start;
    n.start = start == pos ? 0 : start;
    // A real start of 0 away from the running position cannot be written, since 0 already means
    // "follows on".
    if (start == 0 && pos != 0) return false;
    pos = start + n.length * (n.occurs > 0 ? n.occurs : 1);
  }
  // Sections under other letters are carried as plain bytes without their head.
  for (const auto& s : sections) {
    if (s.first != f->attr_letter && s.first != f->names_letter && !(f->items_letter != ' ' && s.first == f->items_letter)) {
      f->sections.emplace_back(s.first, s.second.substr(QKDBD_SECTION_HEAD));
    }
  }
  return is_word(f->name);
}

// ---- logical files --------------------------------------------------------------------

void print_link(const DictTextLink& l, std::ostringstream& o) {
  o << "link " << l.name << "\n";
  auto word = [&o](const char* what, const std::string& v) {
    if (!v.empty()) o << "  " << what << " " << v << "\n";
  };
  word("data", l.data);
  word("sort", l.sort);
  word("text", l.text);
  word("format", l.format);
  if (l.type != 'I') o << "  type " << l.type << "\n";
  word("size", l.size);
  word("program", l.program);
  word("server", l.server);
  word("table", l.table);
  if (l.fixed) o << "  fixed\n";
  if (dict_text_trim(l.code3).size() > 0) o << "  code3 " << l.code3 << "\n";
  word("name_c", l.name_c);
  // A layout or a key makes the letter K.
  const bool implied = l.letter == 'K' && (!l.layout.empty() || !l.keys.empty());
  // The letter is printed only where the parser could not work it out from a layout or key line.
  if (l.letter != ' ' && !implied) o << "  letter " << l.letter << "\n";
  if (l.skip[0] != 0 || l.skip[1] != 0 || l.skip[2] != 0) {
    o << "  skip " << l.skip[0] << " " << l.skip[1] << " " << l.skip[2] << "\n";
  }
  if (l.wide) o << "  wide\n";
  if (!l.layout.empty()) o << "  layout " << l.layout << "\n";
  for (const auto& k : l.keys) o << "  key " << k.first << " " << k.second << "\n";
  o << "end\n";
}

// The key definition: the count, entries of 8 bytes (10 when wide) and
// the texts they point at in order.
bool read_keys(const std::string& def, bool wide, DictTextLink* l) {
  // The width is not marked in the definition, so the caller says which one to try. Two narrow
  // entries put the first text at 1 + 16 = 17.
  const size_t count = dict_text_at(def, 0), entry = wide ? 10 : 8;
  size_t text = 1 + count * entry;
  if (def.size() < text) return false;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 1 + i * entry;
    // A wide entry has a 16-bit length at offset 4, a narrow one a single byte at offset 3.
    const size_t len = wide ? dict_text_get16(def, e + 4) : dict_text_at(def, e + 3);
    if (text + len > def.size()) return false;
    l->keys.emplace_back(dict_text_at(def, e), def.substr(text, len));
    text += len;
  }
  l->wide = wide;
  l->has_keys = count > 0;
  // Bytes left over mean the wrong width or a damaged definition.
  return text == def.size();
}

// Reads the main record at fixed offsets and then the one section its letter names. Sections under
// other letters are not looked at, so the comparison in round_trips has to catch them.
bool decode_link(const Records& group, const DictText& kind, bool wide, DictTextLink* l) {
  const DictTextRecord* main = nullptr;
  for (const DictTextRecord& r : group) {
    if (r.key.size() == QKDBD_NAME_KEY_LEN) main = &r;
  }
  if (main == nullptr || main->data.size() > DICT_LINK_MAIN_LEN) return false;
  std::string m = main->data;
  m.resize(DICT_LINK_MAIN_LEN, '\0');
  l->name = field(m, 1, 8);
  // A '/' in the first byte of the short field means that the name is taken from a 14-byte field
  // further on. The sort name on the next line works the same way.
  l->data = m[9] == '/' ? field(m, 136, 14) : field(m, 9, 8);
  l->sort = m[113] == '/' ? field(m, 150, 14) : field(m, 113, 8);
  l->text = field(m, 164, 14);
  l->fixed = m[57] == 'Y';
  l->code3 = m.substr(59, 3);
  l->letter = m[62];
  l->server = field(m, 63, 2);
  l->format = field(m, 65, 8);
  l->type = m[125];
  l->size = field(m, 126, 10);
  l->name_c = field(m, 178, 8);
  l->table = field(m, 186, 30);
  l->program = field(m, 216, 8);
  std::map<char, std::string> sections;
  if (!join_sections(group, kind, &sections)) return false;
  // A letter without a section is no error: skips, layout and keys stay at their defaults and the
  // letter is printed by itself.
  if (l->letter != ' ' && sections.count(l->letter) != 0) {
    const std::string& s = sections[l->letter];
    if (s.size() < DICT_LINK_SECTION_HEAD) return false;
    l->skip[0] = dict_text_at(s, 15);
    l->skip[1] = dict_text_at(s, 16);
    l->skip[2] = dict_text_get16(s, 17);
    // Three runs of bytes, whose lengths are the skips, lie before the layout. Skips of 2, 0 and
    // 10 put the two lengths at 21 + 12 = 33.
    const size_t at_a = DICT_LINK_SECTION_HEAD + static_cast<size_t>(l->skip[0] + l->skip[1] + l->skip[2]);
    if (s.size() < at_a + 4) return false;
    const size_t a = dict_text_get16(s, at_a), b = dict_text_get16(s, at_a + 2);
    // The extra 1 is the count byte of the key definition, which b leaves out. With at_a 33, a
    // layout of 20 and one narrow key with a 3-byte text (b = 8 + 3 = 11), the section is 69
    // bytes.
    if (s.size() != at_a + 4 + a + b + 1) return false;
    l->layout = s.substr(at_a + 4, a);
    if (!read_keys(s.substr(at_a + 4 + a), wide, l)) return false;
  }
  // Layout and key texts are not tested here; whether they survive printing and parsing shows in
  // round_trips.
  for (const std::string* w : {&l->name, &l->data, &l->sort, &l->text, &l->format, &l->size, &l->program,
                               &l->server, &l->table, &l->name_c}) {
    if (!w->empty() && !is_word(*w)) return false;
  }
  return is_word(l->name) && l->type > ' ';
}

// ---- the whole file ---------------------------------------------------------------------

// The text of one object and whether it makes exactly `group` again.
template <typename Object, typename Print, typename Rebuild>
bool round_trips(const Object& object, Print print, Rebuild rebuild, uint32_t record_size,
                 const Records& group, std::string* text) {
  // `text` is set only on success, so a caller never takes over a listing that failed to rebuild.
  std::ostringstream o;
  print(object, o);
  DictText again;
  std::string error;
  if (!dict_text_parse(o.str(), &again, &error)) return false;
  // The text of a single object has no "file" line to give the record size.
  again.record_size = record_size;
  if (!same_records(rebuild(again), group)) return false;
  *text = o.str();
  return true;
}

// A printer record as "printer" or "mnemonics" where the line makes the
// record again, else "raw".
std::string extra_line(const DictTextRecord& r) {
  const std::string key = stored(r.key);
  std::vector<std::string> candidates;
  // The length is given because the prefix starts with a zero byte, which would end a plain C
  // string. The first 7 data bytes are not printed, so the parser must produce the same ones for
  // the line to be accepted.
  if (key.compare(0, 2, std::string("\0\x06", 2)) == 0 && r.data.size() > 7) {
    candidates.push_back("printer " + dict_text_trim(key.substr(2, 2)) + " " + dict_text_trim(r.data.substr(7)));
  }
  if (key.compare(0, 3, "\xFF\xFFp") == 0 && r.data.size() >= 7) {
    candidates.push_back("mnemonics " + dict_text_trim(key.substr(3, 6)) + " " + hex(r.data.substr(7)));
  }
  for (const std::string& line : candidates) {
    DictText again;
    std::string error;
    // A candidate counts only if it parses to exactly one record equal to this one; what the
    // trimming lost therefore leads to the raw line.
    if (dict_text_parse(line + "\n", &again, &error) && again.extra.size() == 1 &&
        same_records(again.extra, {r})) {
      return line;
    }
  }
  return "raw " + hex(r.key) + " " + hex(r.data);
}

}  // namespace

// Sorts the records into objects, decodes each one and keeps it only if it survives the round
// trip; the rest go to `extra` unchanged. Records should come in key order, because each group
// keeps the order given and join_sections relies on it.
DictText dict_text_decode(const DictText& kind, const Records& records) {
  DictText d;
  d.large = kind.large;
  d.record_size = kind.record_size;
  // Formats and logical files by their kind byte and name.
  std::map<std::string, Records> formats, links;
  for (const DictTextRecord& r : records) {
    // Keys of other lengths go to `extra` even when they begin with 'F' or 'B'. The length test
    // also keeps key[0] from being read on an empty key.
    const bool named = r.key.size() == QKDBD_NAME_KEY_LEN || r.key.size() == QKDBD_KEY_LEN;
    if (named && r.key[0] == 'F') {
      formats[r.key.substr(0, QKDBD_NAME_KEY_LEN)].push_back(r);
    } else if (named && r.key[0] == 'B') {
      links[r.key.substr(0, QKDBD_NAME_KEY_LEN)].push_back(r);
    } else {
      d.extra.push_back(r);
    }
  }
  for (const auto& g : formats) {
    DictTextFormat f;
    std::string text;
    if (decode_format(g.second, d, &f) &&
        round_trips(f, print_format, [&](const DictText& t) {
          // Text that parses to any other number of formats yields no records, which cannot equal
          // a group of at least one.
          return t.formats.size() == 1 ? dict_text_format_records(t.formats[0], d.record_size) : Records{};
        }, d.record_size, g.second, &text)) {
      d.formats.push_back(f);
    } else {
      d.extra.insert(d.extra.end(), g.second.begin(), g.second.end());
    }
  }
  for (const auto& g : links) {
    bool done = false;
    // The narrow layout is tried first and the first success wins, so a logical file without keys
    // is taken as narrow and prints no "wide".
    for (bool wide : {false, true}) {
      DictTextLink l;
      std::string text;
      if (!done && decode_link(g.second, d, wide, &l) &&
          round_trips(l, print_link, [&](const DictText& t) {
            return t.links.size() == 1 ? dict_text_link_records(t.links[0], d.record_size) : Records{};
          }, d.record_size, g.second, &text)) {
        d.links.push_back(l);
        done = true;
      }
    }
    if (!done) d.extra.insert(d.extra.end(), g.second.begin(), g.second.end());
  }
  return d;
}

// The "file" line comes first with the kind and record size, then the decoded objects, then one
// line for each remaining record.
std::string dict_text_print(const DictText& d) {
  std::ostringstream o;
  o << "file " << (d.large ? "large" : "direct") << " " << d.record_size << "\n";
  for (const DictTextFormat& f : d.formats) print_format(f, o);
  for (const DictTextLink& l : d.links) print_link(l, o);
  for (const DictTextRecord& r : d.extra) o << extra_line(r) << "\n";
  return o.str();
}
