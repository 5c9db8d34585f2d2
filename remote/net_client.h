// The data-server client: SERVER.MAP, the 36 server slots and their
// connections, the remote channel driver and the request transaction.
//
// Invariants:
//  1. A slot's index is its server id: '0'-'9' -> 0-9, 'A'-'Z' -> 10-35.
//     Any other id has no slot; net_request answers 103 for it without
//     touching the table.
//  2. Slots that name the same host share one connection (NetConnection).
//     The connection counts its users; closing a slot drops its use and
//     the socket closes with the last one, so no slot ever keeps the number
//     of a socket that was closed under it.
//  3. The sequence number is kept per connection: 1 on the first request
//     after a connect, then +1 per request, wrapping from 65535 to 0. A
//     resend after a resynchronisation repeats the packed bytes as sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/remote.h"
#include "engines/wire/wire_format.h"
#include "interpreter/server_requests.h"
#include "remote/wire_transport.h"

constexpr int NET_SLOT_COUNT = 36;
constexpr int NET_HOST_MAX = 80;
constexpr uint16_t NET_DEFAULT_PORT = 5680;
constexpr size_t NET_KEY_TABLE_SIZE = 100;
constexpr size_t NET_SERVER_NAME_MAX = 194;  // a server-side name
constexpr size_t NET_MAP_PIECE = 80;         // characters per SERVER.MAP read

// One valid SERVER.MAP line. The texts live in the map's text block; port
// and extra are null when the line has none.
struct ServerMapEntry {
  uint8_t parent;
  uint8_t secure;
  const char* name;
  const char* host;
  const char* port;
  const char* extra;
};

// One TCP connection, shared by every slot that uses it.
struct NetConnection {
  NetWireConn wire;
  uint16_t sequence;  // of the last request sent
  uint16_t uses;      // slots that hold this connection
  // The server keeps one internal channel (65534) per session, and holds a
  // file there only for the one use in progress: the state opened there
  // last and not closed yet, or null. Compared only, never followed.
  const OpenFileState* internal_state;
};

struct ServerSlot {
  uint8_t slot_no;
  char host[NET_HOST_MAX + 1];
  uint32_t address;      // IPv4, host order
  uint8_t conn;          // 1 + index into the connection table, 0 none
  uint16_t port;
  uint8_t level;         // from the log-on reply; 0 before it
  uint8_t seed;
  uint8_t has_seed;      // the log-on reply of a server of level 2 or more gave seed
  uint8_t has_key_table;
  uint8_t key_table[NET_KEY_TABLE_SIZE];
  uint32_t send_waits;
  uint8_t shared_slot;   // 0, or 1 + the slot whose connection this one shares
  char version[10];
  uint8_t os_letter;     // 'W' or 'U'
  uint8_t os_after;      // the byte after it
  uint8_t parent;
  uint8_t secure;
  // The QVSERV process serving the connection (request 71), 0 unknown: a
  // RECONNECT asks the new process to end it, so that a hung server
  // cannot keep the session's task number and record locks.
  uint32_t server_pid;
};

// ---- SERVER.MAP and messages (server_map.cc) -----------------------------------
// Forgets the parsed map (unit tests, and the end of a session).
void net_server_map_reset();
// The parsed map of a file's contents, for tests that do not touch folders.
int net_parse_server_map_file(int fd);
// "An error occurred processing SERVER.MAP (Code n)." then a 5-second wait
// through the transport's clock.
void net_server_map_error(int code);
// Message boxes on standard error, worded from the constants file.
void net_client_message(int type, const char* text1, const char* text2, const char* text3);
void net_mode_message(int type, const char* text1, const char* text2, const char* text3);
void net_notice_box(const char* text, int error);

// ---- slots and connections (server_slots.cc) -----------------------------------
extern ServerSlot g_net_slots[NET_SLOT_COUNT];
extern NetConnection g_net_conns[NET_SLOT_COUNT];
// The local address bound before connecting ("" none): the setting
// [Data Server] LocalAddress of the settings file.
extern char g_net_local_address[64];
// The slot index of a server id, or -1.
int net_slot_index(char id);
int net_init();
// 0 failed, 1 new connection needed (image filled), 2 shared.
int net_lookup_server(DeviceEntry* device, ServerSlot* image);
// Clears the module, the slots and the failed-host list (unit tests).
void net_client_reset();
// The connection of a slot, or null.
NetConnection* net_slot_conn(const ServerSlot* slot);

// Resolves a host to its first IPv4 address (host order); false after the
// client message of the failure (a dotted address must name a host).
bool net_resolve_host(const char* host, uint32_t* address);
// Forgets the hosts that failed to connect (the end of the log-in).
void net_forget_failed_hosts();

// ---- log-in (net_login.cc) -------------------------------------------------------
// One entry of the log-in's server list: a slot (-1: the local host, which
// answers every proposal without an exchange), its IPv4 address (host
// order) and the last task number it answered (-2 not asked, -1 failed).
struct NetLoginEntry {
  int slot;
  uint32_t address;
  int32_t answer;
};
// Set once net_login_all has agreed the session's task number: a server
// connected after that (RECONNECT) is logged in by net_connect_server.
extern uint8_t g_net_logged_in;
int net_compare_servers(const NetLoginEntry& a, const NetLoginEntry& b);
// 1 when every data-server disk of the slot's host lies under an entry of
// the access list ({length, text} ... 0), else 0.
int net_check_disks(int slot, const uint8_t* list, size_t list_len);
// Log-on (65), client information (70) and task number (61) with the
// proposal: the number the server holds, -1 when 61 failed, -3 when the
// log-on failed, -4 when the server refused the client or one of its disks.
int32_t net_login_server(int slot, int32_t proposal);
// The passes of the task-number agreement; adopts the number: 1 ok, 0 failed.
int net_agree_task(NetLoginEntry* list, int count);
// Logs a new connection of a logged-in session in under the session's own
// number (accepted only as a command-line id is): 1 ok, 0 refused.
int net_login_again(int slot, uint32_t earlier_pid);

// The connection of the device that serves state (the current device
// first, as net_request chooses it), or null.
NetConnection* net_state_conn(OpenFileState* state);
// What request `code` on the internal channel (g_channel_no) makes the
// server hold there: a CLOSE of no program channel lets go of it (noted
// before the request is sent), an OPEN or ADD answered holds state.
void net_internal_note(NetConnection* conn, int code, OpenFileState* state, bool answered);

// ---- requests (remote_request.cc, remote_reply.cc) ------------------------------
// Builds the request for the current device into the request buffer;
// returns its length (0: the request cannot be built, g_io_status set).
size_t net_build_request(int code, OpenFileState* state, ServerSlot* slot);
// The server-side name; its length, or -1 when it would not fit (10).
int net_remote_file_name(OpenFileState* state, ServerSlot* slot, char* out);
// Stores a reply of len bytes (prefix included).
void net_parse_reply(int code, OpenFileState* state, uint8_t* reply, size_t len);
// SAVE of the current program (g_prog_xfer) to the channel's PROGRAM file.
void net_save_program();
// The request buffer and what the last build left for the parser.
extern uint8_t* g_net_request_buffer;
extern uint8_t g_net_alt_path;        // the alternative-path ("USR") flag
extern uint8_t g_net_rename_attempt;  // 0..3
extern char g_net_last_name[NET_SERVER_NAME_MAX + 1];
extern uint8_t g_net_sent_candidates;  // the last OPEN carried a candidate list
extern uint8_t g_net_first_candidate_disk;  // disk numbers (1-based) of the list's ends
extern uint8_t g_net_last_candidate_disk;
extern uint8_t g_net_request42_done;
// The record reads FIND .. EXTRACT RECORD (9-18), whose codes follow in a row.
inline bool net_is_read_request(int code) {
  return code >= DS_REQUEST_FIND && code <= DS_REQUEST_EXTRACT_RECORD;
}
// Status of a failed link (error 103).
constexpr ErrorFlagWord NET_LINK_FAILED = ERRF_FAILED | ERRF_GENERAL;
// The server's error number as status bits (the error table).
ErrorFlagWord net_error_status(int error);

// ---- the remote driver's per-state memory ---------------------------------------
// What the client keeps per open-file state: the server-side name stored
// at the first successful OPEN, and the key-description table of remote
// MSORT and SISAM files.
// The server opened the file on the client's channel number; a state kept
// in the client's cache after CLOSE is closed later from the internal
// channel, and that close must reach the server's channel of the open.
struct NetFileMemo {
  uint8_t name_len;
  char name[NET_SERVER_NAME_MAX + 1];
  uint8_t has_channel;
  uint16_t channel;  // the program channel of the last open
};
NetFileMemo* net_file_memo(OpenFileState* state);
void net_file_memo_drop(OpenFileState* state);
void net_file_memo_clear();
