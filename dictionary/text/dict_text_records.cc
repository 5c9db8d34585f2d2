// The records a DictText stands for, as the dictionary file holds them.
#include <cstdlib>
#include <cstring>

#include "dictionary/qkdbd_format.h"
#include "dictionary/text/dict_text.h"

namespace {

// Stores the low 16 bits, high byte first, over bytes that must already exist: s has to be at
// least at + 2 long.
void put16(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>((v >> 8) & 0xFF);
  (*s)[at + 1] = static_cast<char>(v & 0xFF);
}

// 'F', the 8-character name and up to two more key bytes (built by
// appending: GCC 12 misreads the inlined prepend of operator+).
std::string format_key(const std::string& name, int letter = -1, int part = -1) {
  // Without letter and part this is the 9-byte key of the main record. With both it is the 11-byte
  // key of one part of a section.
  std::string k(1, 'F');
  k.append(dict_text_pad(name, 8));
  if (letter >= 0) k.push_back(static_cast<char>(letter));
  if (part >= 0) k.push_back(static_cast<char>(part));
  return k;
}

std::string be16(uint32_t v) {
  std::string s(2, '\0');
  put16(&s, 0, v);
  return s;
}

int damage_of(const DictTextFormat& f, const std::string& what, int otherwise) {
  // The first entry of that name wins. The number only replaces what a header declares; the
  // content written stays as it is, so the two can be made to disagree.
  for (const auto& d : f.damage) {
    if (d.first == what) return d.second;
  }
  return otherwise;
}

// A section record's head and content, before splitting.
std::string section(char letter, const std::string& content, int total_override) {
  std::string s(QKDBD_SECTION_HEAD, '\0');
  s[0] = static_cast<char>(0xFF);
  s[1] = static_cast<char>(0xFF);
  s[QKS_KIND] = 'F';
  s[QKS_LETTER] = letter;
  s += content;
  // The total counts the head as well as the content, so it is set after the content is appended.
  // An override of 0 counts as given; only a negative one means the real size.
  put16(&s, QKS_TOTAL, total_override >= 0 ? static_cast<uint32_t>(total_override) : static_cast<uint32_t>(s.size()));
  return s;
}

std::string attribute(const DictTextName& n, int start) {
  std::string a(13, '\0');
  a[0] = static_cast<char>(n.length);
  // Storage is split: its low three bits go here, and the value 8 goes to bit 1 of byte 4. Storage
  // 9 with scale 2 gives 0x22 here and 0x02 there.
  a[1] = static_cast<char>(((n.storage & 7) << 1) | (n.scale << 4) | (n.field_end ? 1 : 0));
  // Types 7 to 14 are stored as 0 to 7 with bit 0 of byte 4 set, so type 9 is written as 2 plus
  // that bit.
  const int tc = n.type_code >= 7 ? n.type_code - 7 : n.type_code;
  a[2] = static_cast<char>((tc & 7) | ((n.justify & 7) << 3) | ((n.required & 3) << 6));
  a[3] = static_cast<char>((n.has_default ? 0x10 : 0) | n.present);
  a[4] = static_cast<char>((n.type_code >= 7 ? 1 : 0) | (n.storage >= 8 ? 2 : 0) | (n.occurs > 0 ? 0x10 : 0) |
                           (n.uncounted ? 0x40 : 0) | (n.yes_no ? 0x80 : 0));
  a[11] = static_cast<char>((start >> 8) & 0xFF);
  a[12] = static_cast<char>(start & 0xFF);
  // Raw bytes follow the 13 fixed ones; the caller then cuts or fills the whole to the attribute
  // width.
  return a + n.raw;
}

}  // namespace

std::string dict_text_pad(const std::string& s, size_t n, char c) {
  // Cuts as well as fills, so the result is exactly n long, whatever the length of s.
  std::string r = s.substr(0, n);
  r.resize(n, c);
  return r;
}

DictTextTables dict_text_format_tables(const DictTextFormat& f) {
  DictTextTables t;
  int pos = f.first_start;
  for (const DictTextName& n : f.names) {
    // A start of 0 means right after the name before. A given start also moves the names that
    // follow it.
    const int start = n.start != 0 ? n.start : pos;
    std::string a = attribute(n, start);
    a.resize(static_cast<size_t>(f.attr_width), '\0');
    t.attrs += a;
    t.names += dict_text_pad(n.name, static_cast<size_t>(f.name_width));
    // All occurrences take room: a name at 1 with length 5 and 3 occurrences puts the next one at
    // 16.
    pos = start + n.length * (n.occurs > 0 ? n.occurs : 1);
  }
  // Item lists: 0 occurrences, 3 defaults, unless replaced.
  std::string lists[8];
  for (size_t i = 0; i < f.names.size(); ++i) {
    const DictTextName& n = f.names[i];
    if (n.occurs > 0) {
      // An occurrence entry has five bytes: 0xFE, the name's number counted from 1, the count in
      // two bytes and N.
      lists[0].push_back('\xFE');
      lists[0].push_back(static_cast<char>(i + 1));
      lists[0].append(be16(static_cast<uint32_t>(n.occurs))).push_back('N');
    }
    if (n.has_default) {
      // A default entry is a zero byte, the name's number, the length in one byte and the text.
      lists[3].push_back('\0');
      lists[3].push_back(static_cast<char>(i + 1));
      lists[3].push_back(static_cast<char>(n.default_text.size()));
      lists[3].append(n.default_text);
    }
  }
  // The mask keeps the index inside the eight lists. A given list replaces the built one, and of
  // two with the same number the later one stays.
  for (const auto& l : f.lists) lists[l.first & 7] = l.second;
  // Empty lists are written too, as a length of 0, because a list is found by its place in the
  // row.
  for (const std::string& l : lists) t.items += be16(static_cast<uint32_t>(l.size())) + l;
  if (f.raw_items) t.items = f.items;
  return t;
}

std::vector<DictTextRecord> dict_text_format_records(const DictTextFormat& f, uint32_t record_size) {
  std::vector<DictTextRecord> out;
  const std::string name = dict_text_pad(f.name, 8);
  // Main record.
  std::string m(QKM_MIN_LEN, ' ');
  m[0] = 'F';
  m.replace(QKM_NAME, 8, name);
  m[QKM_ATTR_LETTER] = f.attr_letter;
  m[QKM_ITEMS_LETTER] = f.items_letter;
  m[QKM_NAMES_LETTER] = f.names_letter;
  m[QKM_LANGUAGE] = f.language;
  m.replace(QKM_STAMP, QKM_STAMP_LEN, dict_text_pad(f.stamp, QKM_STAMP_LEN));
  // These are the bytes that the main statement addresses as 90 to 95.
  for (int i = 0; i < 6; ++i) m[static_cast<size_t>(90 + i)] = static_cast<char>(f.main[i]);
  out.push_back(DictTextRecord{format_key(name), m});
  const DictTextTables t = dict_text_format_tables(f);
  // Only the declared count changes; the attributes of all names are still written.
  const int count = damage_of(f, "attr-count", static_cast<int>(f.names.size()));
  std::string attr_content(2, '\0');
  attr_content[0] = static_cast<char>(damage_of(f, "attr-width", f.attr_width));
  attr_content[1] = static_cast<char>(count);
  attr_content += t.attrs;
  // The second byte stays zero: unlike the attributes, the names section declares a width and no
  // count.
  std::string names_content(2, '\0');
  names_content[0] = static_cast<char>(damage_of(f, "names-width", f.name_width));
  names_content += t.names;
  const std::string& items = t.items;
  std::vector<std::pair<char, std::string>> secs;
  if (f.omit.find(f.attr_letter) == std::string::npos) {
    secs.emplace_back(f.attr_letter, section(f.attr_letter, attr_content, damage_of(f, "attr-total", -1)));
  }
  if (f.items_letter != ' ' && f.omit.find(f.items_letter) == std::string::npos) {
    secs.emplace_back(f.items_letter, section(f.items_letter, items, damage_of(f, "items-total", -1)));
  }
  if (f.omit.find(f.names_letter) == std::string::npos) {
    secs.emplace_back(f.names_letter, section(f.names_letter, names_content, damage_of(f, "names-total", -1)));
  }
  // Sections given as bytes come after the built ones and are not checked against omit.
  for (const auto& s : f.sections) secs.emplace_back(s.first, section(s.first, s.second, -1));
  for (const auto& s : secs) {
    // Parts '1', '2', ... of at most record_size bytes.
    const std::string& bytes = s.second;
    char part = '1';
    // With a record size of 100, a section of 250 bytes becomes parts 1, 2 and 3 of 100, 100 and
    // 50 bytes. Only the first part carries the section head.
    for (size_t at = 0; at < bytes.size() || at == 0; at += record_size) {
      out.push_back(DictTextRecord{format_key(name, s.first, part),
                           bytes.substr(at, record_size)});
      ++part;
    }
  }
  return out;
}

namespace {

int link_damage(const DictTextLink& l, const std::string& what, int otherwise) {
  for (const auto& d : l.damage) {
    if (d.first == what) return d.second;
  }
  return otherwise;
}

std::string link_key(const DictTextLink& l, int letter = -1) {
  std::string k(1, 'B');
  k.append(dict_text_pad(l.name, 8));
  if (letter >= 0) {
    k.push_back(static_cast<char>(letter));
    // The part is 1 here; the caller overwrites this last byte for the parts that follow.
    k.push_back('1');
  }
  return k;
}

}  // namespace

std::string dict_text_key_definition(const DictTextLink& l) {
  std::string entries, texts;
  for (const auto& k : l.keys) {
    std::string e(1, static_cast<char>(k.first));
    // Offsets count from 1 within the joined texts, not from the start of the definition. Keys AB
    // and CDE get 1 and 3.
    e += be16(static_cast<uint32_t>(texts.size() + 1));
    // A length over 255 does not fit its byte, so a zero byte is written and the length follows in
    // two bytes. With wide set, short texts take this form too.
    if (l.wide || k.second.size() > 255) {
      e.push_back('\0');
      e += be16(static_cast<uint32_t>(k.second.size()));
    } else {
      e.push_back(static_cast<char>(k.second.size()));
    }
    e.append(4, '\0');
    entries += e;
    texts += k.second;
  }
  return std::string(1, static_cast<char>(l.keys.size())) + entries + texts;
}

std::vector<DictTextRecord> dict_text_link_records(const DictTextLink& l, uint32_t record_size) {
  std::vector<DictTextRecord> out;
  std::string m(224, ' ');
  m[0] = 'B';
  m.replace(1, 8, dict_text_pad(l.name, 8));
  auto name_at = [&](const std::string& n, size_t at, size_t long_at) {
    // A name of more than 8 characters leaves only a slash in the short field and goes, cut to 14,
    // into the long one.
    if (n.size() > 8) {
      m[at] = '/';
      m.replace(long_at, 14, dict_text_pad(n, 14));
    } else {
      m.replace(at, 8, dict_text_pad(n, 8));
    }
  };
  name_at(l.data, 9, 136);
  name_at(l.sort, 113, 150);
  m.replace(164, 14, dict_text_pad(l.text, 14));
  m[57] = l.fixed ? 'Y' : ' ';
  m.replace(59, 3, dict_text_pad(l.code3, 3));
  m[62] = l.letter;
  m.replace(63, 2, dict_text_pad(l.server, 2));
  m.replace(65, 8, dict_text_pad(l.format, 8));
  m[125] = l.type;
  m.replace(126, 10, dict_text_pad(l.size, 10));
  m.replace(178, 8, dict_text_pad(l.name_c, 8));
  m.replace(186, 30, dict_text_pad(l.table, 30));
  m.replace(216, 8, dict_text_pad(l.program, 8));
  out.push_back(DictTextRecord{link_key(l), m});
  // Without a letter the link has just its main record, and damage omit drops the section in the
  // same way.
  if (l.letter == ' ' || link_damage(l, "omit", 0) != 0) return out;
  std::string sec(21, '\0');
  sec[0] = static_cast<char>(0xFF);
  sec[1] = static_cast<char>(0xFF);
  sec[2] = 'B';
  sec[3] = static_cast<char>(link_damage(l, "mark", l.letter));
  sec[15] = static_cast<char>(l.skip[0]);
  sec[16] = static_cast<char>(l.skip[1]);
  // The x bytes fill the three skip lengths, so the two length fields come right after them, not
  // at a fixed offset.
  sec.append(static_cast<size_t>(l.skip[0] + l.skip[1] + l.skip[2]), 'x');
  put16(&sec, 17, static_cast<uint32_t>(link_damage(l, "l3", l.skip[2])));
  const std::string def = l.has_keys ? dict_text_key_definition(l) : std::string(1, '\0');
  sec += be16(static_cast<uint32_t>(link_damage(l, "a", static_cast<int>(l.layout.size()))));
  // The stated length leaves out the leading count byte. A link without keys has just that byte,
  // zero, and states 0.
  sec += be16(static_cast<uint32_t>(link_damage(l, "b", static_cast<int>(def.size() - 1))));
  sec += l.layout;
  sec += def;
  // The total is set last, when everything is appended, and before the split, so it covers all
  // parts.
  put16(&sec, QKS_TOTAL, static_cast<uint32_t>(sec.size()));
  char part = '1';
  for (size_t at = 0; at < sec.size(); at += record_size) {
    std::string k = link_key(l, l.letter);
    k.back() = part++;
    out.push_back(DictTextRecord{k, sec.substr(at, record_size)});
  }
  return out;
}

std::vector<DictTextRecord> dict_text_records(const DictText& d) {
  std::vector<DictTextRecord> out;
  // Links come first, then formats, then the extra records. Nothing is sorted, and records with
  // equal keys are all kept.
  for (const DictTextLink& l : d.links) {
    std::vector<DictTextRecord> r = dict_text_link_records(l, d.record_size);
    out.insert(out.end(), r.begin(), r.end());
  }
  for (const DictTextFormat& f : d.formats) {
    std::vector<DictTextRecord> r = dict_text_format_records(f, d.record_size);
    out.insert(out.end(), r.begin(), r.end());
  }
  out.insert(out.end(), d.extra.begin(), d.extra.end());
  return out;
}

