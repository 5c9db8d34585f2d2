// The command line every program of the system keeps, as Unix tools do:
// -h and --help print the usage on standard output (exit 0), --version the
// program's name and version (exit 0), and a wrong option or argument a
// one-line reason and the synopsis on standard error (exit 64, EX_USAGE).
#pragma once

constexpr int OS_USAGE_EXIT = 64;

struct OsUsage {
  const char* name;      // the program as its messages name it
  const char* synopsis;  // the forms after the name, one a line ('\n' between)
  const char* details;   // what --help shows after the synopsis (options, exit status)
};

// The system's version ("8.7.0").
const char* os_usage_version();

// -h, --help or --version among the words (up to a "--"): prints the usage
// or the version on standard output and returns 0; -1 when none is there.
int os_usage_standard(const OsUsage& usage, int argc, char* const* argv);

// "NAME: REASON" (printf-style; none when format is null) and the synopsis
// on standard error. Returns OS_USAGE_EXIT.
int os_usage_refuse(const OsUsage& usage, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Words from argv[first] on that are operands: one that starts with '-'
// (other than "-" alone, standard input's name) is refused as an unknown
// option: OS_USAGE_EXIT after the refusal, else -1.
int os_usage_operands(const OsUsage& usage, int first, int argc, char* const* argv);

// TEXT is a decimal count of digits alone (no sign, no blanks, no other
// characters) from min to max: true and the count in *out.
bool os_usage_count(const char* text, long min, long max, long* out);
