// Shared by the TFF( transforms (not a public interface).
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

constexpr int TFF_ARGS_MAX = 8;

// The arguments, first to last (the selector last).
struct TffArgs {
  int32_t count = 0;
  const ValueCell* arg[TFF_ARGS_MAX] = {};
};

// "XO" and "XI": 0 and the result in *out, or the error.
int tff_tagged(const TffArgs& a, const std::string& selector, std::string* out);
