// Fuzz target: the walkers that read program data handed in by a program.
// The first byte picks one; the rest is split into two parts A and B by a
// big-endian 16-bit length of A:
//   0  PFP(: A the statement image, B the name lists it merges into
//   1  PFL(: A the compiled line, B the name-list string in a variable
//   2  CPP(: the whole rest as the source argument
//   3  MNE('s fallback list: A the two-letter name, B the list
// Malformed data must give the function's error (30, 29 for MNE() and
// never a read outside the input, which the sanitizers watch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apps/wiring.h"
#include "interpreter/control_stack.h"
#include "interpreter/device_functions.h"
#include "interpreter/program_functions.h"
#include "interpreter/program_images.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr size_t INPUT_MAX = 32000;

void session() {
  static bool ready = false;
  static std::vector<uint8_t> ctl(8192);
  if (ready) return;
  val_session_init(4u << 20, 64u << 10, 0);
  exec_ctl_init(ctl.data(), static_cast<uint32_t>(ctl.size()));
  var_heap_init(4);
  // CPP( compiles through CPL( and binds names through the variable
  // store's search, as the devices' wiring installs them in a session.
  app_wire_devices();
  g_cur_program = nullptr;
  ready = true;
}

bool allowed(int e, std::initializer_list<int> list) {
  for (int x : list)
    if (e == x) return true;
  return false;
}

void fuzz_pfp(const std::vector<uint8_t>& image, const std::vector<uint8_t>& lists) {
  std::vector<uint8_t> merged = lists, code;
  const int e = pfp_merge_names(image.data(), static_cast<uint32_t>(image.size()), &merged, &code);
  if (!allowed(e, {0, 30, 33, 46})) std::abort();
  if (e != 0 && merged != lists) std::abort();  // a failed merge changes nothing
}

void fuzz_pfl(const std::vector<uint8_t>& line, const std::vector<uint8_t>& names) {
  static uint16_t slot = 0;
  if (slot == 0) slot = var_new_slot();
  static const uint8_t none = 0;
  var_store_string(slot, names.empty() ? &none : names.data(), static_cast<uint32_t>(names.size()));
  ValueCell* line_cell = --g_vstack_top;
  val_set_string(line_cell, line.data(), static_cast<uint32_t>(line.size()));
  ValueCell* ref = --g_vstack_top;
  var_make_ref(ref, REF_STRING, slot);
  try {
    ValueCell* r = bif_pfl(ref);
    if (r != line_cell || r->kind != VALUE_STRING) std::abort();
  } catch (const BasicError& e) {
    if (!allowed(e.number, {30, 33})) std::abort();
  }
}

void fuzz_cpp(const uint8_t* data, size_t size) {
  ValueCell* cell = --g_vstack_top;
  val_set_string(cell, data, static_cast<uint32_t>(size));
  try {
    bif_cpp(cell);
  } catch (const BasicError& e) {
    if (!allowed(e.number, {19, 21, 24, 30, 33, 46, 160})) std::abort();
  }
}

void fuzz_fallback(const std::vector<uint8_t>& name, const std::vector<uint8_t>& list) {
  const uint8_t two[2] = {name.size() > 0 ? name[0] : uint8_t{'C'}, name.size() > 1 ? name[1] : uint8_t{'S'}};
  // A copy of exactly the list's bytes, so that any read past it is caught.
  std::vector<uint8_t> copy(list);
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  if (mne_fallback_find(copy.data(), static_cast<uint32_t>(copy.size()), two, &value, &length)) {
    if (value < copy.data() || value + length > copy.data() + copy.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  session();
  if (size < 1 || size > INPUT_MAX) return 0;
  val_reset_statement();
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  g_err_guard = 0;
  const uint8_t mode = data[0] & 3;
  const uint8_t* rest = data + 1;
  const size_t left = size - 1;
  if (mode == 2) {
    fuzz_cpp(rest, left);
    return 0;
  }
  size_t a = left >= 2 ? static_cast<size_t>(rest[0] << 8 | rest[1]) : 0;
  const uint8_t* pa = rest + (left >= 2 ? 2 : left);
  const size_t after = left >= 2 ? left - 2 : 0;
  if (a > after) a = after;
  const std::vector<uint8_t> part_a(pa, pa + a), part_b(pa + a, pa + after);
  switch (mode) {
    case 0: fuzz_pfp(part_a, part_b); break;
    case 1: fuzz_pfl(part_a, part_b); break;
    default: fuzz_fallback(part_a, part_b); break;
  }
  return 0;
}
