// Prints a journal's records one a line for the session tests: the type,
// the channel, the program line and name of the trailer, and the body with
// bytes outside printable ASCII as \xx. A damaged file prints the reader's
// fault and offset and exits 2. Usage: journal_dump FILE
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: journal_dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t bad = 0;
  const int fault = jrn_read_journal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     print_record, nullptr, &bad);
  if (fault != JRN_READ_OK) {
    std::printf("fault %d at %llu\n", fault, static_cast<unsigned long long>(bad));
    return 2;
  }
  return 0;
}
