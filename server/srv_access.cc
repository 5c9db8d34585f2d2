// The client's access list: the path prefixes that "TCBSERV.TXT" gives the
// client's IP address, sent back in the log-on reply and checked against
// every name the session resolves.
//
// A name is served only when both checks allow it:
//  1. the textual rule, on the name as the client sent it: an entry
//     strictly shorter than the name that equals its beginning, byte for
//     byte (what the client's own disk check also applies);
//  2. the canonical rule, on the Linux path the name resolves to: it must
//     lie inside one of the entries converted through the drive map, on
//     whole path components, after ".." and symbolic links are resolved.
// Neither loosens the other: "\DATA" textually admits "\DATABASE\F" and
// "\DATA\..\X", and the canonical rule refuses both.
//
// A section "[text]" covers an address on octet boundaries only: the text
// is the address, or the address continues with '.' right after it, or the
// text itself ends with '.'. A line longer than 130 characters is dropped
// and reported, never split into two prefixes.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/names.h"
#include "files/native.h"
#include "server/server.h"

namespace {

constexpr size_t LINE_MAX_CHARS = 130;

std::vector<uint8_t> s_list;       // {length, text}... 0; empty: every name allowed
std::vector<std::string> s_roots;  // the entries as Linux paths
bool s_loaded = false;

bool section_covers(const std::string& text, const char* address) {
  const size_t n = text.size();
  const size_t an = std::strlen(address);
  if (n == 0 || n > an || std::memcmp(text.data(), address, n) != 0) return false;
  return n == an || address[n] == '.' || text[n - 1] == '.';
}

// A line without its comment: the first '#' and any blanks or '#' right
// before it go; blanks at the end of a line without '#' stay.
std::string without_comment(const std::string& line) {
  const size_t hash = line.find('#');
  if (hash == std::string::npos) return line;
  size_t end = hash;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '#')) --end;
  return line.substr(0, end);
}

void convert_roots() {
  s_roots.clear();
  for (size_t at = 0; at < s_list.size() && s_list[at] != 0; at += 1 + s_list[at]) {
    char native[OS_PATH_MAX];
    const char* text = reinterpret_cast<const char*>(s_list.data() + at + 1);
    // An entry that names no host path admits nothing canonically.
    if (file_os_native_path(text, s_list[at], native, sizeof native) == 0) s_roots.emplace_back(native);
  }
}

}  // namespace

int srv_access_parse(const std::string& text, const char* address, std::vector<uint8_t>* list,
                     int* dropped) {
  list->clear();
  *dropped = 0;
  std::istringstream in(text);
  std::string raw;
  bool found = false;
  bool inside = false;
  while (std::getline(in, raw)) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    if (raw.size() > LINE_MAX_CHARS) {
      ++*dropped;
      continue;
    }
    const std::string line = without_comment(raw);
    if (line.empty()) continue;
    if (line[0] == '[') {
      if (inside) break;  // only the first matching section counts
      if (!found && line.size() >= 2 && line.back() == ']' &&
          section_covers(line.substr(1, line.size() - 2), address)) {
        found = true;
        inside = true;
      }
      continue;
    }
    if (!inside) continue;
    list->push_back(static_cast<uint8_t>(line.size()));
    list->insert(list->end(), line.begin(), line.end());
  }
  if (!list->empty()) list->push_back(0);
  return found ? 1 : 0;
}

int srv_load_client_access() {
  s_list.clear();
  s_roots.clear();
  s_loaded = true;
  std::ifstream in("TCBSERV.TXT", std::ios::binary);
  if (!in) {
    struct stat st {};
    // A file that exists but cannot be read must not open every name.
    return stat("TCBSERV.TXT", &st) == 0 ? 0 : 1;
  }
  char address[64] = {};
  if (!srv_peer_address(address, sizeof address)) return 0;
  std::stringstream text;
  text << in.rdbuf();
  int dropped = 0;
  std::vector<uint8_t> list;
  const int found = srv_access_parse(text.str(), address, &list, &dropped);
  if (dropped != 0) srv_report_event(SRV_EVENT_FAILURE, 0, nullptr, 0);
  srv_access_use(list);
  return found;
}

void srv_access_use(const std::vector<uint8_t>& list) {
  s_list = list;
  s_loaded = true;
  convert_roots();
}

bool srv_access_loaded() { return s_loaded; }

void srv_access_reset() {
  s_list.clear();
  s_roots.clear();
  s_loaded = false;
}

const std::vector<uint8_t>& srv_access_list() { return s_list; }

int srv_path_allowed(const char* name, size_t n) {
  if (s_list.empty()) return 1;
  for (size_t at = 0; at < s_list.size() && s_list[at] != 0; at += 1 + s_list[at]) {
    const size_t len = s_list[at];
    if (len < n && std::memcmp(s_list.data() + at + 1, name, len) == 0) return 1;
  }
  return 0;
}

bool srv_path_allowed_canonical(const char* native) {
  if (s_list.empty()) return true;
  std::vector<const char*> roots;
  for (const std::string& r : s_roots) roots.push_back(r.c_str());
  return !roots.empty() && file_path_confined(native, roots.data(), static_cast<int>(roots.size()));
}

bool srv_path_missing_allowed(const char* native) {
  if (s_list.empty()) return true;
  std::vector<const char*> roots;
  for (const std::string& r : s_roots) roots.push_back(r.c_str());
  return !roots.empty() && file_path_folder_missing(native, roots.data(), static_cast<int>(roots.size()));
}
