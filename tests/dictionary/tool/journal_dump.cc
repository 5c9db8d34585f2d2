// Prints a journal's records one a line for the session tests: the type,
// the channel, the program line and name of the trailer, and the body with
// bytes outside printable ASCII as \xx. A torn tail (a last record cut
// short) is named after the records; a damaged file prints the reader's
// first fault and offset after every record it could read, and exits 2.
// Usage: journal_dump FILE
//
// With --basic, prints instead the record images ("WR", "IN", "RM") as
// BASIC statements that make the same changes on the same channels, so a
// session can replay a journal onto copies of the files: a key and record
// as WRITE RECORD (c,KEY=...) (without KEY= for the channels listed after
// the file, whose records hold their keys; WRITE (c,KEY=...) for a key
// alone), a position as WRITE RECORD (c,IND=...), a removed key as
// REMOVE (c,KEY=...); bytes a constant cannot hold through ATH(. An image
// whose sections do not fit its record ends it with exit 2.
// Usage: journal_dump --basic FILE [CHANNEL...]
#include <cstdio>
#include <cstdlib>
#include <set>
#include <fstream>
#include <iterator>
#include <string>

#include "dictionary/journal/journal_reader.h"

namespace {

bool print_record(const JournalRecordView& r, void*) {
  std::printf("%c%c %u %u %.*s |", r.type[0], r.type[1], r.channel, r.line, r.program_len,
              reinterpret_cast<const char*>(r.program));
  for (uint32_t i = 0; i < r.body_len; ++i) {
    const uint8_t b = r.body[i];
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      std::putchar(b);
    } else {
      std::printf("\\%02x", b);
    }
  }
  std::printf("|\n");
  return true;
}

struct Replay {
  std::set<unsigned> keyed_by_record;
  unsigned line = 10000;
  bool ok = true;
};

// A BASIC string expression of the bytes: a constant when they are all
// printable, else ATH( of their hexadecimal digits.
std::string text_of(const uint8_t* p, uint32_t n) {
  bool plain = true;
  for (uint32_t i = 0; i < n; ++i) plain = plain && p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"';
  std::string out = plain ? "\"" : "ATH(\"";
  for (uint32_t i = 0; i < n; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", p[i]);
    out += plain ? std::string(1, static_cast<char>(p[i])) : std::string(hex);
  }
  out += plain ? "\"" : "\")";
  return out;
}

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The statement of one image: prefix (letter, position or key length),
// the option text with the 0x80 bit, section 1.
bool print_statement(const JournalRecordView& r, void* context) {
  auto* replay = static_cast<Replay*>(context);
  const std::string type(r.type, 2);
  if (type != "WR" && type != "IN" && type != "RM") return true;
  const uint8_t* b = r.body;
  const uint32_t n = r.body_len;
  uint32_t at = 7;
  if (n < at + 2) return replay->ok = false;
  if ((b[0] & 0x80) != 0) {
    while (at < n && b[at] != 0) ++at;
    ++at;
  }
  if (at + 2 > n || be16(b + at) < 2 || be16(b + at) - 2 > n - at - 2) return replay->ok = false;
  const uint8_t* s1 = b + at + 2;
  const uint32_t s1_len = be16(b + at) - 2;
  const char letter = static_cast<char>(b[0] & 0x7F);
  if (letter == 'U' || letter == 'V') {
    uint64_t position = 0;
    for (int i = 1; i <= 6; ++i) position = position << 8 | b[i];
    std::printf("%u WRITE RECORD (%u,IND=%llu)%s\n", replay->line++, r.channel,
                static_cast<unsigned long long>(position), text_of(s1, s1_len).c_str());
    return true;
  }
  const uint32_t key_len = b[6];
  if (key_len > s1_len) return replay->ok = false;
  const std::string key = text_of(s1, key_len);
  const std::string rec = text_of(s1 + key_len, s1_len - key_len);
  if (type == "RM") {
    std::printf("%u REMOVE (%u,KEY=%s)\n", replay->line++, r.channel, key.c_str());
  } else if (replay->keyed_by_record.count(r.channel) != 0) {
    std::printf("%u WRITE RECORD (%u)%s\n", replay->line++, r.channel, rec.c_str());
  } else if (s1_len == key_len) {
    std::printf("%u WRITE (%u,KEY=%s)\n", replay->line++, r.channel, key.c_str());
  } else {
    std::printf("%u WRITE RECORD (%u,KEY=%s)%s\n", replay->line++, r.channel, key.c_str(), rec.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool basic = argc >= 3 && std::string(argv[1]) == "--basic";
  if (argc != 2 && !basic) {
    std::fprintf(stderr, "usage: journal_dump FILE | journal_dump --basic FILE [CHANNEL...]\n");
    return 2;
  }
  const char* file = basic ? argv[2] : argv[1];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 2;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t bad = 0;
  Replay replay;
  for (int i = 3; basic && i < argc; ++i) replay.keyed_by_record.insert(static_cast<unsigned>(std::atoi(argv[i])));
  JournalReadReport report{};
  const int fault = jrn_read_journal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     basic ? print_statement : print_record, basic ? &replay : nullptr, &bad,
                                     &report);
  if (!replay.ok) {
    std::fprintf(stderr, "an image a BASIC statement cannot replay\n");
    return 2;
  }
  if (report.tail != 0 && !basic) std::printf("torn tail at %llu\n", static_cast<unsigned long long>(report.tail));
  if (fault != JRN_READ_OK) {
    std::printf("fault %d at %llu, %u damaged stretches stepped over\n", fault, static_cast<unsigned long long>(bad),
                report.skipped);
    return 2;
  }
  return 0;
}
