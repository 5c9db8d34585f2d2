// Terminal initialisation of a windowed terminal: the capability cache,
// the output modes, the scratch and paint buffers, the record pool, the
// world views and the base window; and the teardown that rebuilds all of
// it for a newly loaded definition.
#include <cstring>

#include "files/files.h"
#include "interpreter/prm.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"
#include "terminal/window/twin_internal.h"
#include "values/errors.h"
#include "values/memory.h"

TerminalOutputModes g_term_modes = {};

namespace {

// Only its address matters: it is always paired with length 0, so the byte is not read as output.
const uint8_t EMPTY_SEQ[1] = {0};

// The cached form of a mnemonic: a defined but empty one keeps a non-null
// pointer so that "defined" and "empty" stay apart.
CapSeq lookup(const char* two) {
  const int i = term_find_mnemonic(tdef_code(two[0], two[1]));
  if (i < 0) return {nullptr, 0};
  const uint8_t* seq = nullptr;
  const int n = term_mnemonic_control(i, &seq);
  return {seq != nullptr ? seq : EMPTY_SEQ, static_cast<uint32_t>(n)};
}

// Tells only that the mnemonic exists; code that needs bytes to send or read has to check len as
// well.
bool defined(const CapSeq& c) { return c.seq != nullptr; }

// Caches a group only when every member is defined.
void cache_group(const char* const* names, CapSeq* const* slots, int n) {
  // Collected here first, so that a missing member leaves all slots as term_init cleared them. A
  // group may have at most 8 names.
  CapSeq got[8];
  for (int i = 0; i < n; ++i) {
    got[i] = lookup(names[i]);
    if (!defined(got[i])) return;
  }
  for (int i = 0; i < n; ++i) *slots[i] = got[i];
}

// Length 0 covers both undefined and empty mnemonics, so callers need no test of their own.
void send_now(const CapSeq& c) {
  if (c.len == 0) return;
  term_out(c.seq, c.len);
  term_flush();
}

// Input keys of the definition: the entries of its key list.
int input_key_count(const uint8_t* def) {
  if (def == nullptr) return 0;
  // The list starts with its total length, high byte first. Each entry opens with a length that
  // counts itself: a total of 9 with entries of 4 and 5 gives 2 keys.
  const uint8_t* list = def + tdef_word(def, 3);
  const int total = (list[0] << 8) | list[1];
  int count = 0;
  for (int at = 0; at < total;) {
    const int len = list[2 + at];
    // A length of 0 would never move the position forward, so it ends the count.
    if (len < 1) break;
    at += len;
    ++count;
  }
  return count;
}

// The paint buffer: one and a half screens, or on a colour terminal with
// cursor-up the longest colour change for every cell of a circle-in spiral.
int64_t paint_size(int rows, int cols) {
  const TerminalScreenState* s = g_term_cur.screen;
  const TerminalCapabilities* caps = g_term_cur.caps;
  // 24 by 80 gives 2880 bytes. The colour estimate below replaces it only when larger.
  int64_t size = static_cast<int64_t>(rows) * cols * 3 / 2;
  if (s->colour_capable && s->has_vt) {
    uint32_t longest = 0;
    for (const CapSeq& k : caps->k) longest = k.len > longest ? k.len : longest;
    int64_t per = caps->kw.len + caps->kx.len + caps->ky.len + caps->kz.len + 2 * longest + 1;
    // With this flag KX and KZ are counted twice for a cell.
    if (s->a9_flags & 0x08) per += caps->kx.len + caps->kz.len;
    // Eight times rows plus columns: at 24 by 80 and 20 bytes a change this is 20 * 104 * 8 =
    // 16640.
    const int64_t alt = per * (rows + cols) * 8;
    if (alt > size) size = alt;
  }
  return size;
}

}  // namespace

// Only records the failure; the caller must still return 0 and free what it holds.
void twin_fail(int error) {
  g_io_status = ERRF_FAILED | ERRF_CHAR_CODE;
  g_last_error = static_cast<int16_t>(error);
}

// The steps build on each other: capabilities decide colour, colour decides the number of planes
// and the paint size, and windows need planes, the longest address and the record pool. Returns 1
// on success. On failure it sets the error itself or leaves that to twin_create.
int term_init() {
  TerminalScreenState* s = g_term_cur.screen;
  TerminalCapabilities* caps = g_term_cur.caps;
  if (s == nullptr || caps == nullptr) {
    twin_fail(33);
    return 0;
  }
  std::memset(&g_term_modes, 0, sizeof g_term_modes);
  const int rows = s->rows > 0 ? s->rows : 24;
  const int cols = s->cols > 0 ? s->cols : 80;
  // 1. Scratch buffer and record pool.
  auto* scratch = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(rows) * cols + 8));
  // The three windows made below need records, so a count of 2 or less is replaced by 50, while 3
  // is taken as it is.
  const int pool_size = g_window_count > 2 ? g_window_count : 50;
  auto* pool = scratch != nullptr ? static_cast<WindowRecord*>(mem_alloc(sizeof(WindowRecord) * pool_size)) : nullptr;
  if (pool == nullptr) {
    mem_free(scratch);
    twin_fail(33);
    return 0;
  }
  g_term_cur.scratch = scratch;
  g_term_cur.scratch_cap = rows * cols + 8;
  g_twin_pool = pool;
  g_twin_pool_size = pool_size;
  // Threads the records into a free list in pool order; the last one ends it with null.
  for (int i = 0; i < pool_size; ++i) pool[i].free_link = i + 1 < pool_size ? &pool[i + 1] : nullptr;
  s->window_free = pool;
  s->fkey_sets = nullptr;
  s->windows_on_stack = 0;
  s->windows_saved = 0;
  g_cur_window = nullptr;
  g_twin_saved = nullptr;
  g_twin_memory = 0;
  g_twin_origin_col = g_twin_origin_row = 0;
  g_windows_on = 1;
  // 2. The longest cursor sequence: the last row and column.
  uint8_t address[TDEF_ADDRESS_MAX];
  // Every window's sequence slots are sized from this, so it must be known before the first
  // window. Without a cursor template it is 0.
  s->longest_address = s->tmpl_len > 0 ? term_cursor_build(s, rows - 1, cols - 1, address) : 0;
  // 3. Capabilities.
  std::memset(caps, 0, sizeof *caps);
  caps->cs = lookup("CS");
  caps->eb = lookup("EB");
  caps->bb = lookup("BB");
  caps->bd = lookup("BD");
  caps->bf = lookup("BF");
  caps->bv = lookup("BV");
  caps->cf = lookup("CF");
  caps->vt = lookup("VT");
  {
    const char* n[] = {"CO", "CN"};
    CapSeq* p[] = {&caps->co, &caps->cn};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"BR", "ER"};
    CapSeq* p[] = {&caps->br, &caps->er};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"BU", "EU"};
    CapSeq* p[] = {&caps->bu, &caps->eu};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"SF", "SB"};
    CapSeq* p[] = {&caps->sf, &caps->sb};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"BG", "EG"};
    CapSeq* p[] = {&caps->bg, &caps->eg};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"KS", "KT", "KU", "KV"};
    CapSeq* p[] = {&caps->ks, &caps->kt, &caps->ku, &caps->kv};
    cache_group(n, p, 4);
  }
  {
    const char* n[] = {"KW", "KX"};
    CapSeq* p[] = {&caps->kw, &caps->kx};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"KY", "KZ"};
    CapSeq* p[] = {&caps->ky, &caps->kz};
    cache_group(n, p, 2);
  }
  {
    const char* n[] = {"A1", "A2", "A3", "A4", "A5"};
    CapSeq* p[] = {&caps->a[0], &caps->a[1], &caps->a[2], &caps->a[3], &caps->a[4]};
    cache_group(n, p, 5);
  }
  {
    const char* n[] = {"AA", "AB", "AC", "AD", "AE"};
    CapSeq* p[] = {&caps->aa[0], &caps->aa[1], &caps->aa[2], &caps->aa[3], &caps->aa[4]};
    cache_group(n, p, 5);
    // AF is looked up alone, so a terminal without it still has the five before it.
    caps->aa[5] = lookup("AF");
  }
  static const char HEX[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    // Two characters with no terminator, which is enough because lookup reads just these two.
    const char name[2] = {'K', HEX[i]};
    caps->k[i] = lookup(name);
  }
  if (defined(caps->co)) send_now(caps->co);
  send_now(caps->eb);
  // 4. Capability flags.
  s->wraps_last_cell = defined(lookup("A6")) ? 1 : 0;
  s->attr_cell = defined(lookup("A8")) ? 1 : 0;
  const CapSeq a9 = lookup("A9");
  // An undefined or empty A9 gives no flags.
  s->a9_flags = a9.len > 0 ? a9.seq[0] : 0;
  s->has_vt = defined(caps->vt) ? 1 : 0;
  // 5. Colour.
  s->colour_capable = (defined(caps->kw) && caps->kw.len > 0) || (defined(caps->ky) && caps->ky.len > 0) ? 1 : 0;
  // Colour is withdrawn unless both ends of the range, K0 and KF, are defined.
  if (s->colour_capable && (!defined(caps->k[0]) || !defined(caps->k[15]))) s->colour_capable = 0;
  // Buffer sizes and layouts follow from this, so it is settled before any window is created.
  s->planes = s->colour_capable ? 3 : 2;
  g_term_modes.colour_sent = 0x20;
  g_twin_colour_table_ok = 0;
  // The 16 bytes of KT must add up to the length of KS, otherwise the table is not used. Both
  // belong to one cached group, so KS is defined here.
  if (defined(caps->kt) && caps->kt.len == 16) {
    uint32_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += caps->kt.seq[i];
    g_twin_colour_table_ok = sum == caps->ks.len ? 1 : 0;
  }
  // 6. Attribute table and composed attributes.
  g_twin_table_ok = 0;
  // The first byte of A5 counts from 1 to 16 and is stored as 0 to 15. A2 is defined whenever A5
  // is, but may be empty, hence the test of its length.
  if (defined(caps->a[4]) && caps->a[4].len > 0 && caps->a[4].seq[0] >= 1 && caps->a[4].seq[0] <= 16 &&
      caps->a[1].len > 0) {
    s->attr_table[0] = static_cast<uint8_t>(caps->a[4].seq[0] - 1);
    s->attr_table[1] = caps->a[1].seq[0];
    g_twin_table_ok = 1;
  }
  g_twin_composed_ok = 0;
  if (defined(caps->aa[4]) && caps->aa[4].len > 0 && caps->aa[4].seq[0] == 8) {
    s->composed[0] = 7;
    s->composed[1] = 1;
    g_twin_composed_ok = 1;
  }
  // 7. Line graphics.
  static const char DEFAULT_GRAPHICS[] = "-|[]LJ{}T_+#*.H=";
  s->graphics_complete = 0;
  g_twin_line_graphics = 0;
  s->corners[0] = s->corners[1] = s->corners[2] = s->corners[3] = '*';
  s->horizontal = '-';
  s->vertical = '|';
  // The default characters count as a complete set only with BG. Without it the set starts as
  // blanks and incomplete, and stays incomplete even if all sixteen G mnemonics follow.
  if (defined(caps->bg)) {
    std::memcpy(s->graphics, DEFAULT_GRAPHICS, 16);
    s->graphics_complete = 1;
  } else {
    std::memset(s->graphics, ' ', 16);
  }
  CapSeq g[16];
  for (int i = 0; i < 16; ++i) {
    const char name[2] = {'G', HEX[i]};
    g[i] = lookup(name);
  }
  bool g05 = true;
  // G0 to G5 are taken together or not at all, so that a frame never mixes the terminal's lines
  // with default corners.
  for (int i = 0; i < 6; ++i) g05 = g05 && g[i].len > 0;
  if (g05) {
    g_twin_line_graphics = 1;
    s->horizontal = g[0].seq[0];
    s->vertical = g[1].seq[0];
    for (int i = 0; i < 4; ++i) s->corners[i] = g[2 + i].seq[0];
    for (int i = 0; i < 6; ++i) s->graphics[i] = g[i].seq[0];
    for (int i = 6; i < 16; ++i) {
      if (g[i].len > 0) {
        s->graphics[i] = g[i].seq[0];
      } else {
        // A missing character from G6 on keeps what was filled in above, but the set no longer
        // counts as complete.
        s->graphics_complete = 0;
      }
    }
  }
  // 8. Positive input keys.
  const int keys = input_key_count(g_term_cur.def) - tdef_word(g_term_cur.def, 13);
  s->positive_keys = static_cast<uint8_t>(keys > 0 ? keys : 0);
  // 9. Colour marks.
  if (s->colour_capable) twin_mark_colour_mnemonics();
  // 10. Paint buffer.
  const int64_t size = paint_size(rows, cols);
  g_twin_paint = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size) + 8));
  if (g_twin_paint == nullptr) {
    twin_release_all();
    twin_fail(33);
    return 0;
  }
  // The capacity leaves out the 8 spare bytes of the allocation.
  g_twin_paint_cap = static_cast<int32_t>(size);
  g_twin_paint_len = 0;
  // 11. The world views, then the base window.
  if (g_opt_nobanner && s->colour_capable) {
    uint8_t buf[64];
    const int n = twin_emit_colour(0x0F, buf);
    term_out(buf, static_cast<size_t>(n));
    term_flush();
  }
  // Padded to 8 characters, since a window name has no terminator. The order matters: the last one
  // becomes the base window.
  const char* names[3] = {"worldv1 ", "worldv2 ", "0       "};
  WindowRecord* made[3] = {};
  for (int i = 0; i < 3; ++i) {
    // Sets the creation parameters afresh in each round, so the name has to be assigned after it.
    twin_create_defaults(g_twin_origin_row, g_twin_origin_col, rows, cols);
    g_twin_create.name = names[i];
    if (!twin_create()) {
      twin_release_all();
      return 0;
    }
    made[i] = g_cur_window;
    // The two world views are taken out again and stay reachable only through their globals, which
    // leaves the third window as the one on the stack.
    if (i < 2) twin_unlink(made[i]);
    // Known at once, so that a failure below frees them too.
    if (i == 0) g_twin_world1 = made[0];
    if (i == 1) g_twin_world2 = made[1];
  }
  for (WindowRecord* w : made) twin_fkeys_release(w);
  made[2]->flags |= TWF_BASE;
  s->windows_on_stack = 1;
  s->windows_saved = 0;
  return 1;
}

int twin_teardown() {
  // The old windows and buffers go first, so a failure further down returns 0 with nothing of them
  // left to go back to.
  twin_release_all();
  DeviceEntry* device = g_term_cur.device;
  if (device == nullptr || !term_definition_setup(device)) return 0;
  term_current_set(device);
  return term_init();
}

// Runs in two halves: everything that can fail for lack of memory comes first, then the new
// buffers are put in place. Base window and world views take the new size; other windows keep
// theirs and only get new geometry.
int twin_resize_screen(int rows, int columns) {
  TerminalScreenState* s = g_term_cur.screen;
  WindowRecord* base = nullptr;
  for (WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
    if (w->flags & TWF_BASE) base = w;
  }
  // The cell count must fit 32767: 200 by 163 is 32600 and passes, 200 by 164 is 32800 and fails
  // with error 87.
  if (rows < 1 || columns < 1 || static_cast<int64_t>(rows) * columns > 32767 || base == nullptr) {
    twin_fail(87);
    return 0;
  }
  // Every buffer of the new size first, so that a failure changes nothing.
  const int64_t paint = paint_size(rows, columns);
  const int planes = s->planes == 3 ? 3 : 2;
  uint8_t address[TDEF_ADDRESS_MAX];
  const int longest = s->tmpl_len > 0 ? term_cursor_build(s, rows - 1, columns - 1, address) : 0;
  const int32_t world_seq = (rows + 2) * longest + 3 * columns;
  // The same sum as twin_buffer_size for a window with neither panels nor border, which is what a
  // world view is.
  const int32_t world_size = planes * rows * columns + 2 * world_seq;
  auto* scratch = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(rows) * columns + 8));
  auto* painted = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(paint) + 8));
  auto* world1 = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(world_size)));
  auto* world2 = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(world_size)));
  const int32_t old_longest = s->longest_address;
  s->longest_address = longest;  // the base window's new row-sequence size
  // The base window comes last in this chain, because its reallocation is the one step that
  // changes a window; an earlier failure skips it.
  const bool ok = scratch != nullptr && painted != nullptr && world1 != nullptr && world2 != nullptr &&
                  twin_realloc_buffer(base, columns, rows, twin_row_seq_size(rows, columns));
  if (!ok) {
    s->longest_address = old_longest;
    for (uint8_t* p : {scratch, painted, world1, world2}) mem_free(p);
    twin_fail(33);
    return 0;
  }
  // Must precede the exchange of the paint buffer, or output still waiting in the old one would be
  // lost.
  twin_paint_flush();
  mem_free(g_term_cur.scratch);
  g_term_cur.scratch = scratch;
  g_term_cur.scratch_cap = rows * columns + 8;
  mem_free(g_twin_paint);
  g_twin_paint = painted;
  g_twin_paint_cap = static_cast<int32_t>(paint);
  g_twin_paint_len = 0;
  uint8_t* fresh[2] = {world1, world2};
  WindowRecord* views[2] = {g_twin_world1, g_twin_world2};
  for (int i = 0; i < 2; ++i) {
    WindowRecord* v = views[i];
    mem_free(v->buffer);
    // The difference needs the old buffer_size, so it is taken before the field is overwritten.
    g_twin_memory += static_cast<uint32_t>(world_size - v->buffer_size);
    v->buffer = fresh[i];
    v->buffer_size = world_size;
    v->row_seq_size = world_seq;
    v->width = v->inner_width = columns;
    v->height = v->inner_height = rows;
    v->row_starts = v->blank_row = nullptr;
    v->row_starts_len = v->blank_row_len = 0;
    twin_layout(v);
  }
  s->rows = rows;
  s->cols = columns;
  s->cells = rows * columns;
  // twin_realloc_buffer changed only the outer size; the inner one loses the border on both sides.
  base->inner_width = columns - 2 * base->border;
  base->inner_height = rows - 2 * base->border;
  base->origin_col = g_twin_origin_col;
  base->origin_row = g_twin_origin_row;
  // The views are not on the stack, so the loop below would miss them.
  for (WindowRecord* v : views) twin_update_geometry(v, 1);
  // Every window on the stack gets its place and sequences on the new
  // screen; a saved one gets them when it is restored.
  int result = 1;
  for (WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
    twin_update_geometry(w, 1);
    // One window's failure does not stop the others. A 0 returned from here means that sequences
    // are missing somewhere, while the screen already has its new size.
    if (!twin_row_sequences(w)) result = 0;
  }
  return result;
}
