// SERVER.MAP: the names of data servers, foreign file servers and ODBC
// sources, with their hosts, ports and options; and the client's message
// boxes, worded from the constants file.
#include <cstdio>
#include <cstring>
#include <string>

#include "interpreter/os_env.h"
#include "remote/net_client.h"

namespace {

// Reads the map file into a fixed table whose texts share one heap block, and prints worded
// messages to stderr. net_read_server_map finds and opens the file and hands the descriptor to
// net_parse_server_map_file, which splits the lines and publishes the table through g_server_map
// and g_server_map_count. A successful parse is remembered, so later reads return at once until
// net_server_map_reset frees the block. The message functions build their text from constants and
// pass it to say; the map error goes through sys_error_box instead.
constexpr const char* MAP_FILE = "SERVER.MAP";
constexpr size_t TEXT_STEP = 256;
constexpr const char* CLIENT_SECTION = "Client/Server";
constexpr const char* MODE_SECTION = "Network Mode";

ServerMapEntry s_entries[NET_SLOT_COUNT];
char* s_text = nullptr;  // the text block: every entry's texts, zero-ended
bool s_parsed = false;

// Texts are kept as offsets while the block grows, and become pointers
// once it stops moving.
struct PendingEntry {
  uint8_t parent, secure;
  int32_t name, host, port, extra;  // -1: none
};

// There is no destructor: the parser either frees base or hands it to s_text.
struct TextBlock {
  char* base = nullptr;
  size_t used = 0;
  size_t cap = 0;
  // Appends n bytes and a zero; the offset, or -1 without memory.
  int32_t add(const char* p, size_t n) {
    if (used + n + 1 > cap) {
      // Rounds the need up to a whole step: with used 250 and n 10, 261 bytes are needed and 512
      // are asked for.
      const size_t want = (used + n + 1 + TEXT_STEP - 1) / TEXT_STEP * TEXT_STEP;
      void* grown = base == nullptr ? mem_alloc(want) : mem_realloc(base, want);
      // base and cap keep their old values here, so the caller can still free the block.
      if (grown == nullptr) return -1;
      base = static_cast<char*>(grown);
      cap = want;
    }
    std::memcpy(base + used, p, n);
    base[used + n] = 0;
    const int32_t at = static_cast<int32_t>(used);
    used += n + 1;
    return at;
  }
};

// An option word compared on 7 bytes: the word and its end (the end of
// the field or ',').
int option_word(const char* p, size_t n, const char* word) {
  // Returns 0 for no match, 1 when the word ends the field, 2 when a comma follows. A longer word
  // such as SECUREX is no match.
  const size_t w = std::strlen(word);
  if (n < w || std::memcmp(p, word, w) != 0) return 0;
  if (n == w) return 1;
  return p[w] == ',' ? 2 : 0;
}

// Splits one line. 0: no entry (comment, no ':'); 1: an entry; 3: a second
// PARENT; -1: no memory.
int parse_line(const char* line, size_t n, TextBlock* text, PendingEntry* e, bool* parent_seen) {
  if (n == 0 || line[0] == '#') return 0;
  const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
  if (colon == nullptr) return 0;
  const char* end = line + n;
  *e = PendingEntry{0, 0, -1, -1, -1, -1};
  e->name = text->add(line, static_cast<size_t>(colon - line));
  const char* host = colon + 1;
  const char* c2 = static_cast<const char*>(std::memchr(host, ':', static_cast<size_t>(end - host)));
  e->host = text->add(host, static_cast<size_t>((c2 != nullptr ? c2 : end) - host));
  if (e->name < 0 || e->host < 0) return -1;
  if (c2 == nullptr) return 1;
  const char* port = c2 + 1;
  const char* c3 = static_cast<const char*>(std::memchr(port, ':', static_cast<size_t>(end - port)));
  const size_t port_len = static_cast<size_t>((c3 != nullptr ? c3 : end) - port);
  // An empty port stays -1 and ends up as a null pointer, whereas an empty host is stored as an
  // empty string.
  if (port_len > 0 && (e->port = text->add(port, port_len)) < 0) return -1;
  if (c3 == nullptr) return 1;
  const char* p = c3 + 1;
  // Options count only at the front of the field: "SECURE,PARENT,abc" sets both flags and leaves
  // "abc" as extra, but "abc,SECURE" is kept whole as extra with no flag set.
  for (;;) {
    const size_t rest = static_cast<size_t>(end - p);
    int m = option_word(p, rest, "SECURE");
    if (m != 0) {
      e->secure = 1;
    } else if ((m = option_word(p, rest, "PARENT")) != 0) {
      // The flag spans the whole file, so PARENT repeated within one line is refused too.
      if (*parent_seen) return 3;
      *parent_seen = true;
      e->parent = 1;
    } else {
      break;
    }
    // Both option words are six letters long; a new word of another length needs its own step.
    p += 6;
    if (m == 1) break;
    ++p;  // the ','
  }
  e->extra = text->add(p, static_cast<size_t>(end - p));
  return e->extra < 0 ? -1 : 1;
}

void say(const char* title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title, text.c_str());
  std::fflush(stderr);
}

std::string constant(const char* section, const char* key) {
  char buf[512];
  const size_t n = os_ini_get(g_path_constants_ini, section, key, "", buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace

ServerMapEntry* g_server_map = nullptr;
int g_server_map_count = 0;

// Takes over fd and closes it on every path. Returns 1 when the table is published, 0 without
// memory, 3 for a second PARENT; the last two leave the published table as it was.
int net_parse_server_map_file(int fd) {
  OpenFileState file{};
  file.data_handle = fd;
  // The zeroed struct would otherwise hold 0, which is a real descriptor.
  file.index_handle = -1;
  TextBlock text;
  PendingEntry pending[NET_SLOT_COUNT];
  int count = 0;
  int left_out = 0;
  bool parent_seen = false;
  int result = 1;
  uint8_t piece[NET_MAP_PIECE + 1];
  for (;;) {
    g_io_status = 0;
    const int n = file_os_read_line(&file, piece, static_cast<int>(NET_MAP_PIECE));
    if (n <= 0) break;
    size_t len = static_cast<size_t>(n);
    // 0x1A is the old DOS end-of-file mark: what precedes it on the line is still parsed, then
    // reading stops.
    const void* stop = std::memchr(piece, 0x1A, len);
    if (stop != nullptr) len = static_cast<size_t>(static_cast<const uint8_t*>(stop) - piece);
    PendingEntry e;
    const int r = parse_line(reinterpret_cast<const char*>(piece), len, &text, &e, &parent_seen);
    if (r < 0) {
      result = 0;
      break;
    }
    if (r == 3) {
      result = 3;
      break;
    }
    if (r == 1) {
      if (count < NET_SLOT_COUNT) {
        pending[count++] = e;
      } else {
        // Surplus entries are counted, not fatal, but a PARENT among them still counts towards the
        // limit of one.
        ++left_out;
      }
    }
    if (stop != nullptr) break;
  }
  file_os_close_path(&file);
  if (result == 0) {
    mem_free(text.base);
    net_server_map_error(1);
    return 0;
  }
  if (result == 3) {
    mem_free(text.base);
    return 3;
  }
  if (left_out > 0) {
    std::fprintf(stderr, "SERVER.MAP: %d line(s) beyond the first %d were left out\n", left_out,
                 NET_SLOT_COUNT);
    std::fflush(stderr);
  }
  // The block no longer grows from here on, so offsets can safely become pointers into it.
  s_text = text.base;
  auto at = [](int32_t off) -> const char* { return off < 0 ? nullptr : s_text + off; };
  for (int i = 0; i < count; ++i) {
    s_entries[i] = ServerMapEntry{pending[i].parent, pending[i].secure, at(pending[i].name),
                                  at(pending[i].host), at(pending[i].port), at(pending[i].extra)};
  }
  // With no entries the map is null, yet s_parsed is still set, so the file isn't read again.
  g_server_map = count > 0 ? s_entries : nullptr;
  g_server_map_count = count;
  s_parsed = true;
  return 1;
}

// Returns 2 when neither folder has the file, otherwise the parser's result. Only success sets
// s_parsed, so after any other result the next call tries again.
int net_read_server_map() {
  if (s_parsed) return 1;
  // An empty working-folder path opens the name in the current folder.
  int fd = os_open_config_file(g_path_working, MAP_FILE);
  if (fd < 0 && g_path_config[0] != 0) fd = os_open_config_file(g_path_config, MAP_FILE);
  if (fd < 0) return 2;
  return net_parse_server_map_file(fd);
}

// Pointers taken earlier from the entries are invalid after this, as their texts lived in the
// freed block.
void net_server_map_reset() {
  mem_free(s_text);
  s_text = nullptr;
  s_parsed = false;
  g_server_map = nullptr;
  g_server_map_count = 0;
}

void net_server_map_error(int code) {
  char text[80];
  const int n = std::snprintf(text, sizeof text,
                              "An error occurred processing SERVER.MAP (Code %d).\r\n", code);
  sys_error_box(text, static_cast<size_t>(n));
  // Five seconds through the transport's clock, so that tests need not wait.
  const NetWireIo* io = g_net_wire_io;
  const int64_t end = io->now_ms() + 5000;
  // poll may return early, so the remaining time is worked out again: waking after 2000 ms leaves
  // a wait of 3000.
  for (int64_t now = io->now_ms(); now < end; now = io->now_ms()) {
    io->poll(nullptr, 0, static_cast<int>(end - now));
  }
}

void net_client_message(int type, const char* text1, const char* text2, const char* text3) {
  // Building a std::string from a null pointer is undefined, so null becomes empty text.
  auto t = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  std::string text;
  switch (type) {
    case 1: text = constant(CLIENT_SECTION, "const104") + " " + t(text1); break;
    case 2: text = constant(CLIENT_SECTION, "const105") + " " + t(text1); break;
    case 3: text = constant(CLIENT_SECTION, "const106") + " " + t(text1) + t(text2); break;
    case 4: {
      // name ':' host ':' port, missing parts left out
      std::string parts;
      // "SRV", null and "5000" give "SRV:5000", with no doubled colon.
      for (const char* s : {text1, text2, text3}) {
        if (s == nullptr || *s == 0) continue;
        if (!parts.empty()) parts += ':';
        parts += s;
      }
      text = constant(CLIENT_SECTION, "const107") + " " + parts;
      break;
    }
    case 8: text = constant(CLIENT_SECTION, "const113") + " " + t(text1); break;
    case 13: text = constant(CLIENT_SECTION, "const120"); break;
    case 14: text = constant(CLIENT_SECTION, "const121"); break;
    default: text = t(text1); break;
  }
  say(constant(CLIENT_SECTION, "const100").c_str(), text);
}

// Only text1 is used; type 4 puts it on a second line behind the client section's wording.
void net_mode_message(int type, const char* text1, const char*, const char*) {
  std::string text;
  if (type == 2) {
    text = constant(MODE_SECTION, "const202");
  } else if (type == 4) {
    text = constant(MODE_SECTION, "const204") + "\n" + constant(CLIENT_SECTION, "const104") + " " +
           (text1 != nullptr ? text1 : "");
  } else {
    text = text1 != nullptr ? text1 : "";
  }
  say(constant(MODE_SECTION, "const200").c_str(), text);
}

// A nonzero error drops the "(notice) " prefix.
void net_notice_box(const char* text, int error) {
  const std::string title = constant(CLIENT_SECTION, "const100");
  say(title.c_str(), std::string(error ? "" : "(notice) ") + (text != nullptr ? text : ""));
}
