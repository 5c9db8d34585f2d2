// The loader's walk of stored statement code: a program read from a file or
// an image string is untrusted, so every line is walked with the readers'
// own operand lengths before a byte of it runs or is listed.
#include "language/stmt_code.h"

namespace {

constexpr uint8_t STMT_IF_PLAIN = 0x48;  // the IF handler's own token
constexpr uint8_t STMT_PREFIX_FIRST = 0x50, STMT_PREFIX_LAST = 0x94;
constexpr uint8_t FETCH_SKIPPED_FIRST = 0xB0;

// A block length constant at p (0xEB n, or 0xE8 00 00 and the BE16
// length) whose block stays inside the line: the bytes it takes, or 0.
long block_constant(const uint8_t* p, const uint8_t* end) {
  if (p >= end || (*p != CODE_BYTE && *p != CODE_INT32)) return 0;
  uint32_t length = 0;
  const int size = stmt_get_block_length(p, end, &length);
  if (size == 0 || p + size + length >= end) return 0;
  return size;
}

// A skip word at p (its two bytes) lands inside the line.
bool skip_word_inside(const uint8_t* p, const uint8_t* end) {
  const uint32_t distance = stmt_get16(p) & SKIP_DISTANCE_MASK;
  return p + 2 + distance < end;
}

bool in_range(uint32_t number, uint32_t count) { return number >= 1 && number <= count; }

}  // namespace

bool stmt_code_intact(const uint8_t* code, const uint8_t* end, const CodeLimits& limits) {
  if (code >= end) return false;
  if (*code == CODE_ERROR) return end - code >= 4;
  // The run mode starts a line one byte further when its first byte is
  // 0xB0 or above, and so would run other boundaries than those walked
  // here; no compiled line begins so.
  if (*code >= FETCH_SKIPPED_FIRST) return false;
  if (end[-1] != CODE_END_OF_LINE) return false;
  bool if_open = false;  // an IF whose THEN constant follows its next 0xE7
  const uint8_t* p = code;
  while (p < end) {
    const uint8_t b = *p;
    if (b == CODE_END_OF_LINE) return p == end - 1 && !if_open;
    if (b == CODE_ERROR || b == CODE_FAST_NEXT) return false;
    const long n = stmt_operand_length(p, end, READER_WALKER);
    if (n < 0) return false;
    const uint8_t* next = p + 1 + n;
    switch (g_code_bytes[b].cls) {
      case CC_TOKEN:
        if (b == STMT_GOTO || b == STMT_GOSUB) {
          // Run in line by the decoder, which reads the target after them.
          if (next + 3 > end || (*next != CODE_CONST16 && *next != CODE_LABEL_REF)) return false;
        }
        if (b == STMT_IF_PLAIN) if_open = true;
        break;
      case CC_STMT_PREFIX:
        if (p[1] < STMT_PREFIX_FIRST || p[1] > STMT_PREFIX_LAST) return false;
        if (p[1] == STMT_IF) if_open = true;
        break;
      case CC_RELATION:
        if (n == 2 && !skip_word_inside(p + 1, end)) return false;
        break;
      case CC_EXTENDED:
        if (p[1] == EXT_LONG_FN) {
          if (!in_range(stmt_get16(p + 2), limits.functions)) return false;
        } else if (n == 3 && !skip_word_inside(p + 2, end)) {
          return false;
        }
        break;
      case CC_LABEL_REF:
        if (!in_range(stmt_get16(p + 1), limits.labels)) return false;
        break;
      case CC_OPERAND_MARK:
        // 0xA2-0xA4 are read with the variable reference behind them.
        if (b <= 0xA4 && (next >= end || g_code_bytes[*next].cls != CC_VARIABLE)) return false;
        break;
      case CC_VARIABLE:
        if (!in_range(stmt_var_number(p), limits.variables)) return false;
        break;
      case CC_DATANAME_REF:
        if (!in_range(stmt_get16(p + 1) & VAR_NUMBER_MASK, limits.variables)) return false;
        break;
      case CC_FORMAT_REF:
      case CC_FORMAT_OCC:
        if (!in_range(stmt_get16(p + 2), limits.formats)) return false;
        break;
      case CC_SHORT_VARIABLE:
        if (!limits.short_names) return false;
        break;
      case CC_SEPARATOR:
        if (b == CODE_ITEM_SEPARATOR && if_open) return false;  // IF's condition ends at 0xE7
        if (b == CODE_SEPARATOR && if_open) {
          if_open = false;
          const long k = block_constant(next, end);
          if (k == 0) return false;
          next += k;
        }
        break;
      default:
        if (b == CODE_INNER_SEPARATOR && if_open) return false;
        if (b == CODE_ELSE) {
          const long k = block_constant(next, end);
          if (k == 0) return false;
          next += k;
        }
        break;
    }
    p = next;
  }
  return false;
}
