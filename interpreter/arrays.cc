// INSERTARRAY/DELETEARRAY on flat runs of elements, the packed array form
// of PACKARRAY/UNPACKARRAY, SHORTVAR/LONGVAR.
//
// Packed form (big-endian): byte 0 mode x 16 + dimensions; per dimension
// the 32-bit lower and upper bounds; then per element in index order a
// 16-bit length and the text (run-length compressed in mode 1), a null
// element having length 0.
#include "interpreter/arrays.h"

#include <cstring>
#include <vector>

#include "interpreter/cursor.h"
#include "interpreter/dim.h"
#include "interpreter/let.h"
#include "interpreter/var_store.h"
#include "language/lexer.h"
#include "values/encodings.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// STRING_LIMIT bounds the packed string and each expanded element; ELEMENTS_LIMIT bounds the
// element count after an insert or an unpack.
constexpr uint32_t STRING_LIMIT = 65000;
constexpr uint32_t ELEMENTS_LIMIT = 65000;

// Accepts integer cells only and converts nothing: a number held in another kind is refused, and
// the callers raise 41.
bool int_of(const ValueCell* c, int32_t* out) {
  if (c->kind != VALUE_INT) return false;
  *out = val_int(c);
  return true;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The descriptor of an array as extents e1..e3 (missing dimensions 1).
struct Shape {
  uint32_t dims;
  int32_t lower[3];
  uint32_t extent[3];
};

Shape shape_of(uint32_t b) {
  Shape s{var_u32(b + VA_DIMS), {0, 0, 0}, {1, 1, 1}};
  for (uint32_t k = 0; k < s.dims && k < 3; ++k) {
    s.lower[k] = static_cast<int32_t>(var_u32(b + VA_LB1 + 8 * k));
    // The descriptor holds each extent less one: ten elements are stored as 9 and read back as 10.
    s.extent[k] = var_u32(b + VA_EXT1 + 8 * k) + 1;
  }
  return s;
}

void write_shape(uint16_t slot, const Shape& s) {
  uint32_t b = var_slot_entry(slot);
  var_set_u32(b + VA_DIMS, s.dims);
  for (uint32_t k = 0; k < 3; ++k) {
    var_set_u32(b + VA_LB1 + 8 * k, k < s.dims ? static_cast<uint32_t>(s.lower[k]) : 0);
    var_set_u32(b + VA_EXT1 + 8 * k, k < s.dims ? s.extent[k] - 1 : 0);
  }
  // The multipliers are the flat distance between neighbours in a dimension. A 2 by 3 by 4 array
  // gets 12 and 4, a 2 by 3 array gets 3 and 0, and a single dimension needs neither.
  var_set_u32(b + VA_MUL1, s.dims == 2 ? s.extent[1] : s.dims == 3 ? s.extent[1] * s.extent[2] : 0);
  var_set_u32(b + VA_MUL2, s.dims == 3 ? s.extent[2] : 0);
}

// One flat run inserted or deleted; the array is one flat row meanwhile.
bool flat_run(uint16_t slot, bool insert, uint32_t index, uint32_t count) {
  // A count of zero returns before the descriptor is touched, so callers may pass an unused
  // dimension.
  if (count == 0) return true;
  // The block is looked up through its slot for every run, so no offset is kept across var_alloc,
  // which may move or resize blocks.
  uint32_t b = var_slot_entry(slot);
  uint32_t total = var_u32(b + VA_COUNT);
  // The real dimensions are overwritten here. The caller keeps them in its Shape and puts them
  // back with write_shape after the last run.
  var_set_u32(b + VA_DIMS, 1);
  var_set_u32(b + VA_EXT1, total - 1);
  g_var_alloc_mode = insert ? VAR_INSERT : VAR_DELETE;
  g_var_alloc_block = b;
  g_var_alloc_dims = count;
  g_var_alloc_index = index;
  var_alloc();
  // Under a guard an error is recorded instead of thrown; false tells the caller to stop its runs.
  return g_err_guard == 0 || g_err_guard == ERR_GUARD_ARMED;
}

// The string array a whole-array reference names (42 when it is not a
// dimensioned string array).
uint32_t string_array(const ValueCell* ref) {
  if (ref->kind != VALUE_REF) return 0;
  uint16_t slot = var_ref_slot(ref);
  uint32_t b = slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
  if (b == 0 || var_block_type(b) != VAR_STR_ARRAY || var_u32(b + VA_DIMS) == 0) return 0;
  return b;
}

}  // namespace

ValueCell* verb_shortvar(ValueCell* top) {
  g_shortvar_mode = g_stmt_opcode == 0x5D ? 1 : 0;
  return top;
}

// The stack grows downwards, so the operands lie at lower addresses than the array reference, as
// position and count pairs with dimension 1 nearest to it. All checks come before the first run,
// since the runs change the array in place.
ValueCell* verb_array_insert_delete(ValueCell* top) {
  bool insert = g_stmt_opcode == 0x6C;
  ValueCell* ref = top;
  while (ref < g_vstack_base && ref->kind != VALUE_REF) ++ref;
  if (ref >= g_vstack_base) {
    err_raise(42);
    return g_vstack_base;
  }
  ValueCell* out = ref + 1;
  int operands = static_cast<int>(ref - top);
  uint16_t slot = var_ref_slot(ref);
  uint32_t b = slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
  if (b == 0 || (var_block_type(b) != VAR_NUM_ARRAY && var_block_type(b) != VAR_STR_ARRAY) ||
      var_u32(b + VA_DIMS) == 0 || operands > 6 || (operands & 1)) {
    err_raise(42);
    return out;
  }
  Shape s = shape_of(b);
  int64_t pos[3] = {0, 0, 0}, cnt[3] = {0, 0, 0};
  // With four operands, ref - 1 and ref - 2 are position and count of dimension 1, ref - 3 and ref
  // - 4 those of dimension 2.
  for (int k = 0; k < operands / 2; ++k) {
    int32_t p, c;
    if (!int_of(ref - 1 - 2 * k, &p) || !int_of(ref - 2 - 2 * k, &c)) {
      err_raise(41);
      return out;
    }
    // Positions become zero-based: with lower bound 1, position 3 is stored as 2. The 64-bit
    // subtraction cannot overflow.
    pos[k] = static_cast<int64_t>(p) - (static_cast<uint32_t>(k) < s.dims ? s.lower[k] : 0);
    cnt[k] = c;
  }
  // A pair given for a dimension the array lacks is accepted only if both its values are zero.
  for (int k = 0; k < 3; ++k) {
    if (pos[k] < 0 || pos[k] > 65000 || cnt[k] < 0 || cnt[k] > 65000 || pos[k] + cnt[k] > 65000 ||
        (static_cast<uint32_t>(k) >= s.dims && (pos[k] != 0 || cnt[k] != 0))) {
      err_raise(42);
      return out;
    }
  }
  bool strings = var_block_type(b) == VAR_STR_ARRAY;
  if (!insert) {
    for (uint32_t k = 0; k < s.dims; ++k) {
      if (s.extent[k] > 1 && pos[k] + cnt[k] > s.extent[k]) {
        err_raise(42);
        return out;
      }
    }
    for (uint32_t k = 0; k < s.dims; ++k) {
      // Removing the full extent of any one dimension leaves no elements at all, so the block is
      // freed instead of being kept with an extent of zero.
      if (cnt[k] != 0 && cnt[k] == s.extent[k]) {
        // The whole array goes, and its name with it.
        g_var_alloc_mode = VAR_FREE_BLOCK;
        g_var_alloc_release = 0;
        g_var_alloc_block = b;
        var_alloc();
        var_set_slot_entry(slot, 0);
        var_name_remove(slot);
        return out;
      }
    }
  } else {
    // The product is the size after all dimensions have grown. A 3 by 4 array given one row and
    // two columns becomes 4 by 6: 24 elements, 12 of them added.
    uint64_t n = 1;
    for (uint32_t k = 0; k < s.dims; ++k) n *= s.extent[k] + cnt[k];
    if (n > ELEMENTS_LIMIT) {
      err_raise(42);
      return out;
    }
    for (uint32_t k = 0; k < s.dims; ++k) {
      if (s.extent[k] > 1 && pos[k] > s.extent[k]) {
        err_raise(42);
        return out;
      }
    }
    uint64_t added = n - var_u32(b + VA_COUNT);
    // Room for the whole insert is required up front, at 28 bytes per string element or 8 per
    // number, so that a shortage is reported while the array is still unchanged.
    if (added * (strings ? 28u : 8u) > g_strarea_limit - g_strarea_top) {
      err_raise(33);
      return out;
    }
  }
  g_vstack_top = out;
  uint32_t e1 = s.extent[0], e2 = s.extent[1], e3 = s.extent[2];
  // Dimension 1: one run.
  if (!flat_run(slot, insert, e2 * e3 * static_cast<uint32_t>(pos[0]), e2 * e3 * static_cast<uint32_t>(cnt[0]))) return out;
  // The later loops must visit the rows as they now stand, including the inserted ones.
  e1 = insert ? e1 + static_cast<uint32_t>(cnt[0]) : e1 - static_cast<uint32_t>(cnt[0]);
  // Dimension 2: one run per row, last row first so earlier rows stay put.
  if (cnt[1] != 0) {
    // The index uses the old e2, which still holds for the rows not yet reached. With 3 rows of 3
    // and one column inserted at position 1, the runs start at 7, 4 and 1.
    for (uint32_t r = e1; r-- > 0;) {
      if (!flat_run(slot, insert, r * e2 * e3 + e3 * static_cast<uint32_t>(pos[1]), e3 * static_cast<uint32_t>(cnt[1]))) return out;
    }
    e2 = insert ? e2 + static_cast<uint32_t>(cnt[1]) : e2 - static_cast<uint32_t>(cnt[1]);
  }
  // Dimension 3: one run per group.
  if (cnt[2] != 0) {
    // A group is one row of the last dimension; there are e1 * e2 of them, counted with the
    // extents already updated above.
    for (uint32_t g = e1 * e2; g-- > 0;) {
      if (!flat_run(slot, insert, g * e3 + static_cast<uint32_t>(pos[2]), static_cast<uint32_t>(cnt[2]))) return out;
    }
    e3 = insert ? e3 + static_cast<uint32_t>(cnt[2]) : e3 - static_cast<uint32_t>(cnt[2]);
  }
  s.extent[0] = e1;
  s.extent[1] = e2;
  s.extent[2] = e3;
  // Restores the dimensions that flat_run flattened. Lower bounds stay, so growth or shrinkage
  // shows in the upper bounds.
  write_shape(slot, s);
  return out;
}

// From the top the stack holds an optional mode, the target string reference and the array
// reference. The packed bytes are built in a vector first, so an error while packing leaves the
// target as it was.
ValueCell* verb_packarray(ValueCell* top) {
  int32_t mode = 0;
  ValueCell* target = top;
  if (top->kind != VALUE_REF) {
    if (!int_of(top, &mode) || (mode != 0 && mode != 1)) {
      err_raise(41);
      return top + 3;
    }
    target = top + 1;
  }
  ValueCell* arr = target + 1;
  ValueCell* out = arr + 1;
  uint32_t b = string_array(arr);
  if (b == 0) {
    // A numeric array gives 26; anything else that is not a dimensioned string array gives 42.
    err_raise(arr->kind == VALUE_REF && var_slot_entry(var_ref_slot(arr)) != 0 &&
                      var_block_type(var_slot_entry(var_ref_slot(arr))) == VAR_NUM_ARRAY
                  ? 26
                  : 42);
    return out;
  }
  Shape s = shape_of(b);
  std::vector<uint8_t> packed;
  // Mode 1 with two dimensions gives 1 * 16 + 2 = 18.
  packed.push_back(static_cast<uint8_t>(mode * 16 + static_cast<int>(s.dims)));
  for (uint32_t k = 0; k < s.dims; ++k) {
    put32(packed, static_cast<uint32_t>(s.lower[k]));
    put32(packed, static_cast<uint32_t>(s.lower[k] + static_cast<int32_t>(s.extent[k]) - 1));
  }
  uint32_t count = var_u32(b + VA_COUNT);
  std::vector<uint8_t> squeezed(2 * STRING_LIMIT + 16);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t e = var_u32(b + VA_DATA + 4 * i);
    // A null element and an empty string both pack as length 0, so unpacking cannot tell them
    // apart.
    uint32_t len = e == 0 ? 0 : var_u32(e + VS_LEN);
    const uint8_t* text = e == 0 ? nullptr : g_partition_base + e + VS_TEXT;
    if (mode == 1 && len > 0) {
      int32_t n = enc_rle_compress(text, len, squeezed.data(), static_cast<uint32_t>(squeezed.size()));
      // A compressed length above 65535 would not fit the 16-bit length field.
      if (n < 0 || n > 65535) {
        err_raise(32);
        return out;
      }
      len = static_cast<uint32_t>(n);
      text = squeezed.data();
    }
    packed.push_back(static_cast<uint8_t>(len >> 8));
    packed.push_back(static_cast<uint8_t>(len));
    if (len > 0) packed.insert(packed.end(), text, text + len);
    if (packed.size() > STRING_LIMIT) {
      err_raise(32);
      return out;
    }
  }
  g_vstack_top = top;
  uint8_t* dst = val_string_reserve(static_cast<uint32_t>(packed.size()));
  if (dst == nullptr) return out;
  std::memcpy(dst, packed.data(), packed.size());
  // The cell just below the target reference: the mode cell when a mode was given, otherwise a new
  // one. verb_let expects the value there, with its destination above it.
  ValueCell* value = target - 1;
  val_set_int(value, 0);
  val_string_commit(value, static_cast<uint32_t>(packed.size()));
  g_vstack_top = value;
  verb_let(value);
  return out;
}

ValueCell* verb_unpackarray(ValueCell* top) {
  // The array reference and the packed string, in either order.
  ValueCell* arr = top;
  ValueCell* str = top + 1;
  if (arr->kind != VALUE_REF) std::swap(arr, str);
  ValueCell* out = top + 2;
  if (arr->kind != VALUE_REF || str->kind != VALUE_STRING) {
    err_raise(42);
    return out;
  }
  uint16_t slot = var_ref_slot(arr);
  uint32_t b = var_slot_entry(slot);
  if (b != 0 && var_block_type(b) != VAR_STR_ARRAY) {
    err_raise(26);
    return out;
  }
  // Both operands stay on the stack during the allocations below, because the packed string is
  // read again for each element.
  g_vstack_top = top;
  uint32_t n = val_string_len(str);
  const uint8_t* p = val_string_bytes(str);
  // The shortest header, for one dimension, is 1 + 8 = 9 bytes.
  if (n <= 8) {
    err_raise(46);
    return out;
  }
  // A first byte of 18 splits into 2 dimensions and mode 1.
  uint32_t dims = p[0] & 15, mode = p[0] >> 4;
  if (dims < 1 || dims > 3 || mode > 1 || n < 1 + 8 * dims) {
    err_raise(46);
    return out;
  }
  int32_t lower[3];
  uint32_t extent[3];
  uint64_t total = 1;
  for (uint32_t k = 0; k < dims; ++k) {
    int32_t lo = static_cast<int32_t>(get32(p + 1 + 8 * k));
    int32_t hi = static_cast<int32_t>(get32(p + 5 + 8 * k));
    static const uint32_t kLimit[3] = {65000, 32501, 16251};
    // The extent is computed in 64 bits, since bounds far apart, such as -2000000000 and
    // 2000000000, would overflow 32. Once it has passed, the 32-bit subtraction below is in range.
    if (hi < lo || static_cast<int64_t>(hi) - lo + 1 > kLimit[k]) {
      err_raise(41);
      return out;
    }
    lower[k] = lo;
    extent[k] = static_cast<uint32_t>(hi - lo + 1);
    total *= extent[k];
  }
  if (total > ELEMENTS_LIMIT) {
    err_raise(41);
    return out;
  }
  // Every element must lie inside the string before the array changes.
  uint32_t at = 1 + 8 * dims;
  // The string may end early at an element boundary, leaving the last elements without text. A
  // length that runs past the end, or bytes left after the last element, raise 46.
  for (uint64_t i = 0; i < total && at < n; ++i) {
    if (at + 2 > n || at + 2 + (static_cast<uint32_t>(p[at]) << 8 | p[at + 1]) > n) {
      err_raise(46);
      return out;
    }
    at += 2 + (static_cast<uint32_t>(p[at]) << 8 | p[at + 1]);
  }
  if (at != n) {
    err_raise(46);
    return out;
  }
  if (exec_shape_array(slot, true, static_cast<int>(dims), lower, extent, 0, 0) == 0) return out;
  // Each text is copied out here before var_alloc runs, as that call can move the string it comes
  // from.
  std::vector<uint8_t> text(STRING_LIMIT + 1);
  at = 1 + 8 * dims;
  for (uint32_t i = 0; i < total; ++i) {
    p = val_string_bytes(str);  // re-read: growing the heap moves the work area
    if (at >= n) break;
    uint32_t len = static_cast<uint32_t>(p[at]) << 8 | p[at + 1];
    at += 2;
    // No block is created for length 0, so the element stays null.
    if (len == 0) continue;
    uint32_t tlen = len;
    if (mode == 1) {
      int32_t x = enc_rle_expand(p + at, len, text.data(), STRING_LIMIT);
      if (x < 0) {
        err_raise(46);
        return out;
      }
      tlen = static_cast<uint32_t>(x);
    } else {
      std::memcpy(text.data(), p + at, len);
    }
    at += len;
    g_var_alloc_mode = VAR_CREATE;
    g_var_alloc_type = VAR_ELEMENT;
    g_var_alloc_name = slot;
    g_var_alloc_index = i;
    g_var_alloc_dims = tlen;
    g_var_alloc_block_size = 0;
    g_var_alloc_string_mark = 0;
    var_alloc();
    // The allocator hands back the new block's offset in the same global that callers set to name
    // a block; zero means no element was made.
    uint32_t e = g_var_alloc_block;
    if (e == 0) return out;
    std::memcpy(g_partition_base + e + VS_TEXT, text.data(), tlen);
    var_set_u32(e + VS_LEN, tlen);
  }
  return out;
}
