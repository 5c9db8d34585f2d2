// The compiler's corpus of statement forms (tests/language/corpus.txt), one
// statement text per entry, comments and empty lines left out.
#pragma once

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> bench_corpus_statements() {
  std::ifstream in(VELLUM_SOURCE_ROOT "/tests/language/corpus.txt");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}
