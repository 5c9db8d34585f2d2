// The terminal window instance: creation and destruction, the write entry
// into the escape machine, the key ring, the national character sets and
// the colour table shared by all drawing.
#include <cstring>

#include "files/files.h"
#include "terminal/gui_settings.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"
#include "values/memory.h"

// Keeps the one live terminal window and moves bytes in and out of it. Output enters through
// gui_term_write, runs through term_machine_feed and then moves the caret, while typed keys wait
// in a ring between gui_term_queue_key and gui_term_read_key. Calls that take an instance first
// check it against g_term_instance, which create sets and destroy clears. The first
// gui_term_font_refcount acquire must come before output, because until the escape table is built
// each byte leads to state 0 and prints as text.
const TermHost* g_term_host = nullptr;

// clang-format off
uint32_t g_term_colours[32][2] = {
  {0x000000, 0x000000}, {0x800000, 0x800000}, {0x008000, 0x008000}, {0x808000, 0x808000},
  {0x000080, 0x000080}, {0x800080, 0x800080}, {0x008080, 0x008080}, {0xC0C0C0, 0x808080},
  {0x808080, 0x808080}, {0xFF0000, 0x800000}, {0x00FF00, 0x008000}, {0xFFFF00, 0x808000},
  {0x0000FF, 0x000080}, {0xFF00FF, 0x800080}, {0x00FFFF, 0x008080}, {0xFFFFFF, 0xC0C0C0},
};

// Row 0 lists the codes that get replaced, and row n gives set n's characters in the same column
// order, so columns must stay aligned across rows.
const uint8_t TERM_NATIONAL[10][11] = {
  {36, 64, 91, 92, 93, 94, 96, 123, 124, 125, 126},
  {163, 224, 176, 231, 167, 94, 96, 233, 249, 232, 234},
  {167, 163, 149, 231, 233, 94, 249, 224, 242, 232, 236},
  {36, 167, 161, 241, 191, 94, 96, 149, 209, 231, 126},
  {36, 167, 196, 214, 220, 94, 96, 228, 246, 252, 223},
  {163, 64, 91, 92, 93, 94, 96, 123, 124, 125, 126},
  {163, 201, 196, 214, 197, 220, 233, 228, 246, 229, 252},
  {163, 201, 198, 214, 197, 220, 233, 230, 246, 229, 252},
  {163, 64, 198, 214, 197, 94, 96, 230, 246, 229, 126},
  {36, 167, 196, 214, 220, 94, 96, 228, 246, 252, 223},
};
// clang-format on

namespace {
int s_font_refs = 0;

// The pointer is compared with the live instance before it is dereferenced, so a pointer kept
// after destroy is refused without touching freed memory.
bool valid(const TermInstance* t) { return t != nullptr && t == g_term_instance && t->cells != nullptr; }
}  // namespace

// Set 2 turns 64, column 1 of row 0, into 163. Codes absent from row 0 and sets outside 1 to 9
// pass unchanged.
uint8_t term_national_out(uint32_t set, uint8_t c) {
  if (set == 0 || set > 9) return c;
  for (int i = 0; i < 11; ++i) {
    if (TERM_NATIONAL[0][i] == c) return TERM_NATIONAL[set][i];
  }
  return c;
}

// The reverse lookup: in set 4 the key 196 sits in column 2 and becomes 91.
uint8_t term_national_in(uint32_t set, uint8_t c) {
  if (set == 0 || set > 9) return c;
  int found = -1;
  for (int i = 0; i < 11; ++i) {
    if (TERM_NATIONAL[set][i] == c) found = i;  // the last column wins
  }
  return found < 0 ? c : TERM_NATIONAL[0][found];
}

int gui_term_font_refcount(int acquire) {
  if (acquire) {
    // Only the step from 0 to 1 builds the table and fetches colours; later acquires just count.
    if (s_font_refs++ == 0) {
      gui_term_build_escape_table();
      if (g_term_host != nullptr && g_term_host->system_colours != nullptr) {
        g_term_host->system_colours(g_term_host->context, &g_term_colours[16]);
      }
    }
  } else if (s_font_refs > 0) {
    --s_font_refs;
  }
  return 1;
}

// The extra row is the status line, which the escape machine keeps out of scrolling: a vsize of 24
// gives 25 rows.
TermCreatePacket gui_term_packet(void* window) {
  return TermCreatePacket{window, 1, static_cast<uint16_t>(g_gui_basic.window_hsize),
                          static_cast<uint16_t>(g_gui_basic.window_vsize + 1)};
}

int gui_term_create(const TermCreatePacket* packet) {
  if (packet == nullptr || packet->width < 1 || packet->height < 2) return 0;
  // The old instance goes before the new one is allocated, so a failed allocation below leaves no
  // terminal at all.
  if (g_term_instance != nullptr) gui_term_destroy(g_term_instance->window);
  auto* t = static_cast<TermInstance*>(mem_alloc(sizeof(TermInstance)));
  if (t == nullptr) return 0;
  const size_t cells = static_cast<size_t>(packet->width) * packet->height;
  t->cells = static_cast<TermCell*>(mem_alloc(cells * sizeof(TermCell)));
  t->key_ring = static_cast<uint8_t*>(mem_alloc(TERM_KEY_RING));
  t->dirty = static_cast<uint8_t*>(mem_alloc(packet->height));
  if (t->cells == nullptr || t->key_ring == nullptr || t->dirty == nullptr) {
    mem_free(t->cells);
    mem_free(t->key_ring);
    mem_free(t->dirty);
    mem_free(t);
    return 0;
  }
  t->window = packet->window;
  t->grid_cols = packet->width;
  t->grid_rows = packet->height;
  t->columns = packet->width;
  t->rows = packet->height;
  t->flags = TFLAG_PAINTING | TFLAG_SCROLL | TFLAG_WRAP;
  t->attr = 0;
  t->fg = 16;
  t->bg = 17;
  t->view_cols = packet->width;
  t->view_rows = packet->height;
  for (size_t i = 0; i < cells; ++i) t->cells[i] = TermCell{' ', 0, 16, 17};
  std::memset(t->dirty, 1, packet->height);
  const uint16_t want = g_gui_settings.mode_132 ? 132 : 80;
  // Columns in use never exceed the grid: mode 132 on a grid 100 wide gives 100. The grid keeps
  // its full width as row stride.
  t->columns = want < packet->width ? want : packet->width;
  t->view_cols = t->columns;
  g_term_instance = t;
  return 1;
}

// The argument is ignored; whatever instance is live gets freed, and 0 means there was none.
int gui_term_destroy(void*) {
  TermInstance* t = g_term_instance;
  if (t == nullptr) return 0;
  mem_free(t->cells);
  mem_free(t->key_ring);
  mem_free(t->dirty);
  mem_free(t);
  g_term_instance = nullptr;
  return 1;
}

int gui_term_write(TermInstance* t, const uint8_t* bytes, int length) {
  if (!valid(t) || bytes == nullptr || length < 0) return 0;
  term_machine_feed(t, bytes, static_cast<size_t>(length));
  // The caret follows only while the cursor is inside the view; otherwise it keeps its last
  // position.
  if (t->cur_row >= t->view_top && t->cur_row < t->view_top + t->view_rows && t->cur_col >= t->view_left &&
      t->cur_col < t->view_left + t->view_cols) {
    t->caret_row = static_cast<uint16_t>(t->cur_row - t->view_top);
    t->caret_col = static_cast<uint16_t>(t->cur_col - t->view_left);
  }
  return length;
}

// Returns -1 for a stale instance, 0 for an empty ring and 1 with a key in out. The quit flag is
// cleared even when no key waits.
int gui_term_read_key(TermInstance* t, uint8_t* out) {
  if (!valid(t)) return -1;
  t->flags &= static_cast<uint8_t>(~TFLAG_QUIT_KEY);
  if (t->keys_waiting == 0) return 0;
  uint8_t c = t->key_ring[t->key_read];
  t->key_read = (t->key_read + 1) % TERM_KEY_RING;
  --t->keys_waiting;
  *out = term_national_in(t->national, c);
  return 1;
}

int gui_term_key_count(TermInstance* t) { return valid(t) ? static_cast<int>(t->keys_waiting) : -1; }

int gui_term_translate_national(TermInstance* t, uint8_t* bytes, int length) {
  if (!valid(t)) return 0;
  if (t->national != 0) {
    for (int i = 0; i < length; ++i) bytes[i] = term_national_out(t->national, bytes[i]);
  }
  return 1;
}

int gui_term_has_selection(TermInstance* t) { return valid(t) ? static_cast<int>(t->selection_length) : 0; }

int gui_term_queue_key(uint8_t byte) {
  TermInstance* t = g_term_instance;
  if (t == nullptr) return 1;
  // Read and write positions are equal both when the ring is empty and when it is full, so the
  // count decides. A full ring beeps and drops the new key, yet still returns 1.
  if (t->keys_waiting >= TERM_KEY_RING) {
    if (g_term_host != nullptr && g_term_host->beep != nullptr) g_term_host->beep(g_term_host->context, -1);
    return 1;
  }
  t->key_ring[t->key_write] = byte;
  t->key_write = (t->key_write + 1) % TERM_KEY_RING;
  ++t->keys_waiting;
  return 1;
}

void gui_term_clear_modifiers(TermInstance* t) {
  if (valid(t)) t->modifiers = 0;
}
