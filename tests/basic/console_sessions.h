// Console sessions driven through a pseudo-terminal or pipes, one CTest
// test each (golden_runner VELLUM --NAME): signals, terminal keys, the
// editor's abandoned text, a resized terminal.
#pragma once

#include <string>

namespace golden {

// The scenario named by a golden_runner flag ("--keys"), or null. Its
// result is the runner's exit code: 0 passed, 1 failed, 77 skipped.
using ConsoleScenario = int (*)(const std::string& vellum);
ConsoleScenario find_console_scenario(const std::string& flag);

}  // namespace golden
