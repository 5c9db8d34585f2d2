// Descriptors handed between processes over a local socket (SCM_RIGHTS):
// the listener gives an accepted connection to a started server process.
#pragma once

// Sends fd with one byte of tag; false when the peer has gone (the caller
// still owns fd either way).
bool os_fd_send(int channel, int fd, char tag);
// Waits for one descriptor (close-on-exec): the descriptor, or -1 at the
// peer's end (errno 0), on an error (errno set; EINTR when a signal came)
// or when the message carried none (errno EBADMSG).
int os_fd_recv(int channel);
