// A fault-injecting proxy between two loopback ports, aware of frames in
// both directions: requests and SYNCREQ records upwards (the request
// splitter), replies and SYNCACK records downwards (the reply extents).
// Rules act on the n-th unit (frame or record, counted from 1) of one
// direction: delay it, drop it, split it at offsets, merge it with the next,
// cut the connection when it arrives, hold it until the client has sent a
// SYNCREQ (a reply late past the client's waits, however loaded the machine);
// or stall a direction for a time. The pieces of a split unit go one at a
// time: each once the other side has read the one before.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum ProxyDirection : int { PROXY_UP = 0, PROXY_DOWN = 1 };  // UP: client to server

struct ProxyRule {
  enum Kind { DELAY, DROP, SPLIT, MERGE, STALL, CUT, HOLD } kind;
  ProxyDirection direction;
  uint32_t unit = 0;            // 1-based; STALL: 0 = at once
  uint32_t ms = 0;              // DELAY, STALL
  std::vector<size_t> offsets;  // SPLIT: cut points inside the unit
};

// Reads "<delay|drop|split|merge|stall|cut|hold> <up|down> <unit> [ms | offsets...]"
// (stall: "stall <up|down> <ms>"); false when it cannot.
bool proxy_parse_rule(const std::string& text, ProxyRule* rule);

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (port 0: any) and relays each accepted connection
  // to 127.0.0.1:target, one at a time.
  explicit FaultProxy(uint16_t target, uint16_t port = 0);
  ~FaultProxy();
  uint16_t port() const { return port_; }
  void add_rule(const ProxyRule& rule);
  // Units relayed (or dropped) so far in a direction of the current connection.
  uint32_t units(ProxyDirection direction) const { return units_[direction]; }
  // SYNCREQ records relayed (or dropped) upwards since the proxy started.
  uint32_t syncreqs() const { return syncreqs_; }
  // The bytes of every unit seen in a direction since the proxy started
  // (the first 64 MB), as they arrived.
  std::string captured(ProxyDirection direction);
  void stop();

 private:
  void serve();
  void relay(int from, int to, ProxyDirection direction);
  bool take_rule(ProxyDirection direction, uint32_t unit, ProxyRule::Kind kind, ProxyRule* out);
  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::atomic<uint32_t> units_[2] = {0, 0};
  std::atomic<uint32_t> syncreqs_{0};
  std::atomic<int64_t> stalled_until_[2] = {0, 0};
  std::mutex mutex_;
  std::vector<ProxyRule> rules_;
  std::string captured_[2];  // guarded by mutex_
  std::thread thread_;
};
