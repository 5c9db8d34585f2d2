// The foreign file server client: transport, connection and log-in, and the
// request exchange that the channel driver and CTC(/SETCTC use.
//
// Invariants:
//  1. A device's connection is its FfsDevice's socket. Any failed send or
//     receive closes it (fd -1): from then on the device's requests answer
//     0x40000001 without touching a socket, and its close and RELEASE send
//     no end-of-connection request, until RECONNECT connects again. A late
//     reply can therefore never be read as the answer to a later request.
//  2. Every reply is checked before its body is read: a header length
//     below 10 or beyond the buffer, and a reply cut short, fail the
//     request (invariant 1); nothing is written past the buffer.
//  3. The kept user/password text stays in clear in memory only while the
//     device may log in again with it (RECONNECT). It is zeroed before it
//     is freed at RELEASE and when a first connection fails, and never
//     appears in a message or a log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/device.h"
#include "remote/ffs_format.h"

constexpr size_t FFS_LOGIN_MAX = 62;        // the kept user/password text
constexpr int FFS_WAIT_MS = 10000;          // one wait for the socket
constexpr uint32_t FFS_WAIT_LIMIT = 20;     // the 21st empty wait of a call fails it
constexpr size_t FFS_LOGIN_REPLY_MAX = 1280;

struct FfsDevice {
  int fd = -1;
  int map_index = -1;        // SERVER.MAP entry of the first connection
  uint32_t connection = 0;   // the server's connection number, 0 before a log-in
  uint8_t login_len = 0;
  uint8_t login[FFS_LOGIN_MAX] = {};
};

// The device's client state, made on first use (null without memory).
FfsDevice* net_ffs_device(DeviceEntry* device);

// Sends len bytes, waiting up to 10 seconds at a time for room: len, or -1
// (g_os_errno set) on a failed send or wait or the 21st empty wait.
long net_ffs_send_all(int fd, const uint8_t* buffer, size_t len);
// Receives len bytes: the count (less than len when the server closed the
// connection first), or -1 on a failure or the 21st empty wait. After each
// empty wait "PLEASESYNC" goes to the server.
long net_ffs_recv_exact(int fd, uint8_t* buffer, size_t len);
// Receives a 10-byte reply header, dropping any "SYNCAKNOWL" markers in
// front of it; one wait count covers the whole call. 10, or what
// net_ffs_recv_exact gave.
long net_ffs_recv_header(int fd, uint8_t* buffer);

// Sends the request in g_io_buffer (its length field; at least 10 bytes go
// out) on the current device's connection and receives the reply into the
// buffer: status in g_io_status, bytes 6-9 in g_sql_native_error. A
// failure of the link is 0x40000001 with the connection closed.
void net_ffs_transact();
// Closes the device's connection after a failure (invariant 1).
void net_ffs_drop_connection(FfsDevice* ffs);
// RELEASE: the connection ended and the kept log-in text zeroed and freed.
void net_ffs_release(DeviceEntry* device);
// Zeroes and frees the kept log-in text and the client state.
void net_ffs_forget(DeviceEntry* device);
