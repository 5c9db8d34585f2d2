// The dictionary fixture writer: table parser, record builder and the
// driver-level writer.
#include "tests/dictionary/qkdbd_writer.h"

#include <unistd.h>

#include <cstring>
#include <sstream>

#include "dictionary/dictionary.h"
#include "dictionary/format_definition_format.h"
#include "dictionary/format_table.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/record_text.h"
#include "tests/support/test_deadline.h"
#include "values/memory.h"

namespace dictfix {
namespace {

std::string from_hex(const std::string& h, bool* ok) {
  std::string out;
  *ok = h.size() % 2 == 0;
  for (size_t i = 0; *ok && i < h.size(); i += 2) {
    unsigned v;
    if (std::sscanf(h.c_str() + i, "%2x", &v) != 1) *ok = false;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string pad(const std::string& s, size_t n, char c = ' ') {
  std::string r = s.substr(0, n);
  r.resize(n, c);
  return r;
}

void put16(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>((v >> 8) & 0xFF);
  (*s)[at + 1] = static_cast<char>(v & 0xFF);
}

// 'F', the 8-character name and up to two more key bytes (built by
// appending: GCC 12 misreads the inlined prepend of operator+).
std::string format_key(const std::string& name, int letter = -1, int part = -1) {
  std::string k(1, 'F');
  k.append(pad(name, 8));
  if (letter >= 0) k.push_back(static_cast<char>(letter));
  if (part >= 0) k.push_back(static_cast<char>(part));
  return k;
}

std::string be16(uint32_t v) {
  std::string s(2, '\0');
  put16(&s, 0, v);
  return s;
}

int damage_of(const Format& f, const std::string& what, int otherwise) {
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
  put16(&s, QKS_TOTAL, total_override >= 0 ? static_cast<uint32_t>(total_override) : static_cast<uint32_t>(s.size()));
  return s;
}

std::string attribute(const DataName& n, int start) {
  std::string a(13, '\0');
  a[0] = static_cast<char>(n.length);
  a[1] = static_cast<char>(((n.storage & 7) << 1) | (n.scale << 4) | (n.field_end ? 1 : 0));
  const int tc = n.type_code >= 7 ? n.type_code - 7 : n.type_code;
  a[2] = static_cast<char>((tc & 7) | ((n.justify & 7) << 3) | ((n.required & 3) << 6));
  a[3] = static_cast<char>((n.has_default ? 0x10 : 0) | n.present);
  a[4] = static_cast<char>((n.type_code >= 7 ? 1 : 0) | (n.storage >= 8 ? 2 : 0) | (n.occurs > 0 ? 0x10 : 0) |
                           (n.uncounted ? 0x40 : 0) | (n.yes_no ? 0x80 : 0));
  a[11] = static_cast<char>((start >> 8) & 0xFF);
  a[12] = static_cast<char>(start & 0xFF);
  return a + n.raw;
}

int parse_int(const std::string& v) { return static_cast<int>(std::strtol(v.c_str(), nullptr, 0)); }

}  // namespace

bool parse_table(const std::string& text, Dictionary* out, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int no = 0;
  Format* cur = nullptr;
  Link* link = nullptr;
  auto fail = [&](const std::string& m) {
    *error = "line " + std::to_string(no) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    ++no;
    const size_t hash = line.find(" #");
    if (!line.empty() && line[0] == '#') continue;
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream w(line);
    std::string word;
    if (!(w >> word)) continue;
    if (word == "file") {
      std::string kind;
      w >> kind >> out->record_size;
      out->large = kind == "large";
    } else if (word == "format" && link == nullptr) {
      std::string name;
      w >> name;
      out->formats.push_back(Format{});
      cur = &out->formats.back();
      cur->name = name;
    } else if (word == "link") {
      std::string name;
      w >> name;
      out->links.push_back(Link{});
      link = &out->links.back();
      link->name = name;
      cur = nullptr;
    } else if (link != nullptr && word != "end") {
      std::string rest;
      if (word == "layout" || word == "key") {
        int k = 0;
        if (word == "key") w >> k;
        std::getline(w, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (word == "layout") link->layout = rest;
        else link->keys.emplace_back(k, rest);
        if (word == "key") link->has_keys = true;
        if (link->letter == ' ') link->letter = 'K';
      } else if (word == "fixed") {
        link->fixed = true;
      } else if (word == "wide") {
        link->wide = true;
      } else if (word == "skip") {
        w >> link->skip[0] >> link->skip[1] >> link->skip[2];
      } else if (word == "damage") {
        std::string what;
        int v;
        w >> what >> v;
        link->damage.emplace_back(what, v);
      } else {
        w >> rest;
        if (word == "data") link->data = rest;
        else if (word == "sort") link->sort = rest;
        else if (word == "text") link->text = rest;
        else if (word == "format") link->format = rest;
        else if (word == "type") link->type = rest.empty() ? ' ' : rest[0];
        else if (word == "size") link->size = rest;
        else if (word == "program") link->program = rest;
        else if (word == "server") link->server = rest;
        else if (word == "table") link->table = rest;
        else if (word == "code3") link->code3 = rest;
        else if (word == "name_c") link->name_c = rest;
        else if (word == "letter") link->letter = rest.empty() ? ' ' : rest[0];
        else return fail("unknown link statement " + word);
      }
    } else if (word == "end") {
      cur = nullptr;
      link = nullptr;
    } else if (word == "raw" || word == "mnemonics" || word == "printer") {
      std::string a, b;
      w >> a >> b;
      bool ok1 = true, ok2 = true;
      Record r;
      if (word == "raw") {
        r.key = from_hex(a, &ok1);
        r.data = from_hex(b, &ok2);
      } else if (word == "printer") {
        r.key = std::string("\x00\x06", 2) + pad(a, 2) + "   ";
        r.data = std::string(7, ' ') + pad(b, 6);
      } else {
        r.key = std::string("\xFF\xFFp", 3) + pad(a, 6) + "11";
        r.data = std::string(7, ' ') + from_hex(b, &ok2);
      }
      if (!ok1 || !ok2) return fail("bad hex");
      out->extra.push_back(r);
    } else if (cur == nullptr) {
      return fail("'" + word + "' outside a format");
    } else if (word == "stamp") {
      std::string rest;
      std::getline(w, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      cur->stamp = pad(rest, QKM_STAMP_LEN);
    } else if (word == "main") {
      std::string kv;
      while (w >> kv) {
        const size_t eq = kv.find('=');
        const int off = parse_int(kv.substr(0, eq));
        if (eq == std::string::npos || off < 90 || off > 95) return fail("main takes 90..95=value");
        const std::string v = kv.substr(eq + 1);
        cur->main[off - 90] = static_cast<uint8_t>(v.size() == 1 && !std::isdigit(static_cast<unsigned char>(v[0]))
                                                        ? v[0]
                                                        : parse_int(v));
      }
    } else if (word == "letters") {
      std::string a, i, n;
      w >> a >> i >> n;
      cur->attr_letter = a[0];
      cur->items_letter = i[0] == '-' ? ' ' : i[0];
      cur->names_letter = n[0];
    } else if (word == "language") {
      std::string m;
      w >> m;
      cur->language = m[0];
    } else if (word == "widths") {
      w >> cur->attr_width >> cur->name_width;
    } else if (word == "start") {
      w >> cur->first_start;
    } else if (word == "name") {
      DataName n;
      w >> n.name;
      std::string kv;
      while (w >> kv) {
        const size_t eq = kv.find('=');
        const std::string k = kv.substr(0, eq);
        const std::string v = eq == std::string::npos ? "1" : kv.substr(eq + 1);
        if (k == "length") n.length = parse_int(v);
        else if (k == "storage") n.storage = parse_int(v);
        else if (k == "scale") n.scale = parse_int(v);
        else if (k == "type") n.type_code = parse_int(v);
        else if (k == "justify") n.justify = parse_int(v);
        else if (k == "required") n.required = parse_int(v);
        else if (k == "occurs") n.occurs = parse_int(v);
        else if (k == "start") n.start = parse_int(v);
        else if (k == "yesno") n.yes_no = true;
        else if (k == "present") n.present = parse_int(v) & 0xFF;
        else if (k == "field_end") n.field_end = true;
        else if (k == "uncounted") n.uncounted = true;
        else if (k == "default") {
          n.has_default = true;
          n.default_text = v;
          for (char& c : n.default_text) {
            if (c == '_') c = ' ';
          }
        } else if (k == "raw") {
          bool ok;
          n.raw = from_hex(v, &ok);
          if (!ok) return fail("bad hex");
        } else {
          return fail("unknown attribute " + k);
        }
      }
      cur->names.push_back(n);
    } else if (word == "list") {
      int k;
      std::string h;
      w >> k >> h;
      bool ok;
      cur->lists.emplace_back(k, from_hex(h == "-" ? "" : h, &ok));
      if (!ok) return fail("bad hex");
    } else if (word == "items") {
      std::string h;
      w >> h;
      bool ok;
      cur->items = from_hex(h, &ok);
      cur->raw_items = true;
      if (!ok) return fail("bad hex");
    } else if (word == "section") {
      std::string l, h;
      w >> l >> h;
      bool ok;
      cur->sections.emplace_back(l[0], from_hex(h, &ok));
      if (!ok) return fail("bad hex");
    } else if (word == "damage") {
      std::string what;
      int v;
      w >> what >> v;
      cur->damage.emplace_back(what, v);
    } else if (word == "omit") {
      std::string l;
      w >> l;
      cur->omit += l;
    } else {
      return fail("unknown statement " + word);
    }
  }
  return true;
}

namespace {

// A format's tables as the dictionary holds them: the attribute and names
// entries, and the item-lists content.
struct FormatTables {
  std::string attrs, names, items;
};

FormatTables tables_of(const Format& f) {
  FormatTables t;
  int pos = f.first_start;
  for (const DataName& n : f.names) {
    const int start = n.start != 0 ? n.start : pos;
    std::string a = attribute(n, start);
    a.resize(static_cast<size_t>(f.attr_width), '\0');
    t.attrs += a;
    t.names += pad(n.name, static_cast<size_t>(f.name_width));
    pos = start + n.length * (n.occurs > 0 ? n.occurs : 1);
  }
  // Item lists: 0 occurrences, 3 defaults, unless replaced.
  std::string lists[8];
  for (size_t i = 0; i < f.names.size(); ++i) {
    const DataName& n = f.names[i];
    if (n.occurs > 0) {
      lists[0].push_back('\xFE');
      lists[0].push_back(static_cast<char>(i + 1));
      lists[0].append(be16(static_cast<uint32_t>(n.occurs))).push_back('N');
    }
    if (n.has_default) {
      lists[3].push_back('\0');
      lists[3].push_back(static_cast<char>(i + 1));
      lists[3].push_back(static_cast<char>(n.default_text.size()));
      lists[3].append(n.default_text);
    }
  }
  for (const auto& l : f.lists) lists[l.first & 7] = l.second;
  for (const std::string& l : lists) t.items += be16(static_cast<uint32_t>(l.size())) + l;
  if (f.raw_items) t.items = f.items;
  return t;
}

}  // namespace

std::vector<Record> format_records(const Format& f, uint32_t record_size) {
  std::vector<Record> out;
  const std::string name = pad(f.name, 8);
  // Main record.
  std::string m(QKM_MIN_LEN, ' ');
  m[0] = 'F';
  m.replace(QKM_NAME, 8, name);
  m[QKM_ATTR_LETTER] = f.attr_letter;
  m[QKM_ITEMS_LETTER] = f.items_letter;
  m[QKM_NAMES_LETTER] = f.names_letter;
  m[QKM_LANGUAGE] = f.language;
  m.replace(QKM_STAMP, QKM_STAMP_LEN, pad(f.stamp, QKM_STAMP_LEN));
  for (int i = 0; i < 6; ++i) m[static_cast<size_t>(90 + i)] = static_cast<char>(f.main[i]);
  out.push_back(Record{format_key(name), m});
  const FormatTables t = tables_of(f);
  const int count = damage_of(f, "attr-count", static_cast<int>(f.names.size()));
  std::string attr_content(2, '\0');
  attr_content[0] = static_cast<char>(damage_of(f, "attr-width", f.attr_width));
  attr_content[1] = static_cast<char>(count);
  attr_content += t.attrs;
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
  for (const auto& s : f.sections) secs.emplace_back(s.first, section(s.first, s.second, -1));
  for (const auto& s : secs) {
    // Parts '1', '2', ... of at most record_size bytes.
    const std::string& bytes = s.second;
    char part = '1';
    for (size_t at = 0; at < bytes.size() || at == 0; at += record_size) {
      out.push_back(Record{format_key(name, s.first, part),
                           bytes.substr(at, record_size)});
      ++part;
    }
  }
  return out;
}

namespace {

int link_damage(const Link& l, const std::string& what, int otherwise) {
  for (const auto& d : l.damage) {
    if (d.first == what) return d.second;
  }
  return otherwise;
}

std::string link_key(const Link& l, int letter = -1) {
  std::string k(1, 'B');
  k.append(pad(l.name, 8));
  if (letter >= 0) {
    k.push_back(static_cast<char>(letter));
    k.push_back('1');
  }
  return k;
}

// The key count, the entries and the texts.
std::string key_definition(const Link& l) {
  std::string entries, texts;
  for (const auto& k : l.keys) {
    std::string e(1, static_cast<char>(k.first));
    e += be16(static_cast<uint32_t>(texts.size() + 1));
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

}  // namespace

std::vector<Record> link_records(const Link& l, uint32_t record_size) {
  std::vector<Record> out;
  std::string m(224, ' ');
  m[0] = 'B';
  m.replace(1, 8, pad(l.name, 8));
  auto name_at = [&](const std::string& n, size_t at, size_t long_at) {
    if (n.size() > 8) {
      m[at] = '/';
      m.replace(long_at, 14, pad(n, 14));
    } else {
      m.replace(at, 8, pad(n, 8));
    }
  };
  name_at(l.data, 9, 136);
  name_at(l.sort, 113, 150);
  m.replace(164, 14, pad(l.text, 14));
  m[57] = l.fixed ? 'Y' : ' ';
  m.replace(59, 3, pad(l.code3, 3));
  m[62] = l.letter;
  m.replace(63, 2, pad(l.server, 2));
  m.replace(65, 8, pad(l.format, 8));
  m[125] = l.type;
  m.replace(126, 10, pad(l.size, 10));
  m.replace(178, 8, pad(l.name_c, 8));
  m.replace(186, 30, pad(l.table, 30));
  m.replace(216, 8, pad(l.program, 8));
  out.push_back(Record{link_key(l), m});
  if (l.letter == ' ' || link_damage(l, "omit", 0) != 0) return out;
  std::string sec(21, '\0');
  sec[0] = static_cast<char>(0xFF);
  sec[1] = static_cast<char>(0xFF);
  sec[2] = 'B';
  sec[3] = static_cast<char>(link_damage(l, "mark", l.letter));
  sec[15] = static_cast<char>(l.skip[0]);
  sec[16] = static_cast<char>(l.skip[1]);
  sec.append(static_cast<size_t>(l.skip[0] + l.skip[1] + l.skip[2]), 'x');
  put16(&sec, 17, static_cast<uint32_t>(link_damage(l, "l3", l.skip[2])));
  const std::string def = l.has_keys ? key_definition(l) : std::string(1, '\0');
  sec += be16(static_cast<uint32_t>(link_damage(l, "a", static_cast<int>(l.layout.size()))));
  sec += be16(static_cast<uint32_t>(link_damage(l, "b", static_cast<int>(def.size() - 1))));
  sec += l.layout;
  sec += def;
  put16(&sec, QKS_TOTAL, static_cast<uint32_t>(sec.size()));
  char part = '1';
  for (size_t at = 0; at < sec.size(); at += record_size) {
    std::string k = link_key(l, l.letter);
    k.back() = part++;
    out.push_back(Record{k, sec.substr(at, record_size)});
  }
  return out;
}

std::string link_reply(const Link& l) {
  std::string r(93, '\0');
  const std::string data = l.data, sort = l.sort, text = l.text;
  r[4] = static_cast<char>(data.size() > 8 ? 1 : 0);
  r[5] = static_cast<char>(sort.size() > 8 ? 1 : 0);
  r[6] = static_cast<char>(l.server.empty() ? 0 : 1);
  r[8] = static_cast<char>(l.fixed ? 1 : 0);
  r.replace(17, 3, pad(l.code3, 3));
  r[20] = l.type;
  const std::string table = l.server.empty() ? std::string() : l.table;
  r[21] = static_cast<char>(data.size());
  r[22] = static_cast<char>(sort.size());
  r[23] = static_cast<char>(text.size());
  r[24] = static_cast<char>(table.size());
  std::string tables[5];
  tables[0] = l.layout;
  if (l.type == 'I' && l.letter != ' ') tables[1] = std::string(1, '\0') + (l.has_keys ? key_definition(l) : std::string(1, '\0'));
  for (int t = 0; t < 5; ++t) {
    const uint32_t n = static_cast<uint32_t>(tables[t].size());
    r[static_cast<size_t>(27 + 4 * t)] = static_cast<char>(n >> 24);
    r[static_cast<size_t>(28 + 4 * t)] = static_cast<char>(n >> 16);
    put16(&r, static_cast<size_t>(29 + 4 * t), n & 0xFFFF);
  }
  const uint32_t size = static_cast<uint32_t>(std::strtoul(l.size.c_str(), nullptr, 10));
  r[47] = static_cast<char>(size >> 24);
  r[48] = static_cast<char>(size >> 16);
  put16(&r, 49, size & 0xFFFF);
  r.replace(51, 8, pad(l.name, 8));
  r.replace(59, 8, pad(l.format, 8));
  r.replace(67, 8, pad("", 8));
  r.replace(75, 8, pad(l.name_c, 8));
  r.replace(83, 8, pad(l.program, 8));
  r.replace(91, 2, pad(l.server, 2));
  r += data + sort + text + table;
  for (const std::string& t : tables) r += t;
  return r;
}

std::string format_reply(const Format& f, const ReplyOptions& o) {
  const FormatTables t = tables_of(f);
  const uint32_t count = static_cast<uint32_t>(f.names.size());
  std::string sec[FMT_SECTIONS];
  sec[FSEC_ATTRIBUTES] = t.attrs;
  sec[FSEC_NAMES] = t.names;
  uint16_t item_off[FMT_ITEM_LISTS] = {};
  std::string list0;
  if (f.items_letter != ' ' && f.omit.find(f.items_letter) == std::string::npos) {
    sec[FSEC_ITEM_LISTS] = t.items;
    // Each list's offset; lists missing at the end read as empty.
    size_t off = 0;
    for (int k = 0; k < FMT_ITEM_LISTS; ++k) {
      if (off + 2 > t.items.size()) off = t.items.size();
      item_off[k] = static_cast<uint16_t>(off);
      if (off + 2 > t.items.size()) continue;
      const size_t len = static_cast<uint8_t>(t.items[off]) << 8 | static_cast<uint8_t>(t.items[off + 1]);
      if (k == 0) list0 = t.items.substr(off + 2, len);
      off += 2 + len;
    }
  }
  // The language table: the section of the asked letter, else the first
  // section from letter '5' on unless it is one of the format's own.
  uint8_t lang_width = 0, lang_flag = 0;
  if (f.language != ' ' && o.language != 0) {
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
      sec[FSEC_LANGUAGE_GLOBAL + o.variant] = found->second.substr(2, count * lang_width);
      lang_flag = static_cast<uint8_t>(found->first - 4);
    }
  }
  // The record: from the first data name's start unless it is uncounted.
  uint32_t data_start = 0, length = 0, flagged = 0;
  for (size_t i = 0; i < f.names.size(); ++i) {
    const DataName& n = f.names[i];
    if (i == 0) data_start = n.uncounted ? 0 : static_cast<uint32_t>((n.start != 0 ? n.start : f.first_start) - 1);
    if (n.uncounted) ++flagged;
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
  for (int v = 0; v < 3; ++v) r[FDR_STATES + v] = static_cast<char>(v == o.variant ? 1 : 4);
  r[FDR_USERS] = static_cast<char>((o.variant == 0 ? FUSE_GLOBAL_PROGRAM : FUSE_LOCAL_PROGRAM) |
                                   (o.replace ? FDR_REPLACE : 0));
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
  for (int s = 0; s < FMT_SECTIONS; ++s) put32(FDR_SECTION_LENGTHS + 4 * static_cast<size_t>(s), static_cast<uint32_t>(sec[s].size()));
  for (int k = 0; k < FMT_ITEM_LISTS; ++k) put16(&r, FDR_ITEM_OFFSETS + 2 * static_cast<size_t>(k), item_off[k]);
  r.replace(FDR_NAME, 8, pad(f.name, 8));
  for (const std::string& s : sec) r += s;
  return r;
}

std::vector<Record> dictionary_records(const Dictionary& d) {
  std::vector<Record> out;
  for (const Link& l : d.links) {
    std::vector<Record> r = link_records(l, d.record_size);
    out.insert(out.end(), r.begin(), r.end());
  }
  for (const Format& f : d.formats) {
    std::vector<Record> r = format_records(f, d.record_size);
    out.insert(out.end(), r.begin(), r.end());
  }
  out.insert(out.end(), d.extra.begin(), d.extra.end());
  return out;
}

namespace {

// A file of the writer: a device for the folder and a state on it.
struct WriterFile {
  DeviceEntry disk{};
  OpenFileState state{};

  explicit WriterFile(const std::string& folder) {
    make_disk(&disk, folder, 0);
    state.data_handle = -1;
    state.index_handle = -1;
    state.device = &disk;
    state.access_kind = ACCESS_LOCAL;
    std::snprintf(state.name, sizeof state.name, "QKDBD");
    state.name_len = 5;
    file_name_tail(state.name, state.name_len, state.short_name);
  }
  void select() {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = &state;
    g_cur_device = &disk;
    g_cur_driver = file_local_driver;
    g_cur_file_type = state.file_type;
    g_channel_no = 1;
    g_cur_key_len = state.key_len;
    g_cur_rec_len = state.rec_len;
  }
  ErrorFlagWord op(uint32_t o) {
    g_io_op = o;
    g_io_status = 0;
    file_local_driver();
    return g_io_status;
  }
  bool open() {
    select();
    if (op(CHAN_OP_OPEN) != 0 || op(CHAN_OP_COMPLETE_OPEN) != 0) return false;
    g_cur_key_len = state.key_len;
    g_cur_rec_len = state.rec_len;
    return true;
  }
  ErrorFlagWord keyed(uint32_t o, const Record& r, uint8_t stmt) {
    const uint32_t kl = state.key_len;
    if (buf_io_reserve(kl + 2 + r.data.size() + 1024) != 0) return ERRF_FAILED | ERRF_CAPACITY;
    std::memset(g_io_buffer, 0, kl + 2 + r.data.size());
    std::memcpy(g_io_buffer, r.key.data(), r.key.size() < kl ? r.key.size() : kl);
    const uint16_t n = static_cast<uint16_t>(r.data.size());
    std::memcpy(g_io_buffer + kl, &n, 2);
    std::memcpy(g_io_buffer + kl + 2, r.data.data(), r.data.size());
    g_stmt_opcode = stmt;
    g_opt_key_given = 1;
    const ErrorFlagWord st = op(o);
    g_opt_key_given = 0;
    g_stmt_opcode = 0;
    return st;
  }
};

std::string status_text(const char* what, ErrorFlagWord st) {
  char b[80];
  std::snprintf(b, sizeof b, "%s: status %08X", what, static_cast<unsigned>(st));
  return b;
}

}  // namespace

std::string write_dictionary(const std::string& folder, const Dictionary& d) {
  if (d.record_size < QKM_MIN_LEN) return "record size below the 96 bytes of a main record";
  const std::string path = folder + "/QKDBD";
  unlink(path.c_str());
  WriterFile f(folder);
  f.state.file_type = FILE_SORT;
  f.state.key_len = QKDBD_KEY_LEN;
  f.state.rec_len = d.record_size;
  f.state.max_records = d.large ? 0 : 1000;
  f.select();
  if (ErrorFlagWord st = f.op(CHAN_OP_CREATE); st != 0) return status_text("create", st);
  f.op(CHAN_OP_CLOSE);
  if (!f.open()) return status_text("open", g_io_status);
  std::string error;
  for (const Record& r : dictionary_records(d)) {
    if (r.data.size() > d.record_size) {
      error = "record longer than the record size";
      break;
    }
    if (ErrorFlagWord st = f.keyed(CHAN_OP_WRITE, r, local_stmt::WRITE); st != 0) {
      error = status_text("write", st);
      break;
    }
  }
  f.op(CHAN_OP_CLOSE);
  return error;
}

std::string replace_formats(const std::string& folder, const Dictionary& d, bool lock,
                            const std::function<void()>& while_held, const std::function<void()>& halfway) {
  WriterFile f(folder);
  if (!f.open()) return status_text("open", g_io_status);
  if (lock) {
    // Readers open the file in the meantime and are refused busy; a reader
    // holding the file keeps the lock out until it is done.
    if (!testsupport::wait_until([&] { return f.op(CHAN_OP_LOCK) == 0; }, testsupport::hang_deadline(),
                                 std::chrono::milliseconds(1))) {
      f.op(CHAN_OP_CLOSE);
      return "cannot lock";
    }
  }
  std::string error;
  const uint32_t record_size = f.state.rec_len;
  for (const Format& fm : d.formats) {
    // Every record of the old definition goes: main, then each letter's parts.
    Record key{format_key(fm.name), ""};
    f.keyed(CHAN_OP_REMOVE, key, 0);
    for (int letter = 0x20; letter < 0x7F; ++letter) {
      for (char part = '1'; part <= '9'; ++part) {
        Record k{format_key(fm.name, letter, part), ""};
        if (f.keyed(CHAN_OP_REMOVE, k, 0) != 0) break;
      }
    }
    const std::vector<Record> records = format_records(fm, record_size);
    for (size_t i = 0; i < records.size(); ++i) {
      if (halfway && i == records.size() / 2) halfway();
      if (ErrorFlagWord st = f.keyed(CHAN_OP_WRITE, records[i], local_stmt::WRITE); st != 0) {
        error = status_text("write", st);
        break;
      }
    }
  }
  if (while_held) while_held();
  if (lock) f.op(CHAN_OP_UNLOCK);
  f.op(CHAN_OP_CLOSE);
  return error;
}

void make_disk(DeviceEntry* d, const std::string& folder, int index) {
  std::memset(d, 0, sizeof *d);
  d->device_class = DEVCLASS_DISK;
  d->name[0] = 'D';
  d->name[1] = static_cast<char>('0' + index);
  const size_t n = folder.size() < sizeof d->argument ? folder.size() : sizeof d->argument;
  std::memcpy(d->argument, folder.data(), n);
  d->argument_length = static_cast<uint8_t>(n);
  d->driver = file_local_driver;
  d->buffer_size = 65536;
  // The lock bytes of a disk the IPL declares: a session on the folder and
  // this writer in another process must lock the same bytes to exclude
  // each other.
  d->lock_base = IPL_LOCK_BASE;
  d->lock_code_t = 1;
  d->lock_code_d = 1;
  d->in_use = 1;
}

void format_statement(const std::string& name, int op, uint8_t block) {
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
