// What the tmux tests share: a command's output and a file's bytes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tmux_test {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A tmux socket name no other run uses: process ids repeat across the
// process namespaces that share /tmp, so a random part comes with them.
inline std::string unique_socket(const std::string& prefix) {
  static int s_count = 0;
  std::random_device rd;
  return prefix + std::to_string(rd() % 1000000000u) + "_" + std::to_string(++s_count);
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tmux_test
