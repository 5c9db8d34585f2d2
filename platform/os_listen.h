// Listening TCP sockets of the stand-in servers (svlisten, svsqlgate): the
// bound address, the port actually bound, and a peer's text for logs.
#pragma once

#include <sys/socket.h>

#include <csignal>

#include <string>

// "host:port", "[v6]:port" or a host alone (default_port): its host and
// port; false when the port is not 0 to 65535 in decimal digits alone or
// the brackets do not close.
bool os_listen_split(const std::string& address, const char* default_port, std::string* host, std::string* port);
// "host:port" or "[v6]:port" (numeric host; port 0 picks a free one): a
// listening socket, close-on-exec, or -1.
int os_listen_on(const std::string& address, const char* default_port);
// The port bound, -1 on failure.
int os_bound_port(int fd);
// "address:port" of a peer; an IPv4 client of a dual-stack socket dotted.
std::string os_peer_text(const sockaddr_storage& peer);

// The listeners' wake-up: SIGCHLD and SIGTERM each write a byte to a
// self-pipe whose read end a poll loop watches; SIGTERM also sets
// g_os_stop. SIGPIPE is ignored. The read end, or -1.
extern volatile sig_atomic_t g_os_stop;
int os_wake_install();
// Empties the pipe after poll reported it.
void os_wake_drain();
// A forked child's: default handlers, the pipe closed.
void os_wake_forget();
