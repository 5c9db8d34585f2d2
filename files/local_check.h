// The on-disk checker of local files: reads a named file on its own
// read-only descriptor (no channel, no locks) and reports what it finds,
// telling damage from leaks and from the states a stopped process leaves.
//
// Every byte read is untrusted: offsets and counts are checked against the
// file size and the geometry before use, and every list or tree walk is
// bounded, so any input ends in a report, never a crash or a hang.
//
// One branch per file kind (file_check dispatches on the first bytes);
// a kind without a checker of its own is reported as such.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum CheckSeverity : uint8_t {
  CHECK_DAMAGE = 1,  // the file does not hold its invariants
  CHECK_LEAK = 2,    // space that nothing uses and nothing will hand out
  CHECK_STOP = 3,    // a state a process stopped between two writes leaves
};

class CheckReader;

struct CheckFinding {
  CheckSeverity severity;
  std::string text;
};

// The keys of a SORT/DIRECT file as a check found them, filled when the
// report asks for them (the rebuild): every key the walk read once,
// ascending, with its record number (classic) or data offset (large
// format); a key out of place with no twin in place is kept too.
struct KeyedContents {
  bool large = false;
  uint32_t key_len = 0;
  uint32_t rec_len = 0;
  std::vector<std::string> keys;
  std::vector<uint64_t> records;
};

struct CheckReport {
  std::string kind;  // what the file was taken for
  std::vector<CheckFinding> findings;
  KeyedContents* contents = nullptr;
  uint64_t keys = 0;  // live keys or records seen
  uint64_t chunk_reads = 0;  // reads of the file the check made, in chunks
  int count(CheckSeverity s) const;
  void add(CheckSeverity s, std::string text);
  // The report holds all the findings it keeps: walking on cannot change it.
  bool full() const;
};

// A checker for one kind of file: probe says whether header (the first
// bytes, up to 1024, fewer for a short file) belongs to it.
struct FileCheckKind {
  const char* name;
  bool (*probe)(const uint8_t* header, uint32_t length);
  void (*check)(CheckReader& in, CheckReport& report);
};

// Checks the file at path (a Linux path); false when it cannot be opened
// (report.kind then says why).
bool file_check_path(const char* path, CheckReport& report);
// Reads length bytes at offset of a file of the given size: false unless
// all of them lie inside it and are read.
bool file_check_read_at(int fd, uint64_t size, uint64_t offset, uint8_t* buffer, uint32_t length);
// Checks an open descriptor of a file of the given size.
void file_check_fd(int fd, uint64_t size, CheckReport& report);
