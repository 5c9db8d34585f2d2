#include "platform/os_refusals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_clock.h"

namespace {

void finish(OsRefusals* r, size_t i, const char* what) {
  if (what != nullptr && r->note != nullptr) r->note(r->waiting[i].peer, what);
  close(r->waiting[i].fd);
  r->waiting.erase(r->waiting.begin() + static_cast<long>(i));
}

bool send_whole(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads what the client has sent: false when it has closed (or failed).
bool drain(int fd) {
  char buffer[2048];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

bool os_refusal_add(OsRefusals* r, int fd, const std::string& peer) {
  if (r->waiting.size() >= r->cap) return false;
  // A greeting the socket's buffer cannot take at once is not worth a wait.
  if (!r->greeting.empty() && !send_whole(fd, r->greeting)) return false;
  OsRefusal w;
  w.fd = fd;
  w.deadline_ms = os_steady_ms() + r->wait_ms;
  w.peer = peer;
  r->waiting.push_back(w);
  return true;
}

void os_refusal_poll_fds(const OsRefusals& r, std::vector<pollfd>* out) {
  for (const OsRefusal& w : r.waiting) out->push_back(pollfd{w.fd, POLLIN, 0});
}

void os_refusal_service(OsRefusals* r, const pollfd* fds, size_t n) {
  // Back to front: finishing one moves the ones after it.
  for (size_t i = r->waiting.size(); i-- > 0;) {
    OsRefusal& w = r->waiting[i];
    const bool ready = i < n && fds[i].fd == w.fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (ready) {
      const bool open = drain(w.fd);
      if (!w.answered) {
        if (!open) {
          finish(r, i, "closed by the client before its log-on");
          continue;
        }
        // The log-on has begun to arrive: the refusal answers it, and the
        // connection stays until the client has read it and closed, so that
        // a reset never overtakes it.
        w.answered = true;
        send_whole(w.fd, r->reply);
        shutdown(w.fd, SHUT_WR);
        if (r->note != nullptr) r->note(w.peer, "told it is not allowed");
        continue;
      }
      if (!open) {
        finish(r, i, nullptr);
        continue;
      }
    }
    if (os_steady_ms() >= w.deadline_ms) {
      finish(r, i, w.answered ? nullptr : "closed without a reply: no log-on within the deadline");
    }
  }
}

int os_refusal_timeout_ms(const OsRefusals& r) {
  if (r.waiting.empty()) return -1;
  int64_t soonest = r.waiting.front().deadline_ms;
  for (const OsRefusal& w : r.waiting) soonest = w.deadline_ms < soonest ? w.deadline_ms : soonest;
  const int64_t left = soonest - os_steady_ms();
  return left < 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
}

std::string os_peer_host(const std::string& peer_text) {
  const size_t colon = peer_text.rfind(':');
  std::string host = colon == std::string::npos ? peer_text : peer_text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}
