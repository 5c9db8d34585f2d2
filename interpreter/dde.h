// DDE on Linux: a Unix-domain socket per service in the user's runtime
// folder. The session serves the service "B" with the topic "BASIC":
// another program of the same user connects and its EXECUTE and POKE text
// is typed into the console as keys. Programs talk to other services
// through DDE channels (dde_driver).
//
// The socket folder is $XDG_RUNTIME_DIR, else /tmp/vellum-<uid> created
// with mode 0700 and checked to be ours and not a link. A socket is mode
// 0600, close-on-exec; every peer's user id is checked (SO_PEERCRED) on
// both sides. A stale socket (nobody accepts) is reclaimed only under an
// open-file-description lock on the lock file beside it, so two sessions
// starting together never both register.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* DDE_SERVICE = "B";
constexpr const char* DDE_TOPIC = "BASIC";
constexpr uint32_t DDE_TIMEOUT_MS = 50000;
// DDE error numbers, as the statuses carry them.
constexpr uint32_t DDE_ERR_NOT_PROCESSED = 0x4009;
constexpr uint32_t DDE_ERR_NO_CONV = 0x400A;
constexpr uint32_t DDE_ERR_EXEC_TIMEOUT = 0x4005;
constexpr uint32_t DDE_ERR_POKE_TIMEOUT = 0x400B;
constexpr uint32_t DDE_ERR_DATA_TIMEOUT = 0x4002;

// Start-up: serves "B" unless another session of this user does. 1 ok
// (serving or served by another), 0 when the socket cannot be set up.
int dde_init();
// End of the process: tells connected peers that the session ends, waits
// for them (bounded), and removes the socket when this session made it.
void dde_shutdown();
// True when this session registered the service.
bool dde_registered();
// Types the text (up to `n` bytes or a zero byte) into the console.
void dde_type_chars(const uint8_t* text, size_t n);
// The runtime folder (created when needed), "" when none is usable.
std::string dde_runtime_dir();
// The socket of `service`, "" when the name is unsafe or too long.
std::string dde_socket_path(const std::string& service);
// A service name that can name a socket and a program: no '/', blanks,
// control characters, "." or "..".
bool dde_service_name_ok(const std::string& service);
// Socket helpers shared by the server and the client: a connection to
// `path` (errno in *error when -1), whether the peer runs as our user, and
// one frame sent whole.
int dde_connect_path(const std::string& path, int* error);
// A listening socket bound at `path` with mode 0600 (non-blocking,
// close-on-exec), its device and inode noted so that only this socket is
// removed later: the descriptor, or -1.
int dde_listen_path(const std::string& path, dev_t* dev, ino_t* ino);
// The next waiting connection whose peer runs as our user (others are
// closed unread): non-blocking and close-on-exec, or -1 when none waits.
int dde_accept_own(int listen_fd);
// A tight loop turns the message pump thousands of times a second, and a
// failed accept4 at every turn cost a sixth of such a loop's time. Where
// the session catches SIGIO a listening socket armed here announces each
// connection by it, and the pump's turn accepts only after a signal has
// come (any SIGIO: a spare accept costs only its call); elsewhere every
// turn accepts, as before.
struct DdeAcceptGate {
  bool on_signal = false;
  bool owed = true;  // accept at the next turn whatever the signals say
  int seen = 0;      // g_pump_events at the last accept
};
void dde_gate_arm(DdeAcceptGate* gate, int listen_fd);
// True when the turn is to accept; the caller then accepts until
// dde_accept_own gives -1 and calls dde_gate_accepted at once.
bool dde_gate_due(DdeAcceptGate* gate);
void dde_gate_accepted(DdeAcceptGate* gate);
bool dde_peer_is_us(int fd);
bool dde_send_frame(int fd, uint8_t code, const std::string& name, const uint8_t* data, uint32_t n);
// The message-pump source of the server.
void dde_poll();

// The channel driver of DDE channels (operation in g_io_op, status in
// g_io_status).
void dde_driver();
// Drops every client conversation (session reset, tests).
void dde_client_reset();
// Resets the session's DDE state (tests).
void dde_session_reset();
