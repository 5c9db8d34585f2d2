// Large-format keyed files (layout in large_format.h): the index header of
// each operation, block allocation, the record directory with its
// one-page cache, record slots and their free list, and the preallocation
// of a thousand slots at a time. The tree itself is the classic one
// (key_tree.cc) with block offsets for node numbers.
//
// Every offset read from disk is checked before use: non-zero, at least
// 700, and ending within the next free offset; a record number of
// 1,000,000,000 or more has no directory entry. The header is written at
// once after each allocation, so that a stop never lets a block, a slot or
// a record number be handed out twice; then the data, then the link.
#include <cstring>
#include <vector>

#include "engines/keyindex/key_tree.h"
#include "values/memory.h"

LargeIndexHeader g_key_big = {};

namespace {

// The directory entry of the new record of the running WRITE, written once
// its data is on disk; 0 when none is due.
uint64_t g_pending_entry = 0;
uint64_t g_pending_data = 0;
// The number of the new slot at data offset g_number_data, due in the 4
// bytes before it: the record's write takes it along (one write instead of
// two), else the link writes it before it names the slot. 0: none due.
uint64_t g_number_data = 0;
uint32_t g_number_due = 0;

bool corrupt() { return key_corrupt(); }

bool read6(uint64_t at, uint64_t& value) {
  uint8_t b[6];
  if (!key_read(at, b, 6, true)) return false;
  value = be48_get(b);
  return true;
}

bool write6(uint64_t at, uint64_t value) {
  uint8_t b[6];
  be48_put(b, value);
  return key_write(at, b, 6);
}

// An area of length bytes at offset lies inside the allocated space.
bool area_ok(uint64_t offset, uint64_t length) {
  return offset >= LARGE_FIRST_OFFSET && offset <= g_key_big.next_free && g_key_big.next_free - offset >= length;
}

uint32_t slot_size() { return g_key_file.rec_len + 4u; }

// A data offset that a record slot can have.
bool data_ok(uint64_t data) { return data >= 4 && area_ok(data - 4, slot_size()); }

bool grow(uint64_t bytes, uint64_t& at) {
  at = g_key_big.next_free;
  if (LARGE_OFFSET_MAX - at < bytes) return corrupt();
  g_key_big.next_free = at + bytes;
  return true;
}

bool write_zero_page(uint64_t at) {
  std::vector<uint8_t> page(LARGE_PAGE, 0);
  return key_write(at, page.data(), LARGE_PAGE);
}

// The page cache of the file's words: page offset and thousand + 1.
void cache_page(uint64_t thousand, uint64_t page) {
  uint32_t* words = g_key_file.words;
  words[KEY_W_PAGE_LOW] = static_cast<uint32_t>(page);
  words[KEY_W_PAGE_HIGH] = static_cast<uint32_t>(page >> 32);
  words[KEY_W_PAGE_THOUSAND] = static_cast<uint32_t>(thousand + 1);
}

uint64_t cached_page(uint64_t thousand) {
  const uint32_t* words = g_key_file.words;
  if (words[KEY_W_PAGE_THOUSAND] != thousand + 1) return 0;
  uint64_t page = static_cast<uint64_t>(words[KEY_W_PAGE_HIGH]) << 32 | words[KEY_W_PAGE_LOW];
  return area_ok(page, LARGE_PAGE) ? page : 0;
}

// Reads the directory entry at `at` and checks the page or record it names.
bool dir_entry(uint64_t at, uint64_t& value, bool page) {
  if (!read6(at, value)) return false;
  if (value == 0) return true;
  if (page ? !area_ok(value, LARGE_PAGE) : !data_ok(value)) return corrupt();
  return true;
}

// The third-level page of record n, allocating the pages that are missing
// when create is set (alloc_page: the preallocated form of PRM ALLOC).
bool third_page(uint64_t n, bool create, uint64_t& page, bool& fresh) {
  fresh = false;
  uint64_t thousand = n / LARGE_PAGE_ENTRIES;
  page = cached_page(thousand);
  if (page != 0) return true;
  uint64_t first_at = LARGE_DIR_FIRST + 6 * (n / LARGE_RECORDS_PER_FIRST);
  uint64_t second;
  if (!dir_entry(first_at, second, true)) return false;
  if (second == 0) {
    if (!create) return true;
    if (!grow(LARGE_PAGE, second) || !key_big_store_header() || !write_zero_page(second)) return false;
    if (!write6(first_at, second)) return false;
  }
  uint64_t second_at = second + 6 * ((n % LARGE_RECORDS_PER_FIRST) / LARGE_PAGE_ENTRIES);
  if (!dir_entry(second_at, page, true)) return false;
  if (page == 0) {
    if (!create) return true;
    fresh = true;
    return true;  // the caller lays out the page and links it at second_at
  }
  cache_page(thousand, page);
  return true;
}

uint64_t second_entry_at(uint64_t n) {
  uint64_t second = 0;
  read6(LARGE_DIR_FIRST + 6 * (n / LARGE_RECORDS_PER_FIRST), second);
  return second + 6 * ((n % LARGE_RECORDS_PER_FIRST) / LARGE_PAGE_ENTRIES);
}

// Writes the number of a slot in the 4 bytes before its data.
bool write_slot_number(uint64_t data, uint32_t number) {
  uint8_t b[4];
  mem_store_be_dword(b, number);
  return key_write(data - 4, b, 4);
}

// The freed slots and the page of a thousand preallocated under PRM ALLOC
// at base: slot 0 is record n's, slots 1..999 free and chained in order.
bool lay_out_allocated(uint64_t n, uint64_t base, uint64_t page) {
  // Slots 1..999 and the page after them go out in one write.
  uint32_t size = slot_size();
  uint64_t from = base + size;
  std::vector<uint8_t> area(static_cast<size_t>(page + LARGE_PAGE - from), 0);
  uint8_t* entries = area.data() + (page - from);
  for (uint32_t k = 0; k < LARGE_PAGE_ENTRIES; ++k) {
    uint64_t data = base + uint64_t{k} * size + 4;
    be48_put(entries + 6 * k, data);
    if (k == 0) continue;
    uint8_t* slot = area.data() + (data - 4 - from);
    mem_store_be_dword(slot, static_cast<uint32_t>(n + k));
    if (k + 1 < LARGE_PAGE_ENTRIES) be48_put(slot + 4, data + size);
  }
  return key_write(from, area.data(), static_cast<uint32_t>(area.size()));
}

}  // namespace


uint64_t key_root() { return key_large() ? g_key_big.root : 1; }

bool key_big_data_ok(uint64_t data) { return data_ok(data); }

bool key_big_load_header() {
  uint8_t b[LIH_SIZE];
  if (!key_read(LIH_POS, b, LIH_SIZE, true)) return false;
  LargeIndexHeader h = lih_get(b);
  const KeyFile& file = g_key_file;
  bool records = file.rec_len != 0;
  g_key_big = h;
  if (h.type != (records ? LIH_TYPE_RECORDS : LIH_TYPE_KEYS) || h.key_len != file.key_len ||
      h.rec_len != file.rec_len || h.next_free > LARGE_OFFSET_MAX || !area_ok(h.root, LARGE_BLOCK) ||
      (h.free_block != 0 && !area_ok(h.free_block, LARGE_BLOCK)) ||
      (h.free_record != 0 && (!records || !data_ok(h.free_record)))) {
    return corrupt();
  }
  *file.count = h.record_count;
  *file.mark = h.changing ? KIH_MARKER_CHANGING : KIH_MARKER_F;
  return true;
}

bool key_big_store_header() {
  uint8_t b[LIH_SIZE];
  g_key_big.changing = *g_key_file.mark == KIH_MARKER_CHANGING;
  lih_put(b, g_key_big);
  return key_write(LIH_POS, b, LIH_SIZE);
}

uint64_t key_big_alloc_block() {
  uint64_t at = g_key_big.free_block;
  if (at != 0) {
    if (at == g_key_big.root || !area_ok(at, LARGE_BLOCK)) return corrupt();
    uint64_t link;
    if (!read6(at, link)) return 0;
    g_key_big.free_block = link;
  } else if (!grow(LARGE_BLOCK, at)) {
    return 0;
  }
  if (!key_big_store_header()) return 0;
  return at;
}

bool key_big_free_block(uint64_t offset) {
  if (offset == g_key_big.root || !area_ok(offset, LARGE_BLOCK)) return corrupt();
  uint8_t block[LARGE_BLOCK] = {};
  be48_put(block, g_key_big.free_block);
  key_cache_forget(offset);
  if (!key_write(offset, block, LARGE_BLOCK)) return false;
  g_key_big.free_block = offset;
  return key_big_store_header();
}





uint64_t key_big_record_pointer(uint64_t n) {
  if (n >= LARGE_RECORD_LIMIT) return 0;
  uint64_t page;
  bool fresh;
  if (!third_page(n, false, page, fresh) || page == 0) return 0;
  uint64_t data;
  if (!dir_entry(page + 6 * (n % LARGE_PAGE_ENTRIES), data, false)) return 0;
  return data;
}

uint32_t key_big_record_number(uint64_t data) {
  uint8_t b[4] = {};
  if (g_key_file.rec_len == 0) return 0;
  // The offset comes from a key entry: a damaged one must not be read at.
  if (!data_ok(data)) {
    corrupt();
    return 0;
  }
  if (!key_read(data - 4, b, 4, true)) return 0;  // written once, when the slot is made
  return mem_load_be_dword(b);
}

// Takes the slot of a new record: the free-record head (its slot checked
// first) or a new slot numbered by the record count at the next free
// offset; the header goes to disk before anything else.
bool key_big_take_slot(uint64_t& number, uint64_t& data, bool allocate) {
  g_pending_entry = 0;
  g_number_data = 0;
  if (g_key_file.rec_len == 0) {
    ++g_key_big.record_count;
    number = 0;
    data = 0;
    return key_big_store_header();
  }
  if (g_key_big.free_record != 0) {
    data = g_key_big.free_record;
    if (!data_ok(data)) return corrupt();
    uint8_t link[6];
    if (!key_read(data, link, 6)) return false;
    if (link[0] != 0) return corrupt();
    uint64_t next = be48_get(link);
    if (next != 0 && !data_ok(next)) return corrupt();
    number = key_big_record_number(data);
    g_key_big.free_record = next;
    ++g_key_big.record_count;
    return key_big_store_header();
  }
  number = g_key_big.record_count;
  if (number >= LARGE_RECORD_LIMIT) return key_end();
  uint64_t size = slot_size();
  uint64_t page = 0;
  bool fresh = false;
  if (allocate && number % LARGE_PAGE_ENTRIES == 0) {
    if (!third_page(number, true, page, fresh)) return false;
  }
  if (fresh) {
    // A thousand slots and their page; slot 1 becomes the free head only
    // once they are written and linked.
    uint64_t base;
    if (!grow(LARGE_PAGE_ENTRIES * size + LARGE_PAGE + 4, base)) return false;
    ++g_key_big.record_count;
    page = base + LARGE_PAGE_ENTRIES * size;
    if (!key_big_store_header() || !lay_out_allocated(number, base, page)) return false;
    if (!write6(second_entry_at(number), page)) return false;
    cache_page(number / LARGE_PAGE_ENTRIES, page);
    data = base + 4;
    if (!write_slot_number(data, static_cast<uint32_t>(number))) return false;
    g_key_big.free_record = data + size;
    return key_big_store_header();
  }
  uint64_t at;
  if (!grow(size, at)) return false;
  ++g_key_big.record_count;
  if (!key_big_store_header()) return false;
  data = at + 4;
  // Nothing names the slot before its link: its number may wait for the
  // record's write.
  g_number_data = data;
  g_number_due = static_cast<uint32_t>(number);
  if (page == 0 && !third_page(number, true, page, fresh)) return false;
  if (fresh) {
    if (!grow(LARGE_PAGE, page) || !key_big_store_header() || !write_zero_page(page)) return false;
    if (!write6(second_entry_at(number), page)) return false;
    cache_page(number / LARGE_PAGE_ENTRIES, page);
  }
  // The directory entry is a link: it goes to disk after the record's data
  // (key_big_link_slot), so a stop in between leaks the slot, never leaves
  // a number naming a record that was never written.
  g_pending_entry = page + 6 * (number % LARGE_PAGE_ENTRIES);
  g_pending_data = data;
  return true;
}

bool key_big_slot_number_due(uint64_t data, uint8_t out[4]) {
  if (g_number_data == 0 || g_number_data != data) return false;
  g_number_data = 0;
  mem_store_be_dword(out, g_number_due);
  return true;
}

bool key_big_link_slot() {
  if (g_number_data != 0) {
    const uint64_t data = g_number_data;
    g_number_data = 0;
    if (!write_slot_number(data, g_number_due)) return false;
  }
  if (g_pending_entry == 0) return true;
  uint64_t at = g_pending_entry;
  g_pending_entry = 0;
  return write6(at, g_pending_data);
}
