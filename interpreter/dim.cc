// DIM: string scalars of a given length, numeric and string arrays.
#include "interpreter/dim.h"

#include <cstring>

#include "interpreter/cursor.h"
#include "interpreter/var_store.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint32_t STRING_LIMIT = 65000;
constexpr uint32_t NUM_ARRAY_BYTES_MAX = 524288;
constexpr uint32_t STR_ARRAY_ELEMENTS_MAX = 65000;

// Refuses any cell that is not VALUE_INT and leaves *out untouched, so callers must test the
// result before using the number.
bool int_of(const ValueCell* c, int32_t* out) {
  if (c->kind != VALUE_INT) return false;
  *out = val_int(c);
  return true;
}

// A slot that had no storage before a failed DIM goes back to the chain.
void release_if_new(uint16_t slot, bool had_storage) {
  // An array that existed before the statement keeps its block when the operands are refused; only
  // a slot that was empty on entry is released.
  if (had_storage) return;
  g_var_alloc_mode = VAR_RELEASE;
  g_var_alloc_type = VAR_NUM_ARRAY;
  g_var_alloc_name = slot;
  var_alloc();
}

// Element length and fill byte of a string DIM from its operands: form 1
// the length, form 2 the length and the fill string.
bool length_and_fill(int form, ValueCell* first, uint32_t* len, uint8_t* fill) {
  *len = 0;
  *fill = ' ';
  // Without operands the length is 0: a string scalar becomes empty, and string array elements
  // stay null.
  if (form == 0) return true;
  int32_t n;
  if (!int_of(first, &n) || n < 0 || static_cast<uint32_t>(n) > STRING_LIMIT) {
    err_raise(41);
    return false;
  }
  *len = static_cast<uint32_t>(n);
  if (form == 2) {
    // The fill string lies one cell nearer the top than the length. Its first byte is used; an
    // empty fill string means zero bytes, not blanks.
    const ValueCell* f = first - 1;
    if (f->kind != VALUE_STRING) {
      err_raise(41);
      return false;
    }
    *fill = val_string_len(f) == 0 ? 0 : val_string_bytes(f)[0];
  }
  return true;
}

// Extent limits of dimensions 1 to 3.
bool extents_ok(bool strings, int dims, const uint32_t* extent, bool bounded) {
  static const uint32_t kPlain[3] = {65000, 32501, 16251};
  static const uint32_t kBounded[3] = {65000, 32500, 16250};
  // 64 bits, because three extents at their separate limits multiply to far more than 32 bits
  // hold.
  uint64_t count = 1;
  for (int k = 0; k < dims; ++k) {
    uint32_t limit = bounded ? kBounded[k] : kPlain[k];
    if (!bounded && k == 0 && strings) limit = 65000;
    // Zero also stands for a wrapped extent: bounds spanning the whole int32 range give 2^32,
    // which dim_common's cast turns into 0.
    if (extent[k] == 0 || extent[k] > limit) return false;
    count *= extent[k];
  }
  if (strings) return count <= STR_ARRAY_ELEMENTS_MAX;
  // Eight bytes per number allow 65536 elements, so 256 by 256 passes here, while the same shape
  // of strings exceeds 65000 and is refused.
  return count * 8 <= NUM_ARRAY_BYTES_MAX;
}

// DIM of a string scalar: n fill bytes.
ValueCell* dim_string_scalar(ValueCell* top, uint16_t slot, int form, ValueCell* out) {
  uint32_t len;
  uint8_t fill;
  // The length is the deepest operand, top + 1 in form 1 and top + 2 in form 2. It is checked
  // before the variable is touched, so a bad operand leaves the old value in place.
  if (!length_and_fill(form, top + form, &len, &fill)) return out;
  uint32_t b = var_slot_entry(slot);
  if (b != 0 && var_block_type(b) != VAR_STRING) {
    err_raise(ERR_NOT_AVAILABLE);
    return out;
  }
  if (b == 0) {
    b = var_create_block(slot, VAR_STRING, len);
  } else if (var_u32(b + VS_CAP) < len) {
    g_var_alloc_mode = VAR_RESIZE;
    g_var_alloc_type = VAR_STRING;
    g_var_alloc_block = b;
    g_var_alloc_dims = len;
    g_var_alloc_string_mark = 0;
    var_alloc();
    b = g_var_alloc_block;
  }
  // Blocks are offsets from g_partition_base, and 0 means none; writing through it would hit the
  // start of the partition.
  if (b == 0) return out;
  std::memset(g_partition_base + b + VS_TEXT, fill, len);
  var_set_u32(b + VS_LEN, len);
  return out;
}

ValueCell* dim_common(ValueCell* top, bool bounded) {
  ValueCell* ref = top;
  uint16_t flags = var_ref_flags(ref);
  uint16_t slot = var_ref_slot(ref);
  // The reference's flags carry the operand layout: bits 7 and 8 the number of subscripts, bits 5
  // and 6 the form.
  int nsubs = (flags >> 7) & 3;
  int form = (flags >> 5) & 3;
  if (form == 3) form = 0;
  bool strings = (flags & REF_STRING) != 0;
  int sub_cells = bounded ? 2 * nsubs : nsubs;
  // Skips the reference and its operands. For DIM A$[3,4](10,"x") the cells from the top are the
  // reference, "x", 10, 4 and 3, so out is top + 5.
  ValueCell* out = ref + 1 + sub_cells + form;
  g_vstack_top = top;
  if (ref->kind != VALUE_REF) {
    err_raise(42);
    return out;
  }
  if (nsubs == 0) {
    if (!strings) {
      err_raise(42);
      return out;
    }
    return dim_string_scalar(top, slot, form, out);
  }
  uint32_t b = var_slot_entry(slot);
  bool had_storage = b != 0;
  // An array may be dimensioned again with its own type, but not turned into the other. Nothing
  // needs releasing here, as the slot had storage.
  if (b != 0 && var_block_type(b) != (strings ? VAR_STR_ARRAY : VAR_NUM_ARRAY)) {
    err_raise(ERR_NOT_AVAILABLE);
    return out;
  }
  // The operands as compiled from DIM A$[subscripts](length,fill): the
  // subscripts first (deepest), then the element length and the fill
  // string just below the reference.
  uint32_t elem_len = 0;
  uint8_t fill = ' ';
  if (strings && !length_and_fill(form, ref + form, &elem_len, &fill)) {
    release_if_new(slot, had_storage);
    return out;
  }
  // Subscripts: the first deepest (bounded: its lower, then its upper).
  int32_t lower[3] = {0, 0, 0};
  uint32_t extent[3] = {1, 1, 1};
  ValueCell* first = ref + form + sub_cells;
  for (int k = 0; k < nsubs; ++k) {
    int32_t lo = 0, hi;
    bool ok;
    if (bounded) {
      // A bounded pair has its lower bound deeper than its upper. Equal bounds are allowed and
      // give an extent of 1.
      ok = int_of(first - 2 * k, &lo) && int_of(first - 2 * k - 1, &hi) && lo <= hi;
    } else {
      ok = int_of(first - k, &hi) && hi >= 0;
    }
    if (!ok) {
      err_raise(41);
      release_if_new(slot, had_storage);
      return out;
    }
    lower[k] = lo;
    // Widened before subtracting, since the difference of two int32 bounds can overflow. Plain
    // A[4] has lower bound 0 and extent 5.
    extent[k] = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1);
  }
  if (!extents_ok(strings, nsubs, extent, bounded)) {
    err_raise(41);
    release_if_new(slot, had_storage);
    return out;
  }
  // Applies to plain numeric arrays only; DIM A$[0] goes on and gets one element.
  if (!bounded && !strings && nsubs == 1 && extent[0] == 1) {
    // DIM A(0): the array stays undimensioned.
    exec_shape_array(slot, false, 0, lower, extent, 0, 0);
    return out;
  }
  exec_shape_array(slot, strings, nsubs, lower, extent, elem_len, fill);
  return out;
}

}  // namespace

int exec_slot_integer_only(uint16_t slot) {
  uint32_t nt = g_var_names;
  uint32_t count = var_u32(nt + VAR_NT_COUNT);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t e = nt + VAR_NT_HEAD + 8 * k;
    if (var_u16(e) != slot) continue;
    uint32_t len = var_u16(e + 2);
    // Name text is addressed backwards from the table's end, by the distance held in the entry.
    const uint8_t* text = g_partition_base + var_u32(nt + VAR_NT_END) - var_u32(e + 4);
    // Array names carry their bracket: "A%[".
    if (len > 0 && (text[len - 1] == '[' || text[len - 1] == '(')) --len;
    return len > 0 && text[len - 1] == '%' ? 1 : 0;
  }
  return 0;
}

uint32_t exec_shape_array(uint16_t slot, bool strings, int dims, const int32_t* lower, const uint32_t* extent,
                          uint32_t elem_len, uint8_t fill) {
  uint32_t count = 1;
  // A 32-bit product without a check: callers must have limited the extents. The arrays are read
  // for k < dims only, so a one-dimensional caller may pass single entries.
  for (int k = 0; k < dims; ++k) count *= extent[k];
  if (dims == 0) count = 0;
  // String arrays hold a 4-byte block offset per element, numeric arrays 8 bytes of value.
  uint32_t width = strings ? 4 : 8;
  uint32_t b = var_slot_entry(slot);
  uint8_t int_flag = strings ? 0 : static_cast<uint8_t>(exec_slot_integer_only(slot));
  g_var_alloc_dims = count * width;
  g_var_alloc_block_size = VA_DATA + count * width;
  // Counts the space for the elements too, so the request covers the whole array. A length of 10
  // rounds to 12 and adds 20, or 32 bytes per element.
  if (strings && elem_len > 0) g_var_alloc_block_size += count * (((elem_len + 4) & ~3u) + 20);
  g_var_alloc_string_mark = 0;
  g_var_alloc_type = strings ? VAR_STR_ARRAY : VAR_NUM_ARRAY;
  g_var_alloc_name = slot;
  if (b == 0) {
    g_var_alloc_mode = VAR_CREATE;
    g_var_alloc_int_flag = int_flag;
  } else {
    g_var_alloc_mode = VAR_RESIZE;
    g_var_alloc_block = b;
  }
  var_alloc();
  b = g_var_alloc_block;
  // The guard is tested as well as the block, because a guarded error comes back here instead of
  // unwinding.
  if (b == 0 || (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED)) return 0;
  b = var_slot_entry(slot);
  // Clears the old contents after a resize. A zero offset marks a null string element, which the
  // loop below replaces when a length was given.
  std::memset(g_partition_base + b + VA_DATA, 0, count * width);
  var_set_u32(b + VA_DIMS, static_cast<uint32_t>(dims));
  for (int k = 0; k < 3; ++k) {
    var_set_u32(b + VA_LB1 + 8 * k, k < dims ? static_cast<uint32_t>(lower[k]) : 0);
    // Stores the extent less one, the distance from lower to upper bound; unused dimensions get 0.
    var_set_u32(b + VA_EXT1 + 8 * k, k < dims ? extent[k] - 1 : 0);
  }
  uint32_t e2 = dims >= 2 ? extent[1] : 1, e3 = dims >= 3 ? extent[2] : 1;
  // Elements passed by one step of the first and of the second subscript: extents 3, 4 and 5 give
  // 20 and 5. With two dimensions the first is the second extent; with one, both are 0.
  var_set_u32(b + VA_MUL1, dims == 2 ? e2 : dims == 3 ? e2 * e3 : 0);
  var_set_u32(b + VA_MUL2, dims == 3 ? e3 : 0);
  var_set_u32(b + VA_COUNT, count);
  var_set_u32(b + VA_SPARE, 0);
  if (!strings) var_set_u32(b + VA_INTFLAG, int_flag);
  if (strings && elem_len > 0) {
    for (uint32_t i = 0; i < count; ++i) {
      // The request fields are set afresh for each element, as var_alloc leaves its answer in the
      // same globals.
      g_var_alloc_mode = VAR_CREATE;
      g_var_alloc_type = VAR_ELEMENT;
      g_var_alloc_name = slot;
      g_var_alloc_index = i;
      g_var_alloc_dims = elem_len;
      g_var_alloc_block_size = 0;
      g_var_alloc_string_mark = 0;
      var_alloc();
      uint32_t e = g_var_alloc_block;
      // Stops at the first element that gets no block; those already made stay in the array, and
      // the caller sees 0.
      if (e == 0) return 0;
      std::memset(g_partition_base + e + VS_TEXT, fill, elem_len);
      var_set_u32(e + VS_LEN, elem_len);
    }
  }
  // Read again from the slot instead of returning b, which was taken before the elements were
  // allocated.
  return var_slot_entry(slot);
}

ValueCell* verb_dim(ValueCell* top) { return dim_common(top, false); }

ValueCell* verb_dim_bounds(ValueCell* top) { return dim_common(top, true); }
