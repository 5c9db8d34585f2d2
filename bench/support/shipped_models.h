// The terminal models of config/*.tcfg compiled as svtconfig compiles
// them, for the terminal benchmarks; the process ends when they do not
// compile. `edit` may change the text first.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "terminal/tconfig_text.h"

inline TcfgConfig bench_shipped_models(std::initializer_list<const char*> files, void (*edit)(std::string&) = nullptr) {
  std::string text;
  for (const char* f : files) {
    std::ifstream in(std::string(VELLUM_SOURCE_ROOT) + "/config/" + f);
    std::ostringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  if (edit != nullptr) edit(text);
  TcfgConfig config;
  std::string error;
  if (!tcfg_compile(text, &config, &error) || config.models.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return config;
}
