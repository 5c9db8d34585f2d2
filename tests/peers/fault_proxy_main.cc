// fault_proxy --target N [--port P] [--rule "drop up 2"]...
// Relays 127.0.0.1:P (port 0: any; printed as "port P") to 127.0.0.1:N,
// applying the rules, until it is ended by a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/peers/fault_proxy.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int target = 0, port = 0;
  std::vector<ProxyRule> rules;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--target") == 0) target = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rule") == 0) {
      ProxyRule rule;
      if (!proxy_parse_rule(argv[i + 1], &rule)) {
        std::fprintf(stderr, "fault_proxy: cannot read rule \"%s\"\n", argv[i + 1]);
        return 2;
      }
      rules.push_back(rule);
    }
  }
  if (target <= 0) {
    std::fprintf(stderr, "usage: fault_proxy --target N [--port P] [--rule RULE]...\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  FaultProxy proxy(static_cast<uint16_t>(target), static_cast<uint16_t>(port));
  for (const ProxyRule& r : rules) proxy.add_rule(r);
  std::printf("port %u\n", proxy.port());
  std::fflush(stdout);
  while (!g_stop) pause();
  proxy.stop();
  return 0;
}
