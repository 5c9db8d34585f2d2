// Object libraries opened with OPEN ... OPT="OLIB": the list of loaded
// tables and the loader's library index made from it.
//
// Invariants:
//  1. Each OLIB channel owns exactly one list entry; closing the channel
//     releases that entry (not only the file's first one).
//  2. Table data is shared by the entries of one open-file state and freed
//     with the last entry that holds it.
//  3. A state's table_entry points at one of its own entries while it has
//     any, else is null; table_refs counts its entries.
//  4. g_prog_libs holds one index per entry in use, rebuilt after every
//     change, so the loader never sees a freed table.
#include "files/open_library.h"

#include <cstring>

#include "files/native.h"
#include "interpreter/loader.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"

namespace {

constexpr uint64_t LIB_HEADER_AT = 35;
constexpr uint32_t LIB_HEADER_SIZE = 25;
constexpr uint8_t LIB_KIND_PLAIN = 0;
constexpr uint8_t LIB_KIND_SIZE_PREFIXED = 15;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_CAPACITY = 16;
constexpr int ERR_MEMORY = 33;

LibraryEntry g_entries[OPEN_ALIAS_ENTRIES];
ProgramLibraryIndex g_index[OPEN_ALIAS_ENTRIES];

void rebuild_index() {
  uint32_t n = 0;
  for (const LibraryEntry& e : g_entries) {
    if (!e.in_use) continue;
    ProgramLibraryIndex& x = g_index[n++];
    x.index_bytes = static_cast<int32_t>(e.length);
    x.name_width = static_cast<int16_t>(e.word);
    x.channel = e.channel;
    x.size_prefixed = e.kind == LIB_KIND_SIZE_PREFIXED ? 1 : 0;
    x.entries = e.data;
  }
  g_prog_libs = n > 0 ? g_index : nullptr;
  g_prog_lib_count = n;
}

// Reads count bytes at `at` through the channel's text driver: true only
// when all of them came back.
bool read_exact(uint64_t at, uint32_t count, uint8_t* out) {
  if (count == 0) return true;
  const uint32_t keep_lo = g_cur_rec_index, keep_hi = g_cur_rec_index_hi;
  const uint16_t keep_siz = g_opt_siz;
  g_cur_rec_index = static_cast<uint32_t>(at);
  g_cur_rec_index_hi = static_cast<uint32_t>(at >> 32);
  g_opt_siz = static_cast<uint16_t>(count);
  g_io_status = 0;
  chan_driver_call(CHAN_OP_READ_RECORD);
  g_opt_siz = keep_siz;
  g_cur_rec_index = keep_lo;
  g_cur_rec_index_hi = keep_hi;
  uint16_t got = 0;
  if (g_io_status == 0) std::memcpy(&got, g_io_buffer, 2);
  g_io_status = 0;
  if (got != count) return false;
  std::memcpy(out, g_io_buffer + 2, count);
  return true;
}

LibraryEntry* shared_entry(const OpenFileState* state) {
  for (LibraryEntry& e : g_entries) {
    if (e.in_use && e.owner == state) return &e;
  }
  return nullptr;
}

}  // namespace

const LibraryEntry* chan_library_entries() { return g_entries; }

int chan_open_library() {
  OpenFileState* state = g_cur_file;
  uint8_t h[LIB_HEADER_SIZE];
  if (!read_exact(LIB_HEADER_AT, LIB_HEADER_SIZE, h)) return ERR_PARAMETER;
  if (h[15] != 'T' || h[16] != 'A' || (h[0] != LIB_KIND_PLAIN && h[0] != LIB_KIND_SIZE_PREFIXED)) {
    return ERR_PARAMETER;
  }
  LibraryEntry* slot = nullptr;
  for (LibraryEntry& e : g_entries) {
    if (!e.in_use) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) return ERR_CAPACITY;
  LibraryEntry entry{};
  entry.length = mem_load_be_word(h + 23);
  entry.word = mem_load_be_word(h + 17);
  entry.kind = h[0];
  entry.channel = g_channel_no;
  entry.owner = state;
  if (const LibraryEntry* other = shared_entry(state); other != nullptr) {
    entry.data = other->data;
    entry.length = other->length;
  } else {
    // The table's place comes from the file: it must lie wholly inside
    // it, and the loader is never handed bytes the file does not hold.
    const uint32_t at = mem_load_be_dword(h + 19);
    entry.data = static_cast<uint8_t*>(mem_alloc(entry.length > 0 ? entry.length : 1));
    if (entry.data == nullptr) return ERR_MEMORY;
    if (!read_exact(at, entry.length, entry.data)) {
      mem_free(entry.data);
      return ERR_PARAMETER;
    }
  }
  entry.in_use = 1;
  *slot = entry;
  if (state->table_entry == nullptr) state->table_entry = reinterpret_cast<uint8_t*>(slot);
  ++state->table_refs;
  g_cur_chan_ctx.table_ref = 1;
  rebuild_index();
  return 0;
}

void chan_library_release(uint16_t channel, OpenFileState* state) {
  LibraryEntry* mine = nullptr;
  for (LibraryEntry& e : g_entries) {
    if (e.in_use && e.channel == channel && e.owner == state) {
      mine = &e;
      break;
    }
  }
  if (mine == nullptr) return;
  uint8_t* data = mine->data;
  *mine = LibraryEntry{};
  if (state->table_refs > 0) --state->table_refs;
  LibraryEntry* remaining = shared_entry(state);
  if (remaining == nullptr) mem_free(data);
  state->table_entry = reinterpret_cast<uint8_t*>(remaining);
  rebuild_index();
}

void chan_library_session_reset() {
  for (LibraryEntry& e : g_entries) e = LibraryEntry{};
  rebuild_index();
}
