// Connection and log-in to a foreign file server (see ffs_client.h): the
// SERVER.MAP entry and the user/password text of a DEV line, the TCP
// connection and the log-in exchange with its prompts.
//
// The password transform is obfuscation, not protection: anyone who knows
// the rotation count reads the password off the wire. Both the rotation
// count and the credential sent for Windows authentication are settings
// ([Foreign File Server] in the settings file) so that a server using other
// values can be matched without a rebuild.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "remote/ffs_client.h"
#include "remote/ffs_login.h"
#include "remote/net_client.h"
#include "remote/remote.h"
#include "remote/wire_transport.h"

// Replaceable hook that prompt() calls to ask for a user and password. It may be null, and a
// result other than 1 counts as not answered, so the kept text is then sent again unchanged.
FfsLoginPromptFn g_ffs_login_prompt = net_ffs_console_prompt;

namespace {

constexpr const char* SETTINGS_SECTION = "Foreign File Server";
constexpr const char* DEFAULT_CREDENTIAL = "QjmhsvbCqvp/FexcvqrEtje";
constexpr int DEFAULT_ROTATION = 3;
constexpr int MAX_DIALOGS = 3;
constexpr size_t HOST_NAME_MAX_SENT = 64;
constexpr size_t NAME_BYTE_MAX = 255;
// Holds the largest log-in request: 6 fixed bytes, 1+62 log-in text, 1+79 host and task, 1+255
// database name, 1 wait flag, 4 connection number and 1 numeric flag make 411.
constexpr size_t REQUEST_MAX = 512;

// open_socket returns the failures among these negated, so they must stay nonzero: 0 and above is
// a socket there.
enum Result : int {
  CONNECT_OK = 0,
  CONNECT_NO_ENTRY = 1,
  CONNECT_NO_ADDRESS = 2,
  CONNECT_BAD_TYPE = 3,
  CONNECT_NO_SOCKET = 4,
  CONNECT_NO_CONNECTION = 5,
  CONNECT_NO_DATABASE = 6,
  CONNECT_NO_RIVUREDU_FILE = 8,
};

uint16_t default_port(int type) { return type == 1 ? 5673 : type == 4 ? 5674 : 5675; }

// Sets the kept text: false (nothing kept) when it does not fit.
bool keep_text(FfsDevice* f, const uint8_t* text, size_t n) {
  if (n > FFS_LOGIN_MAX) return false;
  // The whole buffer is wiped first, so a shorter text leaves no tail of the previous one. The
  // source must therefore not point into f->login.
  explicit_bzero(f->login, sizeof f->login);
  std::memcpy(f->login, text, n);
  f->login_len = static_cast<uint8_t>(n);
  return true;
}

// The entry name and the user/password text of the device's argument.
bool split_argument(const DeviceEntry* d, FfsDevice* f, std::string* name) {
  const char* arg = d->argument;
  // An argument length at or beyond the field's size is cut to one byte less than the field.
  const size_t n = d->argument_length < sizeof d->argument ? d->argument_length : sizeof d->argument - 1;
  const char* colon = static_cast<const char*>(std::memchr(arg, ':', n));
  if (colon != nullptr) {
    name->assign(arg, static_cast<size_t>(colon - arg));
    // With "SRV:joe/pw" (n = 10) the colon is at 3, so the name is "SRV" and the kept text is the
    // 10 - 4 = 6 bytes "joe/pw".
    return keep_text(f, reinterpret_cast<const uint8_t*>(colon + 1), n - static_cast<size_t>(colon + 1 - arg));
  }
  name->assign(arg, n);
  // Without a colon the process-wide log-in applies; its first byte is its length. Failing that, a
  // lone "/" stands for an empty user and an empty password.
  if (g_oracle_login[0] != 0) return keep_text(f, g_oracle_login + 1, g_oracle_login[0]);
  return keep_text(f, reinterpret_cast<const uint8_t*>("/"), 1);
}

int find_entry(const std::string& name) {
  // A map that cannot be read gives the same -1 as a name that is not in it. Names must match
  // exactly, case included, and the first match wins.
  if (net_read_server_map() != 1) return -1;
  for (int i = 0; i < g_server_map_count; ++i) {
    if (g_server_map[i].name != nullptr && name == g_server_map[i].name) return i;
  }
  return -1;
}

// Connects a socket to the entry's host: the socket, or -result.
int open_socket(const ServerMapEntry& e, int type) {
  char port[8];
  if (e.port != nullptr && e.port[0] != 0) {
    std::snprintf(port, sizeof port, "%.6s", e.port);
  } else {
    std::snprintf(port, sizeof port, "%u", default_port(type));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (e.host == nullptr || getaddrinfo(e.host, port, &hints, &list) != 0 || list == nullptr) return -CONNECT_NO_ADDRESS;
  // The result tells how far the attempts got: it stays "no socket" unless some address yielded a
  // socket whose connection failed. The first address that connects ends the loop.
  int result = -CONNECT_NO_SOCKET;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      (void)net_socket_nodelay(fd);
      result = fd;
      break;
    }
    // Saved before close, which may change errno.
    g_os_errno = static_cast<uint32_t>(errno);
    close(fd);
    result = -CONNECT_NO_CONNECTION;
  }
  freeaddrinfo(list);
  return result;
}

// The log-in request of the kept text into out: its length.
size_t build_login(DeviceEntry* d, const FfsDevice* f, const ServerMapEntry& e, uint8_t* out) {
  size_t at = 6;
  out[2] = 0;
  out[3] = FFS_LOGIN;
  out[4] = 0;
  // The option number goes in the device's first log-in request only.
  out[5] = d->prefix_or_links;
  d->prefix_or_links = 0;
  out[at++] = f->login_len;
  std::memcpy(out + at, f->login, f->login_len);
  const uint8_t* slash = static_cast<const uint8_t*>(std::memchr(f->login, '/', f->login_len));
  // Just the request's copy is scrambled, from the byte after the first slash; the kept text stays
  // clear so that a later request can be built from it. For "joe/pw" pw is 4 and 2 bytes are
  // scrambled. A text without a slash goes out as it is.
  if (slash != nullptr) {
    const size_t pw = static_cast<size_t>(slash - f->login) + 1;
    net_ffs_scramble_password(out + at + pw, f->login_len - pw, net_ffs_rotation());
  }
  at += f->login_len;
  char host[HOST_NAME_MAX_SENT + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  char text[HOST_NAME_MAX_SENT + 16];
  const int tn = std::snprintf(text, sizeof text, "%s %d", host, g_process_task_no);
  // snprintf returns the length it wanted, not what it stored, so a cut text is counted as the 79
  // characters in the buffer.
  const size_t t = tn < 0 ? 0 : static_cast<size_t>(tn) < sizeof text ? static_cast<size_t>(tn) : sizeof text - 1;
  out[at++] = static_cast<uint8_t>(t);
  std::memcpy(out + at, text, t);
  at += t;
  const int type = d->foreign_type;
  // The map entry's extra text is sent for types 4 and 5; type 1 sends a zero length. One length
  // byte precedes it, hence the cut at 255.
  const size_t db = (type == 4 || type == 5) && e.extra != nullptr ? std::strlen(e.extra) : 0;
  const size_t dn = db < NAME_BYTE_MAX ? db : NAME_BYTE_MAX;
  out[at++] = static_cast<uint8_t>(dn);
  if (dn > 0) std::memcpy(out + at, e.extra, dn);
  at += dn;
  out[at++] = g_waitlock;
  be32_put(out + at, f->connection);
  at += 4;
  out[at++] = g_prm_sql_numeric_nulls != 0 ? 1 : 0;
  // The length field counts the whole request, itself included, so it can be filled in only at the
  // end.
  be16_put(out, static_cast<uint16_t>(at));
  return at;
}

// Reads past the text of a 154 reply in pieces: false on a failure.
bool skip_message(int fd, const uint8_t* header) {
  const uint16_t length = mem_load_be_word(header + FFS_RP_LENGTH);
  // The length includes the 10-byte header: 1300 leaves 1290 bytes, read as 1280 and then 10.
  // Bytes left unread here would be taken for the next reply's header.
  size_t rest = length > FFS_REPLY_HEADER ? length - FFS_REPLY_HEADER : 0;
  uint8_t piece[FFS_LOGIN_REPLY_MAX];
  while (rest > 0) {
    const size_t n = rest < sizeof piece ? rest : sizeof piece;
    if (net_ffs_recv_exact(fd, piece, n) != static_cast<long>(n)) return false;
    rest -= n;
  }
  return true;
}

// One prompt of the server type: the kept text is replaced only when the
// prompt was answered.
void prompt(const DeviceEntry* d, FfsDevice* f) {
  const char* section = d->foreign_type == 1 ? "Oracle" : d->foreign_type == 4 ? "MSSQL" : "MYSQL";
  const bool oracle = d->foreign_type == 1;
  char texts[4][128];
  // The keys follow the order of the prompt's fields, not their numbers: two texts before the
  // device name and two after it.
  const char* keys[4] = {oracle ? "const150" : "const210", oracle ? "const153" : "const213",
                         oracle ? "const151" : "const211", oracle ? "const152" : "const212"};
  for (int i = 0; i < 4; ++i) os_ini_get(g_path_constants_ini, section, keys[i], "", texts[i], sizeof texts[i]);
  char device[4] = {d->name[0], d->name[1], ':', 0};
  char user[FFS_PROMPT_FIELD_MAX + 1] = {};
  char password[FFS_PROMPT_FIELD_MAX + 1] = {};
  const uint8_t* slash = static_cast<const uint8_t*>(std::memchr(f->login, '/', f->login_len));
  const size_t un = slash != nullptr ? static_cast<size_t>(slash - f->login) : f->login_len;
  // The user from the kept text is offered as the starting value, cut to the field; the password
  // starts empty.
  std::memcpy(user, f->login, un < FFS_PROMPT_FIELD_MAX ? un : FFS_PROMPT_FIELD_MAX);
  const FfsLoginPrompt p{texts[0], texts[1], device, texts[2], texts[3]};
  if (g_ffs_login_prompt != nullptr && g_ffs_login_prompt(p, user, password) == 1) {
    // The hook may have filled the arrays to the end, and strlen below needs a terminator.
    user[FFS_PROMPT_FIELD_MAX] = 0;
    password[FFS_PROMPT_FIELD_MAX] = 0;
    uint8_t text[2 * FFS_PROMPT_FIELD_MAX + 1];
    const size_t u = std::strlen(user), w = std::strlen(password);
    std::memcpy(text, user, u);
    text[u] = '/';
    std::memcpy(text + u + 1, password, w);
    keep_text(f, text, u + 1 + w);
    explicit_bzero(text, sizeof text);
  }
  explicit_bzero(password, sizeof password);
}

// Steps 6 to 9: the exchange on a connected socket.
int log_in(DeviceEntry* d, FfsDevice* f, const ServerMapEntry& e) {
  uint8_t reply[FFS_REPLY_HEADER];
  if (net_ffs_recv_exact(f->fd, reply, sizeof reply) != static_cast<long>(sizeof reply)) return CONNECT_NO_DATABASE;
  // The server speaks first. When its ten bytes begin with 'S', the loop reads a reply header
  // before it sends anything; otherwise the log-in goes out at once.
  bool send = reply[0] != 'S';
  int dialogs = 0;
  uint8_t request[REQUEST_MAX];
  for (;;) {
    if (send) {
      const size_t n = build_login(d, f, e, request);
      const long sent = net_ffs_send_all(f->fd, request, n);
      explicit_bzero(request, sizeof request);
      if (sent < 0) return CONNECT_NO_DATABASE;
    }
    send = true;
    if (net_ffs_recv_header(f->fd, reply) != static_cast<long>(sizeof reply)) return CONNECT_NO_DATABASE;
    const uint8_t code = reply[FFS_RP_STATUS];
    // After the third prompt its answer is still sent, but then any reply except a completed
    // log-in ends the attempt, even a message piece or a request to send again.
    if (dialogs >= MAX_DIALOGS && code != FFS_LOGGED_IN) return CONNECT_NO_DATABASE;
    switch (code) {
      case FFS_LOGGED_IN:
        f->connection = mem_load_be_dword(reply + FFS_RP_NATIVE);
        return CONNECT_OK;
      case FFS_NEED_LOGIN_AUTH:
        // For type 4 with authentication number 0 the configured credential replaces the kept text
        // without a prompt, and the loop sends it. Other devices fall through to the prompt.
        if (d->foreign_type == 4 && net_ffs_auth_number(d) == 0) {
          std::string c = net_ffs_setting_credential();
          const bool kept = keep_text(f, reinterpret_cast<const uint8_t*>(c.data()), c.size());
          explicit_bzero(c.data(), c.size());
          if (!kept) return CONNECT_NO_DATABASE;
          break;
        }
        [[fallthrough]];
      case FFS_NEED_LOGIN:
        ++dialogs;
        prompt(d, f);
        break;
      case FFS_MESSAGE_PIECE:
        if (!skip_message(f->fd, reply)) return CONNECT_NO_DATABASE;
        // A message is not a request for the log-in, so the next pass just reads the following
        // reply.
        send = false;
        break;
      case FFS_SEND_AGAIN:
        break;
      case FFS_NO_RIVUREDU_FILE:
        return CONNECT_NO_RIVUREDU_FILE;
      default:
        return CONNECT_NO_DATABASE;
    }
  }
}

}  // namespace

int net_ffs_auth_number(const DeviceEntry* d) {
  // The DEV line's third field, which a foreign disk holds where a local
  // disk holds its subdirectory setting (0 stays 0).
  return d->subdir_chars;
}

int net_ffs_rotation() {
  char text[16];
  os_ini_get(g_path_settings_ini, SETTINGS_SECTION, "PasswordRotation", "", text, sizeof text);
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The whole text must be a number from 0 to 1048575; an empty setting, "3x" or "-1" gives the
  // default of 3.
  return text[0] != 0 && end != nullptr && *end == 0 && v >= 0 && v < 1 << 20 ? static_cast<int>(v) : DEFAULT_ROTATION;
}

std::string net_ffs_setting_credential() {
  // Room for one character more than the kept buffer takes, plus a terminator, so that a setting
  // that is too long can be refused by keep_text.
  char text[FFS_LOGIN_MAX + 2];
  const size_t n = os_ini_get(g_path_settings_ini, SETTINGS_SECTION, "WindowsCredential", DEFAULT_CREDENTIAL, text,
                              sizeof text);
  std::string c(text, n);
  explicit_bzero(text, sizeof text);
  return c;
}

// Rotates the n bytes left as one ring of bits, then inverts each byte. With 3 bits, 41 42 (hex)
// becomes 0A 12 and, inverted, F5 ED. The count wraps at n * 8, so a one-byte password turned by
// 11 bits is turned by 3.
void net_ffs_scramble_password(uint8_t* p, size_t n, int bits) {
  if (n == 0) return;
  const size_t total = n * 8;
  const size_t shift = static_cast<size_t>(bits) % total;
  const size_t bytes = shift / 8;
  const unsigned rest = static_cast<unsigned>(shift % 8);
  uint8_t copy[256];
  if (n > sizeof copy) return;
  std::memcpy(copy, p, n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t a = copy[(i + bytes) % n];
    const uint8_t b = copy[(i + bytes + 1) % n];
    const uint8_t rotated = rest == 0 ? a : static_cast<uint8_t>(a << rest | b >> (8 - rest));
    p[i] = static_cast<uint8_t>(~rotated);
  }
  explicit_bzero(copy, sizeof copy);
}

int net_ffs_connect(DeviceEntry* d, int reconnect) {
  const int type = d->foreign_type;
  if (type != 1 && type != 4 && type != 5) return CONNECT_BAD_TYPE;
  FfsDevice* f = net_ffs_device(d);
  if (f == nullptr) return CONNECT_NO_DATABASE;
  // A reconnect uses the kept text and map entry again; without an entry from an earlier
  // connection it is handled as a first one.
  const bool first = reconnect == 0 || f->map_index < 0;
  int result = CONNECT_OK;
  if (first) {
    std::string name;
    if (!split_argument(d, f, &name)) {
      result = CONNECT_NO_DATABASE;  // a text that the kept buffer cannot hold
    } else if ((f->map_index = find_entry(name)) < 0) {
      result = CONNECT_NO_ENTRY;
    }
  }
  if (result == CONNECT_OK) {
    // The old socket is closed before f->fd is overwritten, or it would stay open with nothing
    // referring to it.
    net_ffs_drop_connection(f);
    const ServerMapEntry& e = g_server_map[f->map_index];
    const int fd = open_socket(e, type);
    if (fd < 0) {
      result = -fd;
    } else {
      f->fd = fd;
      result = log_in(d, f, e);
    }
  }
  if (result != CONNECT_OK) {
    net_ffs_drop_connection(f);
    // A failed first connection discards the client state, so f must not be used after this. A
    // failed reconnect keeps the entry and the text, and can be tried again.
    if (first) net_ffs_forget(d);
  }
  return result;
}

// Finds the first enabled foreign disk whose map entry's name shares its first two characters with
// server. The socket is not looked at, so the disk found may have lost its connection.
DeviceEntry* net_ffs_disk_for_server(const char* server) {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->disabled || d->device_class != DEVCLASS_FOREIGN || d->ffs == nullptr) continue;
    const int m = d->ffs->map_index;
    if (m < 0 || m >= g_server_map_count || g_server_map[m].name == nullptr) continue;
    const char* name = g_server_map[m].name;
    // A one-character name matches only the same one-character server, since the terminator is
    // compared as the second character; an empty name never matches.
    if (name[0] == server[0] && name[0] != 0 && name[1] == server[1]) return d;
  }
  return nullptr;
}
