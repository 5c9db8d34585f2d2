// harness_client --port N [--level L] [--seed S]
// Connects to 127.0.0.1:N and sends each line of standard input, a request
// frame in hex, with the next sequence number; prints each reply in hex
// (or "failed"). Exit code 0 when every request was answered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/peers/harness_client.h"
#include "tests/peers/scripted_peer.h"

int main(int argc, char** argv) {
  int port = 0, level = 0, seed = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--level") == 0) level = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::atoi(argv[i + 1]);
  }
  HarnessClient client;
  if (port <= 0 || !client.connect(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "usage: harness_client --port N [--level L] [--seed S] < frames\n");
    return 2;
  }
  client.set_level(static_cast<uint8_t>(level));
  if (seed >= 0) client.set_seed(static_cast<uint8_t>(seed));
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    Bytes frame;
    if (!peer_parse_hex(line, &frame)) {
      std::printf("not hex\n");
      status = 1;
      continue;
    }
    if (frame.empty()) continue;
    Bytes reply;
    if (client.call_frame(frame, &reply) == NET_RECV_COMPLETE) {
      std::printf("%s\n", hex_of(reply.data(), reply.size()).c_str());
    } else {
      std::printf("failed\n");
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}
