// The fault-injecting proxy (see fault_proxy.h).
#include "tests/peers/fault_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "engines/wire/wire_frame.h"
#include "tests/support/test_deadline.h"
#include "tests/peers/peer_socket.h"
#include "tests/peers/wire_bytes.h"

namespace {

// Relays one client connection at a time to the target port, cutting each byte stream into whole
// wire units so that rules can act on a unit by its number. serve() accepts and connects, then
// runs relay() twice: upwards on its own thread, downwards on a second one. Both threads share the
// rule list and the captures under mutex_, while the counters and flags are atomics. A rule is
// used up when it acts, except a stall, which is kept as an end time per direction.
constexpr int POLL_MS = 20;
constexpr size_t CAPTURE_MAX = 64u << 20;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The extent of the next unit of a direction; requests are never refused
// here (the proxy relays what a server would have to judge).
WireExtent next_unit(ProxyDirection direction, const Bytes& b) {
  if (direction == PROXY_UP) return wire_split_request(b.data(), b.size(), 0xFFFFFF + 1);
  return wire_reply_extent(b.data(), b.size());
}

}  // namespace

bool proxy_parse_rule(const std::string& text, ProxyRule* rule) {
  *rule = ProxyRule{};
  std::istringstream in(text);
  std::string kind, direction;
  if (!(in >> kind >> direction)) return false;
  static const std::pair<const char*, ProxyRule::Kind> KINDS[] = {
      {"delay", ProxyRule::DELAY}, {"drop", ProxyRule::DROP},   {"split", ProxyRule::SPLIT},
      {"merge", ProxyRule::MERGE}, {"stall", ProxyRule::STALL}, {"cut", ProxyRule::CUT},
      {"hold", ProxyRule::HOLD}};
  bool known = false;
  for (const auto& k : KINDS) {
    if (kind == k.first) rule->kind = k.second, known = true;
  }
  if (!known || (direction != "up" && direction != "down")) return false;
  rule->direction = direction == "up" ? PROXY_UP : PROXY_DOWN;
  if (rule->kind == ProxyRule::STALL) return static_cast<bool>(in >> rule->ms);
  // relay() numbers units from 1, so a rule for unit 0 could never match.
  if (!(in >> rule->unit) || rule->unit == 0) return false;
  if (rule->kind == ProxyRule::DELAY) return static_cast<bool>(in >> rule->ms);
  if (rule->kind == ProxyRule::SPLIT) {
    // Reads up to the first word that is not a number: "split down 3 10 20" gives unit 3 and
    // offsets 10 and 20.
    size_t at;
    while (in >> at) rule->offsets.push_back(at);
    return !rule->offsets.empty();
  }
  return true;
}

FaultProxy::FaultProxy(uint16_t target, uint16_t port) : target_(target) {
  listener_ = peer_listen(port, &port_);
  if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

FaultProxy::~FaultProxy() { stop(); }

void FaultProxy::stop() {
  stopping_ = true;
  // The join comes before the close because serve() may still be polling the listener; it sees the
  // flag when its accept times out, after at most 100 ms.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void FaultProxy::add_rule(const ProxyRule& rule) {
  if (rule.kind == ProxyRule::STALL) {
    stalled_until_[rule.direction] = now_ms() + rule.ms;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(rule);
}

// Removes the oldest match from the list, so a rule acts once. A rule not yet met stays for later
// connections, whose units count from 1 again.
bool FaultProxy::take_rule(ProxyDirection direction, uint32_t unit, ProxyRule::Kind kind, ProxyRule* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < rules_.size(); ++i) {
    const ProxyRule& r = rules_[i];
    if (r.direction == direction && r.unit == unit && r.kind == kind) {
      *out = r;
      rules_.erase(rules_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

std::string FaultProxy::captured(ProxyDirection direction) {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_[direction];
}

void FaultProxy::serve() {
  while (!stopping_) {
    const int client = peer_accept(listener_, POLL_MS * 5);
    if (client < 0) continue;
    const int server = peer_connect(target_);
    if (server < 0) {
      close(client);
      continue;
    }
    units_[0] = units_[1] = 0;
    cut_ = false;
    std::thread down([&] { relay(server, client, PROXY_DOWN); });
    relay(client, server, PROXY_UP);
    down.join();
    close(client);
    close(server);
  }
}

// Relays one direction unit by unit until either side closes, the proxy
// stops or a rule cuts the connection.
void FaultProxy::relay(int from, int to, ProxyDirection direction) {
  Bytes pending;  // received, not yet a whole unit
  Bytes held;     // a unit held back to merge with the next
  uint8_t chunk[65536];
  for (;;) {
    if (stopping_ || cut_) break;
    if (now_ms() < stalled_until_[direction]) {
      usleep(POLL_MS * 1000);
      continue;
    }
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, POLL_MS) <= 0) continue;
    const ssize_t r = recv(from, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    pending.insert(pending.end(), chunk, chunk + r);
    // One recv may bring part of a unit or several, so whole units are taken here and the rest
    // waits in pending.
    for (;;) {
      const WireExtent e = next_unit(direction, pending);
      if (e.kind == WIRE_NEED_MORE || pending.size() < e.n) break;
      Bytes unit(pending.begin(), pending.begin() + static_cast<long>(e.n));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(e.n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (captured_[direction].size() < CAPTURE_MAX) captured_[direction].append(unit.begin(), unit.end());
      }
      // Counted before the rules are tried, so a dropped unit still uses up its number.
      const uint32_t number = ++units_[direction];
      if (direction == PROXY_UP && e.kind == WIRE_SYNC) ++syncreqs_;
      ProxyRule rule;
      if (take_rule(direction, number, ProxyRule::CUT, &rule)) {
        cut_ = true;
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        return;
      }
      if (take_rule(direction, number, ProxyRule::DROP, &rule)) continue;
      if (take_rule(direction, number, ProxyRule::DELAY, &rule)) usleep(rule.ms * 1000);
      if (take_rule(direction, number, ProxyRule::HOLD, &rule)) {
        // The other direction's thread counts the SYNCREQ records; a hang
        // of the client only ends the hold at the deadline.
        const uint32_t before = syncreqs_;
        testsupport::wait_until([&] { return syncreqs_ != before || stopping_ || cut_; });
      }
      // With "merge up 3", unit 3 waits in held and goes out in front of unit 4 in one write. The
      // joined bytes carry number 4, so a split rule for unit 4 measures its offsets from the
      // start of unit 3.
      if (!held.empty()) {
        held.insert(held.end(), unit.begin(), unit.end());
        unit.swap(held);
        held.clear();
      } else if (take_rule(direction, number, ProxyRule::MERGE, &rule)) {
        held = unit;
        continue;
      }
      if (take_rule(direction, number, ProxyRule::SPLIT, &rule)) {
        size_t at = 0;
        for (size_t cut : rule.offsets) {
          // Offsets must rise and lie inside the unit; others are skipped. A 10-byte unit with
          // offsets 4, 4, 12 goes as 4 and 6 bytes.
          if (cut <= at || cut >= unit.size()) continue;
          peer_write_all(to, unit.data() + at, cut - at);
          // Without this wait TCP could hand the reader two pieces in one read. A negative count,
          // when the state cannot be told, ends the wait too.
          testsupport::wait_until([&] { return stopping_ || cut_ || peer_unread(to) <= 0; });
          at = cut;
        }
        peer_write_all(to, unit.data() + at, unit.size() - at);
        continue;
      }
      if (!peer_write_all(to, unit.data(), unit.size())) return;
    }
  }
  // Closes only the sending side, which passes the end of stream on while the other direction can
  // still deliver its replies.
  shutdown(to, SHUT_WR);
}
