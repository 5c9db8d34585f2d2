// Fuzz target: a logical file's key layout text, its key-expression texts
// and a record, compiled and evaluated; and the same bytes taken as
// compiled key code that a data server might have sent, and as the link
// record a client's OPEN sends a data server. Nothing may crash,
// hang or read past the code or the record, whatever the bytes hold.
//
// Input: the layout text, a 0 byte, the key texts (key n is the n-th text,
// texts separated by 0x01), a 0 byte, then the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "fuzz/support/fuzz_session.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

template <class F>
void guarded(F f) {
  try {
    f();
  } catch (const BasicError&) {
  }
}

uint8_t* block_of(const std::string& bytes) {
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(bytes.size() == 0 ? 1 : bytes.size()));
  if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// The key-expression definition of T1 for the texts.
std::string definition(const std::vector<std::string>& texts) {
  std::string entries, all;
  for (size_t i = 0; i < texts.size() && i < 255; ++i) {
    const size_t offset = all.size() + 1;
    entries.push_back(static_cast<char>(i));
    entries.push_back(static_cast<char>(offset >> 8));
    entries.push_back(static_cast<char>(offset));
    entries.push_back('\0');
    entries.push_back(static_cast<char>(texts[i].size() >> 8));
    entries.push_back(static_cast<char>(texts[i].size()));
    entries.append(4, '\0');
    all += texts[i];
  }
  std::string d(1, '\0');
  d.push_back(static_cast<char>(texts.size() < 255 ? texts.size() : 255));
  return d + entries + all;
}

void build_keys(const uint8_t* code, uint32_t n, const std::string& record) {
  for (int k : {0, 1, 2, 3, -1, -2, -3}) {
    std::string out;
    guarded([&] {
      dict_dlink_build_key(code, n, reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()), k,
                           &out);
    });
  }
}

void run(const std::string& layout, const std::vector<std::string>& texts, const std::string& record,
         const std::string& raw) {
  LogicalFileEntry entry{};
  LogicalFileChannelNode node{};
  entry.type_letter = 'I';
  entry.cached_node = &node;
  entry.nodes = &node;
  g_cur_logical_file = &entry;
  entry.table[LF_T0_LAYOUT] = block_of(layout);
  entry.table_len[LF_T0_LAYOUT] = static_cast<uint32_t>(layout.size());
  guarded([] { dict_compile_key_layout(); });
  const std::string def = definition(texts);
  entry.table[LF_T1_KEYS] = block_of(def);
  entry.table_len[LF_T1_KEYS] = static_cast<uint32_t>(def.size());
  int compiled = 0;
  guarded([&] { compiled = dict_dlink_compile_keys(); });
  if (compiled == 0) build_keys(entry.table[LF_T1_KEYS], entry.table_len[LF_T1_KEYS], record);
  // The whole input as stored code.
  std::string code = raw;
  if (!code.empty()) code[0] = 1;
  build_keys(reinterpret_cast<const uint8_t*>(code.data()), static_cast<uint32_t>(code.size()), record);
  for (int k : {0, 1, 2, 255}) dict_dlink_key_extent(reinterpret_cast<const uint8_t*>(code.data()), static_cast<uint32_t>(code.size()), k, 6);
  chan_dlink_keys_to_wire(reinterpret_cast<uint8_t*>(code.data()), static_cast<uint32_t>(code.size()));
  chan_dlink_keys_from_wire(reinterpret_cast<uint8_t*>(code.data()), static_cast<uint32_t>(code.size()));
  // The whole input as a DLINK channel's link record from a client: kept,
  // split, and its key code run on the record when it is sound.
  if (dict_link_record_sound(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()))) {
    uint8_t* kept = dict_link_record_keep(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()));
    DlinkLinkView view{};
    if (kept != nullptr && dict_link_record_view(kept, &view)) build_keys(view.code, view.code_len, record);
    mem_free(kept);
  }
  for (int t = 0; t < LF_TABLES; ++t) mem_free(entry.table[t]);
  g_cur_logical_file = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : input.find('\0', a + 1);
  const std::string layout = input.substr(0, a);
  std::vector<std::string> texts;
  std::string keys = a == std::string::npos ? std::string() : input.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  for (size_t at = 0; at <= keys.size() && !keys.empty();) {
    const size_t end = keys.find('\x01', at);
    texts.push_back(keys.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const std::string record = b == std::string::npos ? std::string() : input.substr(b + 1);
  fz_session_reset();
  fz_session_run(nullptr, 0, [&] { run(layout, texts, record, input); });
  return 0;
}
