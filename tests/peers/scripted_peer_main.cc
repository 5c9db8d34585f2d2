// scripted_peer --script FILE [--port N] [--timeout MS]
// Listens on 127.0.0.1 (port 0: any; the port is printed as "port N"),
// runs the script on the first connection and exits 0 when every step
// passed, else 1 with the difference on standard error. The time-out (a
// hang bound, default 10 s) is scaled by VELLUM_TEST_TIMEOUT_SCALE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/peers/scripted_peer.h"

int main(int argc, char** argv) {
  const char* script_path = nullptr;
  int port = 0, timeout = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--script") == 0) script_path = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--timeout") == 0) timeout = std::atoi(argv[i + 1]);
  }
  if (script_path == nullptr) {
    std::fprintf(stderr, "usage: scripted_peer --script FILE [--port N] [--timeout MS]\n");
    return 2;
  }
  std::ifstream in(script_path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<PeerStep> steps;
  std::string error;
  if (!in || !peer_parse_script(text.str(), &steps, &error)) {
    std::fprintf(stderr, "scripted_peer: %s\n", in ? error.c_str() : "cannot read the script");
    return 2;
  }
  ScriptedPeer peer(steps, static_cast<uint16_t>(port), timeout);
  std::printf("port %u\n", peer.port());
  std::fflush(stdout);
  error = peer.finish();
  if (!error.empty()) std::fprintf(stderr, "scripted_peer: %s\n", error.c_str());
  return error.empty() ? 0 : 1;
}
