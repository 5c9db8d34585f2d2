// Validating and preparing terminal definitions: the whole-definition
// check, the model record, the built-in definition, installing bytes into
// a device, the preparation and the sorted mnemonic table of windowed
// terminals with its lookup.
//
// Invariants:
//  1. A device's definition buffer holds bytes that term_definition_check
//     accepted (or the device uses the built-in definition, null pointer).
//  2. term_def_prepared is set exactly when words 0-4 are in host order;
//     term_definition_install clears it with every new copy.
//  3. The state block is replaced only after the new one is fully built;
//     a refused count raises before the old one is touched.
#include <cstring>
#include <initializer_list>

#include "files/files.h"
#include "interpreter/task_id.h"
#include "terminal/term_def.h"
#include "values/errors.h"
#include "values/memory.h"

// Takes a terminal definition from raw record bytes to tables the terminal driver can query. A
// model record in the I/O buffer is bounds-checked and its definition located,
// term_definition_install copies that into the device, and term_definition_setup checks the copy,
// swaps its header words and derives screen size, key figures and input ring. For a windowed
// terminal the setup ends in term_mnemonics_sort, whose sorted code table term_find_mnemonic
// searches. A device with no definition of its own falls back on a static default. The slave-print
// sequences and the input ring rest on the same prepared data, so setup has to come first.
uint8_t g_term_slave_start[256];
uint8_t g_term_slave_start_len = 0;
uint8_t g_term_slave_end[256];
uint8_t g_term_slave_end_len = 0;

namespace {

// ---- the built-in definition ---------------------------------------------------------
// Host-order words; the lists stay big-endian as in every definition.
struct Builtin {
  // The content takes 110 bytes: 28 of header, 1 each for template and ignore list, 22 of input
  // keys and 58 of mnemonics. An added entry has to keep the sum within the array.
  uint8_t bytes[128];
  size_t length;
  Builtin() {
    std::memset(bytes, 0, sizeof bytes);
    uint8_t* p = bytes + TDEF_HEADER_SIZE;
    const uint16_t tmpl = static_cast<uint16_t>(p - bytes);
    *p++ = 0;  // no cursor addressing
    const uint16_t ignore = static_cast<uint16_t>(p - bytes);
    *p++ = 0;
    const uint16_t keys = static_cast<uint16_t>(p - bytes);
    // The total of 20 covers five entries of 4 bytes and leaves out its own two bytes. The first
    // code, 0xFFFB, is -5 as a signed value; the others are 1 to 4.
    const uint8_t key_list[] = {0, 20, 4, 0xFF, 0xFB, 0x08, 4, 0, 1, 0x05, 4, 0, 2, 0x12,
                                4, 0, 3, 0x06, 4, 0, 4, 0x03};
    std::memcpy(p, key_list, sizeof key_list);
    p += sizeof key_list;
    const uint16_t mnemonics = static_cast<uint16_t>(p - bytes);
    uint8_t* total = p;
    p += 2;
    // The fourth byte of an entry counts itself plus the modifiers. BS has length 6 and count 2,
    // so 0xE3 is a modifier and 6 - 3 - 2 = 1 sequence byte follows; CR has count 1, no modifier
    // and two sequence bytes.
    const uint8_t with_bytes[] = {6, 'B', 'S', 2, 0xE3, 0x08, 6, 'C', 'R', 1, 0x0A, 0x0D,
                                  6, 'L', 'F', 1, 0x0A, 0x0D, 5, 'R', 'B', 1, 0x07};
    std::memcpy(p, with_bytes, sizeof with_bytes);
    p += sizeof with_bytes;
    // Length 3 marks a mnemonic that is accepted but sends nothing, so these entries end after the
    // two letters.
    for (const char* name : {"CF", "CH", "CL", "CS", "EP", "LD", "LI", "SB", "SF", "TR", "VT"}) {
      *p++ = 3;
      *p++ = static_cast<uint8_t>(name[0]);
      *p++ = static_cast<uint8_t>(name[1]);
    }
    // The total could only be written once the entries were in place: 23 bytes with sequences plus
    // 11 times 3 gives 56.
    tdef_put_be16(total, static_cast<uint16_t>(p - total - 2));
    length = static_cast<size_t>(p - bytes);
    tdef_set_word(bytes, 0, 0);
    tdef_set_word(bytes, TDEF_WORD_TEMPLATE, tmpl);
    tdef_set_word(bytes, TDEF_WORD_IGNORE, ignore);
    tdef_set_word(bytes, TDEF_WORD_KEYS, keys);
    tdef_set_word(bytes, TDEF_WORD_MNEMONICS, mnemonics);
    std::memcpy(bytes + TDEF_MODEL_NAME, "Default ", 8);
    bytes[TDEF_ROWS] = 24;
    bytes[TDEF_COLUMNS] = 80;
    bytes[TDEF_ESCAPE_KEY] = 0x7F;
    bytes[TDEF_ERASE] = 8;
    // These are the values the key loop in term_definition_setup works out for this list: code 1
    // stands 4 bytes in, at index 1. They are set here because setup does not write to the
    // built-in definition.
    tdef_set_word(bytes, TDEF_WORD_FIRST_POSITIVE, 4);
    tdef_set_word(bytes, TDEF_WORD_POSITIVE_INDEX, 1);
  }
};
const Builtin s_builtin;

// A list at `off` of a definition of n bytes: {total BE16, entries}. False
// when the total does not fit.
bool list_bounds(const uint8_t* def, size_t n, size_t off, size_t* first, size_t* end) {
  // The two bytes of the total must be inside the definition before they are read. On success
  // first and end enclose the entries alone; a total of 0 gives first == end, an empty list.
  if (off + 2 > n) return false;
  const size_t total = tdef_be16(def + off);
  if (off + 2 + total > n) return false;
  *first = off + 2;
  *end = off + 2 + total;
  return true;
}

// One collected output mnemonic.
struct Collected {
  // The code is the sort key; the offset travels with it, so the entry's bytes can still be found
  // after sorting.
  uint16_t code;
  uint32_t at;  // entry offset in the definition
};

// Walks the output-mnemonic list of a checked definition: the entries (at
// most `cap`), their count and the sum of their sequence lengths.
int collect_mnemonics(const uint8_t* def, size_t off, Collected* out, int cap, uint32_t* seq_total) {
  // The offset comes from a host-order header word, but the total inside the list is big-endian
  // even in a prepared definition.
  const size_t total = tdef_be16(def + off);
  int count = 0;
  *seq_total = 0;
  for (size_t p = off + 2; p < off + 2 + total;) {
    const uint8_t len = def[p];
    if (len < 3) break;  // cannot happen after the check; never loop on it
    // Entries beyond cap are still counted but neither stored nor added to seq_total. The caller
    // can thus tell an overfull list by a count above cap, while the byte sum matches the stored
    // entries exactly.
    if (count < cap) {
      out[count].code = tdef_be16(def + p + 1);
      out[count].at = static_cast<uint32_t>(p);
      if (len > 3) *seq_total += static_cast<uint32_t>(len - 3 - def[p + 3]);
    }
    ++count;
    p += len;
  }
  return count;
}

size_t def_length(const DeviceEntry* device) {
  if (device->term_definition == nullptr) return s_builtin.length;
  return static_cast<size_t>(device->term_def_length);
}

}  // namespace

// ---- validation ---------------------------------------------------------------------------

int term_definition_check(const uint8_t* def, size_t n, int window_mode, int* mnemonics) {
  // Reads the header words as big-endian, so it is meant for a definition in file order, not for
  // one whose words setup has already swapped. The count stays 0 when the definition is invalid.
  if (mnemonics != nullptr) *mnemonics = 0;
  if (def == nullptr || n < TDEF_HEADER_SIZE || n > 0xFFFF) return TDEF_INVALID;
  const uint16_t flags = tdef_be16(def);
  // No structure may lie in the header: the preparation rewrites words 0-4,
  // 12 and 13 in place, which would change a list after it was checked.
  for (int w = TDEF_WORD_TEMPLATE; w <= TDEF_WORD_MNEMONICS; ++w) {
    if (tdef_be16(def + 2 * w) < TDEF_HEADER_SIZE) return TDEF_INVALID;
  }
  // Cursor-address template.
  const size_t t = tdef_be16(def + 2 * TDEF_WORD_TEMPLATE);
  // Offset plus one must fit before the count byte itself can be read; the ignore list below is
  // tested in the same two steps.
  if (t + 1 > n) return TDEF_INVALID;
  const size_t m = def[t];
  if (m != 0) {
    // m counts the two index bytes as well, so 4 is the least that leaves two template bytes, one
    // for the row and one for the column. Both indexes count from the first template byte and must
    // differ.
    if (m < 4 || t + 1 + m > n) return TDEF_INVALID;
    const size_t bytes = m - 2;
    const size_t row_at = def[t + 1], col_at = def[t + 2];
    if (row_at >= bytes || col_at >= bytes || row_at == col_at) return TDEF_INVALID;
    // Decimal addressing turns each of the two bytes into up to 3 digits.
    const size_t built = (flags & TDEF_F_DECIMAL) ? bytes - 2 + 6 : bytes;
    // With plain bytes a template may have 26 bytes (m = 28). With decimal addressing 22 is the
    // limit (m = 24), since 22 - 2 + 6 = 26.
    if (built > TDEF_ADDRESS_MAX) return TDEF_INVALID;
  }
  // Ignore list.
  const size_t ig = tdef_be16(def + 2 * TDEF_WORD_IGNORE);
  if (ig + 1 > n || ig + 1 + def[ig] > n) return TDEF_INVALID;
  // Input keys.
  size_t p, end;
  if (!list_bounds(def, n, tdef_be16(def + 2 * TDEF_WORD_KEYS), &p, &end)) return TDEF_INVALID;
  while (p < end) {
    const size_t len = def[p];
    // Four bytes are the length, the code and at least one key byte. The minimum also guarantees
    // that the walk moves forward.
    if (len < 4 || p + len > end) return TDEF_INVALID;
    p += len;
  }
  // Output mnemonics.
  if (!list_bounds(def, n, tdef_be16(def + 2 * TDEF_WORD_MNEMONICS), &p, &end)) return TDEF_INVALID;
  int count = 0;
  while (p < end) {
    const size_t len = def[p];
    if (len < 3 || p + len > end) return TDEF_INVALID;
    if (len > 3) {
      const size_t nmod = def[p + 3];
      // The count includes itself, so 0 is invalid. The upper limit len - 3 means modifiers may
      // fill the entry and leave no sequence bytes, but never reach past it.
      if (nmod < 1 || nmod > len - 3) return TDEF_INVALID;
    }
    ++count;
    p += len;
  }
  // Stored before the window limits are tested, so a caller that gets TDEF_COUNT_REFUSED still
  // learns how many entries there were.
  if (mnemonics != nullptr) *mnemonics = count;
  if (window_mode == 1 && (count < TDEF_WINDOW_MNEMONICS_MIN || count > TDEF_WINDOW_MNEMONICS_MAX)) {
    return TDEF_COUNT_REFUSED;
  }
  return TDEF_OK;
}

// Returns the definition's length, with its offset from the start of the record in def_offset, or
// an error code. For c = 2 the level header is at data byte 30 and the definition at 36, which
// makes def_offset 38 because the length word comes first.
int term_model_record_check(const uint8_t* record, size_t avail, size_t* def_offset) {
  if (record == nullptr || avail < 2) return TDEF_INVALID;
  uint16_t a;
  std::memcpy(&a, record, 2);
  // The record must lie inside what was read; the definition inside the
  // record's own data.
  if (a < 30 || static_cast<size_t>(a) + 2 > avail) return TDEF_INVALID;
  const uint8_t* data = record + 2;
  const int c = static_cast<int16_t>(tdef_be16(data + TCFG_RECORD_HEAD));
  // The 30-byte minimum above makes the offset word readable. A negative c, or one that reaches
  // the end of the data, is refused before it is turned into an unsigned position.
  if (c < 0 || c >= a - static_cast<int>(TCFG_RECORD_HEAD)) return TDEF_INVALID;
  const size_t h = TCFG_RECORD_HEAD + static_cast<size_t>(c);
  if (h + TCFG_LEVEL_HEADER > a) return TDEF_INVALID;
  if ((data[h] != 0 && data[h + 1] != 0) || data[h + 2] != 1 || data[h + 3] != 7) return TDEF_LEVEL;
  const size_t n = tdef_be16(data + h + 4);
  if (n < 2 || h + TCFG_LEVEL_HEADER + n > a) return TDEF_INVALID;
  // Window mode 0 leaves the number of mnemonics unjudged, because no device is known here; setup
  // applies those limits.
  if (term_definition_check(data + h + TCFG_LEVEL_HEADER, n, 0) != TDEF_OK) return TDEF_INVALID;
  *def_offset = 2 + h + TCFG_LEVEL_HEADER;
  return static_cast<int>(n);
}

// The result points into the I/O buffer itself. It has to be installed or copied before that
// buffer is used for something else.
const uint8_t* term_model_record_parse(int* out_length) {
  const size_t key = g_cur_key_len;
  // Keeps the subtraction below from wrapping round when the key length reaches the buffer's
  // capacity.
  if (g_io_buffer == nullptr || key >= g_io_buffer_cap) {
    *out_length = TDEF_INVALID;
    return nullptr;
  }
  size_t at = 0;
  const int r = term_model_record_check(g_io_buffer + key, g_io_buffer_cap - key, &at);
  *out_length = r;
  return r < 0 ? nullptr : g_io_buffer + key + at;
}

// ---- the device's definition ----------------------------------------------------------

const uint8_t* term_builtin_definition(size_t* length) {
  // Words 0 to 4 of these bytes are already in host order, unlike those of a definition taken from
  // the file.
  if (length != nullptr) *length = s_builtin.length;
  return s_builtin.bytes;
}

const uint8_t* term_device_definition(const DeviceEntry* device) {
  if (device == nullptr || device->term_definition == nullptr) return s_builtin.bytes;
  return static_cast<const uint8_t*>(device->term_definition);
}

// Copies without checking; the bytes should have passed term_definition_check. Returns 0 when
// memory runs out, and the device then keeps its former definition because the new buffer is
// obtained before the old one is freed.
int term_definition_install(DeviceEntry* device, const uint8_t* def, size_t n) {
  // Buffers have at least 256 bytes and are reused while large enough, so replacing one small
  // definition by another needs no allocation.
  const size_t size = n < 256 ? 256 : n;
  uint8_t* buffer = static_cast<uint8_t*>(device->term_definition);
  if (buffer == nullptr || static_cast<size_t>(device->term_def_size) < size) {
    buffer = static_cast<uint8_t*>(mem_alloc(size));
    if (buffer == nullptr) return 0;
    mem_free(device->term_definition);
    device->term_definition = buffer;
    device->term_def_size = static_cast<int32_t>(size);
  }
  std::memmove(buffer, def, n);
  device->term_def_length = static_cast<int32_t>(n);
  device->term_def_prepared = 0;
  return 1;
}

// Puts the device back on the built-in definition, which a null term_definition stands for.
// term_screen points into the state block, so both have to be cleared together.
void term_definition_reset(DeviceEntry* device) {
  // The built-in definition has no screen state of its own.
  mem_free(device->term_state_block);
  device->term_state_block = nullptr;
  device->term_screen = nullptr;
  mem_free(device->term_definition);
  device->term_definition = nullptr;
  device->term_def_size = 0;
  device->term_def_length = 0;
  device->term_def_prepared = 0;
}

// ---- preparation -------------------------------------------------------------------------

int term_definition_setup(DeviceEntry* device) {
  // May be called again on a prepared device: the check and the swap are skipped, while sizes, key
  // figures, screen image and sorted table are derived anew. Returns 0 on failure, possibly after
  // some device fields have already been set.
  if (device == nullptr) return 0;
  const bool builtin = device->term_definition == nullptr;
  // The cast only gives both cases one pointer type. The built-in object is const, so each write
  // through def has to stay behind a test of builtin.
  auto* def = builtin ? const_cast<uint8_t*>(s_builtin.bytes) : static_cast<uint8_t*>(device->term_definition);
  const size_t n = def_length(device);
  const bool windowed = device->window_mode == 1;
  if (!builtin && !device->term_def_prepared) {
    const int check = term_definition_check(def, n, windowed ? 1 : 0);
    if (check == TDEF_INVALID) return 0;
    // Refused before a byte changes; under the guard the sort goes on with
    // what it collects.
    if (check == TDEF_COUNT_REFUSED) err_raise(33);
    // Swapping twice would restore file order on a little-endian host, which is why the prepared
    // flag is set directly after this loop and tested before it.
    for (int w = 0; w <= TDEF_WORD_MNEMONICS; ++w) tdef_set_word(def, w, tdef_be16(def + 2 * w));
    device->term_def_prepared = 1;
  }
  const int cols = def[TDEF_COLUMNS] != 0 ? def[TDEF_COLUMNS] : 80;
  const int rows = def[TDEF_ROWS] != 0 ? def[TDEF_ROWS] : 24;
  device->term_cols = cols;
  device->term_rows_count = rows;
  device->term_cells = cols * rows;
  device->term_columns = static_cast<uint16_t>(cols);
  device->term_rows = static_cast<uint16_t>(rows);
  mem_free(device->term_screen_image);
  device->term_screen_image = nullptr;

  // Input keys: count, longest entry, the first positive code after a
  // negative one (words 12 and 13).
  const size_t keys = tdef_word(def, TDEF_WORD_KEYS);
  const size_t total = tdef_be16(def + keys);
  // Starting previous at -1 lets a positive code in the very first entry qualify, with offset 0
  // and index 0. For codes -5, 1, 2, 3, 4 the result is offset 4, index 1.
  int count = 0, longest = 0, previous = -1;
  int first_offset = -1, first_index = -1;
  uint8_t offset = 0;
  for (size_t p = keys + 2; p < keys + 2 + total;) {
    const uint8_t len = def[p];
    if (len < 4) break;
    const int code = static_cast<int16_t>(tdef_be16(def + p + 1));
    if (previous < 0 && code > 0) {
      first_offset = offset;
      first_index = count;
    }
    previous = code;
    if (len > longest) longest = len;
    offset = static_cast<uint8_t>(offset + len);
    ++count;
    p += len;
  }
  // Without a positive key the index equals the entry count, and the offset stays -1, stored as
  // 0xFFFF.
  if (first_index < 0) first_index = count;
  if (!builtin) {
    tdef_set_word(def, TDEF_WORD_FIRST_POSITIVE, static_cast<uint16_t>(first_offset));
    tdef_set_word(def, TDEF_WORD_POSITIVE_INDEX, static_cast<uint16_t>(first_index));
  }
  device->term_longest_key = longest + 1;
  device->term_key_count = count;
  // An existing ring is kept with the input waiting in it; only the reserve follows the new
  // definition's longest key.
  if (device->term_input.base == nullptr) {
    if (!term_ring_init(&device->term_input, static_cast<uint32_t>(longest + 1))) return 0;
  } else {
    device->term_input.reserve = static_cast<uint32_t>(longest + 1);
  }

  if (tdef_word(def, 0) & TDEF_F_SCREEN_IMAGE) {
    device->term_screen_image = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(cols) * rows));
    if (device->term_screen_image == nullptr) {
      // Dropping the flag from the device's copy lets a later setup go on without a screen image
      // instead of failing at the same allocation.
      if (!builtin) tdef_set_word(def, 0, static_cast<uint16_t>(tdef_word(def, 0) & ~TDEF_F_SCREEN_IMAGE));
      return 0;
    }
  }
  // The built-in definition never gets a screen state: a windowed terminal
  // left with it is refused by the driver.
  if (windowed && !builtin) return term_mnemonics_sort(device, def);
  return 1;
}

// Needs a prepared definition and the device's column, row and cell figures, which setup stores
// beforehand. Everything goes into one block, so a single free releases screen state, resolved
// entries, codes and sequence bytes.
int term_mnemonics_sort(DeviceEntry* device, const uint8_t* def) {
  Collected entries[TDEF_WINDOW_MNEMONICS_MAX];
  uint32_t seq_total = 0;
  const size_t list = tdef_word(def, TDEF_WORD_MNEMONICS);
  const int found = collect_mnemonics(def, list, entries, TDEF_WINDOW_MNEMONICS_MAX, &seq_total);
  if (found > TDEF_WINDOW_MNEMONICS_MAX || found < TDEF_WINDOW_MNEMONICS_MIN) err_raise(33);
  const int count = found > TDEF_WINDOW_MNEMONICS_MAX ? TDEF_WINDOW_MNEMONICS_MAX : found;

  // Each part is rounded up to a multiple of 16 so that the next one starts aligned: 15 codes take
  // 30 bytes and occupy 32. The sequence bytes come last and need no rounding.
  const size_t caps = (sizeof(TerminalCapabilities) + 15) & ~size_t{15};
  const size_t screen = (sizeof(TerminalScreenState) + 15) & ~size_t{15};
  const size_t resolved = (sizeof(ResolvedMnemonic) * static_cast<size_t>(count) + 15) & ~size_t{15};
  const size_t codes = (2 * static_cast<size_t>(count) + 15) & ~size_t{15};
  // Some fields are assigned only under a condition, such as fill, tmpl_len, and seq and len of an
  // entry that sends nothing. They otherwise keep what mem_alloc delivered, so this code counts on
  // zeroed memory.
  auto* block = static_cast<uint8_t*>(mem_alloc(caps + screen + resolved + codes + seq_total));
  if (block == nullptr) {
    // Without room for the new table the old state is dropped too, since it describes the previous
    // definition.
    mem_free(device->term_state_block);
    device->term_state_block = nullptr;
    device->term_screen = nullptr;
    return 0;
  }
  bool ascending = true;
  for (int i = 1; i < count; ++i) ascending = ascending && entries[i - 1].code <= entries[i].code;
  // The binary search needs ascending codes. The first letter is the high byte, so the order is
  // alphabetical: BS (0x4253) comes before CF (0x4346). A list already in order skips the
  // selection sort.
  if (!ascending) {
    for (int i = 0; i < count; ++i) {
      int low = i;
      for (int j = i + 1; j < count; ++j) {
        if (entries[j].code < entries[low].code) low = j;
      }
      const Collected swap = entries[i];
      entries[i] = entries[low];
      entries[low] = swap;
    }
  }
  auto* s = reinterpret_cast<TerminalScreenState*>(block + caps);
  s->resolved = reinterpret_cast<ResolvedMnemonic*>(block + caps + screen);
  s->codes = reinterpret_cast<uint16_t*>(block + caps + screen + resolved);
  s->seq_bytes = block + caps + screen + resolved + codes;
  s->seq_total = seq_total;
  s->mnemonic_count = count;
  s->cols = device->term_cols;
  s->rows = device->term_rows_count;
  s->cells = device->term_cells;
  std::memset(s->corners, '*', sizeof s->corners);
  s->horizontal = '-';
  s->vertical = '|';
  std::memcpy(s->graphics, "-|[]LJ{}T_+#*.H=", 16);
  const uint16_t flags = tdef_word(def, 0);
  s->decimal = (flags & TDEF_F_DECIMAL) ? 1 : 0;
  if (flags & TDEF_F_FILL) {
    s->fill = 1;
    s->fill_char = def[TDEF_FILL_CHAR];
  }
  const uint8_t* t = def + tdef_word(def, TDEF_WORD_TEMPLATE);
  if (t[0] >= 4 && t[0] - 2u <= TDEF_ADDRESS_MAX) {  // as checked; never past tmpl
    s->tmpl_len = static_cast<uint8_t>(t[0] - 2);
    s->row_at = t[1];
    s->column_at = t[2];
    std::memcpy(s->tmpl, t + 3, s->tmpl_len);
  }
  term_cursor_builders(s);
  uint8_t* seq = s->seq_bytes;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = def + entries[i].at;
    ResolvedMnemonic& r = s->resolved[i];
    r.code = entries[i].code;
    r.action = term_builtin_action(r.code);
    s->codes[i] = r.code;
    if (e[0] > 3) {
      const uint8_t nmod = e[3];
      unsigned pad = 0, scroll = 0;
      // k starts at 1 because the count byte includes itself. Modifiers 0x85 and 0x83 add up to a
      // pad of 8, and 0xA4 adds 4 to the scroll pad; values outside the two ranges, such as 0xE3,
      // add nothing.
      for (int k = 1; k < nmod; ++k) {
        const uint8_t mod = e[3 + k];
        if (mod >= 0x80 && mod <= 0x9F) pad += mod & 0x1F;
        if (mod >= 0xA0 && mod <= 0xBF) scroll += mod & 0x1F;
      }
      // The sums are built in a wider type and limited to 255, so many modifiers cannot wrap the
      // byte to a small value.
      r.pad = static_cast<uint8_t>(pad > 255 ? 255 : pad);
      r.scroll_pad = static_cast<uint8_t>(scroll > 255 ? 255 : scroll);
      const uint32_t len = static_cast<uint32_t>(e[0] - 3 - nmod);
      if (len > 0) {
        // The space is exact: seq_total was summed from the same entries with the same length
        // formula.
        std::memcpy(seq, e + 3 + nmod, len);
        r.seq = seq;
        r.len = len;
        seq += len;
      }
    }
  }
  // Only now does the device change over. Pointers obtained earlier from term_resolved or
  // term_mnemonic_control end with the old block.
  mem_free(device->term_state_block);
  device->term_state_block = block;
  device->term_screen = s;
  return 1;
}

// ---- lookup ------------------------------------------------------------------------------

namespace {
// The screen state of the current terminal: the channel's device when it
// is a prepared terminal, else the driver's current terminal.
TerminalScreenState* current_screen() {
  // A channel device without a screen state does not end the search; the driver's current terminal
  // then answers, and its screen may be null too.
  if (g_cur_device != nullptr && g_cur_device->term_screen != nullptr) return g_cur_device->term_screen;
  return g_term_cur.screen;
}
}  // namespace

// Returns the index shared by codes and resolved, or -1 for an unknown code or when there is no
// screen state. If a code occurs more than once, whichever entry the search meets first is
// returned.
int term_find_mnemonic(uint16_t code) {
  const TerminalScreenState* s = current_screen();
  if (s == nullptr || s->mnemonic_count <= 0) return -1;
  int lo = 0, hi = s->mnemonic_count - 1;
  bool upper = false;
  while (hi - lo + 1 > 4) {
    const int size = hi - lo + 1;
    int mid = lo + size / 2;
    if (size % 2 == 0) {
      // An even range has two middles, and successive even ranges alternate between them, lower
      // first. With 6 entries the first probe is index 2; a larger code leaves 3 to 5, which the
      // loop below scans one by one.
      mid = upper ? lo + size / 2 : lo + size / 2 - 1;
      upper = !upper;
    }
    if (s->codes[mid] == code) return mid;
    if (s->codes[mid] < code) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  for (int i = lo; i <= hi; ++i) {
    if (s->codes[i] == code) return i;
  }
  return -1;
}

int term_mnemonic_control(int index, const uint8_t** control) {
  const TerminalScreenState* s = current_screen();
  *control = nullptr;
  // A return of 0 covers both a bad index and a mnemonic that sends nothing; callers that must
  // tell them apart test the index first.
  if (s == nullptr || index < 0 || index >= s->mnemonic_count) return 0;
  *control = s->resolved[index].seq;
  return static_cast<int>(s->resolved[index].len);
}

const ResolvedMnemonic* term_resolved(uint16_t code) {
  const int i = term_find_mnemonic(code);
  return i < 0 ? nullptr : &current_screen()->resolved[i];
}

void term_slave_print_setup(DeviceEntry* device) {
  // The slave-print sequences are global and belong to the session's own terminal, so a device
  // with another name leaves them as they are.
  if (device == nullptr || std::memcmp(device->name, g_task_id, TASK_ID_SIZE) != 0) return;
  // Cleared first, so that a definition without PS or PE does not leave the previous terminal's
  // sequences in force.
  g_term_slave_start_len = 0;
  g_term_slave_end_len = 0;
  // The lists are walked by the prepared header words only.
  if (device->term_definition != nullptr && !device->term_def_prepared) return;
  const uint8_t* def = term_device_definition(device);
  const size_t list = tdef_word(def, TDEF_WORD_MNEMONICS);
  const size_t total = tdef_be16(def + list);
  for (size_t p = list + 2; p < list + 2 + total;) {
    const uint8_t len = def[p];
    if (len < 3) break;
    const uint16_t code = tdef_be16(def + p + 1);
    if (len > 4 && (code == tdef_code('P', 'S') || code == tdef_code('P', 'E'))) {
      const bool start = code == tdef_code('P', 'S');
      uint8_t* out = start ? g_term_slave_start : g_term_slave_end;
      // The length is one byte, so at most 255 - 4 = 251 bytes are copied, which fits the 256-byte
      // arrays. A repeated PS or PE replaces the earlier one.
      const uint8_t n = static_cast<uint8_t>(len - 4);
      std::memcpy(out, def + p + 4, n);
      (start ? g_term_slave_start_len : g_term_slave_end_len) = n;
    }
    p += len;
  }
}

// ---- the input ring ----------------------------------------------------------------------

int term_ring_init(TermInputRing* ring, uint32_t reserve) {
  // Overwrites base without freeing it; setup therefore calls this only while base is null.
  ring->base = static_cast<uint8_t*>(mem_alloc(TERM_INPUT_RING_SIZE));
  if (ring->base == nullptr) return 0;
  ring->size = TERM_INPUT_RING_SIZE;
  ring->reserve = reserve;
  ring->read = 0;
  ring->count = 0;
  return 1;
}

int term_ring_put(TermInputRing* ring, uint8_t byte) {
  // Ordinary input stops while reserve places are still free. With a longest key of 4 the reserve
  // is 5, so a byte is refused once size - 5 are held.
  if (ring->base == nullptr || ring->count + ring->reserve >= ring->size) return 0;
  ring->base[(ring->read + ring->count) % ring->size] = byte;
  ++ring->count;
  return 1;
}

int term_ring_get(TermInputRing* ring, uint8_t* byte) {
  if (ring->base == nullptr || ring->count == 0) return 0;
  *byte = ring->base[ring->read];
  ring->read = (ring->read + 1) % ring->size;
  --ring->count;
  return 1;
}

// Puts a byte in front of the unread ones and may use the reserved places, being limited by the
// full size only. Several bytes must be pushed back last first: pushing B and then A makes the
// next reads give A, B.
int term_ring_push_back(TermInputRing* ring, uint8_t byte) {
  if (ring->base == nullptr || ring->count >= ring->size) return 0;
  // Adding size before subtracting keeps the unsigned position from going below zero; from 0 it
  // moves to size - 1.
  ring->read = (ring->read + ring->size - 1) % ring->size;
  ring->base[ring->read] = byte;
  ++ring->count;
  return 1;
}

uint32_t term_ring_count(const TermInputRing* ring) { return ring->count; }

// Discards the waiting input but keeps the buffer and the reserve, so the ring can be used again
// at once.
void term_ring_clear(TermInputRing* ring) {
  ring->read = 0;
  ring->count = 0;
}
