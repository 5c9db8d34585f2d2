// Byte classes of statement code, the operand rules of each reader, skip
// words, block length constants and the reference walker.
#include "language/stmt_code.h"

#include <array>

#include "language/program_store.h"

// Steps through compiled statement code without interpreting it. A table of 256 rows, built at
// compile time, gives each byte value a class and a fixed operand length per reader, and
// stmt_operand_length adds the part that depends on the bytes behind. The reference search, the
// skip word test and the NEXT restore all advance by one class byte plus that length, so they must
// start on a class byte and stop when it returns -1. The skip word and block length helpers encode
// and decode the distances stored inside the code.
uint8_t g_program_changed = 0;

namespace {

// The three lengths stand in CodeReader order, because operands[] is indexed by the reader.
constexpr CodeByte row(CodeClass cls, uint8_t walker, uint8_t decoder, uint8_t lister) {
  return CodeByte{cls, {walker, decoder, lister}};
}

constexpr std::array<CodeByte, 256> build_table() {
  std::array<CodeByte, 256> t{};
  // The fill is needed: a zeroed row would be CC_TOKEN, so bytes without a row of their own, such
  // as 0xE1 or 0xF4, would count as statement tokens.
  for (int b = 0; b < 256; ++b) t[b] = row(CC_PLAIN, 0, 0, 0);
  for (int b = 0x00; b <= 0x4F; ++b) t[b] = row(CC_TOKEN, 0, 0, 0);
  t[0x50] = t[0x51] = row(CC_GROUP, 0, 0, 0);
  t[0x52] = row(CC_OPERATOR, 0, 0, 0);
  for (int b = 0x53; b <= 0x59; ++b) t[b] = row(CC_RELATION, 0, 0, 0);
  for (int b = 0x5A; b <= 0x60; ++b) t[b] = row(CC_OPERATOR, 0, 0, 0);
  for (int b = 0x61; b <= 0x8C; ++b) t[b] = row(CC_FUNCTION, 0, 0, 0);
  t[0x8D] = row(CC_EXTENDED, 1, 1, 1);
  t[0x8E] = row(CC_STMT_PREFIX, 1, 1, 1);
  t[0x8F] = row(CC_FN_CALL, 1, 1, 1);
  for (int b = 0x90; b <= 0x9F; ++b) t[b] = row(CC_SYSTEM_VALUE, 0, 0, 0);
  t[0xA0] = row(CC_FAST_NEXT, 0, 0, 0);
  t[0xA1] = row(CC_LABEL_REF, 2, 2, 2);
  // The decoder reads the three bytes of 0xA2..0xA4; the walkers pass over
  // the markers as single bytes.
  for (int b = 0xA2; b <= 0xA4; ++b) t[b] = row(CC_OPERAND_MARK, 0, 3, 0);
  for (int b = 0xA5; b <= 0xA7; ++b) t[b] = row(CC_OPERAND_MARK, 0, 0, 0);
  t[0xA8] = t[0xA9] = row(CC_FORMAT_REF, 3, 3, 3);
  for (int b = 0xAA; b <= 0xAD; ++b) t[b] = row(CC_FORMAT_OCC, 11, 11, 11);
  t[0xAE] = t[0xAF] = row(CC_DATANAME_REF, 3, 3, 3);
  for (int b = 0xB0; b <= 0xBF; ++b) t[b] = row(CC_OPTION, 0, 0, 0);
  // Short variable forms: the walkers take 0xC0..0xC7 with two bytes, the
  // lister with one; the decoder passes 0xD0..0xDF over as single bytes.
  for (int b = 0xC0; b <= 0xC7; ++b) t[b] = row(CC_SHORT_VARIABLE, 2, 2, 1);
  for (int b = 0xC8; b <= 0xCF; ++b) t[b] = row(CC_VARIABLE, 2, 2, 2);
  for (int b = 0xD0; b <= 0xDF; ++b) t[b] = row(CC_SHORT_VARIABLE, 1, 0, 1);
  // Overrides four rows of the loop above, so it must come after it.
  for (int b = 0xD8; b <= 0xDB; ++b) t[b] = row(CC_SHORT_VARIABLE, 2, 0, 2);
  t[0xE0] = row(CC_CONST16, 2, 2, 2);
  t[0xE3] = t[0xE4] = t[0xE5] = t[0xE6] = row(CC_STRING, 0, 0, 0);
  t[0xE7] = t[0xEC] = row(CC_SEPARATOR, 0, 0, 0);
  t[0xE8] = t[0xE9] = row(CC_CONSTANT, 4, 4, 4);
  t[0xEA] = row(CC_CONSTANT, 7, 7, 7);
  t[0xEB] = row(CC_CONSTANT, 1, 1, 1);
  t[0xEE] = row(CC_MNEMONIC, 0, 0, 0);
  t[0xF2] = row(CC_END, 0, 0, 0);
  t[0xF3] = row(CC_ERROR, 0, 1, 0);
  return t;
}

constexpr std::array<CodeByte, 256> kCodeBytes = build_table();

}  // namespace

const CodeByte* const g_code_bytes = kCodeBytes.data();

// Reads *p unchecked, so p must lie before end. The fixed length from the table is adjusted by
// class, then checked once against the room left.
long stmt_operand_length(const uint8_t* p, const uint8_t* end, CodeReader reader) {
  const CodeByte& cb = kCodeBytes[*p];
  long n = cb.operands[reader];
  const long room = end - p - 1;  // bytes behind the class byte
  // Yields -1 past the end, which equals no code byte, so a cut-off line simply fails the
  // lookahead tests.
  auto at = [&](long i) -> int { return i <= room ? p[i] : -1; };
  switch (cb.cls) {
    case CC_TOKEN:
      if (reader != READER_WALKER) break;
      if (*p == STMT_EDIT) {
        // EDIT: one byte, then a BE16 length and the text.
        if (room < 3) return -1;
        // The length word sits at p + 2; a text of 5 bytes gives 1 + 2 + 5 = 8 operand bytes.
        n = 3 + stmt_get16(p + 2);
      } else if (*p == STMT_REM && at(1) == CODE_TEXT) {
        if (room < 3) return -1;
        n = 3 + stmt_get16(p + 2);
      } else if (*p == STMT_TABLE && at(1) == CODE_TEXT && at(2) == CODE_HEX_DATA) {
        // TABLE carries two marker bytes before its length word, hence 4 where REM has 3.
        if (room < 4) return -1;
        n = 4 + stmt_get16(p + 3);
      }
      break;
    case CC_RELATION:
      // The decoder keeps length 0 here, so the skip word is not counted among its operands.
      if (reader != READER_DECODER && at(1) >= 0 && stmt_has_skip_word(p + 1)) n = 2;
      break;
    case CC_EXTENDED:
      if (reader == READER_DECODER) break;
      if (at(1) == EXT_LONG_FN) {
        n = 3;
      } else if ((at(1) == EXT_LIKE || at(1) == EXT_TRUTH_TEST) && at(2) >= 0 &&
                 stmt_has_skip_word(p + 2)) {
        n = 3;
      }
      break;
    case CC_FORMAT_REF:
    case CC_FORMAT_OCC:
    case CC_DATANAME_REF:
      // With n = 3 this looks at p[4]; a 0x8E there belongs to the reference and makes n 4.
      if (at(n + 1) == CODE_STMT_PREFIX) ++n;
      break;
    case CC_OPTION:
      if (at(1) == CODE_STMT_PREFIX) n = 1;
      break;
    case CC_STRING:
      if (*p == CODE_STRING_SHORT || *p == CODE_HEX_SHORT) {
        if (room < 1) return -1;
        n = 1 + p[1];
      } else {
        if (room < 2) return -1;
        n = 2 + stmt_get16(p + 1);
      }
      break;
    case CC_MNEMONIC:
      if (room < 1) return -1;
      // A byte below 0x20 is a count, so 0xEE 05 has 6 operand bytes; from 0x20 on it is the first
      // of exactly two.
      n = p[1] >= 0x20 ? 2 : 1 + p[1];
      break;
    case CC_ERROR:
      if (reader == READER_WALKER) n = room;
      break;
    default:
      break;
  }
  return n <= room ? n : -1;
}

int stmt_encode_skip(uint32_t distance, bool when_true, uint8_t out[2]) {
  // The word's high byte must stay below 0x50 so that every reader sees a
  // skip word, and the distance must not reach into bit 0x4000.
  const uint32_t word = distance | (when_true ? SKIP_WHEN_TRUE : 0u);
  // The first test is needed for 0x4000 without when_true: its high byte 0x40 would pass the
  // second, but the word would read as a jump when true over distance 0.
  if (distance > SKIP_DISTANCE_MASK || (word >> 8) >= 0x50) return 0;
  stmt_put16(out, static_cast<uint16_t>(word));
  return 1;
}

bool stmt_skip_lands_on_operand(const uint8_t* from, const uint8_t* to) {
  bool ends_in_skip_word = false;
  const uint8_t* p = from;
  while (p < to) {
    const long n = stmt_operand_length(p, to, READER_WALKER);
    if (n < 0) return false;
    const CodeClass cls = kCodeBytes[*p].cls;
    // Closing group bytes leave the result of the operator before them standing.
    if (*p != CODE_GROUP_CLOSE) {
      ends_in_skip_word = (cls == CC_RELATION && n == 2) ||
                          (cls == CC_EXTENDED && (p[1] == EXT_LIKE || p[1] == EXT_TRUTH_TEST) && n == 3);
    }
    p += 1 + n;
  }
  return p == to && ends_in_skip_word;
}

int stmt_put_block_length(uint8_t* p, uint32_t length) {
  if (length > 0xFFFF) return 0;
  if (length < 256) {
    p[0] = CODE_BYTE;
    p[1] = static_cast<uint8_t>(length);
    return 2;
  }
  // A length of 300 (0x012C) becomes E8 00 00 01 2C.
  p[0] = CODE_INT32;
  p[1] = 0;
  p[2] = 0;
  stmt_put16(p + 3, static_cast<uint16_t>(length));
  return 5;
}

int stmt_get_block_length(const uint8_t* p, const uint8_t* end, uint32_t* length) {
  if (p + 2 <= end && p[0] == CODE_BYTE) {
    *length = p[1];
    return 2;
  }
  // Nonzero upper bytes are refused, as a block length has 16 bits. The caller must still check
  // that the block itself fits.
  if (p + 5 <= end && p[0] == CODE_INT32 && p[1] == 0 && p[2] == 0) {
    *length = stmt_get16(p + 3);
    return 5;
  }
  return 0;
}

namespace {

// The ELSE header (0xE2 and its length constant) that ends right before q,
// or 0: its size, with the ELSE part's length in *length.
int else_header_before(const uint8_t* q, const uint8_t* start, uint32_t* length) {
  // Matches backwards from q; the distance to start keeps the reads from going before the IF's
  // separator.
  if (q - start >= 6 && q[-6] == CODE_ELSE && q[-5] == CODE_INT32 && q[-4] == 0 && q[-3] == 0) {
    *length = stmt_get16(q - 2);
    return 6;
  }
  if (q - start >= 3 && q[-3] == CODE_ELSE && q[-2] == CODE_BYTE) {
    *length = q[-1];
    return 3;
  }
  return 0;
}

}  // namespace

uint8_t* stmt_next_ref(uint8_t* pos, const uint8_t* end, int* out_flag, int kind) {
  *out_flag = 0;
  uint8_t* p = pos;
  bool statement_start = true;
  bool dict_statement = false;
  while (p < end) {
    const uint8_t b = *p;
    if (b == CODE_END_OF_LINE || b == CODE_ERROR) return nullptr;
    if (b == STMT_REM || b == STMT_TABLE) return nullptr;  // text, no references
    if (statement_start) {
      statement_start = false;
      // For other kinds the prefix is passed over whole, and the statement behind it is again
      // treated as a start, so a labelled FORMAT is still recognised.
      if (p + 6 <= end && stmt_has_label_prefix(p)) {
        if (kind == REF_LABEL) return p + 3;
        p += LABEL_PREFIX_SIZE;
        statement_start = true;
        continue;
      }
      dict_statement = p + 3 <= end && p[0] == CODE_STMT_PREFIX && p[1] == STMT_FORMAT && p[2] == 0;
    }
    const long n = stmt_operand_length(p, end, READER_WALKER);
    if (n < 0) return nullptr;
    const CodeClass cls = g_code_bytes[b].cls;
    switch (kind) {
      case REF_VARIABLE:
        if (cls == CC_VARIABLE || cls == CC_SHORT_VARIABLE) return p;
        if (cls == CC_DATANAME_REF) {
          *out_flag = n > 3;
          return p + 1;
        }
        break;
      case REF_LABEL:
        if (cls == CC_LABEL_REF) return p;
        break;
      case REF_FUNCTION:
        if (cls == CC_EXTENDED && p + 1 < end && p[1] == EXT_LONG_FN) return p + 1;
        // Points at the 0xC9, so the function number lies one byte further on, as it does behind
        // 0xA1.
        break;
      case REF_FORMAT:
      case REF_DICT_FORMAT:
        if ((cls == CC_FORMAT_REF || cls == CC_FORMAT_OCC) &&
            (kind == REF_FORMAT || dict_statement)) {
          *out_flag = n > g_code_bytes[b].operands[READER_WALKER];
          return p;
        }
        break;
      case REF_SEPARATOR:
        if (cls == CC_SEPARATOR) return p;
        break;
      case REF_AFTER_IF:
        // The first 0xE7 ends the condition. With E7 EB 04 behind it, q becomes p + 1 + 2 + 4, the
        // byte after the THEN block.
        if (b == CODE_SEPARATOR) {
          uint32_t length = 0;
          const int size = stmt_get_block_length(p + 1, end, &length);
          if (size == 0) return p;          // no THEN block: plain separator search
          if (length == 0) return nullptr;  // the THEN part runs to the end
          uint8_t* q = p + 1 + size + length;
          if (q > end) return nullptr;
          uint32_t else_length = 0;
          // The THEN length includes the ELSE header, so the header ends right before q and its
          // own length leads past the ELSE part. A 0xF8 at q rules out an ELSE, and the bytes
          // before it are not tested.
          if ((q == end || *q != CODE_FI) && else_header_before(q, p, &else_length) > 0) {
            if (else_length == 0) return nullptr;
            q += else_length;
            if (q > end) return nullptr;
          }
          // Both blocks are behind, so the next separator of either kind, 0xE7 or 0xEC, ends the
          // search.
          kind = REF_SEPARATOR;
          p = q;
          continue;
        }
        break;
      default:
        return nullptr;
    }
    // 0xEC does not start a statement, so dict_statement holds across it.
    if (b == CODE_SEPARATOR) statement_start = true;
    p += 1 + n;
  }
  return nullptr;
}

// Walks every line record from the first line on; with no program loaded it only clears the flag.
void prog_restore_next_opcodes() {
  uint8_t* rec = g_cur_program;
  if (rec != nullptr) {
    const ProgramHeader* h = prog_header(rec);
    uint32_t off = h->first_line_offset;
    while (off < h->used_end) {
      uint32_t header = 0;
      const uint32_t length = prog_record_length(rec + off, &header);
      const uint16_t line = length ? prog_record_line(rec + off) : 0;
      // A zero length would keep the loop on the same record for good, and a record reaching past
      // used_end would lead the walk out of the program.
      if (length == 0 || line == 0 || off + length > h->used_end) break;
      uint8_t* p = rec + off + header;
      const uint8_t* end = rec + off + length;
      while (p < end && *p != CODE_END_OF_LINE && *p != CODE_ERROR) {
        // Neither byte has operands for the walker, so the swap in place moves nothing and the
        // step below stays right.
        if (*p == CODE_FAST_NEXT) *p = STMT_NEXT;
        const long n = stmt_operand_length(p, end, READER_WALKER);
        if (n < 0) break;
        p += 1 + n;
      }
      // Tested after the rewrite, so the last line's own code is restored too.
      if (line == LINE_LAST) break;
      off += length;
    }
  }
  g_program_changed = 0;
}
