// Fuzz target: arbitrary bytes as a journal file. The reader may name a
// fault, but every record it hands out must lie inside the bytes, the
// fault offset must be inside them too, and it must never hang.
#include <cstdlib>
#include <vector>

#include "dictionary/journal/journal_format.h"
#include "dictionary/journal/journal_reader.h"

namespace {

struct Span {
  const uint8_t* begin;
  const uint8_t* end;
  uint64_t records;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool visit(const JournalRecordView& v, void* context) {
  auto* span = static_cast<Span*>(context);
  check(v.length >= JRN_RECORD_MIN);
  check(v.body >= span->begin && v.body + v.body_len <= span->end);
  check(v.program >= span->begin && v.program + v.program_len <= span->end);
  ++span->records;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
  Span span{copy.data(), copy.data() + copy.size(), 0};
  uint64_t bad = 0;
  const int fault = jrn_read_journal(copy.data(), copy.size(), visit, &span, &bad);
  check(fault >= JRN_READ_OK && fault <= JRN_READ_BODY);
  check(bad <= size);
  check(span.records <= size / JRN_RECORD_MIN + 1);
  return 0;
}
