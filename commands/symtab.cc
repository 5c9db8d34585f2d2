// SYMTAB, SYMTAB MAIN and SYMTAB CURRENT: the name lists of a program file,
// of the work program or of the running program, copied into the elements
// of a one-dimensional string array.
//
//   element  value
//   0        BE16 index of the last element filled, then 0x80 when exactly
//            elements 0 to 3 are filled, else 0
//   1        variable names {length, name}..., 0
//   2        label list: FF FF, BE16 length, {length, name, 4 bytes of
//            position}..., 0; empty without labels
//   3        function list: FF FE, BE16 length, {length, name, 2 bytes}...,
//            0; empty without long user functions
//   4        format list: FF FD, BE16 length, count of global names,
//            {length, name}..., 0; empty without formats
//
// From a file the positions are the stored ones (BE16 line and offset, BE16
// line of the DEF). From memory they are the index tables' own words, in
// the little-endian order the tables have always been read in: the 32-bit
// line number of the label table and the 16-bit line of the function
// table.
#include <cstring>
#include <vector>

#include "engines/keyindex/local_format.h"
#include "files/native.h"
#include "language/program_format.h"
#include "interpreter/dim.h"
#include "interpreter/let.h"
#include "interpreter/loader.h"
#include "interpreter/var_store.h"
#include "commands/fixup.h"
#include "language/program_store.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr int ELEMENTS_MAX = 5;
constexpr int ELEMENTS_NEW = 4;  // filled in a new array (upper bound 4)
constexpr uint8_t FOUR_FILLED = 0x80;
constexpr uint32_t LIST_LIMIT = 65000;
constexpr uint32_t LABEL_HEADER = 4, FUNCTION_HEADER = 4, FORMAT_HEADER = 5;
constexpr uint32_t LABEL_EXTRA = 4, FUNCTION_EXTRA = 2;
constexpr uint16_t MARK_LABELS = 0xFFFF, MARK_FUNCTIONS = 0xFFFE, MARK_FORMATS = 0xFFFD;

using Bytes = std::vector<uint8_t>;


// A stored list: its header, then its entries up to the 0 that ends them
// (or up to its length when that 0 is missing), then one 0 byte.
Bytes copy_list(const uint8_t* list, uint32_t length, uint32_t header, uint32_t extra) {
  if (length <= header) return {};
  Bytes out(list, list + header);
  uint32_t at = header;
  while (at < length && list[at] != 0) {
    const uint32_t entry = 1 + list[at] + extra;
    if (at + entry > length) break;
    out.insert(out.end(), list + at, list + at + entry);
    at += entry;
  }
  out.push_back(0);
  return out;
}

// A list in memory whose entries take their data bytes from an index
// table (`width` bytes of entry k at table + stride * (k - 1)).
Bytes list_with_table(const uint8_t* rec, uint32_t offset, uint32_t length, uint32_t header, uint32_t extra,
                      uint32_t table_offset, uint32_t stride, uint32_t count) {
  Bytes out = copy_list(rec + offset, length, header, extra);
  if (out.empty()) return out;
  uint32_t at = header;
  for (uint32_t k = 1; at + 1 < out.size() && out[at] != 0; ++k) {
    uint8_t* data = out.data() + at + 1 + out[at];
    uint32_t word = 0;
    if (table_offset != 0 && k <= count) std::memcpy(&word, rec + table_offset + stride * (k - 1), extra);
    for (uint32_t i = 0; i < extra; ++i) data[i] = static_cast<uint8_t>(word >> (8 * i));
    at += 1 + out[at] + extra;
  }
  return out;
}

void lists_from_memory(const uint8_t* rec, Bytes* out) {
  const ProgramHeader* h = reinterpret_cast<const ProgramHeader*>(rec);
  out[1] = copy_list(rec + h->var_names_offset, h->var_names_length, 0, 0);
  if (out[1].empty()) out[1].push_back(0);
  out[2] = list_with_table(rec, h->label_names_offset, h->label_names_length, LABEL_HEADER, LABEL_EXTRA,
                           h->label_table_offset, 8, h->label_count);
  out[3] = list_with_table(rec, h->function_names_offset, h->function_names_length, FUNCTION_HEADER,
                           FUNCTION_EXTRA, h->function_table_offset, 2, h->function_count);
  out[4] = copy_list(rec + h->format_names_offset, h->format_names_length, FORMAT_HEADER, 0);
}

// Reads `n` bytes at `at` (from the end of the local file header) of the
// current state's file; a file on a data-server disk is read through its
// driver. What lies beyond the end of the file reads as zeros.
bool read_at(OpenFileState* s, uint64_t at, uint8_t* buffer, uint32_t n) {
  g_cur_file = s;
  if (s->device != nullptr && s->device->device_class == DEVCLASS_SERVER) {
    if (at > UINT32_MAX - n) return false;
    uint32_t got = 0;
    if (prog_read_remote(s, static_cast<uint32_t>(at), buffer, n, &got) != 0) return false;
    std::memset(buffer + got, 0, n - got);
    return true;
  }
  return file_os_read_retry(LFH_SIZE + at, buffer, n) >= 0;
}

// One list of the file at *at: its marker, length and bytes. 0, 19 when
// it is not the list expected, 103 when it cannot be read.
int read_list(OpenFileState* s, uint64_t* at, uint16_t marker, uint32_t header, uint32_t extra, Bytes* out) {
  uint8_t head[LABEL_HEADER];
  if (!read_at(s, *at, head, sizeof head)) return 103;
  const uint32_t length = mem_load_be_word(head + 2);
  if (mem_load_be_word(head) != marker || length <= header || length > LIST_LIMIT) return 19;
  Bytes raw(length);
  if (!read_at(s, *at, raw.data(), length)) return 103;
  *out = copy_list(raw.data(), length, header, extra);
  *at += length;
  return 0;
}

// The lists of the program file opened on the current state.
int lists_of_file(OpenFileState* s, Bytes* out) {
  if (s->file_type != FILE_PROGRAM) return 17;
  uint8_t head[PROGRAM_FILE_HEADER_SIZE + 1];
  if (!read_at(s, 0, head, sizeof head)) return 103;
  if ((head[0] & PFH_MARK) == 0) return 19;
  if (head[PROGRAM_FILE_HEADER_SIZE] & PCB_ENCIPHERED) return 18;
  const ProgramFileHeader fh = pfh_get(head);
  if (fh.varnames_len == 0 || fh.varnames_len > LIST_LIMIT) return 19;
  uint64_t at = PROGRAM_FILE_HEADER_SIZE + static_cast<uint64_t>(fh.image_size);
  Bytes names(fh.varnames_len);
  if (!read_at(s, at, names.data(), fh.varnames_len)) return 103;
  out[1] = copy_list(names.data(), fh.varnames_len, 0, 0);
  if (out[1].empty()) out[1].push_back(0);
  at += fh.varnames_len;
  int e = 0;
  if (fh.table_flags & PFH_HAS_LABELS) e = read_list(s, &at, MARK_LABELS, LABEL_HEADER, LABEL_EXTRA, &out[2]);
  if (e == 0 && (fh.table_flags & PFH_HAS_FUNCTIONS)) {
    e = read_list(s, &at, MARK_FUNCTIONS, FUNCTION_HEADER, FUNCTION_EXTRA, &out[3]);
  }
  if (e == 0 && (fh.table_flags & PFH_HAS_FORMATS)) e = read_list(s, &at, MARK_FORMATS, FORMAT_HEADER, 0, &out[4]);
  return e;
}

// True when a channel of the program (not the internal one) has the file
// open.
bool open_on_a_channel(const OpenFileState* s) {
  for (const ChannelIndexEntry* e = g_chan_index; e != nullptr && e < g_chan_index_end; ++e) {
    if (e->channel == CHAN_INTERNAL || e->block == nullptr) continue;
    if (e->block->file == s || (e->second_block != nullptr && e->second_block->file == s)) return true;
  }
  return false;
}

// Opens the PROGRAM file on the internal channel, reads its lists and
// closes it again. 0 or the BASIC error (ERR_ZERO_CARRIER for error 0).
int lists_from_file_internal(ValueCell* name, Bytes* out) {
  g_channel_no = CHAN_INTERNAL;
  const int r = file_resolve(name, -1);
  if (g_result_is_error) return r;
  OpenFileState* s = g_cur_file;
  if (r == 0 || s == nullptr || s->device_class != 0) {
    // A device, not a file.
    if (s != nullptr) file_state_unref(2, s);
    return ERR_ZERO_CARRIER;
  }
  if (r == 1 && open_on_a_channel(s)) {
    // The lookup's use goes again; the channel keeps the file.
    file_state_unref(3, s);
    return 17;
  }
  const int mode = r == 1 ? 2 : 3;
  int e = file_find_on_disks(mode);
  if (e == 0 && mode == 2) e = chan_table_op(1);
  if (e != 0) return e;
  s = g_cur_file;
  e = lists_of_file(s, out);
  g_cur_file = s;
  chan_close_current();
  return e;
}

// The file is looked up in a working context of its own, so that the
// statement's channel keeps its driver and device whatever happens.
int lists_from_file(ValueCell* name, Bytes* out) {
  const uint16_t saved_channel = g_channel_no;
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  const int e = lists_from_file_internal(name, out);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_select(previous);
  g_channel_no = saved_channel;
  return e;
}

}  // namespace

ValueCell* verb_symtab(ValueCell* top) {
  ValueCell* ref = top;
  ValueCell* source = top + 1;
  if (source >= g_vstack_base || ref->kind != VALUE_REF || (var_ref_flags(ref) & REF_STRING) == 0) {
    err_raise(42);
    return g_vstack_base;
  }
  Bytes lists[ELEMENTS_MAX];
  if ((source->kind & 0xE0) == VALUE_STRING) {
    const int e = lists_from_file(source, lists);
    if (e != 0) {
      err_raise(e);
      return g_vstack_base;
    }
  } else {
    uint8_t* rec = val_int(source) == 0 ? g_console_program : g_cur_program;
    if (rec == nullptr) {
      err_raise(ERR_NOT_AVAILABLE);
      return g_vstack_base;
    }
    lists_from_memory(rec, lists);
  }

  const uint16_t slot = var_ref_slot(ref);
  uint32_t b = slot != 0 && slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
  int count = ELEMENTS_NEW;
  int32_t lower = 0;
  if (b != 0 && var_block_type(b) == VAR_STR_ARRAY && var_u32(b + VA_DIMS) == 1) {
    const uint32_t elements = var_u32(b + VA_COUNT);
    count = elements < ELEMENTS_MAX ? static_cast<int>(elements) : ELEMENTS_MAX;
    lower = static_cast<int32_t>(var_u32(b + VA_LB1));
  } else {
    const int32_t lowers[1] = {0};
    const uint32_t extents[1] = {ELEMENTS_MAX};
    g_vstack_top = top;
    if (exec_shape_array(slot, true, 1, lowers, extents, 0, ' ') == 0) return g_vstack_base;
  }
  const int last = count - 1;
  lists[0] = {static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last),
              static_cast<uint8_t>(count == ELEMENTS_NEW ? FOUR_FILLED : 0)};
  for (int k = 0; k < count; ++k) {
    exec_let_string_element(top, slot, lower + k, lists[k].data(), static_cast<uint32_t>(lists[k].size()));
  }
  return g_vstack_base;
}
