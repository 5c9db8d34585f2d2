// OOIO method definitions: loading a program's definitions from "OOIOT0",
// dropping them, the sorted index by file name and the definitions table
// in element 2 of _OOIO$.
//
// Invariants:
//  1. Nodes stay in load order; a node's index is its 1-based position in
//     the list, fixed when made; a dropped node stays as a free node
//     (name_len 0) that the next load reuses.
//  2. At most one live node carries a file name: the first definition of
//     a file wins, whichever program made it.
//  3. The index holds exactly the live nodes, sorted by the 14-byte
//     blank-padded file name (unsigned bytes), and element 2 mirrors the
//     list after every load and drop.
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/io.h"
#include "files/ooio.h"
#include "files/ooio_internal.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/var_store.h"
#include "values/errors.h"

namespace {

constexpr int ERR_NO_RECORD = 13;
constexpr int ERR_FILE_FORM = 17;
constexpr int ERR_BUFFER = 32;
constexpr int ERR_MEMORY = 33;
constexpr int ERR_NAME_SIZE = 46;
constexpr uint32_t LINEAR_MAX = 9;  // up to this many entries the index is searched linearly

OoioNode* s_nodes = nullptr;
OoioNode** s_index = nullptr;
uint32_t s_index_count = 0;

bool live(const OoioNode* n) { return n->name_len != 0; }

// A program name cell as 8 blank-padded bytes; false when it is longer.
bool padded_program(const ValueCell* cell, uint8_t out[OOIO_PROGRAM_LEN]) {
  const uint32_t len = val_string_len(cell);
  if (len > OOIO_PROGRAM_LEN) return false;
  std::memset(out, ' ', OOIO_PROGRAM_LEN);
  std::memcpy(out, val_string_bytes(cell), len);
  return true;
}

int compare_names(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, OOIO_FILE_LEN); }

void index_insert(OoioNode* node) {
  uint32_t at = 0;
  while (at < s_index_count && compare_names(s_index[at]->name, node->name) <= 0) ++at;
  std::memmove(s_index + at + 1, s_index + at, (s_index_count - at) * sizeof *s_index);
  s_index[at] = node;
  ++s_index_count;
}

// The index and element 2 again from the list: 0 or an error (33 no room
// for the table, 32 no memory for the index).
int rebuild(uint32_t node_count) {
  if (uint64_t{node_count} * OOIO_ROW > g_strarea_limit - g_strarea_top) return ERR_MEMORY;
  auto** index = static_cast<OoioNode**>(mem_alloc((node_count + 1) * sizeof(OoioNode*)));
  if (index == nullptr) return ERR_BUFFER;
  mem_free(s_index);
  s_index = index;
  s_index_count = 0;
  std::string table;
  table.reserve(node_count * OOIO_ROW);
  for (OoioNode* n = s_nodes; n != nullptr; n = n->next) {
    if (!live(n)) {
      table.append(OOIO_ROW, ' ');
      continue;
    }
    table.append(reinterpret_cast<const char*>(n->name), OOIO_FILE_LEN);
    table.append(reinterpret_cast<const char*>(n->routines), OOIO_ROUTINES_LEN);
    table.push_back(static_cast<char>(n->type));
    index_insert(n);
  }
  ooio_set_element(OOIO_TABLE, table);
  return 0;
}

uint32_t count_nodes() {
  uint32_t n = 0;
  for (const OoioNode* p = s_nodes; p != nullptr; p = p->next) ++n;
  return n;
}

// Takes the first free node, or appends a new one: null without memory.
OoioNode* take_node() {
  OoioNode** link = &s_nodes;
  uint16_t position = 0;
  for (OoioNode* n = s_nodes; n != nullptr; n = n->next) {
    if (!live(n)) return n;
    ++position;
    link = &n->next;
  }
  auto* node = static_cast<OoioNode*>(mem_alloc(sizeof(OoioNode)));
  if (node == nullptr) return nullptr;
  node->next = nullptr;
  node->index = static_cast<uint16_t>(position + 1);
  *link = node;
  return node;
}

// One record of the definition file (at `rec`, `len` bytes; bytes it
// lacks count as blanks): 1 when counted, 0 skipped, or -32.
int take_record(const uint8_t* rec, uint32_t len) {
  uint8_t r[OOIO_REC_MIN];
  std::memset(r, ' ', sizeof r);
  std::memcpy(r, rec, len < sizeof r ? len : sizeof r);
  uint32_t name_len = OOIO_FILE_LEN;
  while (name_len > 0 && r[OOIO_REC_FILE + name_len - 1] == ' ') --name_len;
  if (name_len == 0) return 0;
  // The index is rebuilt at the end of the load; the walk of the list also
  // sees the definitions this load has made.
  for (const OoioNode* n = s_nodes; n != nullptr; n = n->next) {
    if (live(n) && std::memcmp(n->name, r + OOIO_REC_FILE, OOIO_FILE_LEN) == 0) return 1;
  }
  OoioNode* node = take_node();
  if (node == nullptr) return -ERR_BUFFER;
  std::memcpy(node->program, r + OOIO_REC_PROGRAM, OOIO_PROGRAM_LEN);
  node->name_len = static_cast<uint8_t>(name_len);
  std::memcpy(node->name, r + OOIO_REC_FILE, OOIO_FILE_LEN);
  std::memcpy(node->routines, r + OOIO_REC_ROUTINES, OOIO_ROUTINES_LEN);
  node->type = r[OOIO_REC_TYPE];
  return 1;
}

// Reads the definitions of `program` from the file open on the current
// channel: 0 or an error.
int read_definitions(const uint8_t program[OOIO_PROGRAM_LEN]) {
  const uint32_t key_len = g_cur_key_len < CHAN_KEY_AREA ? g_cur_key_len : CHAN_KEY_AREA;
  const uint32_t need = key_len + 2 + (g_cur_rec_len > 256 ? g_cur_rec_len : 256);
  if (g_io_buffer == nullptr || g_io_buffer_cap < need) {
    if (int e = buf_io_reserve(need); e != 0) return e;
  }
  std::memset(g_io_buffer, 0, key_len);
  std::memcpy(g_io_buffer, program, OOIO_PROGRAM_LEN);
  g_opt_key_given = 1;
  g_opt_ind_given = 0;
  g_io_data_len = OOIO_PROGRAM_LEN;
  uint32_t counted = 0;
  bool keyed = true;
  for (;;) {
    g_io_status = 0;
    chan_driver_call(CHAN_OP_READ_RECORD);
    if (keyed) {
      keyed = false;
      g_opt_key_given = 0;
      g_io_data_len = 0;
      // No record carries exactly this key: read on from where the keyed
      // read left the position, the first record after the name.
      if (g_io_status == (ERRF_FAILED | ERRF_KEY)) continue;
    }
    if (g_io_status & ERRF_END_OF_FILE) break;
    if (g_io_status != 0) return err_flags_to_basic(g_io_status);
    uint16_t len;
    std::memcpy(&len, g_io_buffer + key_len, 2);
    const uint32_t room = g_io_buffer_cap - key_len - 2;
    const uint8_t* rec = g_io_buffer + key_len + 2;
    if (len > room) len = static_cast<uint16_t>(room);
    if (len < OOIO_PROGRAM_LEN || std::memcmp(rec, program, OOIO_PROGRAM_LEN) != 0) break;
    const int r = take_record(rec, len);
    if (r < 0) return -r;
    counted += static_cast<uint32_t>(r);
  }
  g_io_status = 0;
  if (counted == 0) return ERR_NO_RECORD;
  return rebuild(count_nodes());
}

}  // namespace

OoioNode* chan_ooio_find(uint32_t length, const uint8_t* name) {
  if (length > OOIO_FILE_LEN || s_index_count == 0) return nullptr;
  uint8_t key[OOIO_FILE_LEN];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, name, length);
  if (s_index_count > LINEAR_MAX) {
    uint32_t lo = 0, hi = s_index_count;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (compare_names(s_index[mid]->name, key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < s_index_count && compare_names(s_index[lo]->name, key) == 0 ? s_index[lo] : nullptr;
  }
  for (uint32_t i = 0; i < s_index_count; ++i) {
    const int c = compare_names(s_index[i]->name, key);
    if (c == 0) return s_index[i];
    if (c > 0) break;
  }
  return nullptr;
}

int chan_ooio_load(ValueCell* program_name) {
  uint8_t program[OOIO_PROGRAM_LEN];
  if (!padded_program(program_name, program)) return ERR_NAME_SIZE;
  if (g_cur_rec_len < OOIO_REC_MIN || g_cur_key_len < OOIO_KEY_MIN) return ERR_FILE_FORM;
  const uint8_t stmt = g_stmt_opcode;
  const uint8_t key_given = g_opt_key_given, ind_given = g_opt_ind_given;
  g_stmt_opcode = STMT_READ_RECORD;
  const int e = read_definitions(program);
  g_stmt_opcode = stmt;
  g_opt_key_given = key_given;
  g_opt_ind_given = ind_given;
  g_io_data_len = 0;
  return e;
}

int chan_ooio_drop(ValueCell* program_name) {
  uint8_t program[OOIO_PROGRAM_LEN];
  if (!padded_program(program_name, program)) return ERR_NAME_SIZE;
  if (s_nodes == nullptr) return ERR_NO_RECORD;
  // A definition that an open channel uses cannot go.
  const std::string open = ooio_element(OOIO_OPEN_CHANNELS);
  for (size_t i = 0; i + 4 <= open.size(); i += 4) {
    const uint32_t row = static_cast<uint8_t>(open[i + 2]) << 8 | static_cast<uint8_t>(open[i + 3]);
    for (const OoioNode* n = s_nodes; n != nullptr; n = n->next) {
      if (live(n) && ooio_row_offset(n) == row && std::memcmp(n->program, program, OOIO_PROGRAM_LEN) == 0) {
        return ERR_ZERO_CARRIER;
      }
    }
  }
  bool found = false;
  for (OoioNode* n = s_nodes; n != nullptr; n = n->next) {
    if (live(n) && std::memcmp(n->program, program, OOIO_PROGRAM_LEN) == 0) {
      n->name_len = 0;
      found = true;
    }
  }
  if (!found) return ERR_NO_RECORD;
  return rebuild(count_nodes());
}

void chan_ooio_names(ValueCell* result) {
  std::vector<const uint8_t*> names;
  for (const OoioNode* n = s_nodes; n != nullptr; n = n->next) {
    if (!live(n)) continue;
    bool seen = false;
    for (const uint8_t* p : names) seen = seen || std::memcmp(p, n->program, OOIO_PROGRAM_LEN) == 0;
    if (!seen) names.push_back(n->program);
  }
  std::string out;
  for (const uint8_t* p : names) out.append(reinterpret_cast<const char*>(p), OOIO_PROGRAM_LEN);
  val_set_int(result, 0);
  val_set_string(result, out.data(), static_cast<uint32_t>(out.size()));
}

OoioNode* chan_ooio_methods_of_current() {
  if (s_index_count == 0 || g_opt_siz != 0 || g_cur_file_type == FILE_TEXT) return nullptr;
  const OpenFileState* state = g_cur_file;
  if (state == nullptr || state->device_class != 0) return nullptr;
  return chan_ooio_find(state->name_len, reinterpret_cast<const uint8_t*>(state->name));
}

const uint8_t* chan_ooio_dlink_entry(const ValueCell* name) {
  if (s_index_count == 0 || g_opt_siz != 0) return nullptr;
  uint32_t len = val_string_len(name);
  const uint8_t* bytes = val_string_bytes(name);
  while (len > 0 && bytes[len - 1] == ' ') --len;
  const OoioNode* n = chan_ooio_find(len, bytes);
  return n != nullptr && n->type == 'D' ? n->routines : nullptr;
}

void chan_ooio_session_reset() {
  s_nodes = nullptr;
  s_index = nullptr;
  s_index_count = 0;
}
