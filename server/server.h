// Public interface of the data server program QVSERV: one process per
// remote session, serving the requests of one connection through the same
// statement and driver code that vellum runs locally.
//
// Life of a process: srv_win_main (start, IPL) -> srv_session_run (adopt the
// socket, then receive -> check -> dispatch -> reply -> reset per request)
// -> RELEASE, a refused log-on or a broken connection ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interpreter/channel_types.h"
#include "values/value_cell.h"

// ---- settings ----------------------------------------------------------------
// Server settings, section [QVSERV] of "QVI.INI" in the configuration folder.
struct SrvSettings {
  uint32_t keep_idle = 300;      // KeepIdle: seconds of silence before the first probe
  uint32_t keep_interval = 30;   // KeepInterval: seconds between probes
  uint32_t keep_count = 4;       // KeepCount: unanswered probes that drop the peer
  uint32_t user_timeout = 420;   // UserTimeout: seconds a sent reply may stay unacknowledged
  bool event_source = true;      // EventSource: off behaves as an unregistered source
  bool small_lock_offsets = false;  // SmallLockOffsets: the compatibility marker
  // AllowExternal: SYSTEM, XCALL and API( in the programs the server runs.
  // Off, they answer 65535: those programs come from files clients can
  // write, and these statements run commands and libraries as the server.
  bool allow_external = false;
  // LogonDeadline: seconds a session may take to send its first request
  // (the log-on); past it the session ends without a reply, so that
  // connections that never speak cannot hold the listener's slots. 0: none.
  uint32_t logon_deadline = 5;
};
extern SrvSettings g_srv_settings;
void srv_settings_load();

// ---- the profile ------------------------------------------------------------------
// Sets the profile flags and installs the server forms of the shared
// routines in their tables and hooks.
void srv_profile_install();

// The statement table's server entries (srv_statements.cc): each slot and
// its handler; SYSTEM, XCALL and API( as the settings say.
struct SrvSlot {
  uint16_t slot;
  ValueHandler handler;
};
extern const SrvSlot SRV_SLOTS[];
extern const size_t SRV_SLOT_COUNT;
extern const uint16_t SRV_EXTERNAL_SLOTS[3];
void srv_statements_install();
ValueCell* verb_setterm_srv(ValueCell* top);
ValueCell* verb_release_srv(ValueCell* top);

// ---- the server's window and fonts (srv_fonts.cc) ----------------------------------
// The server's terminal window is the headless host; its fonts measure
// with fixed metrics. These forms replace the shared fitting, automatic
// sizing and page-document font when the profile is installed.
struct GuiLogFont;
struct GuiFontForms;
struct HeadlessHost;
int gui_fit_font_srv(const GuiLogFont* wanted, int point_size);
void gui_autosize_font_srv(int* changed);
void gui_document_font_srv(GuiLogFont* out);
extern const GuiFontForms GUI_FONT_FORMS_SERVER;
// The check marks of the server window's "&Terminal" menu: "&Autosize" and
// "&132 Columns" from their settings when either is on.
void srv_menu_marks();
// At start: the headless host as the server's window, the window settings
// read, the menu marks set.
void srv_window_start();
HeadlessHost* srv_window();

// ---- process start and end ------------------------------------------------------
// The program entry: returns the exit code.
int srv_win_main(int argc, char** argv);
// Takes the socket named by SVSOCKHNDL: keep-alive with the configured
// probe times, the user time-out and TCP_NODELAY. Any failure shows the
// "Socket Error" box and ends the process with exit code 1.
void srv_socket_adopt();
extern int g_srv_socket;
// The session state for serving requests (after the IPL): false when the
// I/O buffer cannot be had.
bool srv_interp_init();

// ---- event log ----------------------------------------------------------------------
enum SrvEventId : uint32_t {
  SRV_EVENT_START = 0x40000001,
  SRV_EVENT_END = 0x40000002,
  SRV_EVENT_REQUEST = 0x40000003,
  SRV_EVENT_REPLY = 0x40000004,
  SRV_EVENT_WAIT = 0x40000005,
  SRV_EVENT_FAILURE = 0x40000006,
  SRV_EVENT_NO_TERMINAL = 0x40000009,
  SRV_EVENT_IPL_FILE = 0x4000000A,
  SRV_EVENT_IPL_BUILT_IN = 0x4000000B,
  SRV_EVENT_SERVED = 0x4000000D,
};
constexpr uint32_t SRV_GROUP_NORMAL = 1, SRV_GROUP_TRANSACTION = 2, SRV_GROUP_DEBUG = 4;
constexpr size_t SRV_EVENT_DATA_MAX = 2048;  // raw data shown per event, in bytes
extern uint32_t g_srv_event_groups;  // from ELGROUP
// ELGROUP's text -> group mask (exact, case-sensitive; anything else 0).
uint32_t srv_event_groups_from(const char* text);
// 1 register, 2 deregister: true when events can be written.
bool srv_event_source(int action);
// Writes one event when its group is selected (see the id table in
// srv_event.cc); data and length serve 0x40000003 and 0x40000004, code
// serves 0x4000000D.
void srv_report_event(uint32_t id, size_t length, const uint8_t* data, unsigned code);
// The served-request name of a code: 1 with the name, 0 for a code without one.
int srv_request_name(unsigned code, const char** name);

// ---- task numbers ------------------------------------------------------------------
// Takes the first task number at or above the client's proposal by holding
// a one-byte lock at that offset of the file "TERMINAL" in the working
// folder, for as long as the process runs. Returns the number taken, or 0
// when none could be taken.
uint32_t srv_take_task_number(uint32_t proposed);
extern uint32_t g_srv_task_number;  // held; 0 before the first request 61

// ---- framing ---------------------------------------------------------------------------
constexpr size_t SRV_REQUEST_BUFFER = 196605 + 16;
extern uint8_t g_srv_request[SRV_REQUEST_BUFFER];
extern size_t g_srv_request_len;
extern uint8_t g_srv_open_pending;  // candidate parts left of a multi-part OPEN
// Receives the next request into g_srv_request: its length, 0 when a
// multi-part OPEN runs again, -1 when the session must end (closed, failed,
// a repeated request without a stored reply, or a quit request while
// waiting: then g_quit_now is set).
long srv_recv_request();
// Compresses, scrambles (not for LOAD's reply: `clear`), stores and sends a
// reply frame: its length, or -1.
long srv_send_reply(uint8_t* frame, size_t length, bool clear = false);
long srv_reply_status(int error);
// The record the I/O buffer holds after the key area (16-bit native length
// and data) as a data reply.
long srv_reply_data();
long srv_sock_recv(uint8_t* buffer, size_t maximum);
long srv_sock_send(const uint8_t* data, size_t length);
// The peer's IPv4 address as dotted text into a zero-filled buffer of n
// bytes (a v4-mapped IPv6 peer shown dotted); false when it cannot.
bool srv_peer_address(char* buffer, size_t n);
// Empties the framing state and starts the log-on deadline: until the
// first request has arrived whole, every wait for bytes ends at it.
void srv_frame_reset();
// Set when a receive ended because the log-on deadline passed.
extern uint8_t g_srv_logon_expired;
// The exit code of a session ended by the log-on deadline (svlisten logs
// the reason by it).
constexpr int SRV_EXIT_NO_LOGON = 2;

// ---- OPEN, ADD and CLOSE ------------------------------------------------------
// Requests 7 (add false) and 43 (add true) on g_srv_request: candidate
// parts, the extended block, the second-channel form and the reply.
void srv_serve_open(bool add);
// The server forms of OPEN (and ADD, which it opens alike) and CLOSE: the
// shared statements under the server profile (value-stack top with the
// name cell on top for OPEN; both raise on failure).
struct ValueCell;
ValueCell* verb_open_srv(ValueCell* top);
ValueCell* verb_close_srv(ValueCell* top);

// ---- file information and file statements (srv_files.cc) ----------------------
struct ServerRequestHeader;
struct WireRequestParts;
enum WireDecodeResult : int;
struct SrvFileRequest {
  const ServerRequestHeader* header;
  const WireRequestParts* parts;
};
// Requests 25, 34, 35 and 36: IND(, FID(, FST( and XFD( of the server.
void srv_serve_file_info(const SrvFileRequest& rq);
// Requests 0-6, 26, 27, 30, 32, 33, 37 and 44: the create and maintenance
// statements (raise on failure; the empty reply on success).
void srv_serve_file_statement(const SrvFileRequest& rq);

// ---- request 69 ----------------------------------------------------------------
// One operation on the current DLINK channel: the shared DLINK layer, which
// under the profile takes its link data from the channel's link record.
void dict_dlink_io_srv();

// ---- request 70 --------------------------------------------------------------------
// The client's session information as received (version, platform, host
// name, user name), kept for the session.
extern uint8_t g_srv_session_info[92];

// ---- dictionary requests (srv_dictionary.cc) ------------------------------------
// Requests 66, 67 and 68: a format, a logical file's definition and a
// printer's mnemonic table from this server's QKDBD in the client's folder.
void srv_serve_format_include(const WireRequestParts& parts);
void srv_serve_link_include(const WireRequestParts& parts);
void srv_serve_printer_table(const ServerRequestHeader& h, const WireRequestParts& parts);
// The FORMAT statements of the server (the shared statement under the
// profile), and the entry requests 66 runs them through (tests put a
// wrapper there).
ValueCell* verb_format_srv(ValueCell* top);
extern ValueCell* (*g_srv_format_statement)(ValueCell* top);

// ---- request checks ----------------------------------------------------------------
// Verifies every length and count the code's row uses against the request's
// total before anything runs: 0, or 32 (the request cannot be unpacked).
// The decoded header and parts, and the decoder's result, go to the
// callers that pass places for them (the dispatch, which needs them next).
int srv_request_check(const uint8_t* frame, size_t length, ServerRequestHeader* decoded_h = nullptr,
                      WireRequestParts* decoded_parts = nullptr, WireDecodeResult* decoded = nullptr);
// The walkers of payload sections, bounded by what they are given: false
// when a section reaches past `n`.
bool srv_walk_candidates(const uint8_t* p, size_t n, unsigned count);
bool srv_walk_keydefs(const uint8_t* p, size_t n, uint32_t count);

// ---- session loop --------------------------------------------------------------------
// Runs until the session ends; returns the exit code of the process.
int srv_session_run();
void srv_session_reset();
// Serves the request in g_srv_request (g_srv_request_len bytes) inside its
// recovery point, then resets: false when the session must end.
bool srv_serve_request();
// Request dispatch: answers one checked request (raises on errors; the
// session loop's recovery point answers them). False: end the session.
bool srv_dispatch(const uint8_t* frame, size_t length);
void srv_dispatch_reset();
extern uint8_t g_srv_session_over;  // the dispatch ended the session
extern int g_srv_last_send;         // result of the last send: below 1 ends the session

// ---- errors ------------------------------------------------------------------------
// Raises the BASIC error for g_io_status (bit 30 set): one exact value.
// With the error guard set the number is stored there, the channel context
// saved and 0 returned.
int err_raise_from_flags(int fallback);
// The server's status mapping (installed as err_flags_to_basic's table).
int err_flags_to_basic_srv(ErrorFlagWord status);

// ---- request 71: sessions registered in the working folder ------------------------
// Registers this process (pid, start time, client address, task number) in
// a file of its own, mode 0600; removed by srv_registry_remove.
bool srv_registry_write();
void srv_registry_remove();
// The listener's sweep of the current folder's registry: removes every
// entry whose process is gone or is no longer a QVSERV of this folder (its
// pid taken by another program, or the process serving another folder),
// so that a session killed with -9 leaves nothing behind. program: the
// QVSERV the listener starts. The number of entries left.
size_t srv_registry_sweep(const char* program);
// Ends pid with SIGKILL when it is a QVSERV registered in this working
// folder for the same client address and, when this session holds a task
// number, the same number. True when it was ended.
bool srv_kill_process(uint32_t pid);

// ---- name confinement ------------------------------------------------------------
// Installs the guard through which every path the file layer builds must
// pass: inside a class-0 disk or a SET PREFIX directory, and none of the
// server's own files; else error 13 (absolute name) or 12 (relative).
void srv_confine_install();

// ---- the access list (srv_access.cc) ---------------------------------------------
// Reads the client's section of "TCBSERV.TXT" into the session's list: 1
// allowed (no file, or a section), 0 refused (no section for the address,
// an unreadable file, no peer address).
int srv_load_client_access();
// The list of a file's text for an address: 1 when a section covers it.
// *dropped counts the over-long lines left out.
int srv_access_parse(const std::string& text, const char* address, std::vector<uint8_t>* list,
                     int* dropped);
// The textual rule on a name as the client sent it: 1 allowed, 0 refused.
int srv_path_allowed(const char* name, size_t n);
// The canonical rule on a Linux path (component boundaries, links resolved).
bool srv_path_allowed_canonical(const char* native);
// The same rule on a path whose folder is not there: the nearest folder
// above it that is there lies inside the list (or there is no list).
bool srv_path_missing_allowed(const char* native);
// The list as the log-on reply carries it (empty: every name allowed).
const std::vector<uint8_t>& srv_access_list();
// Makes list the session's (the log-on's last step; tests).
void srv_access_use(const std::vector<uint8_t>& list);
// Whether this session has loaded its list (log-on, or its first request).
bool srv_access_loaded();
void srv_access_reset();
