// CGV( (see global_values.h).
//
// Entries are read straight from the array's element blocks; every change
// goes through the variable store (insert, delete) and verb_let (the new
// entry), which may move blocks and the string work area, so no pointer
// into either is kept across a change.
#include "interpreter/global_values.h"

#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/let.h"
#include "interpreter/var_store.h"
#include "values/errors.h"
#include "values/values.h"

// The file-creation statements define the creation-error slot; until they
// are linked in it stays disarmed.
int32_t g_create_err_slot __attribute__((weak)) = 0;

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

// Element of the entry named `name`, or 0.
uint32_t find(const std::vector<std::string>& names, const std::string& name) {
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return static_cast<uint32_t>(FIRST_ENTRY + k);
  }
  return 0;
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
  std::vector<std::string> names;
  if (!compact(&names)) return first;
  std::string result;
  if (!store) {
    if (cmd == ORDINARY) {
      const uint32_t at = find(names, name);
      if (at == 0) {
        missing_name();
        g_vstack_top = top;
        val_set_string(first, nullptr, 0);
        return first;
      }
      result = entry_value(element(at));
    } else if (cmd == CLEARALL) {
      for (uint32_t i = FIRST_ENTRY; i < element_count();) {
        std::string n;
        if (entry_name(element(i), &n) && n[0] != '!') {
          if (!remove_element(i)) return first;
        } else {
          ++i;
        }
      }
    } else if (cmd == LIST) {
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
    const uint32_t at = find(names, name);
    if (at != 0 && !remove_element(at)) return first;
    std::string entry;
    entry.push_back(static_cast<char>(name.size()));
    entry += name;
    entry.push_back(static_cast<char>(value.size() >> 8));
    entry.push_back(static_cast<char>(value.size()));
    entry += value;
    if (!append(work, entry)) return first;
    result = value;
  } else if (cmd == CLEAR || cmd == CLEARTO) {
    const uint32_t at = find(names, value);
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
    if (!remove_element(at)) return first;
    if (cmd == CLEARTO) {
      for (uint32_t i = at; i < element_count();) {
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
