/*
 * Answers the standard options, refuses wrong words and checks decimal counts for a command line.
 * Help and refusals go through one synopsis printer, so both show the same forms. From the two
 * functions that scan argv, -1 means carry on, and any other result is the exit status to end
 * with.
 */
#include "platform/os_usage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifndef VELLUM_VERSION
#define VELLUM_VERSION "0.0.0"
#endif

namespace {

void print_synopsis(const OsUsage& usage, FILE* out) {
  const char* form = usage.synopsis;
  const char* lead = "usage: ";
  for (;;) {
    const char* end = std::strchr(form, '\n');
    // The precision n prints one form without its newline: "a\nb" gives "usage: NAME a", then
    // "NAME b" behind seven blanks, so that the names line up.
    const int n = static_cast<int>(end != nullptr ? end - form : std::strlen(form));
    std::fprintf(out, "%s%s%s%.*s\n", lead, usage.name, n > 0 ? " " : "", n, form);
    if (end == nullptr) break;
    form = end + 1;
    lead = "       ";
  }
}

}  // namespace

const char* os_usage_version() { return VELLUM_VERSION; }

int os_usage_standard(const OsUsage& usage, int argc, char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--") == 0) break;
    if (std::strcmp(word, "--version") == 0) {
      std::printf("%s %s\n", usage.name, os_usage_version());
      return 0;
    }
    if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0) {
      print_synopsis(usage, stdout);
      if (usage.details != nullptr && usage.details[0] != 0) std::printf("\n%s", usage.details);
      return 0;
    }
  }
  return -1;
}

int os_usage_refuse(const OsUsage& usage, const char* format, ...) {
  if (format != nullptr) {
    char reason[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", usage.name, reason);
  }
  print_synopsis(usage, stderr);
  std::fprintf(stderr, "Try '%s --help' for more.\n", usage.name);
  return OS_USAGE_EXIT;
}

int os_usage_operands(const OsUsage& usage, int first, int argc, char* const* argv) {
  for (int i = first; i < argc; ++i) {
    // A "--" is refused here too, so first must lie past it.
    if (argv[i][0] == '-' && argv[i][1] != 0) return os_usage_refuse(usage, "unknown option %s", argv[i]);
  }
  return -1;
}

bool os_usage_count(const char* text, long min, long max, long* out) {
  if (text == nullptr || text[0] == 0) return false;
  long value = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // With max 65535, "65536" reaches 6553 * 10 + 6 and fails at its last digit. Leading zeros
    // pass, and *out is left alone on failure.
    if (value > max) return false;  // also keeps the sum from overflowing
  }
  if (value < min) return false;
  *out = value;
  return true;
}
