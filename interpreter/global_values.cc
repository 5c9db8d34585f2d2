// CGV( (see global_values.h).
//
// Entries are read straight from the array's element blocks; every change
// goes through the variable store (insert, delete) and verb_let (the new
// entry), which may move blocks and the string work area, so no pointer
// into either is kept across a change.
//
// An index beside the array finds a name without walking the elements:
// each entry gets a sequence number when it is appended, `order` holds the
// live numbers in element order (so they ascend), and an entry's element is
// its number's place in `order`. Invariants while the index is current:
//  1. The array's block, element count and partition are those stamped.
//  2. Every element from FIRST_ENTRY on holds a well-formed entry, and
//     order[k] is the number of the entry in element FIRST_ENTRY + k.
//  3. seq_of maps each name to the number of its first entry.
// Any change the index does not follow (an error half-way, the array
// moved by the store's compaction, a new session) breaks the stamp, and the
// next call rebuilds the index from the elements, compacting them first.
#include "interpreter/global_values.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "interpreter/channel.h"
#include "interpreter/let.h"
#include "interpreter/var_store.h"
#include "values/errors.h"
#include "values/values.h"


namespace {

constexpr uint16_t CGV_SLOT = 3;
constexpr uint32_t FIRST_ENTRY = 2;
constexpr uint32_t NAME_MAX = 32;
constexpr uint32_t ELEMENTS_MAX = 65000;

enum Command { ORDINARY, CLEAR, CLEARALL, CLEARTO, LIST };

bool tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

uint32_t array_block() {
  const uint32_t b = CGV_SLOT <= var_highest_slot() ? var_slot_entry(CGV_SLOT) : 0;
  return b != 0 && var_block_type(b) == VAR_STR_ARRAY ? b : 0;
}

uint32_t element_count() {
  const uint32_t b = array_block();
  return b != 0 ? var_u32(b + VA_COUNT) : 0;
}

// The element's text (empty when it holds no storage).
std::string element(uint32_t i) {
  const uint32_t b = array_block();
  if (b == 0 || i >= var_u32(b + VA_COUNT)) return {};
  const uint32_t e = var_u32(b + VA_DATA + 4 * i);
  if (e == 0) return {};
  return std::string(reinterpret_cast<const char*>(g_partition_base + e + VS_TEXT), var_u32(e + VS_LEN));
}

// The name of a well-formed entry, or false for an element holding none.
bool entry_name(const std::string& e, std::string* name) {
  if (e.size() < 3) return false;
  const uint32_t n = static_cast<uint8_t>(e[0]);
  if (n == 0 || e.size() < 3 + n) return false;
  const uint32_t v = static_cast<uint8_t>(e[1 + n]) << 8 | static_cast<uint8_t>(e[2 + n]);
  if (e.size() != 3 + n + v) return false;
  name->assign(e, 1, n);
  return true;
}

std::string entry_value(const std::string& e) { return e.substr(3 + static_cast<uint8_t>(e[0])); }

bool remove_element(uint32_t i) {
  g_var_alloc_mode = VAR_DELETE;
  g_var_alloc_block = array_block();
  g_var_alloc_dims = 1;
  g_var_alloc_index = i;
  var_alloc();
  return !tripped();
}

// Drops the elements that hold no entry; the names of the rest, in order.
bool compact(std::vector<std::string>* names) {
  names->clear();
  for (uint32_t i = FIRST_ENTRY; i < element_count();) {
    std::string name;
    if (!entry_name(element(i), &name)) {
      if (!remove_element(i)) return false;
      continue;
    }
    names->push_back(name);
    ++i;
  }
  return true;
}

struct NameIndex {
  bool current = false;
  const uint8_t* partition = nullptr;
  uint32_t block = 0;
  uint32_t count = 0;
  std::unordered_map<std::string, uint32_t> seq_of;
  std::vector<uint32_t> order;
  uint32_t next = 0;
};
NameIndex g_cgv_index;

void index_stamp() {
  g_cgv_index.partition = g_partition_base;
  g_cgv_index.block = array_block();
  g_cgv_index.count = element_count();
  g_cgv_index.current = g_cgv_index.count == FIRST_ENTRY + g_cgv_index.order.size();
}

bool index_is_current() {
  return g_cgv_index.current && g_cgv_index.partition == g_partition_base && g_cgv_index.block == array_block() &&
         g_cgv_index.count == element_count();
}

// Compacts the elements and indexes them again; false after a raised error.
bool index_rebuild() {
  NameIndex& x = g_cgv_index;
  x.current = false;
  std::vector<std::string> names;
  if (!compact(&names)) return false;
  x.seq_of.clear();
  x.order.clear();
  x.next = 0;
  for (const std::string& n : names) {
    x.seq_of.emplace(n, x.next);
    x.order.push_back(x.next++);
  }
  index_stamp();
  return true;
}

// True when element i holds an entry named `name` (compared in place).
bool element_named(uint32_t i, const std::string& name) {
  const uint32_t b = array_block();
  if (b == 0 || i >= var_u32(b + VA_COUNT)) return false;
  const uint32_t e = var_u32(b + VA_DATA + 4 * i);
  if (e == 0) return false;
  const uint32_t len = var_u32(e + VS_LEN);
  const uint8_t* text = g_partition_base + e + VS_TEXT;
  return len >= 3 + name.size() && text[0] == name.size() && std::memcmp(text + 1, name.data(), name.size()) == 0;
}

// Element of the entry named `name`: 0 when there is none, -1 after a
// raised error.
int64_t find(const std::string& name) {
  if (!index_is_current() && !index_rebuild()) return -1;
  const auto it = g_cgv_index.seq_of.find(name);
  if (it == g_cgv_index.seq_of.end()) return 0;
  const auto& order = g_cgv_index.order;
  const uint32_t at =
      FIRST_ENTRY + static_cast<uint32_t>(std::lower_bound(order.begin(), order.end(), it->second) - order.begin());
  if (element_named(at, name)) return at;
  // The elements changed under the index: search them afresh.
  if (!index_rebuild()) return -1;
  return find(name);
}

// Removes the entry of `name` from element `at`, the index following it.
bool remove_entry(uint32_t at, const std::string& name) {
  g_cgv_index.current = false;
  if (!remove_element(at)) return false;
  auto& order = g_cgv_index.order;
  order.erase(order.begin() + (at - FIRST_ENTRY));
  g_cgv_index.seq_of.erase(name);
  index_stamp();
  return true;
}

// Appends an element and assigns the entry to it through verb_let.
bool append(ValueCell* top, const std::string& entry) {
  const uint32_t count = element_count();
  if (count >= ELEMENTS_MAX) {
    err_raise(32);
    return false;
  }
  g_var_alloc_mode = VAR_INSERT;
  g_var_alloc_block = array_block();
  g_var_alloc_dims = 1;
  g_var_alloc_index = count;
  var_alloc();
  if (tripped() || !val_check_scratch(top, 3)) return false;
  ValueCell* sub = top - 1;
  ValueCell* ref = top - 2;
  ValueCell* value = top - 3;
  val_set_int(sub, static_cast<int32_t>(count));
  var_make_ref(ref, static_cast<uint16_t>(REF_STRING | (1u << 7)), CGV_SLOT);
  g_vstack_top = ref;
  val_set_string(value, entry.data(), static_cast<uint32_t>(entry.size()));
  if (tripped()) return false;
  g_vstack_top = value;
  verb_let(value);
  g_vstack_top = top;
  return !tripped();
}

// Appends the entry of `name`, the index following it.
bool append_entry(ValueCell* top, const std::string& name, const std::string& entry) {
  const bool was_current = index_is_current();
  g_cgv_index.current = false;
  if (!append(top, entry)) return false;
  if (was_current) {
    g_cgv_index.seq_of.emplace(name, g_cgv_index.next);
    g_cgv_index.order.push_back(g_cgv_index.next++);
    index_stamp();
  }
  return true;
}

// A missing name: 49, stored in the creation-error slot instead of raised
// while an internal caller has armed it.
void missing_name() {
  if (g_create_err_slot != 0) {
    g_create_err_slot = 49;
    return;
  }
  err_raise(49);
}

Command command_of(const std::string& name) {
  if (name == "!CLEAR") return CLEAR;
  if (name == "!CLEARALL") return CLEARALL;
  if (name == "!CLEARTO") return CLEARTO;
  if (name == "!LIST") return LIST;
  return ORDINARY;
}

}  // namespace

ValueCell* bif_cgv(ValueCell* top) {
  ValueCell* first = top + 1;
  if (first->kind != VALUE_STRING) {
    err_raise(41);
    return first;
  }
  if (val_string_len(first) > NAME_MAX) {
    err_raise(46);
    return first;
  }
  if (array_block() == 0) {
    err_raise(ERR_NOT_AVAILABLE);
    return first;
  }
  // The operands are copied out: the store may move the work area.
  const std::string name(reinterpret_cast<const char*>(val_string_bytes(first)), val_string_len(first));
  const bool store = top->kind == VALUE_STRING;
  const std::string value =
      store ? std::string(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top)) : std::string();
  const Command cmd = command_of(name);
  // The result cell stays first; the work cells go above the operands.
  ValueCell* work = top;
  std::string result;
  if (!store) {
    if (cmd == ORDINARY) {
      const int64_t at = find(name);
      if (at < 0) return first;
      if (at == 0) {
        missing_name();
        g_vstack_top = top;
        val_set_string(first, nullptr, 0);
        return first;
      }
      result = entry_value(element(static_cast<uint32_t>(at)));
    } else if (cmd == CLEARALL) {
      g_cgv_index.current = false;
      for (uint32_t i = FIRST_ENTRY; i < element_count();) {
        std::string n;
        if (entry_name(element(i), &n) && n[0] != '!') {
          if (!remove_element(i)) return first;
        } else {
          ++i;
        }
      }
    } else if (cmd == LIST) {
      std::vector<std::string> names;
      g_cgv_index.current = false;
      if (!compact(&names)) return first;
      for (const std::string& n : names) {
        result += n;
        result.push_back('\0');
      }
    } else {
      err_raise(49);
      return first;
    }
  } else if (cmd == ORDINARY) {
    if (name.empty() || name.size() + value.size() + 3 > STRING_MAX_LEN) {
      err_raise(name.empty() ? 46 : 32);
      return first;
    }
    const int64_t at = find(name);
    if (at < 0 || (at != 0 && !remove_entry(static_cast<uint32_t>(at), name))) return first;
    std::string entry;
    entry.push_back(static_cast<char>(name.size()));
    entry += name;
    entry.push_back(static_cast<char>(value.size() >> 8));
    entry.push_back(static_cast<char>(value.size()));
    entry += value;
    if (!append_entry(work, name, entry)) return first;
    result = value;
  } else if (cmd == CLEAR || cmd == CLEARTO) {
    const int64_t at = find(value);
    if (at < 0) return first;
    if (at == 0) {
      if (cmd == CLEAR) {
        missing_name();
        g_vstack_top = top;
        val_set_string(first, nullptr, 0);
      } else {
        err_raise(49);
      }
      return first;
    }
    if (!remove_entry(static_cast<uint32_t>(at), value)) return first;
    if (cmd == CLEARTO) {
      g_cgv_index.current = false;
      for (uint32_t i = static_cast<uint32_t>(at); i < element_count();) {
        std::string n;
        if (entry_name(element(i), &n) && n[0] != '!') {
          if (!remove_element(i)) return first;
        } else {
          ++i;
        }
      }
    }
  } else {
    err_raise(49);
    return first;
  }
  g_vstack_top = top;
  val_set_string(first, result.data(), static_cast<uint32_t>(result.size()));
  return first;
}
