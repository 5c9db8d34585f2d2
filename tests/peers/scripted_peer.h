// A scripted data-server peer on loopback: it accepts one connection and
// walks its script, expecting request bytes and sending reply bytes. A
// mismatch ends the script with a hex diff at the first differing byte.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/wire_bytes.h"

struct PeerStep {
  enum Kind {
    EXPECT,          // exactly these bytes (bytes 4-5 any when any_sequence)
    EXPECT_HEAD,     // a frame whose first two bytes give its length, the
                     // bytes after them beginning with these (variable tails)
    SEND,            // these bytes, in one write
    SEND_SYNCACK,    // a SYNCACK record with count
    STALL,           // nothing for ms milliseconds
    CLOSE,           // close the connection
  } kind;
  Bytes bytes;
  uint32_t count = 0;  // SEND_SYNCACK: the count; STALL: milliseconds
  bool any_sequence = false;
};

PeerStep peer_expect(Bytes bytes, bool any_sequence = false);
PeerStep peer_expect_syncreq(uint16_t count);
PeerStep peer_expect_head(Bytes head);
PeerStep peer_send(Bytes bytes);
PeerStep peer_syncack(uint16_t count);
PeerStep peer_stall(uint32_t ms);
PeerStep peer_close();

// Hex digits (blanks allowed between them) to bytes; false on anything else.
bool peer_parse_hex(const std::string& text, Bytes* out);

// Parses a script of lines "expect HEX", "expect-any-sequence HEX",
// "expect-head HEX", "send HEX", "syncack N", "stall MS", "close" ('#'
// starts a comment).
// False (error set) on a line it cannot read.
bool peer_parse_script(const std::string& text, std::vector<PeerStep>* steps, std::string* error);

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 (port 0: any) and runs the script on the first
  // connection in a thread of its own. The connection and each expectation
  // wait at most timeout_ms for their bytes, a bound that only catches a
  // client that hangs: it is scaled by VELLUM_TEST_TIMEOUT_SCALE.
  explicit ScriptedPeer(std::vector<PeerStep> script, uint16_t port = 0, int timeout_ms = 10000);
  ~ScriptedPeer();
  uint16_t port() const { return port_; }
  // Waits for the end of the script; "" when every step passed, else what
  // went wrong.
  std::string finish();

 private:
  void run();
  void walk();
  std::vector<PeerStep> script_;
  int timeout_ms_;
  int listener_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  std::thread thread_;
};
