// Socket channels (OPEN with OPT="SOCKET"): the client calls of the
// driver, on the current channel's private device record (g_cur_device).
#pragma once

#include <cstdint>

#include "files/files.h"

constexpr uint32_t SOCK_RECV_BUFFER = 1500;

// sock_client_recv results other than a byte count.
constexpr int SOCK_RECV_ERROR = -1;
constexpr int SOCK_RECV_TIMEOUT = -2;  // the wait expired, or ESCAPE ended it
constexpr int SOCK_RECV_CLOSED = -3;   // the peer closed the connection

// Operation 1: connects to the host and port of the device record: 0, or
// 0x40000010 host not found, 0x40000001 no socket, 0x40000002 refused
// (0x40001000 when ESCAPE ended the wait); the OS error in g_os_errno.
ErrorFlagWord sock_client_connect();
// Operation 3: sends every byte of the record in the I/O buffer: 0,
// 0x60000000 with TIM=, 0x40000002 when a send fails.
ErrorFlagWord sock_client_send();
// Receives at most `maximum` bytes into buffer, waiting without bound, or
// up to TIM= seconds when the statement gave a TIM= other than 0; maximum
// 0 waits at most one second for a single byte.
int sock_client_recv(uint8_t* buffer, uint32_t maximum);
void sock_client_close();
