// The session's log-in to its data servers: one log-on per connection, one
// task number that every server holds for the session, then each server's
// session start (scrambling for SECURE servers, request 62, the session
// options of request 64).
//
// Agreement invariant: the proposal only ever rises. A server answers the
// first number at or above the proposal that it can hold; an answer below
// it (a server that can hold none answers 0) fails the agreement with
// message 14 instead of pulling the proposal down, so two servers can never
// swing it back and forth and the passes end.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/task_id.h"
#include "remote/net_client.h"
#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"

uint8_t g_net_logged_in = 0;

namespace {

constexpr int LOGIN_MAX = 37;  // 36 connections and the local entry
constexpr int32_t ANSWER_NOT_ASKED = -2;
constexpr int32_t ANSWER_FAILED = -1;
constexpr int32_t ANSWER_NO_REQUEST = -3;
constexpr int32_t ANSWER_REFUSED = -4;

DeviceEntry* login_disk(int slot) { return file_dev_by_disk(slot); }

void disable_login_disk(int slot) {
  DeviceEntry* d = login_disk(slot);
  if (d != nullptr) d->disabled = 1;
}

// Sends one request on the slot's log-in disk; the status bits.
ErrorFlagWord login_request(int slot, int code) {
  DeviceEntry* const saved = g_cur_device;
  g_cur_device = login_disk(slot);
  const ErrorFlagWord status = g_cur_device != nullptr ? net_request(nullptr, code) : NET_LINK_FAILED;
  g_cur_device = saved;
  return status;
}

void send_client_info(int slot) {
  char host[WIRE_INFO_HOST_SIZE] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  const char* user = std::getenv("USER");
  if (user == nullptr) {
    const passwd* pw = getpwuid(getuid());
    user = pw != nullptr ? pw->pw_name : "";
  }
  uint8_t info[WIRE_INFO_SIZE];
  g_ds_extra = info;
  g_ds_extra_len = static_cast<uint32_t>(wire_put_client_info(info, host, user));
  login_request(slot, DS_REQUEST_CLIENT_INFO);
  g_io_status = 0;
}

// Request 61 with the proposal: the number held, or -1.
int32_t ask_task_number(int slot, int32_t proposal) {
  g_ds_arg = static_cast<uint32_t>(proposal);
  if (login_request(slot, DS_REQUEST_TASK_NUMBER) != 0) return ANSWER_FAILED;
  return static_cast<int32_t>(g_ds_reply_value & 0x7FFFFFFF);
}

// Request 71: the serving process's id, kept in the slot. With an earlier
// process id the new server first ends that process when it is one of
// this client's own sessions (the server checks), so that a server left
// hung by a broken connection frees the task number and its locks.
void ask_process_id(int slot, uint32_t earlier_pid) {
  g_ds_arg = earlier_pid;
  if (login_request(slot, DS_REQUEST_PROCESS_ID) == 0) g_net_slots[slot].server_pid = g_ds_reply_value;
  g_ds_arg = 0;
  g_io_status = 0;
}

// Request 65 and what its reply gives the slot: 1 accepted, or the
// failure's answer (-3 no reply, -4 refused) after its message.
int32_t log_on(int slot) {
  ServerSlot& s = g_net_slots[slot];
  if (login_request(slot, DS_REQUEST_LOGON) != 0 || g_ds_extra == nullptr) {
    net_mode_message(4, s.host, nullptr, nullptr);
    return ANSWER_NO_REQUEST;
  }
  WireLogonReply reply;
  const uint8_t* frame = g_ds_extra - WIRE_PREFIX_SIZE;
  if (!wire_parse_logon(frame, g_ds_reply_value + WIRE_PREFIX_SIZE, &reply)) {
    net_mode_message(4, s.host, nullptr, nullptr);
    return ANSWER_NO_REQUEST;
  }
  if (reply.refused) {
    net_client_message(3, s.host, " (Client Rejected)    ", nullptr);
    disable_login_disk(slot);
    return ANSWER_REFUSED;
  }
  std::memcpy(s.version, reply.version, sizeof reply.version);
  s.os_letter = reply.os;
  s.os_after = frame[WIRE_PREFIX_SIZE + 11];
  s.level = reply.level;
  // Servers of level 2 or more choose the seed of their scrambling.
  s.seed = reply.seed;
  s.has_seed = reply.level >= 2 ? 1 : 0;
  if (reply.list != nullptr && !net_check_disks(slot, reply.list, reply.list_len)) {
    char text[] = " (   Rejected)    ";
    const DeviceEntry* d = login_disk(slot);
    if (d != nullptr) std::memcpy(text + 2, d->name, 2);
    net_client_message(3, s.host, text, nullptr);
    disable_login_disk(slot);
    return ANSWER_REFUSED;
  }
  return 1;
}

bool same_text(const char* a, const char* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Scrambling of a SECURE slot from its agreed seed: false after the
// SERVER.MAP message of the failure.
bool start_scrambling(int slot) {
  ServerSlot& s = g_net_slots[slot];
  if (!s.secure) return true;
  if (s.level < 2 || !s.has_seed) {
    net_server_map_error(3);
    return false;
  }
  wire_key_table(s.seed, s.key_table);
  s.has_key_table = 1;
  return true;
}

void start_session(int slot) {
  login_request(slot, DS_REQUEST_START);
  uint8_t switches[WIRE_SWITCH_COUNT];
  for (int i = 0; i < PRM_FLAG_COUNT && i < static_cast<int>(WIRE_SWITCH_COUNT); ++i) {
    switches[i] = *prm_flag(i);
  }
  g_ds_extra = switches;
  g_ds_extra_len = WIRE_SWITCH_COUNT;
  login_request(slot, DS_REQUEST_SESSION_OPTIONS);
  g_io_status = 0;
}

bool local_address(uint32_t* address) {
  char name[NET_HOST_MAX + 1] = {};
  if (gethostname(name, NET_HOST_MAX) != 0) {
    g_os_errno = static_cast<uint32_t>(errno);
    return false;
  }
  return net_resolve_host(name, address);
}

}  // namespace

int net_compare_servers(const NetLoginEntry& a, const NetLoginEntry& b) {
  if (a.address < b.address) return -1;
  return a.address > b.address ? 1 : 0;
}

int net_check_disks(int slot, const uint8_t* list, size_t list_len) {
  const DeviceEntry* login = login_disk(slot);
  if (login == nullptr || login->argument_length < 2) return 1;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (!d.in_use || d.device_class != DEVCLASS_SERVER || d.prefix_or_links) continue;
    if (d.argument_length <= 3 || d.argument[2] != ':' || !same_text(d.argument, login->argument, 2)) continue;
    const char* path = d.argument + 3;
    const size_t path_len = d.argument_length - 3u;
    bool accepted = false;
    for (size_t at = 0; at < list_len && list[at] != 0 && !accepted; at += 1 + list[at]) {
      const size_t n = list[at];
      if (at + 1 + n > list_len) break;
      accepted = n <= path_len && same_text(path, reinterpret_cast<const char*>(list + at + 1), n);
    }
    if (!accepted) return 0;
  }
  return 1;
}

int32_t net_login_server(int slot, int32_t proposal) {
  if (slot < 0) return proposal;
  const int32_t on = log_on(slot);
  if (on < 0) return on;
  send_client_info(slot);
  const int32_t answer = ask_task_number(slot, proposal);
  if (answer < 0) disable_login_disk(slot);
  return answer;
}

int net_agree_task(NetLoginEntry* list, int count) {
  int32_t p = 0;
  if (g_task_id_given) {
    char id[TASK_ID_SIZE + 1] = {};
    std::memcpy(id, g_task_id, TASK_ID_SIZE);
    p = task_id_to_number(id);
    if (p < 0) {
      char text[64];
      std::snprintf(text, sizeof text, "ERROR: Invalid Task ID specified: %s", id);
      net_notice_box(text, 1);
      return 0;
    }
  }
  for (int i = 0; i < count; ++i) list[i].answer = ANSWER_NOT_ASKED;
  for (;;) {
    bool restarted = false;
    for (int i = 0; i < count && !restarted; ++i) {
      NetLoginEntry& e = list[i];
      if (e.answer == p || e.answer == ANSWER_FAILED) continue;
      e.answer = net_login_server(e.slot, p);
      if (e.answer == ANSWER_NO_REQUEST || e.answer == ANSWER_REFUSED) return 0;
      if (e.answer == ANSWER_FAILED || e.answer == p) continue;
      if (g_task_id_given) continue;
      if (e.answer < p) {
        net_client_message(14, nullptr, nullptr, nullptr);
        return 0;
      }
      p = e.answer;
      restarted = true;
    }
    if (!restarted) break;
  }
  if (g_task_id_given) {
    for (int i = 0; i < count; ++i) {
      const int32_t a = list[i].answer;
      if (a != ANSWER_NOT_ASKED && a != ANSWER_FAILED && a != p) {
        net_client_message(14, nullptr, nullptr, nullptr);
        return 0;
      }
    }
  }
  return task_set_own_id(p);
}

int net_login_all() {
  NetLoginEntry list[LOGIN_MAX];
  int count = 0;
  bool seen[NET_SLOT_COUNT + 1] = {};
  for (int i = 0; i < NET_SLOT_COUNT; ++i) {
    const ServerSlot& s = g_net_slots[i];
    if (net_slot_conn(&s) == nullptr || seen[s.conn]) continue;
    seen[s.conn] = true;
    list[count++] = NetLoginEntry{i, s.address, ANSWER_NOT_ASKED};
  }
  if (count == 0) {
    list[count++] = NetLoginEntry{-1, 0, ANSWER_NOT_ASKED};
  } else {
    uint32_t here = 0;
    if (!local_address(&here)) return 0;
    bool local_is_server = false;
    for (int i = 0; i < count; ++i) local_is_server = local_is_server || list[i].address == here;
    if (!local_is_server) list[count++] = NetLoginEntry{-1, here, ANSWER_NOT_ASKED};
  }
  std::stable_sort(list, list + count, [](const NetLoginEntry& a, const NetLoginEntry& b) {
    return net_compare_servers(a, b) < 0;
  });
  if (!net_agree_task(list, count)) return 0;
  DeviceEntry* const saved = g_cur_device;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const int slot = list[i].slot;
    if (slot < 0 || list[i].answer == ANSWER_FAILED) continue;
    ok = start_scrambling(slot);
    if (ok) {
      start_session(slot);
      ask_process_id(slot, 0);
    }
  }
  g_cur_device = saved;
  net_forget_failed_hosts();
  if (ok) g_net_logged_in = 1;
  return ok ? 1 : 0;
}

int net_login_again(int slot, uint32_t earlier_pid) {
  const int32_t own = g_task_ordinal;
  // The QVSERV this session left frees the number only once it sees its
  // socket closed: a higher answer is asked again for up to a second.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (log_on(slot) != 1) return 0;
    ServerSlot& s = g_net_slots[slot];
    s.has_key_table = 0;
    send_client_info(slot);
    // Ended before the number is asked: a hung earlier server would hold it.
    if (attempt == 0 && earlier_pid != 0) ask_process_id(slot, earlier_pid);
    const int32_t answer = ask_task_number(slot, own);
    if (answer == own) {
      if (!start_scrambling(slot)) return 0;
      start_session(slot);
      ask_process_id(slot, 0);
      return 1;
    }
    if (answer < own) return 0;
    usleep(100 * 1000);
  }
  return 0;
}
