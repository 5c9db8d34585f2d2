// Window function keys: the shared sets and the expansion of a key into
// the terminal's unread input.
#include <cstring>

#include "terminal/window/twin_internal.h"
#include "values/memory.h"

namespace {

// The entry of `key` in the set: its text and length, or null.
const uint8_t* find_entry(const TwinFkeySet* set, int key, int* length) {
  if (set == nullptr || set->defs == nullptr) return nullptr;
  uint32_t at = 0;
  while (at + 2 <= set->size) {
    const int len = set->defs[at + 1];
    if (at + 2 + len > set->size) return nullptr;
    if (set->defs[at] == key) {
      *length = len;
      return set->defs + at + 2;
    }
    at += 2 + static_cast<uint32_t>(len);
  }
  return nullptr;
}

}  // namespace

int twin_fkey_define(WindowRecord* w, int key, const uint8_t* text, int length) {
  if (key < 0 || key > 255 || length < 0 || length > 255) {
    twin_fail(87);
    return 0;
  }
  TerminalScreenState* s = twin_screen();
  TwinFkeySet* shared = w->fkeys;
  const uint32_t old_size = shared != nullptr ? shared->size : 0;
  // A set other windows hold too is theirs as it is: this window gets a
  // set of its own.
  const bool own = shared == nullptr || shared->refs > 1;
  auto* defs = static_cast<uint8_t*>(mem_alloc(old_size + 2 + static_cast<size_t>(length)));
  auto* made = own ? static_cast<TwinFkeySet*>(mem_alloc(sizeof(TwinFkeySet))) : nullptr;
  if (defs == nullptr || (own && made == nullptr)) {
    mem_free(defs);
    mem_free(made);
    twin_fail(33);
    return 0;
  }
  // The new entry first, so that it wins over an older one of the key.
  defs[0] = static_cast<uint8_t>(key);
  defs[1] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(defs + 2, text, static_cast<size_t>(length));
  if (old_size > 0) std::memcpy(defs + 2 + length, shared->defs, old_size);
  TwinFkeySet* set = shared;
  if (own) {
    std::memset(made, 0, sizeof *made);
    made->refs = 1;
    made->next = static_cast<TwinFkeySet*>(s->fkey_sets);
    if (made->next != nullptr) made->next->prev = made;
    s->fkey_sets = made;
    if (shared != nullptr) --shared->refs;
    w->fkeys = set = made;
  } else {
    mem_free(set->defs);
  }
  set->defs = defs;
  set->size = old_size + 2 + static_cast<uint32_t>(length);
  return 1;
}

int twin_fkey_text(TermInputRing* ring, int key) {
  const WindowRecord* w = g_cur_window;
  if (w == nullptr || ring == nullptr || ring->base == nullptr) return 0;
  int length = 0;
  const uint8_t* text = find_entry(w->fkeys, key, &length);
  if (text == nullptr) return 0;
  // The text goes in front of the unread input; what the ring cannot hold
  // beside its push-back reserve is cut from the end.
  const int64_t room = static_cast<int64_t>(ring->size) - ring->reserve - ring->count;
  if (room < length) length = room > 0 ? static_cast<int>(room) : 0;
  for (int i = length - 1; i >= 0; --i) term_ring_push_back(ring, text[i]);
  return 1;
}
