// Variable store: turning a reference cell (with its subscript and
// substring operands below it) into the value it names.
#include "interpreter/cursor.h"
#include "interpreter/var_store.h"
#include "values/errors.h"
#include "values/numtext.h"

namespace {

// The first three opcodes receive a form 3 reference back unresolved; under OP_IF a substring out
// of range can read as empty.
constexpr uint8_t OP_ENTER = 0x06, OP_WINDOW = 0x61, OP_SYMTAB = 0x75, OP_IF = 0x58;

// Under the guard word a raise returns: the operands collapse into one
// integer 0 so the caller's stack stays consistent.
ValueCell* fail(int err, ValueCell* result) {
  err_raise(err);
  val_set_int(result, 0);
  return result;
}

bool int_cell(const ValueCell* c, int32_t* out) {
  if (c->kind != VALUE_INT) return false;
  *out = val_int(c);
  return true;
}

// The number that the bytes of a field read as, by conversion code 1-3:
// big-endian two's complement, unsigned, or with 0xFF in front.
bool binary_to_number(const uint8_t* p, uint32_t n, int conv, ValueCell* out) {
  if (n == 0) {
    val_set_int(out, 0);
    return true;
  }
  // For code 1 the top bit of the first byte gives the sign, so it is read before the loop below
  // strips bytes.
  bool negative = conv == 3 || (conv == 1 && (p[0] & 0x80));
  // Leading sign bytes carry no magnitude.
  uint8_t fill = negative ? 0xFF : 0x00;
  while (n > 1 && p[0] == fill) ++p, --n;
  if (n > 6) return false;
  // Starting from -1 keeps the sign after stripping: FF 7F under code 1 is cut to 7F, yet still
  // gives -129.
  int64_t v = negative ? -1 : 0;
  for (uint32_t i = 0; i < n; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | p[i];
  if (v >= INT32_MIN && v <= INT32_MAX) {
    val_set_int(out, static_cast<int32_t>(v));
  } else if (v >= -DECIMAL_MAX_MANT && v <= DECIMAL_MAX_MANT) {
    val_set_decimal(out, v, 0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Turns the string cell built for conversion code 0 into a number; a null pointer makes such reads
// raise ERR_NOT_AVAILABLE.
ValueCell* (*g_var_numeric_text)(ValueCell* top) = bif_num;

// Operands lie above `top` with the first subscript deepest: for two subscripts and form 2, top+1
// is the length, top+2 the position, top+3 and top+4 the subscripts. The result replaces the
// deepest operand, top+4, so the returned pointer drops the rest.
ValueCell* var_resolve_ref(ValueCell* top) {
  bool compacted = false;
restart:
  uint16_t flags = var_ref_flags(top);
  uint16_t slot = var_ref_slot(top);
  int nsubs = (flags >> 7) & 3;
  int form = (flags >> 5) & 3;
  if (form == 3) {
    if (g_stmt_opcode == OP_ENTER || g_stmt_opcode == OP_WINDOW || g_stmt_opcode == OP_SYMTAB) return top;
    return fail(42, top);
  }
  int nsubstr = form;  // 1: position, 2: position and length
  ValueCell* result = top + nsubs + nsubstr;
  // A slot beyond the table counts as having no block, the same as an unset variable.
  uint32_t b = slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
  bool want_string = (flags & REF_STRING) != 0;

  // The text to deliver (for strings and numeric fields) or the cell.
  const uint8_t* text = nullptr;
  uint32_t text_len = 0;
  uint32_t copy_reserve = 0;  // bytes to keep free when copying the text
  int conv = -1;              // >= 0: convert the text to a number

  if (nsubs > 0) {
    if (b == 0) return fail(47, result);
    uint16_t type = var_block_type(b);
    if (type == VAR_STRING) {
      // A string read as a numeric field: subscripts are position, length
      // and the conversion code.
      int32_t p, n = 0, c = 0;
      if (!int_cell(top + nsubs + nsubstr, &p)) return fail(41, result);
      if (nsubs >= 2 && !int_cell(top + nsubs + nsubstr - 1, &n)) return fail(41, result);
      if (nsubs >= 3 && !int_cell(top + nsubstr + 1, &c)) return fail(41, result);
      uint32_t len = var_u32(b + VS_LEN);
      if (p <= 0 || n < 0 || c < 0 || c > 3) return fail(41, result);
      // With one subscript the field runs to the end of the string: length 10 and position 4 give
      // 7 bytes. Position 11 gives an empty field, and 12 gives -1, which the next check refuses.
      if (nsubs == 1) n = static_cast<int32_t>(len) - p + 1;
      if (static_cast<uint32_t>(p) > len + 1 || n < 0 || static_cast<uint64_t>(p) + n - 1 > len) {
        return fail(47, result);
      }
      text = g_partition_base + b + VS_TEXT + (p - 1);
      text_len = static_cast<uint32_t>(n);
      conv = c;
    } else if (type == VAR_NUM_ARRAY || type == VAR_STR_ARRAY) {
      uint32_t dims = var_u32(b + VA_DIMS);
      // resize_num_array leaves the dimension count at 0, so an array in that state is refused
      // until its shape is written again.
      if (dims == 0 || dims != static_cast<uint32_t>(nsubs)) return fail(42, result);
      int64_t sub[3];
      for (int k = 0; k < nsubs; ++k) {
        int32_t v;
        if (!int_cell(top + nsubstr + nsubs - k, &v)) return fail(41, result);
        sub[k] = v;
      }
      for (int k = nsubs - 1; k >= 0; --k) {
        int32_t lb = static_cast<int32_t>(var_u32(b + VA_LB1 + 8 * k));
        uint32_t ext = var_u32(b + VA_EXT1 + 8 * k);
        if (lb != 0) {
          if (sub[k] < lb) return fail(42, result);
          sub[k] -= lb;
        }
        // The extent is the highest zero-based subscript, not a count: var_create_array with lower
        // bound 1 and 5 elements stores 4, so 5 passes as 4 and 6 fails.
        if (sub[k] < 0 || sub[k] > ext) return fail(42, result);
      }
      // The last subscript varies fastest: with a multiplier of 4, zero-based subscripts 2 and 1
      // give element 9.
      uint64_t index = static_cast<uint64_t>(sub[0]);
      if (nsubs == 2) index = index * var_u32(b + VA_MUL1) + sub[1];
      if (nsubs == 3) index = index * var_u32(b + VA_MUL1) + sub[1] * var_u32(b + VA_MUL2) + sub[2];
      if (index >= var_u32(b + VA_COUNT)) return fail(42, result);
      if (type == VAR_NUM_ARRAY) {
        std::memcpy(result, g_partition_base + b + VA_DATA + 8 * index, 8);
        if (form != 0) return fail(47, result);
        return result;
      }
      // An entry of 0 is an element without a block; it reads as an empty string.
      uint32_t e = var_u32(b + VA_DATA + 4 * static_cast<uint32_t>(index));
      if (e != 0) {
        text = g_partition_base + e + VS_TEXT;
        text_len = var_u32(e + VS_LEN);
        copy_reserve = var_block_size(e) + 1024;
      }
    } else {
      return fail(42, result);
    }
  } else if (b == 0) {
    text_len = 0;
    if (!want_string) {
      val_set_int(result, 0);
      return result;
    }
  } else {
    switch (var_block_type(b)) {
      case VAR_NUMBER:
        if (form != 0) return fail(47, result);
        std::memcpy(result, g_partition_base + b + VN_CELL, 8);
        return result;
      case VAR_STRING:
        text = g_partition_base + b + VS_TEXT;
        text_len = var_u32(b + VS_LEN);
        break;
      case VAR_ALIAS: {
        // The alias stores a slot number, not an address, so it still finds its string after that
        // block moves. The range is checked on each read because the string may have become
        // shorter.
        uint32_t target = var_slot_entry(var_u16(b + VAL_TARGET));
        uint32_t pos = var_u32(b + VAL_POS);
        uint32_t len = var_u32(b + VAL_LEN);
        if (target == 0 || var_block_type(target) != VAR_STRING || pos == 0 ||
            static_cast<uint64_t>(pos) + len - 1 > var_u32(target + VS_LEN)) {
          return fail(47, result);
        }
        text = g_partition_base + target + VS_TEXT + (pos - 1);
        text_len = len;
        conv = g_partition_base[b + VAL_CONV];
        break;
      }
      default: return fail(42, result);
    }
  }

  // Substrings of the text.
  if (form != 0 && conv < 0) {
    int32_t p, n = 0;
    if (!int_cell(top + nsubstr, &p) || (form == 2 && !int_cell(top + 1, &n))) return fail(41, result);
    if (p <= 0 || n < 0) return fail(41, result);
    bool lenient = g_stmt_opcode == OP_IF && g_prm_if47;
    // A length of 0 gives an empty string at whatever positive position, even one past the end.
    if (form == 2 && n == 0) {
      // The position may be one past the end. For 5 bytes, position 4 with length 2 fits, while
      // length 3 would end at 6 and raises 47.
      text_len = 0;
    } else if (static_cast<uint32_t>(p) > text_len + 1 ||
               (form == 2 && static_cast<uint64_t>(p) + n - 1 > text_len)) {
      if (!lenient) return fail(47, result);
      text_len = 0;
    } else {
      text += p - 1;
      text_len = form == 2 ? static_cast<uint32_t>(n) : text_len - (p - 1);
    }
  }

  // Binary fields become a number straight from the block, so they need no room in the string work
  // area.
  if (conv > 0) {
    if (!binary_to_number(text, text_len, conv, result)) return fail(41, result);
    return result;
  }

  // Copy the text into the string work area, compacting once when short.
  uint64_t room = static_cast<uint64_t>(g_strarea_limit) - g_strarea_top;
  // The larger reserve for array elements is a wish that can trigger compaction; error 33 depends
  // on the text length plus 513 alone.
  uint64_t want = copy_reserve > text_len + 513u ? copy_reserve : text_len + 513u;
  if (room < want && text_len != 0) {
    if (!compacted && g_heap_free != 0) {
      compacted = true;
      var_compact(3);
      // Compaction can move blocks, which makes `b` and `text` stale, so everything is looked up
      // again. The operands are still intact, since no path reaching this point has written
      // `result`, and the flag prevents a second round.
      goto restart;
    }
    if (room < text_len + 513u) return fail(33, result);
  }
  val_set_string(result, text, text_len);
  if (conv == 0) {
    if (g_var_numeric_text == nullptr) return fail(ERR_NOT_AVAILABLE, result);
    return g_var_numeric_text(result);
  }
  return result;
}
