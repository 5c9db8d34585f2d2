// The 36 server slots: looking a disk's server up in SERVER.MAP,
// connecting (one TCP connection per host, shared between ids), copying
// the shared settings after the log-in, and closing.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interpreter/os_env.h"
#include "interpreter/task_id.h"
#include "remote/net_client.h"

namespace {

// Together with s_unusable this remembers the outcome of the first net_init, so SERVER.MAP is read
// once and a failed start stays failed until net_client_reset.
bool s_initialised = false;
bool s_unusable = false;
// Hosts whose connect failed. Lookups refuse them at once instead of waiting for the same failure
// for another disk.
char s_failed_hosts[NET_SLOT_COUNT][NET_HOST_MAX + 1];
int s_failed_count = 0;

bool host_failed(const char* host) {
  for (int i = 0; i < s_failed_count; ++i) {
    if (std::strcmp(s_failed_hosts[i], host) == 0) return true;
  }
  return false;
}

// A host already listed or a full table is ignored, which keeps the count within the array.
void note_failed_host(const char* host) {
  if (s_failed_count >= NET_SLOT_COUNT || host_failed(host)) return;
  std::snprintf(s_failed_hosts[s_failed_count++], NET_HOST_MAX + 1, "%s", host);
}

// A port is a decimal number from 1 to 65535; 0 for anything else.
uint16_t port_number(const char* text) {
  // No port text at all means the default port, while an empty text is an error and gives 0.
  if (text == nullptr) return NET_DEFAULT_PORT;
  uint32_t v = 0;
  if (*text == 0) return 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    // Testing after each digit stops v before it can overflow: it never gets past 655359, however
    // long the text is.
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

// The first character decides the path: a letter goes to name lookup, a digit must be a dotted
// IPv4 address, and anything else, an empty host included, is refused with message 1. The address
// is handed back in host byte order, and is left untouched on failure.
bool net_resolve_host(const char* host, uint32_t* address) {
  const char c = host[0];
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (letter) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
      net_client_message(1, host, nullptr, nullptr);
      return false;
    }
    *address = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(list);
    return true;
  }
  if (c >= '0' && c <= '9') {
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1) {
      net_client_message(2, host, nullptr, nullptr);
      return false;
    }
    // The dotted address must name a host.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when no name exists; without it the numeric text would come
    // back as a success.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
      net_client_message(2, host, nullptr, nullptr);
      return false;
    }
    *address = ntohl(a.s_addr);
    return true;
  }
  net_client_message(1, host, nullptr, nullptr);
  return false;
}

namespace {

// A use count of 0 is what marks an entry as free. The entry is not reserved here, so the caller
// must set its count before anyone searches again.
int free_conn() {
  for (int i = 0; i < NET_SLOT_COUNT; ++i) {
    if (g_net_conns[i].uses == 0) return i;
  }
  return -1;
}

// Drops a slot's use of its connection; the socket closes with the last.
void release_conn(ServerSlot* slot) {
  // Connection numbers are stored one higher than their index, so 0 means none and releasing a
  // slot twice does nothing the second time.
  if (slot->conn == 0 || slot->conn > NET_SLOT_COUNT) return;
  NetConnection* c = &g_net_conns[slot->conn - 1];
  slot->conn = 0;
  if (c->uses > 0) --c->uses;
  if (c->uses == 0 && c->wire.fd >= 0) {
    if (close(c->wire.fd) != 0) g_os_errno = static_cast<uint32_t>(errno);
    // net_slot_conn tests for a negative descriptor, so a closed connection must not keep its old
    // number.
    c->wire.fd = -1;
  }
}

}  // namespace

ServerSlot g_net_slots[NET_SLOT_COUNT];
NetConnection g_net_conns[NET_SLOT_COUNT];
ServerSlot* g_server_slots = g_net_slots;
char g_net_local_address[64] = "";

// Maps '0' to '9' onto 0 to 9 and 'A' to 'Z' onto 10 to 35. Lower case and other characters give
// -1, which callers must test before indexing.
int net_slot_index(char id) {
  if (id >= '0' && id <= '9') return id - '0';
  if (id >= 'A' && id <= 'Z') return id - 'A' + 10;
  return -1;
}

// Null covers both a slot without a connection and one whose socket is closed. A non-null result
// also proves that slot->conn is in range.
NetConnection* net_slot_conn(const ServerSlot* slot) {
  if (slot->conn == 0 || slot->conn > NET_SLOT_COUNT) return nullptr;
  NetConnection* c = &g_net_conns[slot->conn - 1];
  return c->wire.fd >= 0 ? c : nullptr;
}

void net_client_reset() {
  // Sockets are closed before the tables are cleared, since the cleared entries would no longer
  // hold their descriptors.
  for (ServerSlot& s : g_net_slots) release_conn(&s);
  for (int i = 0; i < NET_SLOT_COUNT; ++i) {
    g_net_slots[i] = ServerSlot{};
    g_net_conns[i] = NetConnection{};
  }
  s_failed_count = 0;
  s_initialised = false;
  s_unusable = false;
  g_net_logged_in = 0;
  net_server_map_reset();
  net_file_memo_clear();
}

int net_init() {
  if (s_initialised) return s_unusable ? 0 : 1;
  s_initialised = true;
  s_failed_count = 0;
  // An address that is already set wins over the settings file; when it stays empty,
  // net_connect_server skips the bind.
  if (g_net_local_address[0] == 0 && g_path_settings_ini[0] != 0) {
    os_ini_get(g_path_settings_ini, "Data Server", "LocalAddress", "", g_net_local_address,
               sizeof g_net_local_address);
  }
  switch (net_read_server_map()) {
    case 1: return 1;
    case 2: net_client_message(13, nullptr, nullptr, nullptr); break;
    case 3: net_mode_message(2, nullptr, nullptr, nullptr); break;
    default: break;
  }
  s_unusable = true;
  return 0;
}

// Returns 0 for failure, 1 when the caller must open a new connection, and 2 when another slot's
// connection is shared. The image is changed only for 1 and 2.
int net_lookup_server(DeviceEntry* device, ServerSlot* image) {
  char name[NET_HOST_MAX + 1];
  size_t n = 0;
  // The server name is the part of the disk's argument before the colon: "MAIN:X" looks up "MAIN".
  while (n < device->argument_length && n < NET_HOST_MAX && device->argument[n] != ':' &&
         device->argument[n] != 0) {
    name[n] = device->argument[n];
    ++n;
  }
  name[n] = 0;
  if (g_server_map_count == 0) {
    net_client_message(8, name, nullptr, nullptr);
    return 0;
  }
  const ServerMapEntry* entry = nullptr;
  for (int i = 0; i < g_server_map_count; ++i) {
    const ServerMapEntry& e = g_server_map[i];
    if (e.name[0] == 0) {
      net_client_message(4, e.name, e.host, e.port);
      // A map entry without a name is reported, but the search goes on to the later entries.
      continue;
    }
    if (std::strcmp(e.name, name) == 0) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    net_client_message(8, name, nullptr, nullptr);
    return 0;
  }
  const uint16_t port = port_number(entry->port);
  if (entry->host == nullptr || entry->host[0] == 0 || port == 0 ||
      std::strlen(entry->host) > NET_HOST_MAX) {
    net_client_message(4, entry->name, entry->host, entry->port);
    return 0;
  }
  // No message here: the user got one when the connect failed.
  if (host_failed(entry->host)) return 0;
  uint32_t address = 0;
  if (!net_resolve_host(entry->host, &address)) return 0;
  const int index = net_slot_index(device->name[1]);
  // Sharing goes by the host text as the map spells it, so two spellings of one host get separate
  // connections.
  for (int j = 0; j < NET_SLOT_COUNT; ++j) {
    const ServerSlot& other = g_net_slots[j];
    if (j == index || net_slot_conn(&other) == nullptr) continue;
    if (std::strcmp(other.host, entry->host) != 0) continue;
    *image = other;
    // The copy carries the other slot's number, so this slot's own is put back. shared_slot is one
    // higher than the index: disk A sharing with disk 3 gets slot_no 10 and shared_slot 4.
    image->slot_no = static_cast<uint8_t>(index);
    image->shared_slot = static_cast<uint8_t>(j + 1);
    std::memcpy(image->key_table, other.key_table, NET_KEY_TABLE_SIZE);
    // The use is counted here already, so the caller must store the image or the count would never
    // fall back to 0.
    ++g_net_conns[other.conn - 1].uses;
    return 2;
  }
  *image = ServerSlot{};
  std::snprintf(image->host, sizeof image->host, "%s", entry->host);
  image->address = address;
  image->port = port;
  image->secure = entry->secure;
  image->parent = entry->parent;
  return 1;
}

// Works on a copy of the slot and stores it once the connection stands. Returns 1 when the slot is
// connected, otherwise 0 with the slot left without a connection.
int net_connect_server(DeviceEntry* device) {
  const int index = net_slot_index(device->name[1]);
  if (index < 0) return 0;
  if (!net_init()) return 0;
  ServerSlot* slot = &g_net_slots[index];
  // Read before the slot is overwritten, because net_login_again needs the process number of the
  // earlier server.
  const uint32_t earlier_pid = slot->server_pid;
  // Releasing first lets a reconnect start a fresh socket if this slot was the last user; if other
  // slots still use the connection, the lookup finds it and shares it again.
  release_conn(slot);
  ServerSlot image = *slot;
  const int found = net_lookup_server(device, &image);
  if (found == 0) return 0;
  if (found == 2) {
    *slot = image;
    return 1;
  }
  const int ci = free_conn();
  if (ci < 0) return 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_os_errno = static_cast<uint32_t>(errno);
    return 0;
  }
  // Lingering is on with one second, so close waits up to that long for unsent data.
  const linger lg{1, 1};
  bool ok = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
  if (!ok) g_os_errno = static_cast<uint32_t>(errno);
  ok = ok && net_socket_nodelay(fd);
  if (ok && g_net_local_address[0] != 0) {
    // The port stays zero, so the system picks the local port and only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, g_net_local_address, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      g_os_errno = static_cast<uint32_t>(errno);
      ok = false;
    }
  }
  if (!ok) {
    close(fd);
    return 0;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(image.port);
  sa.sin_addr.s_addr = htonl(image.address);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // errno is saved before close, which may change it.
    g_os_errno = static_cast<uint32_t>(errno);
    close(fd);
    // Only a failed connect marks the host; a failed socket option or bind is local and leaves it
    // open to another try.
    note_failed_host(image.host);
    net_client_message(3, image.host, nullptr, nullptr);
    return 0;
  }
  NetConnection* c = &g_net_conns[ci];
  *c = NetConnection{};
  c->wire.fd = fd;
  // Without the time-out the replies are waited for by poll, as before.
  c->wire.recv_slice = net_socket_recv_slice(fd);
  c->uses = 1;
  image.conn = static_cast<uint8_t>(ci + 1);
  image.slot_no = static_cast<uint8_t>(index);
  *slot = image;
  // A server connected after the session's log-in (RECONNECT) must know
  // the session, its number and its access list like the others.
  if (g_net_logged_in && !net_login_again(index, earlier_pid)) {
    release_conn(slot);
    return 0;
  }
  return 1;
}

// Finds a connected server disk whose argument up to the colon equals the name exactly: "MAIN" of
// length 4 matches "MAIN:X" but not "MAIN2". Null when there is none.
DeviceEntry* net_find_server_device(const char* name, size_t len) {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->device_class != DEVCLASS_SERVER) continue;
    const int index = net_slot_index(d->name[1]);
    if (index < 0 || net_slot_conn(&g_net_slots[index]) == nullptr) continue;
    const void* colon = std::memchr(d->argument, ':', d->argument_length);
    const size_t n = colon != nullptr ? static_cast<size_t>(static_cast<const char*>(colon) - d->argument)
                                      : d->argument_length;
    if (n == len && std::memcmp(d->argument, name, len) == 0) return d;
  }
  return nullptr;
}

void net_slots_fixup() {
  for (int i = 0; i < NET_SLOT_COUNT; ++i) {
    ServerSlot& s = g_net_slots[i];
    if (s.shared_slot != 0) {
      const ServerSlot& from = g_net_slots[s.shared_slot - 1];
      s.os_letter = from.os_letter;
      s.os_after = from.os_after;
    }
    if (s.conn == 0) continue;
    // The lowest slot on a connection is the source for all later ones; when the outer loop
    // reaches those, they already hold equal values.
    for (int j = i + 1; j < NET_SLOT_COUNT; ++j) {
      ServerSlot& t = g_net_slots[j];
      if (t.conn != s.conn) continue;
      t.level = s.level;
      t.seed = s.seed;
      t.has_seed = s.has_seed;
      t.secure = s.secure;
      t.has_key_table = s.has_key_table;
      t.server_pid = s.server_pid;
      std::memcpy(t.key_table, s.key_table, NET_KEY_TABLE_SIZE);
    }
  }
}

// A null device releases every slot. With a device only its slot lets go, so a shared socket stays
// open for the others.
void net_close_server(DeviceEntry* device) {
  if (device != nullptr) {
    const int index = net_slot_index(device->name[1]);
    if (index >= 0) release_conn(&g_net_slots[index]);
    return;
  }
  for (ServerSlot& s : g_net_slots) release_conn(&s);
}

void net_release_servers() {
  bool told[NET_SLOT_COUNT] = {};
  DeviceEntry* const saved = g_cur_device;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->device_class != DEVCLASS_SERVER) continue;
    const int index = net_slot_index(d->name[1]);
    if (index < 0) continue;
    const ServerSlot& slot = g_net_slots[index];
    // One RELEASE per connection: the server ends with the first.
    if (net_slot_conn(&slot) == nullptr || told[slot.conn - 1]) continue;
    told[slot.conn - 1] = true;
    // net_request is given no device, so the target is set through g_cur_device and put back after
    // the loop.
    g_cur_device = d;
    net_request(nullptr, DS_REQUEST_RELEASE);
  }
  g_cur_device = saved;
  // A failed RELEASE must not leave its status behind, as the connections are closed next in any
  // case.
  g_io_status = 0;
  net_close_server(nullptr);
}

// The next lookup tries every host again; the old names stay in the array but lie beyond the
// count.
void net_forget_failed_hosts() { s_failed_count = 0; }
