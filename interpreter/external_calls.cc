// API( and XCALL through dlopen/dlsym.
//
// Words are host width, so a pointer above 4 GB reaches the library whole.
// Text copied for a library ends in an uncounted zero byte. XCALL's data
// pool lives in its own mapping and is refilled from its start at every
// call; descriptors point into it.
#include "interpreter/external_calls.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interpreter/channel.h"
#include "interpreter/cursor.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/var_store.h"
#include "interpreter/vellum_external.h"
#include "values/errors.h"
#include "values/numtext.h"

namespace {

// ---- calling ----------------------------------------------------------------

using Proc = void (*)();

// Calls `fn` with the first N of `words` as host-width integer arguments,
// its result a host-width integer: the C calling convention of a procedure
// taking N longs. A procedure taking fewer reads only its own.
template <size_t... I>
#if defined(__clang__)
__attribute__((no_sanitize("function")))  // the procedure's own type is unknown
#endif
intptr_t call_with(Proc fn, const intptr_t* words, std::index_sequence<I...>) {
  using Fn = intptr_t (*)(decltype(I, intptr_t{})...);
  return reinterpret_cast<Fn>(fn)(words[I]...);
}

template <size_t N>
intptr_t call_n(Proc fn, const intptr_t* words) {
  return call_with(fn, words, std::make_index_sequence<N>{});
}

template <size_t... N>
constexpr auto make_callers(std::index_sequence<N...>) {
  return std::array<intptr_t (*)(Proc, const intptr_t*), sizeof...(N)>{call_n<N>...};
}

// Calls `fn` with `count` host-width words (0..EXT_ARGS_MAX); any other
// count calls nothing and gives 0.
intptr_t call_words(Proc fn, int count, const intptr_t* words) {
  if (count < 0 || count > EXT_ARGS_MAX) return 0;
  static constexpr auto CALLERS = make_callers(std::make_index_sequence<EXT_ARGS_MAX + 1>{});
  return CALLERS[static_cast<size_t>(count)](fn, words);
}

std::string cell_text(const ValueCell* c) {
  return std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
}

// The integer value of a numeric cell, truncated toward zero; false when it
// does not fit 64 bits.
bool cell_integer(const ValueCell* c, int64_t* out) {
  if (c->kind == VALUE_INT) {
    *out = val_int(c);
    return true;
  }
  NumDigits d{};
  if (!num_cell_digits(c, &d)) return false;
  __int128 v = 0;
  for (int i = 0; i < d.count; ++i) {
    const int power = d.exponent + (d.count - 1 - i);
    if (power < 0) break;
    __int128 digit = d.digits[i];
    for (int k = 0; k < power; ++k) {
      digit *= 10;
      if (digit > static_cast<__int128>(INT64_MAX) + 1) return false;
    }
    v += digit;
    if (v > static_cast<__int128>(INT64_MAX) + 1) return false;
  }
  if (d.negative) v = -v;
  if (v > INT64_MAX) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// A numeric cell for a 64-bit integer (integer cell when it fits, else a
// decimal cell; 40 beyond the 48-bit mantissa).
bool integer_cell(int64_t v, ValueCell* c) {
  if (v >= INT32_MIN && v <= INT32_MAX) {
    val_set_int(c, static_cast<int32_t>(v));
    return true;
  }
  int exponent = 0;
  while ((v > 0x7FFFFFFFFFFFll || v < -0x7FFFFFFFFFFFll) && v % 10 == 0) {
    v /= 10;
    ++exponent;
  }
  if (v > 0x7FFFFFFFFFFFll || v < -0x7FFFFFFFFFFFll) return false;
  val_set_decimal(c, v, exponent);
  return true;
}

// The block of a plain variable's reference cell (0 when it has none).
uint32_t ref_block(const ValueCell* ref) {
  const uint16_t slot = var_ref_slot(ref);
  if (slot == 0 || slot > var_highest_slot()) return 0;
  return var_slot_entry(slot);
}

// Assigns `value` to the plain variable of `ref` through verb_let.
void assign(const ValueCell* ref, const ValueCell& value) {
  ValueCell* top = g_vstack_top;
  if (top - 2 < g_vstack_limit) {
    err_raise(33);
    return;
  }
  ValueCell* t = top - 2;
  t[1] = *ref;
  t[0] = value;
  g_vstack_top = t;
  verb_let(t);
  g_vstack_top = top;
}

void assign_text(const ValueCell* ref, const uint8_t* bytes, uint32_t n) {
  ValueCell v;
  val_set_int(&v, 0);
  val_set_string(&v, bytes, n);
  assign(ref, v);
}

// ---- API( --------------------------------------------------------------------

// Text arguments' zero-terminated copies, kept between calls for their
// room: a procedure cannot run API( again while it holds them.
std::string g_api_texts[EXT_ARGS_MAX];

bool dll_call(std::string_view library, std::string_view proc, int count, const intptr_t* words, ExtResult* out,
              std::string* text);

ValueCell* api(ValueCell* top, bool numeric) {
  if (top->kind != VALUE_INT || val_int(top) < 2 || val_int(top) > 2 + EXT_ARGS_MAX) {
    // More than 20 arguments would not fit the argument block: refused as
    // a bad count, like fewer than the two names.
    err_raise(17);
    return top;
  }
  const int count = val_int(top);
  ValueCell* const first = top + count;  // the library name, deepest
  const int args = count - 2;
  std::string_view names[2];
  for (int i = 0; i < 2; ++i) {
    const ValueCell* c = first - i;
    if (c->kind != VALUE_STRING || val_string_len(c) > EXT_NAME_MAX) {
      err_raise(17);
      return top;
    }
    names[i] = std::string_view(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
  }
  intptr_t words[EXT_ARGS_MAX] = {};
  for (int i = 0; i < args; ++i) {
    const ValueCell* c = first - 2 - i;
    if (c->kind == VALUE_INT) {
      words[i] = val_int(c);
    } else if (c->kind == VALUE_STRING) {
      std::string& copy = g_api_texts[i];
      copy.assign(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
      words[i] = copy.empty() ? 0 : reinterpret_cast<intptr_t>(copy.c_str());
    } else if (c->kind == VALUE_REF && (var_ref_flags(c) & (REF_SUBS_MASK | REF_SUBSTR_MASK)) == 0) {
      // The variable's own storage, which the procedure may change.
      const uint32_t b = ref_block(c);
      if (b != 0 && var_block_type(b) == VAR_STRING) {
        words[i] = var_u32(b + VS_LEN) == 0 ? 0 : reinterpret_cast<intptr_t>(g_partition_base + b + VS_TEXT);
      } else if (b != 0 && var_block_type(b) == VAR_NUMBER) {
        words[i] = reinterpret_cast<intptr_t>(g_partition_base + b + VN_CELL + offsetof(ValueCell, low));
      } else {
        words[i] = 0;
      }
    } else {
      err_raise(17);
      return top;
    }
  }
  ExtResult r{};
  std::string text;
  bool ok = dll_call(names[0], names[1], args, words, &r, numeric ? nullptr : &text);
  if (!ok && (g_os_errno == EXT_ERR_NO_LIBRARY || g_os_errno == EXT_ERR_NO_PROCEDURE || g_os_errno == 87)) {
    ok = dll_call(names[0], std::string(names[1]) + "A", args, words, &r, numeric ? nullptr : &text);
  }
  if (!ok) {
    err_raise(103);
    return top;
  }
  if (numeric) {
    val_set_int(first, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uintptr_t>(r.value))));
  } else {
    val_set_int(first, 0);
    val_set_string(first, text.data(), static_cast<uint32_t>(text.size()));
  }
  return first;
}

// ---- XCALL ---------------------------------------------------------------------

struct DataType {
  const char* name;
  uint8_t code;
  uint8_t size;
};
// clang-format off
const DataType DATA_TYPES[] = {
    {"Z", 0, 8},   {"BU", 2, 1},  {"WU", 3, 2},  {"LU", 4, 4},   {"QU", 5, 8},   {"OU", 25, 16},
    {"B", 6, 1},   {"W", 7, 2},   {"L", 8, 4},   {"Q", 9, 8},    {"O", 26, 16},  {"F", 10, 4},
    {"D", 11, 8},  {"G", 27, 8},  {"H", 28, 16}, {"FC", 12, 8},  {"DC", 13, 16}, {"GC", 29, 16},
    {"HC", 30, 32}, {"CIT", 31, 12}, {"T", 14, 0}, {"VT", 37, 0}, {"NU", 15, 0},  {"NL", 16, 0},
    {"NLO", 17, 0}, {"NR", 18, 0}, {"NRO", 19, 0}, {"NZ", 20, 0}, {"P", 21, 0},  {"V", 1, 0},
    {"VU", 34, 0}, {"ZI", 22, 0}, {"ZEM", 23, 2}, {"DSC", 24, 8}, {"BPV", 32, 8}, {"BLV", 33, 8},
    {"ADT", 35, 8},
};
// clang-format on

bool type_unsigned(uint8_t code) { return code == 2 || code == 3 || code == 4 || code == 5 || code == 25; }
bool type_signed(uint8_t code) { return code == 6 || code == 7 || code == 8 || code == 9 || code == 26; }
bool type_float(uint8_t code) { return code == 10 || code == 11 || code == 27 || code == 28; }

struct XcallArg {
  ValueCell ref;         // a plain variable's reference cell
  std::string text;      // a string value
  ValueCell number;      // a numeric value
  bool is_var;           // a plain variable: copied back
  bool is_string;
  char mech;             // 'V', 'R' or 'D'
  VellumDescriptor desc;
  intptr_t inline_word;
};

void* g_pool = nullptr;  // EXT_POOL_SIZE bytes of its own mapping
uint32_t g_pool_used = 0;
std::vector<void*> g_preloaded;
bool g_preload_done = false;

// Takes `n` bytes of the pool (8-aligned); null after error 32.
uint8_t* pool_take(uint32_t n) {
  const uint32_t at = (g_pool_used + 7) & ~7u;
  if (at + n > EXT_POOL_SIZE || at + n < at) {
    err_raise(32);
    return nullptr;
  }
  g_pool_used = at + n;
  return static_cast<uint8_t*>(g_pool) + at;
}

void preload() {
  g_preloaded.clear();
  char** env = os_env_entries();
  const char* value = nullptr;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "SVFAL_EXTERNAL=", 15) == 0) {
      value = *e + 15;
      break;
    }
  }
  if (value == nullptr) return;
  std::vector<std::string> names;
  std::string cur;
  bool quoted = false, have = false;
  for (const char* p = value;; ++p) {
    const char ch = *p;
    if (ch == '"') {
      quoted = !quoted;
      have = true;
      continue;
    }
    if (ch == 0 || (!quoted && (ch == ' ' || ch == '\t' || ch == ';'))) {
      if (have && !cur.empty()) names.push_back(cur);
      cur.clear();
      have = false;
      if (ch == 0) break;
      continue;
    }
    cur.push_back(ch);
    have = true;
  }
  for (const std::string& n : names) {
    if (static_cast<int>(g_preloaded.size()) >= EXT_PRELOAD_MAX) break;  // further names are ignored
    void* h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) g_preloaded.push_back(h);
  }
}

// The last procedure found in the preloaded libraries. Those stay loaded
// until ext_session_reset, which forgets it along with them.
std::string g_found_name;
Proc g_found_fn = nullptr;

Proc find_function(const std::string& name) {
  if (name.empty() || name.size() > 32) return nullptr;
  if (g_found_fn != nullptr && name == g_found_name) return g_found_fn;
  for (void* h : g_preloaded) {
    void* f = dlsym(h, name.c_str());
    if (f != nullptr) {
      g_found_name = name;
      g_found_fn = reinterpret_cast<Proc>(f);
      return g_found_fn;
    }
  }
  return nullptr;
}

// One descriptor item, "mech:type" with either part absent.
struct DescItem {
  bool bad;    // error 17 when its argument comes to it
  char mech;   // 'V', 'R' or 'D'
  bool typed;  // a type name was given
  uint8_t code;
  uint8_t size;
};

DescItem parse_desc_item(const std::string& item) {
  DescItem d{false, 'R', false, 0, 0};
  const size_t colon = item.find(':');
  const std::string mech = colon == std::string::npos ? item : item.substr(0, colon);
  const std::string type = colon == std::string::npos ? std::string() : item.substr(colon + 1);
  if (!mech.empty()) {
    if (mech.size() != 1 || std::strchr("VRD", mech[0]) == nullptr) {
      d.bad = true;
      return d;
    }
    d.mech = mech[0];
  }
  if (type.empty()) return d;
  for (const DataType& t : DATA_TYPES) {
    if (type == t.name) {
      d.typed = true;
      d.code = t.code;
      d.size = t.size;
      return d;
    }
  }
  d.bad = true;
  return d;
}

// The items of the last descriptor text, split at commas; an XCALL with
// the same text takes them as they are.
std::string g_desc_text;
std::vector<DescItem> g_desc_items;

void parse_descriptor(const ValueCell* c) {
  const uint32_t n = val_string_len(c);
  const uint8_t* bytes = val_string_bytes(c);
  if (!g_desc_items.empty() && g_desc_text.size() == n && std::memcmp(g_desc_text.data(), bytes, n) == 0) return;
  g_desc_text.assign(reinterpret_cast<const char*>(bytes), n);
  g_desc_items.clear();
  size_t at = 0;
  while (at <= g_desc_text.size()) {
    size_t stop = g_desc_text.find(',', at);
    if (stop == std::string::npos) stop = g_desc_text.size();
    g_desc_items.push_back(parse_desc_item(g_desc_text.substr(at, stop - at)));
    at = stop + 1;
  }
}

// Sets the argument's mechanism and type from its item; false after an
// error.
bool parse_item(const DescItem& item, XcallArg* a) {
  if (item.bad) {
    err_raise(17);
    return false;
  }
  a->mech = item.mech;
  if (!item.typed) {
    a->desc.dtype = a->is_string ? VELLUM_DT_T : VELLUM_DT_Z;
    a->desc.length = a->is_string ? static_cast<uint16_t>(a->text.size()) : 8;
    return true;
  }
  a->desc.dtype = item.code;
  a->desc.length = item.size;
  return true;
}

uint8_t type_size(uint8_t code) {
  for (const DataType& t : DATA_TYPES) {
    if (t.code == code) return t.size;
  }
  return 0;
}

// Writes the value as a little-endian integer of the type's size into `out`.
bool store_integer(const ValueCell* v, uint8_t code, uint8_t* out, uint32_t size) {
  int64_t n = 0;
  if (!cell_integer(v, &n)) {
    err_raise(40);
    return false;
  }
  if (type_unsigned(code) && n < 0) {
    err_raise(40);
    return false;
  }
  for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i < 8 ? (static_cast<uint64_t>(n) >> (8 * i)) : (n < 0 ? 0xFF : 0));
  return true;
}

// Converts one argument into its word.
bool convert_arg(XcallArg* a) {
  const uint8_t code = a->desc.dtype;
  if (a->is_string) {
    const uint32_t n = static_cast<uint32_t>(a->text.size());
    if (a->mech == 'V') {
      if (n > 4) {
        err_raise(46);
        return false;
      }
      uint32_t w = 0;
      std::memcpy(&w, a->text.data(), n);
      a->inline_word = static_cast<intptr_t>(w);
      return true;
    }
    uint8_t* p = pool_take(n + 1);
    if (p == nullptr) return false;
    std::memcpy(p, a->text.data(), n);
    p[n] = 0;
    a->desc.pointer = p;
    a->desc.length = static_cast<uint16_t>(n);
    return true;
  }
  const ValueCell* v = &a->number;
  if (code == VELLUM_DT_Z) {
    if (a->desc.length != 8) {
      err_raise(17);
      return false;
    }
    if (a->mech == 'D') {
      uint8_t* p = pool_take(8);
      if (p == nullptr) return false;
      std::memcpy(p, v, 8);
      a->desc.pointer = p;
      return true;
    }
    int64_t n = 0;
    if (!cell_integer(v, &n)) n = 0;
    const int32_t word = static_cast<int32_t>(n);
    if (a->mech == 'V') {
      a->inline_word = word;
      return true;
    }
    uint8_t* p = pool_take(4);
    if (p == nullptr) return false;
    std::memcpy(p, &word, 4);
    a->desc.pointer = p;
    return true;
  }
  if (type_float(code)) {
    err_raise(40);
    return false;
  }
  if (!type_signed(code) && !type_unsigned(code)) {
    err_raise(65535);
    return false;
  }
  const uint32_t size = type_size(code);
  if (a->mech == 'V') {
    uint8_t bytes[16] = {};
    if (!store_integer(v, code, bytes, size)) return false;
    uint64_t w = 0;
    std::memcpy(&w, bytes, size < 8 ? size : 8);
    if (type_signed(code) && size < 8 && (bytes[size - 1] & 0x80)) w |= ~0ull << (8 * size);
    a->inline_word = static_cast<intptr_t>(w);
    return true;
  }
  uint8_t* p = pool_take(size);
  if (p == nullptr) return false;
  if (!store_integer(v, code, p, size)) return false;
  a->desc.pointer = p;
  return true;
}

// Reads the data back into the variable.
void copy_back(const XcallArg& a) {
  if (!a.is_var || a.mech == 'V' || a.desc.pointer == nullptr) return;
  const uint8_t* p = static_cast<const uint8_t*>(a.desc.pointer);
  const uint8_t code = a.desc.dtype;
  if (a.is_string) {
    assign_text(&a.ref, p, a.desc.length);
    return;
  }
  ValueCell out;
  if (code == VELLUM_DT_Z && a.mech == 'R') {
    int32_t w;
    std::memcpy(&w, p, 4);
    val_set_int(&out, w);
  } else if (code == VELLUM_DT_Z) {
    std::memcpy(&out, p, 8);
    if (!val_is_number(&out)) {
      err_raise(40);
      return;
    }
  } else if (type_float(code)) {
    err_raise(40);
    return;
  } else if (type_signed(code) || type_unsigned(code)) {
    const uint32_t size = type_size(code);
    uint64_t u = 0;
    for (uint32_t i = 0; i < size && i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
    int64_t v;
    if (type_signed(code)) {
      v = size < 8 && (u >> (8 * size - 1)) & 1 ? static_cast<int64_t>(u | (~0ull << (8 * size))) : static_cast<int64_t>(u);
    } else {
      if (size >= 8 && (u >> 63) != 0) {
        err_raise(40);
        return;
      }
      v = static_cast<int64_t>(u);
    }
    if (!integer_cell(v, &out)) {
      err_raise(40);
      return;
    }
  } else {
    err_raise(65535);
    return;
  }
  assign(&a.ref, out);
}

}  // namespace

namespace {

// The last procedure ext_dll_call found whose library stayed loaded after
// the call released it: another holder keeps it, so a later call with the
// same names would load nothing, find the same address and unload nothing.
// It is valid while the process has loaded and unloaded no object since
// (the loader's add and remove counts), which covers the holder letting go.
struct DllCache {
  std::string library, proc;
  void* fn = nullptr;
  unsigned long long adds = 0, subs = 0;
};
DllCache g_dll_cache;

int read_load_counts(dl_phdr_info* info, size_t size, void* out) {
  auto* counts = static_cast<unsigned long long*>(out);
  if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) return 1;  // left 0: never matches
  counts[0] = info->dlpi_adds;
  counts[1] = info->dlpi_subs;
  return 1;  // one object tells the counts
}

// The loader's counts of objects loaded and unloaded so far; {0, 0} when
// this loader does not report them.
void load_counts(unsigned long long* adds, unsigned long long* subs) {
  unsigned long long counts[2] = {0, 0};
  dl_iterate_phdr(read_load_counts, counts);
  *adds = counts[0];
  *subs = counts[1];
}

// Calls `f` and takes its text while its library is still loaded.
void call_and_read(void* f, int count, const intptr_t* words, ExtResult* out, std::string* text) {
  errno = 0;
  out->value = call_words(reinterpret_cast<Proc>(f), count, words);
  g_os_errno = static_cast<uint32_t>(errno);
  if (text != nullptr) {
    const char* s = reinterpret_cast<const char*>(out->value);
    if (s != nullptr) text->assign(s, strnlen(s, 65535));
    out->has_text = true;
  }
}

// ext_dll_call on names that need not end in a zero byte (a zero inside
// one ends it for the loader).
bool dll_call(std::string_view library, std::string_view proc, int count, const intptr_t* words, ExtResult* out,
              std::string* text) {
  g_os_errno = 0;
  *out = ExtResult{};
  if (g_dll_cache.fn != nullptr && g_dll_cache.library == library && g_dll_cache.proc == proc) {
    unsigned long long adds, subs;
    load_counts(&adds, &subs);
    if (adds == g_dll_cache.adds && subs == g_dll_cache.subs && adds != 0) {
      call_and_read(g_dll_cache.fn, count, words, out, text);
      return true;
    }
    g_dll_cache.fn = nullptr;
  }
  void* h = dlopen(std::string(library).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    g_os_errno = EXT_ERR_NO_LIBRARY;
    return false;
  }
  void* f = dlsym(h, std::string(proc).c_str());
  if (f == nullptr) {
    g_os_errno = EXT_ERR_NO_PROCEDURE;
    dlclose(h);
    return false;
  }
  // Text the result points to may be the library's own data: read it
  // before the library goes.
  call_and_read(f, count, words, out, text);
  unsigned long long adds, subs;
  load_counts(&adds, &subs);
  dlclose(h);
  unsigned long long adds_after, subs_after;
  load_counts(&adds_after, &subs_after);
  if (adds_after == adds && subs_after == subs && adds != 0) {
    g_dll_cache.library = library;
    g_dll_cache.proc = proc;
    g_dll_cache.fn = f;
    g_dll_cache.adds = adds;
    g_dll_cache.subs = subs;
  } else {
    g_dll_cache.fn = nullptr;
  }
  return true;
}

}  // namespace

bool ext_dll_call(const char* library, const char* proc, int count, const intptr_t* words, ExtResult* out,
                  std::string* text) {
  return dll_call(library, proc, count, words, out, text);
}

void ext_session_reset() {
  g_dll_cache.fn = nullptr;
  g_found_fn = nullptr;
  for (void* h : g_preloaded) dlclose(h);
  g_preloaded.clear();
  g_preload_done = false;
}

ValueCell* bif_api(ValueCell* top) { return api(top, false); }
ValueCell* bif_api_number(ValueCell* top) { return api(top, true); }

namespace {

constexpr uint8_t ARG_REF = 0xF0, ARG_EXPR = 0xF1;

// Evaluates the operand at g_code_ptr; a plain variable comes back as its
// reference cell. Returns the cells it left.
int eval_operand(bool reference) {
  ValueCell* before = g_vstack_top;
  exec_main_loop(reference ? MAIN_LOOP_EVALUATE : MAIN_LOOP_EVALUATE_BY_REF);
  return static_cast<int>(before - g_vstack_top);
}

// Reads one argument from the top of the stack into `a`; false after an
// error.
bool take_argument(XcallArg* a) {
  ValueCell* v = g_vstack_top;
  if (v->kind == VALUE_REF) {
    if ((var_ref_flags(v) & (REF_SUBS_MASK | REF_SUBSTR_MASK)) != 0) {
      err_raise(65535);
      return false;
    }
    a->is_var = true;
    a->ref = *v;
    a->is_string = (var_ref_flags(v) & REF_STRING) != 0;
    v = g_vstack_top = var_resolve_ref(v);
  } else {
    a->is_string = (v->kind & 0xE0) == VALUE_STRING;
  }
  if (a->is_string) {
    a->text = cell_text(v);
  } else {
    a->number = *v;
  }
  return true;
}

}  // namespace

ValueCell* verb_xcall(ValueCell* top) {
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(17);
    return g_vstack_base;
  }
  if (g_pool == nullptr) {
    void* p = mmap(nullptr, EXT_POOL_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      err_raise(33);
      return g_vstack_base;
    }
    g_pool = p;
  }
  if (g_preloaded.empty()) preload();
  g_pool_used = 0;
  const std::string name = cell_text(top);
  // The descriptor and the arguments follow in the code: each is
  // evaluated here so that a plain variable keeps its reference.
  uint8_t* p = g_code_ptr;
  uint8_t end = p == nullptr ? 0xF2 : p[-1];
  const bool operands = end == ARG_REF || end == ARG_EXPR;
  // Local, as an argument's evaluation may run another XCALL; each is
  // cleared as it is taken.
  XcallArg args[EXT_ARGS_MAX];
  DescItem items[EXT_ARGS_MAX];
  size_t arg_count = 0;
  size_t item_count = 0;
  bool descriptor_seen = false;
  while (p != nullptr && (end == ARG_REF || end == ARG_EXPR)) {
    g_code_ptr = p;
    g_vstack_top = top;
    // An operand the compiler marked as a reference leaves its reference
    // cell, so that the variable can be given the result.
    const int n = eval_operand(end == ARG_REF);
    p = g_code_ptr;
    end = p == nullptr ? 0xF2 : p[-1];
    if (n == 0) continue;
    if (!descriptor_seen) {
      descriptor_seen = true;
      // A descriptor held in a variable comes as its reference: its value
      // is wanted.
      if (g_vstack_top->kind == VALUE_REF) {
        g_vstack_top = var_resolve_ref(g_vstack_top);
        if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) return g_vstack_base;
      }
      if ((g_vstack_top->kind & 0xE0) != VALUE_STRING) {
        err_raise(17);
        return g_vstack_base;
      }
      parse_descriptor(g_vstack_top);
      item_count = std::min(g_desc_items.size(), static_cast<size_t>(EXT_ARGS_MAX));
      std::copy_n(g_desc_items.begin(), item_count, items);
      continue;
    }
    if (arg_count == EXT_ARGS_MAX) {
      err_raise(36);
      return g_vstack_base;
    }
    XcallArg& a = args[arg_count++];
    a.is_var = false;
    a.desc = VellumDescriptor{};
    a.inline_word = 0;
    if (!take_argument(&a)) return g_vstack_base;
  }
  // The operands were read here, past the byte that ends the statement:
  // the main loop goes on after it rather than after the name's marker.
  if (operands) g_stmt_complete = 1;
  g_code_ptr = p;
  g_vstack_top = top;
  intptr_t words[EXT_ARGS_MAX] = {};
  static const DescItem NO_ITEM = {false, 'R', false, 0, 0};
  for (size_t i = 0; i < arg_count; ++i) {
    XcallArg& a = args[i];
    if (!parse_item(i < item_count ? items[i] : NO_ITEM, &a)) return g_vstack_base;
    if (!convert_arg(&a)) return g_vstack_base;
    if (a.mech == 'V') {
      words[i] = a.inline_word;
    } else if (a.mech == 'R') {
      words[i] = reinterpret_cast<intptr_t>(a.desc.pointer);
    } else {
      words[i] = reinterpret_cast<intptr_t>(&a.desc);
    }
  }
  const Proc fn = find_function(name);
  if (fn == nullptr) {
    err_raise(12);
    return g_vstack_base;
  }
  const intptr_t result = call_words(fn, EXT_ARGS_MAX, words);
  g_os_errno = static_cast<uint32_t>(static_cast<uintptr_t>(result));
  for (size_t i = 0; i < arg_count; ++i) {
    copy_back(args[i]);
    if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) break;
  }
  return g_vstack_base;
}
