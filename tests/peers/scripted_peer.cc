// A scripted data-server peer (see scripted_peer.h).
#include "tests/peers/scripted_peer.h"

#include <unistd.h>

#include <cctype>
#include <sstream>

#include "engines/wire/wire_frame.h"
#include "tests/peers/peer_socket.h"
#include "tests/support/test_deadline.h"

// Builds scripts of PeerStep values, from helper calls or from text, and plays one against a
// single client. The constructor opens the listener and starts a thread whose run() calls walk(),
// which handles the steps in order and stops at the first failure, leaving its reason in error_.
// That thread and the owner share fd_ and error_ without a lock, so finish() must join before it
// touches either. An empty error_ after the join means the script passed.
PeerStep peer_expect(Bytes bytes, bool any_sequence) {
  return {PeerStep::EXPECT, std::move(bytes), 0, any_sequence};
}
PeerStep peer_expect_syncreq(uint16_t count) {
  Bytes b(WIRE_SYNC_SIZE);
  wire_put_sync(b.data(), WIRE_SYNCREQ, count);
  return peer_expect(b);
}
PeerStep peer_expect_head(Bytes head) { return {PeerStep::EXPECT_HEAD, std::move(head), 0, false}; }
PeerStep peer_send(Bytes bytes) { return {PeerStep::SEND, std::move(bytes), 0, false}; }
PeerStep peer_syncack(uint16_t count) { return {PeerStep::SEND_SYNCACK, {}, count, false}; }
PeerStep peer_stall(uint32_t ms) { return {PeerStep::STALL, {}, ms, false}; }
PeerStep peer_close() { return {PeerStep::CLOSE, {}, 0, false}; }

// Blanks are dropped before pairing, so "1 23 4" gives 12 34. Text without digits succeeds with no
// bytes. Bytes are appended to out, which stays untouched on failure.
bool peer_parse_hex(const std::string& text, Bytes* out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    // isxdigit is undefined for negative values, which a plain char above 127 may be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

namespace {

bool parse_number(const std::string& text, uint32_t* out) {
  std::istringstream in(text);
  unsigned long v = 0;
  std::string extra;
  // The second read catches trailing text: "5 ms" and "5x" both fail.
  if (!(in >> v) || (in >> extra) || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool peer_parse_script(const std::string& text, std::vector<PeerStep>* steps, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in an error matches the script text.
    ++number;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string verb, rest;
    if (!(words >> verb)) continue;
    std::getline(words, rest);
    Bytes bytes;
    bool ok = true;
    if (verb == "expect" || verb == "expect-any-sequence") {
      ok = peer_parse_hex(rest, &bytes);
      steps->push_back(peer_expect(bytes, verb != "expect"));
    } else if (verb == "expect-head") {
      ok = peer_parse_hex(rest, &bytes);
      steps->push_back(peer_expect_head(bytes));
    } else if (verb == "send") {
      ok = peer_parse_hex(rest, &bytes);
      steps->push_back(peer_send(bytes));
    } else if (verb == "syncack" || verb == "stall") {
      uint32_t n = 0;
      // A SYNCACK count has 16 bits: 65536 is refused for syncack but accepted for stall.
      ok = parse_number(rest, &n) && (verb == "stall" || n <= 0xFFFF);
      steps->push_back(verb == "stall" ? peer_stall(n) : peer_syncack(static_cast<uint16_t>(n)));
    } else if (verb == "close") {
      steps->push_back(peer_close());
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
      return false;
    }
  }
  return true;
}

ScriptedPeer::ScriptedPeer(std::vector<PeerStep> script, uint16_t port, int timeout_ms)
    : script_(std::move(script)),
      timeout_ms_(static_cast<int>(testsupport::deadline(std::chrono::milliseconds(timeout_ms)).count())) {
  listener_ = peer_listen(port, &port_);
  if (listener_ < 0) {
    error_ = "cannot listen";
    return;
  }
  // Started last, since the thread uses listener_ at once. When listening fails there is no
  // thread, and finish() just returns the error.
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() { finish(); }

// May be called again, as the destructor does: by then the thread is no longer joinable and both
// descriptors are -1.
std::string ScriptedPeer::finish() {
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (listener_ >= 0) close(listener_);
  fd_ = listener_ = -1;
  return error_;
}

void ScriptedPeer::run() {
  walk();
  // A failed step closes the connection, so the client under test fails
  // instead of waiting on.
  if (!error_.empty() && fd_ >= 0) {
    close(fd_);
    // Keeps finish() from closing the same descriptor number twice.
    fd_ = -1;
  }
}

void ScriptedPeer::walk() {
  fd_ = peer_accept(listener_, timeout_ms_);
  if (fd_ < 0) {
    error_ = "no connection";
    return;
  }
  for (size_t i = 0; i < script_.size(); ++i) {
    const PeerStep& s = script_[i];
    // Counts steps from 1, not script lines.
    const std::string where = "step " + std::to_string(i + 1) + ": ";
    switch (s.kind) {
      case PeerStep::EXPECT: {
        Bytes got(s.bytes.size());
        // Shrinking to the bytes that arrived makes a short read show up as a size difference.
        got.resize(peer_read_exact(fd_, got.data(), got.size(), timeout_ms_));
        Bytes want = s.bytes;
        // Both sides must reach the second sequence byte before it is indexed. Copying the
        // received pair into want makes those two bytes always match.
        if (s.any_sequence && got.size() > RQ_SEQUENCE + 1 && want.size() > RQ_SEQUENCE + 1) {
          want[RQ_SEQUENCE] = got[RQ_SEQUENCE];
          want[RQ_SEQUENCE + 1] = got[RQ_SEQUENCE + 1];
        }
        if (std::string d = first_difference(want, got); !d.empty()) {
          error_ = where + "expected bytes differ: " + d;
          return;
        }
        break;
      }
      case PeerStep::EXPECT_HEAD: {
        uint8_t length[2];
        if (peer_read_exact(fd_, length, 2, timeout_ms_) != 2) {
          error_ = where + "no frame length";
          return;
        }
        // The length is big-endian and includes its own two bytes: 01 2C means 300, leaving 298 to
        // read.
        const size_t n = static_cast<size_t>(length[0] << 8 | length[1]);
        // Lengths 0 and 1 would wrap below zero; they read nothing and fail the size check below.
        Bytes got(n < 2 ? 0 : n - 2);
        got.resize(peer_read_exact(fd_, got.data(), got.size(), timeout_ms_));
        if (got.size() + 2 != n || got.size() < s.bytes.size()) {
          error_ = where + "frame of " + std::to_string(n) + " bytes cut or too short";
          return;
        }
        // The whole frame has been read, so the next step starts at a frame boundary; only the
        // head is compared.
        got.resize(s.bytes.size());
        if (std::string d = first_difference(s.bytes, got); !d.empty()) {
          error_ = where + "frame head differs: " + d;
          return;
        }
        break;
      }
      case PeerStep::SEND:
        if (!peer_write_all(fd_, s.bytes.data(), s.bytes.size())) {
          error_ = where + "send failed";
          return;
        }
        break;
      case PeerStep::SEND_SYNCACK: {
        uint8_t record[WIRE_SYNC_SIZE];
        wire_put_sync(record, WIRE_SYNCACK, static_cast<uint16_t>(s.count));
        if (!peer_write_all(fd_, record, sizeof record)) {
          error_ = where + "send failed";
          return;
        }
        break;
      }
      case PeerStep::STALL:
        usleep(s.count * 1000);
        break;
      case PeerStep::CLOSE:
        close(fd_);
        fd_ = -1;
        // Steps after a close are not run, and the script counts as passed.
        return;
    }
  }
}
