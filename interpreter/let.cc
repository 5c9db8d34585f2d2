// verb_let: one assignment per call.
#include "interpreter/let.h"

#include <cstring>

#include "interpreter/var_store.h"
#include "values/bytes_numeric.h"
#include "values/decimal.h"
#include "values/dictionary_refs.h"
#include "values/errors.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

constexpr uint32_t STRING_LIMIT = 65000;

bool int_of(const ValueCell* c, int32_t* out) {
  if (c->kind != VALUE_INT) return false;
  *out = val_int(c);
  return true;
}

// The value to store into a numeric variable: integers only when the flag
// says so; a rounding that NOROUND skipped in the last arithmetic is done
// now.
bool numeric_value(ValueCell* value, bool integer_only) {
  if (!val_is_number(value)) {
    err_raise(20);
    return false;
  }
  if (integer_only && value->kind != VALUE_INT) {
    err_raise(41);
    return false;
  }
  if (g_opt_noround && g_round_skipped) {
    g_opt_noround = 0;
    num_round_precision(value);
    g_opt_noround = 1;
  }
  return true;
}

// Makes room for `len` bytes in the string block of `slot` (a scalar) or of
// element `index` of the string array in `slot`; returns the block or 0.
// `value` is re-read by the caller afterwards: growing may move the string
// work area.
uint32_t string_room(uint16_t slot, bool element, uint32_t index, uint32_t len, const ValueCell* value) {
  uint32_t b;
  if (element) {
    b = var_u32(var_slot_entry(slot) + VA_DATA + 4 * index);
  } else {
    b = var_slot_entry(slot);
  }
  if (b == 0) {
    g_var_alloc_mode = VAR_CREATE;
    g_var_alloc_type = element ? VAR_ELEMENT : VAR_STRING;
    g_var_alloc_name = slot;
    g_var_alloc_index = index;
    g_var_alloc_dims = len;
    g_var_alloc_block_size = 0;
    g_var_alloc_string_mark = value->low;
    var_alloc();
    return g_var_alloc_block;
  }
  if (var_u32(b + VS_CAP) < len) {
    g_var_alloc_mode = VAR_RESIZE;
    g_var_alloc_type = element ? VAR_ELEMENT : VAR_STRING;
    g_var_alloc_block = b;
    g_var_alloc_dims = len;
    g_var_alloc_string_mark = value->low;
    g_var_alloc_adopted = 0;
    var_alloc();
    b = g_var_alloc_block;
  }
  return b;
}

// Whole-string assignment into a scalar or element block.
void store_whole(uint16_t slot, bool element, uint32_t index, ValueCell* value) {
  if (value->kind != VALUE_STRING) {
    err_raise(20);
    return;
  }
  uint32_t len = val_string_len(value);
  if (len > STRING_LIMIT) {
    err_raise(46);
    return;
  }
  g_var_alloc_adopted = 0;
  uint32_t b = string_room(slot, element, index, len, value);
  if (b == 0) return;
  if (!g_var_alloc_adopted) std::memmove(g_partition_base + b + VS_TEXT, val_string_bytes(value), len);
  g_var_alloc_adopted = 0;
  var_set_u32(b + VS_LEN, len);
}

// The region of a substring target in a text of `len` bytes: position p,
// and for form 2 the count n (operands at pos_cell and count_cell). Returns
// false when nothing is to be written (or after an error); *start is
// 0-based.
bool substring_region(int form, const ValueCell* pos_cell, const ValueCell* count_cell, uint32_t len,
                      uint32_t* start, uint32_t* count) {
  int32_t p, n = 0;
  if (!int_of(pos_cell, &p) || p <= 0) {
    err_raise(41);
    return false;
  }
  if (form == 2 && !int_of(count_cell, &n)) {
    err_raise(41);
    return false;
  }
  if (static_cast<uint32_t>(p) <= len) {
    if (form == 2) {
      if (n < 0 || static_cast<uint32_t>(n) > len - p + 1) {
        err_raise(47);
        return false;
      }
    } else {
      n = static_cast<int32_t>(len - p + 1);
    }
    *start = static_cast<uint32_t>(p - 1);
    *count = static_cast<uint32_t>(n);
    return n > 0;
  }
  if ((form == 1 && static_cast<uint32_t>(p) == len + 1) || (form == 2 && n == 0)) return false;
  err_raise(47);
  return false;
}

// A number written into a region of a string: as right-justified text
// (conversion 0) or as binary of the region's length.
void store_number_field(uint32_t block, uint32_t start, uint32_t count, int conv, ValueCell* value) {
  if (!val_is_number(value)) {
    err_raise(20);
    return;
  }
  ValueCell* s = g_vstack_top - 2;
  if (s < g_vstack_limit) {
    err_raise(33);
    return;
  }
  ValueCell* r;
  if (conv == 0) {
    s[1] = *value;
    g_vstack_top = s + 1;
    r = bif_str(s + 1);
  } else {
    s[1] = *value;
    val_set_int(&s[0], static_cast<int32_t>(count));
    g_vstack_top = s;
    r = bif_bin(s);
  }
  if (r->kind != VALUE_STRING) return;
  uint32_t n = val_string_len(r);
  uint8_t* region = g_partition_base + block + VS_TEXT + start;
  if (conv == 0 && n < count) {
    std::memset(region, ' ', count - n);
    std::memcpy(region + (count - n), val_string_bytes(r), n);
  } else {
    exec_overwrite_region(region, count, val_string_bytes(r), n);
  }
}

ValueCell* no_dictionary(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

}  // namespace

ValueCell* (*exec_let_dictionary)(ValueCell*) = no_dictionary;

void exec_overwrite_region(uint8_t* region, uint32_t region_len, const uint8_t* value, uint32_t value_len) {
  if (value_len >= region_len) {
    std::memmove(region, value, region_len);
  } else {
    std::memmove(region, value, value_len);
    std::memset(region + value_len, ' ', region_len - value_len);
  }
}

namespace {

// Every assignment the fast roads of verb_let leave: dictionary targets,
// strings, substrings, fields, conversions and every error.
__attribute__((noinline)) ValueCell* let_general(ValueCell* top) {
  ValueCell* value = top;
  ValueCell* ref = top + 1;
  if (ref->kind == VALUE_FORMAT_REF || ref->kind == VALUE_DATANAME_REF) return exec_let_dictionary(top);
  uint16_t flags = var_ref_flags(ref);
  uint16_t slot = var_ref_slot(ref);
  int nsubs = (flags >> 7) & 3;
  int form = (flags >> 5) & 3;
  int nsubstr = form == 3 ? 0 : form;
  ValueCell* out = ref + 1 + nsubs + nsubstr;
  ValueCell* pos_cell = form == 2 ? ref + 2 : ref + 1;
  ValueCell* count_cell = ref + 1;
  g_vstack_top = top;
  if (ref->kind != VALUE_REF || form == 3) {
    err_raise(42);
    return out;
  }
  uint32_t b = slot <= var_highest_slot() ? var_slot_entry(slot) : 0;

  if (nsubs == 0) {
    if (b == 0) {
      // A name bound without storage gets its block now.
      b = var_create_block(slot, (flags & REF_STRING) ? VAR_STRING : VAR_NUMBER, 0);
      if (b == 0) return out;
    }
    switch (var_block_type(b)) {
      case VAR_NUMBER:
        if (form != 0) {
          err_raise(47);
          return out;
        }
        if (!numeric_value(value, var_u32(b + VN_INTFLAG) != 0)) return out;
        std::memcpy(g_partition_base + b + VN_CELL, value, 8);
        return out;
      case VAR_STRING: {
        if (form == 0) {
          store_whole(slot, false, 0, value);
          return out;
        }
        if (value->kind != VALUE_STRING) {
          err_raise(20);
          return out;
        }
        uint32_t start, count;
        if (!substring_region(form, pos_cell, count_cell, var_u32(b + VS_LEN), &start, &count)) return out;
        exec_overwrite_region(g_partition_base + b + VS_TEXT + start, count, val_string_bytes(value),
                              val_string_len(value));
        return out;
      }
      case VAR_ALIAS: {
        uint32_t target = var_slot_entry(var_u16(b + VAL_TARGET));
        uint32_t pos = var_u32(b + VAL_POS);
        uint32_t len = var_u32(b + VAL_LEN);
        if (target == 0 || var_block_type(target) != VAR_STRING || pos == 0 ||
            static_cast<uint64_t>(pos) + len - 1 > var_u32(target + VS_LEN)) {
          err_raise(47);
          return out;
        }
        store_number_field(target, pos - 1, len, g_partition_base[b + VAL_CONV], value);
        return out;
      }
      default: err_raise(42); return out;
    }
  }

  // Subscripted targets.
  if (b == 0) {
    err_raise(value->kind == VALUE_STRING ? 47 : 42);
    return out;
  }
  ValueCell* first_sub = ref + nsubstr + nsubs;  // subscript k at first_sub - k
  uint16_t type = var_block_type(b);
  if (type == VAR_STRING) {
    // A numeric field of the string: position, length, conversion code.
    int32_t p, n = 0, conv = 0;
    if (!int_of(first_sub, &p) || (nsubs >= 2 && !int_of(first_sub - 1, &n)) ||
        (nsubs >= 3 && !int_of(first_sub - 2, &conv)) || p <= 0 || n < 0 || conv < 0 || conv > 3) {
      err_raise(41);
      return out;
    }
    uint32_t len = var_u32(b + VS_LEN);
    if (nsubs == 1) n = static_cast<int32_t>(len) - p + 1;
    if (static_cast<uint32_t>(p) > len + 1 || n < 0 || static_cast<uint64_t>(p) + n - 1 > len) {
      err_raise(47);
      return out;
    }
    store_number_field(b, static_cast<uint32_t>(p - 1), static_cast<uint32_t>(n), conv, value);
    return out;
  }
  if (type != VAR_NUM_ARRAY && type != VAR_STR_ARRAY) {
    err_raise(42);
    return out;
  }
  uint32_t dims = var_u32(b + VA_DIMS);
  if (dims == 0 || dims != static_cast<uint32_t>(nsubs)) {
    err_raise(42);
    return out;
  }
  int64_t sub[3];
  for (int k = 0; k < nsubs; ++k) {
    int32_t v;
    if (!int_of(first_sub - k, &v)) {
      err_raise(41);
      return out;
    }
    sub[k] = v;
  }
  for (int k = nsubs - 1; k >= 0; --k) {
    int32_t lb = static_cast<int32_t>(var_u32(b + VA_LB1 + 8 * k));
    sub[k] -= lb;
    if (sub[k] < 0 || sub[k] > var_u32(b + VA_EXT1 + 8 * k)) {
      err_raise(42);
      return out;
    }
  }
  uint64_t index = static_cast<uint64_t>(sub[0]);
  if (nsubs == 2) index = index * var_u32(b + VA_MUL1) + sub[1];
  if (nsubs == 3) index = index * var_u32(b + VA_MUL1) + sub[1] * var_u32(b + VA_MUL2) + sub[2];
  if (index >= var_u32(b + VA_COUNT)) {
    err_raise(42);
    return out;
  }
  uint32_t i = static_cast<uint32_t>(index);
  if (type == VAR_NUM_ARRAY) {
    if (form != 0) {
      err_raise(47);
      return out;
    }
    if (!numeric_value(value, var_u32(b + VA_INTFLAG) != 0)) return out;
    std::memcpy(g_partition_base + b + VA_DATA + 8 * i, value, 8);
    return out;
  }
  if (value->kind != VALUE_STRING) {
    err_raise(20);
    return out;
  }
  if (form == 0) {
    store_whole(slot, true, i, value);
    return out;
  }
  uint32_t e = var_u32(b + VA_DATA + 4 * i);
  if (e == 0) {
    err_raise(47);
    return out;
  }
  uint32_t start, count;
  if (!substring_region(form, pos_cell, count_cell, var_u32(e + VS_LEN), &start, &count)) return out;
  exec_overwrite_region(g_partition_base + e + VS_TEXT + start, count, val_string_bytes(value),
                        val_string_len(value));
  return out;
}

}  // namespace

ValueCell* verb_let(ValueCell* top) {
  ValueCell* value = top;
  ValueCell* ref = top + 1;
  // The commonest assignment, a number into a numeric scalar with storage
  // that takes any number and no rounding left over from NOROUND, is the
  // copy that let_general ends in.
  if (ref->kind == VALUE_REF &&
      (var_ref_flags(ref) & (REF_STRING | REF_SUBS_MASK | REF_SUBSTR_MASK)) == 0 &&
      val_is_number(value) && !(g_opt_noround && g_round_skipped)) {
    const uint16_t s = var_ref_slot(ref);
    const uint32_t b = s <= var_highest_slot() ? var_slot_entry(s) : 0;
    if (b != 0 && var_block_type(b) == VAR_NUMBER &&
        (value->kind == VALUE_INT || var_u32(b + VN_INTFLAG) == 0)) {
      g_vstack_top = top;
      std::memcpy(g_partition_base + b + VN_CELL, value, 8);
      return ref + 1;
    }
  }
  // Next in line, a number into an element of a numeric array of one or
  // two dimensions by integer subscripts within its bounds: the checks of
  // let_general, ending in the same copy; anything else goes there and
  // meets its error.
  if (ref->kind == VALUE_REF && (var_ref_flags(ref) & (REF_STRING | REF_SUBSTR_MASK)) == 0 && val_is_number(value) &&
      !(g_opt_noround && g_round_skipped)) {
    const uint32_t nsubs = (var_ref_flags(ref) >> 7) & 3;
    const uint16_t s = var_ref_slot(ref);
    const uint32_t b = (nsubs == 1 || nsubs == 2) && s <= var_highest_slot() ? var_slot_entry(s) : 0;
    const ValueCell* first_sub = ref + nsubs;
    if (b != 0 && var_block_type(b) == VAR_NUM_ARRAY && var_u32(b + VA_DIMS) == nsubs &&
        (value->kind == VALUE_INT || var_u32(b + VA_INTFLAG) == 0) && first_sub->kind == VALUE_INT &&
        (nsubs == 1 || first_sub[-1].kind == VALUE_INT)) {
      const int64_t s0 = static_cast<int64_t>(val_int(first_sub)) - static_cast<int32_t>(var_u32(b + VA_LB1));
      const int64_t s1 =
          nsubs == 1 ? 0 : static_cast<int64_t>(val_int(first_sub - 1)) - static_cast<int32_t>(var_u32(b + VA_LB2));
      if (s0 >= 0 && s0 <= var_u32(b + VA_EXT1) && s1 >= 0 && (nsubs == 1 || s1 <= var_u32(b + VA_EXT2))) {
        const uint64_t at = nsubs == 1 ? static_cast<uint64_t>(s0)
                                       : static_cast<uint64_t>(s0) * var_u32(b + VA_MUL1) + static_cast<uint64_t>(s1);
        if (at < var_u32(b + VA_COUNT)) {
          g_vstack_top = top;
          std::memcpy(g_partition_base + b + VA_DATA + 8 * static_cast<uint32_t>(at), value, 8);
          return ref + 1 + nsubs;
        }
      }
    }
  }
  return let_general(top);
}

void exec_let_string_element(ValueCell* top, uint16_t slot, int32_t index, const uint8_t* value, uint32_t length) {
  if (!val_check_scratch(top, 3)) return;
  // The assignment may move the string work area up with the heap: the
  // value's bytes are given back relative to the area's base.
  const uint32_t used = g_strarea_top - g_strarea_base;
  ValueCell* sub = top - 1;
  ValueCell* ref = top - 2;
  ValueCell* cell = top - 3;
  val_set_int(sub, index);
  var_make_ref(ref, static_cast<uint16_t>(REF_STRING | (1u << 7)), slot);
  val_set_int(cell, 0);
  val_set_string(cell, value, length);
  verb_let(cell);
  g_strarea_top = g_strarea_base + used;
}
