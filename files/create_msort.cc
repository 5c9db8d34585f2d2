// MSORT and SISAM: a new multi-key file pair. The statement reads its sorts
// off the value stack into an IsamCreateBlock, which reaches the driver's
// create through the new state's sort_table.
//
// Cells from the top: variant, disk, record length, records, number of
// sorts, then each sort from the last to the first {part count, duplicate
// letters, its parts from the last to the first {order letters, length,
// offset, field}, sort name}, and the file name deepest.
#include <cstring>

#include "files/create.h"
#include "files/maintain.h"
#include "engines/isam/isam.h"
#include "files/names.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

namespace {

constexpr int ERR_STATE_IN_USE = 14;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_RANGE = 41;
constexpr int ERR_MSORT_SORTS = 51;
constexpr int ERR_SISAM_SORTS = 52;
constexpr int ERR_PARTS = 53;
constexpr int ERR_PRIMARY_DUPLICATES = 54;
constexpr int ERR_SORT_NAME = 55;
constexpr int ERR_FIELD = 56;
constexpr int ERR_DUP_LETTER = 57;
constexpr int KEY_MAX = 144;
constexpr int SORT_NAME_MAX = 20;
constexpr uint16_t ORDER_DESCENDING = 0x80;

IsamCreateBlock g_block;

bool is_string(const ValueCell* c) { return (c->kind & 0xE0) == VALUE_STRING; }

// The cells a statement may read: from top to just below the base.
struct CellReader {
  ValueCell* at;
  bool has(int n) const { return at + n <= g_vstack_base; }
};

}  // namespace

int file_parse_dup_letters(const ValueCell* letters, int16_t* flags) {
  const uint8_t* p = val_string_bytes(letters);
  for (uint32_t i = 0; i < val_string_len(letters); ++i) {
    switch (p[i]) {
      case 'D': case 'd': *flags = static_cast<int16_t>(*flags | 1); break;
      case 'U': case 'u': *flags = static_cast<int16_t>(*flags & ~1); break;
      default: return ERR_DUP_LETTER;
    }
  }
  return 0;
}

int file_parse_key_segment(const ValueCell* cells, IsamKeyDescriptor* desc, int index) {
  const ValueCell& order = cells[0];
  const ValueCell& length = cells[1];
  const ValueCell& offset = cells[2];
  const ValueCell& field = cells[3];
  if (!is_string(&order)) return ERR_RANGE;
  int16_t word = 0;
  const uint8_t* p = val_string_bytes(&order);
  for (uint32_t i = 0; i < val_string_len(&order); ++i) {
    if (p[i] == 'A' || p[i] == 'a') word = 0;
    if (p[i] == 'D' || p[i] == 'd') word = ORDER_DESCENDING;
  }
  if (length.kind != VALUE_INT || val_int(&length) < 0 || val_int(&length) >= 0x8000) return ERR_RANGE;
  if (offset.kind != VALUE_INT || val_int(&offset) < 1 || val_int(&offset) > 0x7FFF) return ERR_RANGE;
  if (field.kind != VALUE_INT || val_int(&field) < 0) return ERR_RANGE;
  if (val_int(&field) > 255) return ERR_FIELD;
  IsamKeyPart& part = desc->part[index];
  part.type = word;
  part.length = static_cast<int16_t>(val_int(&length));
  part.start = static_cast<int16_t>(val_int(&offset) - 1);
  part.field = static_cast<int16_t>(val_int(&field));
  return 0;
}

void file_make_sort_names(IsamCreateBlock* block, int sorts) {
  int candidate = 0;
  for (int i = 0; i < sorts; ++i) {
    IsamKeyDescriptor& d = block->keys[i];
    if (d.name[0] != 0) continue;
    uint8_t name[SORT_NAME_MAX] = {};
    for (int tries = 0; tries < ISAM_MAX_INDEXES; ++tries, ++candidate) {
      std::memset(name, 0, sizeof name);
      const int n = candidate % ISAM_MAX_INDEXES;
      if (n >= 10) {
        name[0] = '1';
        name[1] = static_cast<uint8_t>('0' + n - 10);
      } else {
        name[0] = static_cast<uint8_t>('0' + n);
      }
      bool used = false;
      for (int j = 0; j < sorts && !used; ++j) {
        used = block->keys[j].name[0] != 0 && std::memcmp(block->keys[j].name, name, SORT_NAME_MAX) == 0;
      }
      if (!used) break;
    }
    std::memcpy(d.name, name, SORT_NAME_MAX);
    ++candidate;
  }
}

namespace {

// Part counts a statement accepts, and its error for others.
struct PartRule {
  int min, max, error;
};
constexpr PartRule MSORT_PARTS{1, ISAM_MAX_PARTS, ERR_PARTS};
constexpr PartRule SISAM_PARTS{1, 8, ERR_PARTS};
constexpr PartRule ADDSORT_PARTS{0, ISAM_MAX_PARTS, ERR_RANGE};

// One sort's cells at r.at (part count first): fills desc, moves r past
// the sort name. Every sort but a file's primary one allows duplicates
// unless its letters say otherwise. 0 or the error.
int read_sort(CellReader& r, IsamKeyDescriptor* desc, const PartRule& rule, bool primary, bool sisam) {
  if (!r.has(2)) return ERR_RANGE;
  const ValueCell& count = r.at[0];
  if (count.kind != VALUE_INT || val_int(&count) < rule.min || val_int(&count) > rule.max) return rule.error;
  const int parts = val_int(&count);
  if (!is_string(&r.at[1])) return ERR_RANGE;
  desc->flags = primary ? 0 : 1;
  if (int e = file_parse_dup_letters(&r.at[1], &desc->flags); e != 0) return e;
  if (primary && (desc->flags & 1) != 0) return ERR_PRIMARY_DUPLICATES;
  r.at += 2;
  int key_len = 0;
  for (int p = parts - 1; p >= 0; --p) {
    if (!r.has(4)) return ERR_RANGE;
    if (int e = file_parse_key_segment(r.at, desc, p); e != 0) return e;
    key_len += desc->part[p].length;
    r.at += 4;
  }
  if (key_len > KEY_MAX) return ERR_RANGE;
  desc->parts = static_cast<int16_t>(parts);
  desc->key_len = static_cast<int16_t>(key_len);
  if (!r.has(1) || !is_string(&r.at[0])) return ERR_RANGE;
  const uint32_t name_len = val_string_len(&r.at[0]);
  if (name_len != 0 && sisam) return ERR_PARAMETER;
  if (name_len > SORT_NAME_MAX) return ERR_SORT_NAME;
  std::memcpy(desc->name, val_string_bytes(&r.at[0]), name_len);
  r.at += 1;
  return 0;
}

struct PairGeometry {
  uint16_t rec_len;
  uint32_t records;
  int16_t min_rec_len;
  uint16_t node_size;
  uint8_t sorts;
};

// Creates the pair whose keys g_block already describes: the geometry goes
// into the new state and the create block, and both kinds are built by the
// driver of the MSORT column. g_create_status keeps the driver's own status.
int create_pair(OpenFileState* st, DeviceEntry* device, uint8_t type, uint8_t access, const PairGeometry& g) {
  st->rec_len = g.rec_len;
  st->max_records = g.records;
  st->access_kind = access;
  g_block.max_records = g.records;
  g_block.rec_len = g.rec_len;
  g_block.min_rec_len = g.min_rec_len;
  g_block.node_size = g.node_size;
  g_block.indexes = g.sorts;
  g_block.counter_width = 2;
  st->sort_table = reinterpret_cast<uint8_t*>(&g_block);
  g_create_status = 0;
  const int error = file_create_on_device(st, device, type, file_create_driver(access, FILE_MSORT));
  st->sort_table = nullptr;
  return error;
}

int msort_create(ValueCell* top, bool sisam) {
  CellReader r{top};
  if (!r.has(6)) return ERR_RANGE;
  const ValueCell& variant = top[0];
  if (variant.kind != VALUE_INT || val_int(&variant) < -3) return ERR_RANGE;
  const int32_t v = val_int(&variant);
  uint8_t access = ACCESS_LOCAL;
  uint16_t node_size = 1024;
  int16_t min_rec_len = 0;
  g_isam_variant = 0;
  if (!sisam && g_cobol_mode) {
    if (v > 0) return ERR_RANGE;
    access = ACCESS_COBOL;
    node_size = 512;
    min_rec_len = 4;
    g_isam_variant = v != 0 ? -v : g_rms_default_sectors;
  } else if (!sisam && g_btrieve_mode) {
    access = ACCESS_BTRIEVE;
  }
  if (sisam && v != 0) {
    if (v < 128 || v > 65534 || (v & 1) != 0) return ERR_RANGE;
    node_size = static_cast<uint16_t>(v);
  }
  for (int i = 1; i <= 4; ++i) {
    if (top[i].kind != VALUE_INT) return ERR_RANGE;
  }
  const uint32_t disk = static_cast<uint32_t>(val_int(&top[1]));
  const int disk_no = static_cast<int8_t>(disk & 0xFF);
  const uint32_t rec_len = static_cast<uint32_t>(val_int(&top[2]));
  const uint32_t records = static_cast<uint32_t>(val_int(&top[3]));
  const int32_t sorts = val_int(&top[4]);
  if (disk_no > 61 || rec_len > 65000 || records >= (1u << 28) || sorts < 0) return ERR_RANGE;
  if (sorts > ISAM_MAX_INDEXES) return sisam ? ERR_SISAM_SORTS : ERR_MSORT_SORTS;
  std::memset(&g_block, 0, sizeof g_block);
  r.at += 5;
  for (int s = sorts - 1; s >= 0; --s) {
    if (int e = read_sort(r, &g_block.keys[s], sisam ? SISAM_PARTS : MSORT_PARTS, s == 0, sisam); e != 0) {
      return e;
    }
  }
  if (!sisam) file_make_sort_names(&g_block, sorts);
  if (!r.has(1)) return ERR_RANGE;
  int error = 0;
  OpenFileState* st = file_create_resolve_new(r.at, &error);
  if (st == nullptr) return error;
  DeviceEntry* device = file_create_device(st, disk_no, &error);
  if (device == nullptr) {
    file_state_unref(2, st);
    return error;
  }
  const PairGeometry g{static_cast<uint16_t>(rec_len), records, min_rec_len, node_size, static_cast<uint8_t>(sorts)};
  return create_pair(st, device, sisam ? FILE_SISAM : FILE_MSORT, access, g);
}

}  // namespace

ValueCell* verb_msort(ValueCell* top) {
  const bool sisam = g_stmt_opcode == TOK_SISAM;
  const int error = file_run_internal([&] { return msort_create(top, sisam); });
  if (error != 0) return file_create_refuse(error);
  g_opt_err_line_fn = 0;
  return top;
}

namespace {

int addsort(ValueCell* top) {
  CellReader r{top};
  if (!r.has(1) || top[0].kind != VALUE_INT) return ERR_RANGE;
  const int disk_no = static_cast<int8_t>(static_cast<uint32_t>(val_int(&top[0])) & 0xFF);
  if (disk_no > 61) return ERR_RANGE;
  std::memset(&g_block, 0, sizeof g_block);
  g_block.indexes = 1;
  r.at += 1;
  if (int e = read_sort(r, &g_block.keys[0], ADDSORT_PARTS, false, false); e != 0) return e;
  if (!r.has(1)) return ERR_RANGE;
  // A file this task closed keeps its state cached, and a cached state is
  // not a file in use (a data server keeps the one its client's search
  // left): only a channel holding the file refuses the statement.
  int error = 0;
  OpenFileState* st = file_resolve_unused(r.at, ERR_STATE_IN_USE, &error);
  if (st == nullptr) return error == ERR_ZERO_CARRIER ? ERR_STATE_IN_USE : error;
  DeviceEntry* device = file_create_device(st, disk_no, &error);
  if (device == nullptr) {
    file_state_unref(2, st);
    return error;
  }
  error = file_find_on_disks(3);
  if (error != 0) {
    // The search gave the state back.
    return error == 12 && (g_io_status & ERRF_BUSY) != 0 ? ERR_ZERO_CARRIER : error;
  }
  // A data server runs the whole statement itself and finds the file by
  // its name: the open that found it here is closed there first, and
  // opened there again afterwards so that the close below has a file to
  // give back, as a local file has.
  const bool on_server = st->device != nullptr && st->device->device_class == DEVCLASS_SERVER;
  if (on_server) chan_driver_call(CHAN_OP_CLOSE);
  st->sort_table = reinterpret_cast<uint8_t*>(&g_block);
  g_io_status = 0;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_ADD_SORT);
  chan_driver_call(CHAN_OP_END_OF_USE);
  if (on_server) chan_driver_call(CHAN_OP_OPEN);
  chan_driver_call(CHAN_OP_CLOSE);
  st->sort_table = nullptr;
  chan_driver_close(st);
  file_state_unref(2, st);
  return status != 0 ? err_flags_to_basic(status) : 0;
}

}  // namespace

ValueCell* verb_addsort(ValueCell* top) {
  const int error = file_run_internal([&] { return addsort(top); });
  if (error != 0) return file_create_refuse(error);
  return top;
}

namespace {

constexpr uint32_t DESCRIBE_SORTS_AT = 44;
constexpr uint32_t DESCRIBE_SORT_HEADER = 39;
constexpr uint32_t DESCRIBE_PART = 8;
constexpr int ERR_DESCRIBE = 13;
constexpr int ERR_CREATE_FAILED = 103;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

int file_unpack_key_segments(uint8_t* rec, uint32_t length, IsamCreateBlock* block, int sorts,
                             uint8_t file_type) {
  const bool sisam = file_type == FILE_SISAM;
  uint32_t at = DESCRIBE_SORTS_AT;
  for (int s = 0; s < sorts; ++s) {
    // Every header and part is read only where the description has it.
    if (at + DESCRIBE_SORT_HEADER > length) return ERR_PARAMETER;
    uint8_t* h = rec + at;
    IsamKeyDescriptor& d = block->keys[s];
    const int parts = h[1];
    if (parts > (sisam ? 8 : ISAM_MAX_PARTS)) return ERR_PARAMETER;
    d.key_len = h[0];
    d.parts = static_cast<int16_t>(parts);
    if (sisam) {
      std::memset(h + 3, 0, SORT_NAME_MAX);
    } else {
      std::memcpy(d.name, h + 3, SORT_NAME_MAX);
    }
    if (h[24] == 'Y') {
      d.flags = 1;
    } else if (h[24] == 'N') {
      d.flags = 0;
    } else {
      return ERR_PARAMETER;
    }
    at += DESCRIBE_SORT_HEADER;
    for (int p = 0; p < parts; ++p) {
      if (at + DESCRIBE_PART > length) return ERR_PARAMETER;
      const uint8_t* q = rec + at;
      const uint16_t offset = be16(q + 1);
      if (offset > 65000 || offset == 0) return ERR_PARAMETER;
      IsamKeyPart& part = d.part[p];
      part.field = q[0];
      part.start = static_cast<int16_t>(offset - 1);
      part.length = q[3];
      if (q[4] == 'A') {
        part.type = 0;
      } else if (q[4] == 'D') {
        part.type = ORDER_DESCENDING;
      } else {
        return ERR_PARAMETER;
      }
      at += DESCRIBE_PART;
    }
  }
  return 0;
}

namespace {

int create_from_description(ValueCell* cell, uint32_t zero_at) {
  uint8_t* d = val_string_bytes(cell);
  const uint32_t n = val_string_len(cell);
  uint8_t* rec = d + zero_at + 1;
  const uint32_t rec_bytes = n - zero_at - 1;
  const uint8_t type = d[9];
  uint8_t access = ACCESS_LOCAL;
  g_isam_variant = 0;
  if (d[1] == 0x80) return ERR_DESCRIBE;
  if (d[0] == 'C' && type == FILE_MSORT) {
    access = ACCESS_COBOL;
    if (d[1] > 3) return ERR_DESCRIBE;
    g_isam_variant = d[1];
  } else if (d[0] == 'B' && type == FILE_MSORT) {
    access = ACCESS_BTRIEVE;
  }
  std::memset(&g_block, 0, sizeof g_block);
  if (type != FILE_MSORT && type != FILE_SISAM) return ERR_PARAMETER;
  if (rec_bytes < DESCRIBE_SORTS_AT) return ERR_PARAMETER;
  const int sorts = rec[2];
  if (sorts > ISAM_MAX_INDEXES) return ERR_PARAMETER;
  const uint32_t records = (uint32_t{d[11]} << 16) | (uint32_t{d[12]} << 8) | d[13];
  const uint16_t rec_len = be16(d + 14);
  const uint16_t node_size = be16(rec + 12);
  const int16_t min_rec_len = static_cast<int16_t>(be16(rec + 14));
  const int disk = d[19];
  if (access == ACCESS_COBOL && be16(rec + 14) > rec_len) return ERR_PARAMETER;
  if (int e = file_unpack_key_segments(rec, rec_bytes, &g_block, sorts, type); e != 0) return e;
  // The name: bytes 3-8 and 20 up to the zero byte, without trailing
  // blanks and zero bytes, written over the description's start (every
  // field above was read before).
  std::memmove(d, d + 3, 6);
  std::memmove(d + 6, d + 20, zero_at - 20);
  uint32_t len = 6 + zero_at - 20;
  while (len > 0 && (d[len - 1] == ' ' || d[len - 1] == 0)) --len;
  cell->high = static_cast<uint16_t>(len);

  int error = 0;
  OpenFileState* st = file_create_resolve_new(cell, &error);
  if (st == nullptr) return error;
  DeviceEntry* device = disk > 61 ? nullptr : file_dev_by_disk(disk);
  error = disk > 61 ? ERR_RANGE : device == nullptr ? ERR_PARAMETER : 0;
  if (device != nullptr && (device->disabled != 0 || device->locked != 0)) error = ERR_ZERO_CARRIER;
  if (error != 0) {
    file_state_unref(2, st);
    return error;
  }
  const PairGeometry g{rec_len, records, min_rec_len, node_size, static_cast<uint8_t>(sorts)};
  error = create_pair(st, device, type, access, g);
  // The driver's own failures: busy 0, not found 12, anything else 103.
  const ErrorFlagWord status = g_create_status;
  if (error == 0 || status == 0) return error;
  if ((status & (ERRF_BUSY | ERRF_TIMEOUT)) != 0) return ERR_ZERO_CARRIER;
  if ((status & ERRF_NOT_FOUND) != 0) return 12;
  if ((status & ERRF_NOT_AVAILABLE) != 0) return ERR_NOT_AVAILABLE;
  return ERR_CREATE_FAILED;
}

}  // namespace

ValueCell* file_create_from_description(ValueCell* description, uint32_t zero_at) {
  const int error = file_run_internal([&] { return create_from_description(description, zero_at); });
  if (error != 0) return file_create_refuse(error);
  g_opt_err_line_fn = 0;
  return description;
}
