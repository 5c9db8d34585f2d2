// The dictionary's text form read: one statement a line into a DictText.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "dictionary/qkdbd_format.h"
#include "dictionary/text/dict_text.h"

namespace {

// Pairs of hexadecimal digits; false on anything else.
std::string from_hex(const std::string& h, bool* ok) {
  // An odd number of digits sets *ok to false before the loop, so nothing is decoded. An empty
  // text is valid and gives an empty string.
  std::string out;
  *ok = h.size() % 2 == 0;
  for (size_t i = 0; *ok && i < h.size(); i += 2) {
    const unsigned char a = static_cast<unsigned char>(h[i]), b = static_cast<unsigned char>(h[i + 1]);
    // Both digits are tested before std::stoi sees them, since it would take a sign such as "+5"
    // and throw on text that is no number.
    if (!std::isxdigit(a) || !std::isxdigit(b)) {
      *ok = false;
      break;
    }
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Both ends belong to the range: 0 and high pass.
bool in_range(int v, int high) { return v >= 0 && v <= high; }

// Base 0 lets the prefix choose: 31, 0x1F and 037 give the same number. Text that begins with no
// number gives 0.
int parse_int(const std::string& v) { return static_cast<int>(std::strtol(v.c_str(), nullptr, 0)); }

// A format's or a logical file's name fills an 8-byte field of its key:
// a longer one would be cut, and two names alike in their first 8
// characters would be one record.
constexpr size_t NAME_FIELD = 8;

}  // namespace

// Reads line by line and appends to *out. Two pointers say where a statement belongs: link while a
// link is open, cur while a format is open. The link branch comes before the format statements, so
// words both share, such as damage, go to the open link. On false, *error names the line, and *out
// keeps what earlier lines added.
bool dict_text_parse(const std::string& text, DictText* out, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int no = 0;
  // Both point into vectors of *out, and a push_back may move the elements. Each is therefore
  // taken anew right after the push that makes its element.
  DictTextFormat* cur = nullptr;
  DictTextLink* link = nullptr;
  auto fail = [&](const std::string& m) {
    *error = "line " + std::to_string(no) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    ++no;
    // A comment after a statement needs a blank before its #, so a value such as A#1 stays whole.
    const size_t hash = line.find(" #");
    if (!line.empty() && line[0] == '#') continue;
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream w(line);
    std::string word;
    if (!(w >> word)) continue;
    if (word == "file") {
      std::string kind;
      long size = 0;
      // A missing or unreadable size leaves 0 here, which the range test below refuses.
      w >> kind >> size;
      if ((kind != "direct" && kind != "large") || size < 1 || size > 65000) {
        return fail("file takes direct or large and a record size of 1 to 65000");
      }
      out->record_size = static_cast<uint32_t>(size);
      out->large = kind == "large";
    } else if (word == "format" && link == nullptr) {
      // Inside a link, format is a property of that link, so a new format can begin there only
      // after end. After another format no end is needed.
      std::string name;
      w >> name;
      if (name.size() > NAME_FIELD) return fail("format name " + name + " is longer than 8 characters");
      out->formats.push_back(DictTextFormat{});
      cur = &out->formats.back();
      cur->name = name;
    } else if (word == "link") {
      std::string name;
      w >> name;
      if (name.size() > NAME_FIELD) return fail("logical file name " + name + " is longer than 8 characters");
      out->links.push_back(DictTextLink{});
      link = &out->links.back();
      link->name = name;
      cur = nullptr;
    } else if (link != nullptr && word != "end") {
      std::string rest;
      if (word == "layout" || word == "key") {
        int k = 0;
        if (word == "key" && (!(w >> k) || k < 0 || k > 255)) return fail("key takes a number of 0 to 255");
        // The rest of the line is taken whole, so blanks inside a layout or key text count. Only
        // the one blank that separates it from the statement is dropped.
        std::getline(w, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (word == "layout") link->layout = rest;
        else link->keys.emplace_back(k, rest);
        if (word == "key") link->has_keys = true;
        // A blank letter means that no section record is written for the link, so layout or key
        // text brings in K. A letter statement later in the link replaces it.
        if (link->letter == ' ') link->letter = 'K';
      } else if (word == "fixed") {
        link->fixed = true;
      } else if (word == "wide") {
        link->wide = true;
      } else if (word == "skip") {
        w >> link->skip[0] >> link->skip[1] >> link->skip[2];
        // The limits are the sizes of the fields in the link's section: one byte, one byte and two
        // bytes.
        if (!in_range(link->skip[0], 255) || !in_range(link->skip[1], 255) || !in_range(link->skip[2], 65535)) {
          return fail("skip takes lengths of 0 to 255, 0 to 255 and 0 to 65535");
        }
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
        else if (word == "format" && rest.size() > NAME_FIELD) return fail("format name " + rest + " is longer than 8 characters");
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
      // These make whole records that belong to no format. They are accepted with a format open or
      // not, but not inside a link, whose branch refuses the words.
      std::string a, b;
      w >> a >> b;
      bool ok1 = true, ok2 = true;
      DictTextRecord r;
      if (word == "raw") {
        r.key = from_hex(a, &ok1);
        r.data = from_hex(b, &ok2);
      } else if (word == "printer") {
        // The length 2 is given because the literal starts with a zero byte, where a plain C
        // string would end.
        r.key = std::string("\x00\x06", 2) + dict_text_pad(a, 2) + "   ";
        r.data = std::string(7, ' ') + dict_text_pad(b, 6);
      } else {
        r.key = std::string("\xFF\xFFp", 3) + dict_text_pad(a, 6) + "11";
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
      cur->stamp = dict_text_pad(rest, QKM_STAMP_LEN);
    } else if (word == "main") {
      std::string kv;
      while (w >> kv) {
        const size_t eq = kv.find('=');
        const int off = parse_int(kv.substr(0, eq));
        if (eq == std::string::npos || off < 90 || off > 95) return fail("main takes 90..95=value");
        const std::string v = kv.substr(eq + 1);
        // A single character that is no digit is stored as its own code; anything else is read as
        // a number. So 92=A puts 0x41 into main[2], and 92=5 puts 5 there.
        cur->main[off - 90] = static_cast<uint8_t>(v.size() == 1 && !std::isdigit(static_cast<unsigned char>(v[0]))
                                                        ? v[0]
                                                        : parse_int(v));
      }
    } else if (word == "letters") {
      std::string a, i, n;
      w >> a >> i >> n;
      cur->attr_letter = a[0];
      // A "-" becomes a blank, the mark by which the record builder leaves out the items section.
      cur->items_letter = i[0] == '-' ? ' ' : i[0];
      cur->names_letter = n[0];
    } else if (word == "language") {
      std::string m;
      w >> m;
      cur->language = m[0];
    } else if (word == "widths") {
      w >> cur->attr_width >> cur->name_width;
      // 13 is the length of the fixed part of an attribute, so cutting or filling an attribute to
      // this width keeps that part whole.
      if (cur->attr_width < 13 || cur->attr_width > 255 || cur->name_width < 1 || cur->name_width > 255) {
        return fail("widths takes 13 to 255 and 1 to 255");
      }
    } else if (word == "start") {
      w >> cur->first_start;
      if (!in_range(cur->first_start, 65535)) return fail("start takes 0 to 65535");
    } else if (word == "name") {
      DictTextName n;
      w >> n.name;
      // The width in force at this line counts, so a widths statement has to come before the names
      // that rely on it.
      if (n.name.size() > static_cast<size_t>(cur->name_width)) {
        return fail("data name " + n.name + " is longer than " + std::to_string(cur->name_width) + " characters");
      }
      std::string kv;
      while (w >> kv) {
        const size_t eq = kv.find('=');
        const std::string k = kv.substr(0, eq);
        // A bare word counts as 1: required is the same as required=1. For yesno, field_end and
        // uncounted the word alone sets the flag.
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
          // Attributes are split at blanks, so a blank inside a default is written as an
          // underscore: NEW_YORK becomes NEW YORK.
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
      // The limits are what the packed attribute can hold. Storage has three bits and a flag, the
      // type a base of 0 to 7 and a flag that adds 7, and a default's length one byte.
      if (!in_range(n.length, 255) || !in_range(n.storage, 15) || !in_range(n.scale, 15) ||
          !in_range(n.type_code, 14) || !in_range(n.justify, 7) || !in_range(n.required, 3) ||
          !in_range(n.occurs, 65535) || !in_range(n.start, 65535) || n.default_text.size() > 255) {
        return fail("a value of " + n.name + " out of its range");
      }
      cur->names.push_back(n);
    } else if (word == "list") {
      int k;
      std::string h;
      w >> k >> h;
      bool ok;
      // A "-" gives an empty list, which still replaces the list built from the names.
      cur->lists.emplace_back(k, from_hex(h == "-" ? "" : h, &ok));
      if (!ok) return fail("bad hex");
    } else if (word == "items") {
      std::string h;
      w >> h;
      bool ok;
      cur->items = from_hex(h, &ok);
      // The flag makes these bytes the whole items section, in place of the built lists and of
      // those given by list statements.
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
      // Letters add up over several omit statements.
      cur->omit += l;
    } else {
      return fail("unknown statement " + word);
    }
  }
  // The end of the text closes an open format or link, so a last end may be left out.
  return true;
}
