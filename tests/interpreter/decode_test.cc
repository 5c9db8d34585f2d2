#include "tests/interpreter/engine_fixture.h"
#include "interpreter/decode.h"
#include "interpreter/var_pending.h"
#include "dictionary/dictionary.h"

namespace {

class Decode : public EngineSession {
 protected:
  // A variable reference for entry k with reference flags.
  static Code Var(uint32_t k, uint16_t flags = 0) {
    return {static_cast<uint8_t>(0xC8 | ((flags >> 8) & 0x07)), static_cast<uint8_t>((flags & 0xE0) | (k >> 8)),
            static_cast<uint8_t>(k)};
  }
};

TEST_F(Decode, ConstantsAndLiteralsBecomeCells) {
  Eval({0xEB, 7, 0xE0, 0x12, 0x34, 0xE8, 0xFF, 0xFF, 0xFF, 0xFE, 0xE9, 0, 0, 0x01, 0x2C, 0xEA, 0xFE, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00, 0xA1, 0x00, 0x05, 0xFC, 0xF2});
  ASSERT_EQ(Depth(), 7);
  const ValueCell* c = g_vstack_base;
  EXPECT_EQ(Int(c[-1]), 7);
  EXPECT_EQ(Int(c[-2]), 0x1234);
  EXPECT_EQ(Int(c[-3]), -2);
  EXPECT_EQ(c[-4].kind, VALUE_HUNDREDTHS);
  EXPECT_EQ(val_int(&c[-4]), 300);
  EXPECT_EQ(c[-5].kind, VALUE_DECIMAL);
  EXPECT_EQ(c[-5].exponent, -2);
  EXPECT_EQ(num_mantissa(&c[-5]), 1LL << 32);
  EXPECT_EQ(Int(c[-6]), -5);  // a label by its index
  EXPECT_EQ(c[-7].kind, VALUE_MARKER);
  // The end byte is passed over.
  EXPECT_EQ(g_code_ptr, eval_code_.data() + eval_code_.size());
}

TEST_F(Decode, OperatorsRunAtOnceAndStringsJoinInPlace) {
  Eval({0xEB, 3, 0xEB, 4, 0xEB, 2, 0x5C, 0x5E, 0xF2});  // 3 + 4 * 2
  ASSERT_EQ(Depth(), 1);
  EXPECT_EQ(Int(Top()), 11);
  Eval(Cat({Str("AB"), Str("CD"), {0x5F, 0xF2}}));
  ASSERT_EQ(Depth(), 1);
  EXPECT_EQ(Text(Top()), "ABCD");
  Eval({0xEB, 3, 0xEB, 4, 0x59, 0xF2});  // 3 < 4, no skip word before 0xF2
  EXPECT_EQ(Int(Top()), 1);
  // Long literal, hexadecimal literal and mnemonics.
  std::string long_text(300, 'q');
  Code long_lit{0xE4, 0x01, 0x2C};
  long_lit.insert(long_lit.end(), long_text.begin(), long_text.end());
  Eval(Cat({long_lit, {0xE5, 2, 0xAB, 0xCD, 0xEE, 'C', 'S', 0xEE, 3, 'B', 'I', 'G', 0xF2}}));
  ASSERT_EQ(Depth(), 4);
  EXPECT_EQ(Text(g_vstack_base[-1]), long_text);
  EXPECT_EQ(Text(g_vstack_base[-2]), "\xAB\xCD");
  EXPECT_EQ(Text(g_vstack_base[-3]), "\x1B" "CS");
  EXPECT_EQ(Text(g_vstack_base[-4]), std::string("\x1B\x03" "BIG"));
}

TEST_F(Decode, BuiltInsDispatchThroughTheTable) {
  Eval({0xEB, 2, 0xEB, 10, 0x5A, 0xEB, 16, 0x8B, 0x5E, 0xF2});  // 2^10 + SQR(16)
  EXPECT_EQ(Int(Top()), 1028);
  Eval({0xEB, 5, 0xEB, 3, 0xEB, 2, 0x8D, 0xB2, 0xF2});  // MIN(5,3): the count on top
  EXPECT_EQ(Depth(), 1);
  EXPECT_EQ(Int(Top()), 3);
  Eval({0xEB, 65, 0x67, 0xF2});  // CHR(65)
  EXPECT_EQ(Text(Top()), "A");
  EXPECT_EQ(EvalError({0xEB, 1, 0x8D, 0xA0, 0xF2}), 47);  // PR1( of a selector without its pair
}

TEST_F(Decode, FunctionLevelClausesCoverOneCall) {
  // ERR=100 inside the argument list, then a function call clears it.
  Eval({0xEB, 100, 0xBC, 0xEB, 100, 0xB6, 0x8E, 0xEB, 9, 0xEB, 2, 0x5E, 0xF2});
  EXPECT_EQ(g_opt_err_line_fn, 0);
  EXPECT_EQ(g_opt_erc_fn, 0);
  // Under the guarded evaluation mode they survive the call.
  g_err_guard = ERR_GUARD_ARMED;
  Eval({0xEB, 100, 0xBC, 0xEB, 9, 0xEB, 2, 0x5E, 0xF2}, MAIN_LOOP_EVALUATE_GUARDED);
  EXPECT_EQ(g_err_guard, ERR_GUARD_ARMED);
  EXPECT_EQ(g_opt_err_line_fn, 100);
  g_err_guard = 0;
}

TEST_F(Decode, UnassignedVariablesReadAsDefaults) {
  Build({}, {"X", "X$"});
  Eval(Cat({Var(1), Var(2, REF_STRING), {0xF2}}));
  ASSERT_EQ(Depth(), 2);
  EXPECT_EQ(Int(g_vstack_base[-1]), 0);
  EXPECT_EQ(Text(g_vstack_base[-2]), "");
  EXPECT_EQ(RefSlot(1), 0);  // reading does not bind
  struct Case {
    Code operands;
    uint16_t form;
    int err;
  };
  const Case cases[] = {
      {{0xEB, 1}, 0x20, -1},          // X$(1)
      {{0xEB, 5, 0xEB, 0}, 0x40, -1},  // X$(5,0)
      {{0xEB, 2}, 0x20, 47},          // X$(2)
      {{0xEB, 0}, 0x20, 41},          // X$(0)
      {{0xEB, 1, 0xEB, 2}, 0x40, 47},  // X$(1,2)
  };
  for (const Case& c : cases) {
    int err = EvalError(Cat({c.operands, Var(2, REF_STRING | c.form), {0xF2}}));
    EXPECT_EQ(err, c.err) << c.form;
    if (c.err < 0) {
      ASSERT_EQ(Depth(), 1);
      EXPECT_EQ(Text(Top()), "");
    }
  }
  // Inside IF under IF47 any valid position gives "".
  g_stmt_opcode = 0x58;
  g_prm_if47 = 1;
  EXPECT_EQ(EvalError(Cat({{0xEB, 2}, Var(2, REF_STRING | 0x20), {0xF2}})), -1);
  g_stmt_opcode = 0;
  // VAR-NOTSET-ERR, and an array form of a never-dimensioned array.
  g_prm_var_notset_err = 1;
  EXPECT_EQ(EvalError(Cat({Var(1), {0xF2}})), 22);
  g_prm_var_notset_err = 0;
  EXPECT_EQ(EvalError(Cat({{0xEB, 1}, Var(1, 0x80), {0xF2}})), 42);
}

TEST_F(Decode, ReferencesBindOnceAndResolve) {
  Build({}, {"A", "S$", "N"});
  // Mode 2 binds names and pushes unresolved references.
  Eval(Cat({Var(1), Var(2, REF_STRING), {0xF2}}), MAIN_LOOP_REFERENCES);
  ASSERT_EQ(Depth(), 2);
  uint16_t a = RefSlot(1), s = RefSlot(2);
  EXPECT_GE(a, 9);
  EXPECT_EQ(g_vstack_base[-1].kind, VALUE_REF);
  EXPECT_EQ(var_ref_slot(&g_vstack_base[-1]), a);
  EXPECT_EQ(var_name_search(reinterpret_cast<const uint8_t*>("S$"), 2, 0), s);
  // Values put in through the store are read back by mode 1.
  val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(a) + VN_CELL), 42);
  var_store_string(s, reinterpret_cast<const uint8_t*>("HELLO"), 5);
  Eval(Cat({Var(1), Var(2, REF_STRING), {0xEB, 2, 0xEB, 3}, Var(2, REF_STRING | 0x40), {0xF2}}));
  ASSERT_EQ(Depth(), 3);
  EXPECT_EQ(Int(g_vstack_base[-1]), 42);
  EXPECT_EQ(Text(g_vstack_base[-2]), "HELLO");
  EXPECT_EQ(Text(g_vstack_base[-3]), "ELL");
  // A by-reference argument stays a reference unless mode 3, and is bound.
  Eval(Cat({Var(3, REF_BYREF), {0xF2}}));
  EXPECT_EQ(Top().kind, VALUE_REF);
  EXPECT_NE(RefSlot(3), 0);
  Eval(Cat({Var(1, REF_BYREF), {0xF2}}), MAIN_LOOP_EVALUATE_BY_REF);
  EXPECT_EQ(Int(Top()), 42);
  // The 0xA3 form resolves a bound name and reads a never-bound one as 0
  // without binding it; as an assignment target (bit 1: by reference) it
  // binds the name as an integer-only variable.
  Build({}, {"A", "Q", "I"});
  Eval(Cat({Var(1), {0xF2}}), MAIN_LOOP_REFERENCES);
  val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(RefSlot(1)) + VN_CELL), 9);
  Eval({0xA3, 0x00, 0x00, 0x01, 0xA3, 0x00, 0x00, 0x02, 0xF2});
  EXPECT_EQ(Int(g_vstack_base[-1]), 9);
  EXPECT_EQ(Int(g_vstack_base[-2]), 0);
  EXPECT_EQ(RefSlot(2), 0);
  Eval({0xA3, 0x02, 0x00, 0x03, 0xF2});
  EXPECT_EQ(Top().kind, VALUE_REF);
  ASSERT_NE(RefSlot(3), 0);
  EXPECT_EQ(var_u32(var_slot_entry(RefSlot(3)) + VN_INTFLAG), 1u);
}

TEST_F(Decode, CollectionClearsTheProgramsReference) {
  Build({}, {"Z", "W"});
  Eval(Cat({Var(1), Var(2), {0xF2}}), MAIN_LOOP_REFERENCES);
  uint16_t w = RefSlot(2);
  ASSERT_NE(RefSlot(1), 0);
  val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(w) + VN_CELL), 5);
  g_vstack_top = g_vstack_base;
  var_compact(2);
  EXPECT_EQ(RefSlot(1), 0);  // Z held only its default: collected, the program rebinds it
  EXPECT_EQ(RefSlot(2), w);
  Eval(Cat({Var(1), Var(2), {0xF2}}));
  EXPECT_EQ(Int(g_vstack_base[-1]), 0);
  EXPECT_EQ(Int(g_vstack_base[-2]), 5);
}

// A read remembers what its reference resolved to; every change of the
// binding between two reads must be seen by the second.
TEST_F(Decode, ResolvedReferencesFollowEveryRebinding) {
  Build({}, {"S$", "A", "B"});
  // The string's block first, so that freeing it slides the numbers down.
  Eval(Cat({Var(1, REF_STRING), {0xF2}}), MAIN_LOOP_REFERENCES);
  const uint16_t s = RefSlot(1);
  var_store_string(s, reinterpret_cast<const uint8_t*>("0123456789"), 10);
  Eval(Cat({Var(2), Var(3), {0xF2}}), MAIN_LOOP_REFERENCES);
  const uint16_t a = RefSlot(2), b = RefSlot(3);
  auto set = [](uint16_t slot, int32_t v) {
    val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(slot) + VN_CELL), v);
  };
  auto read_a = [&] {
    Eval(Cat({Var(2), {0xF2}}));
    return Int(Top());
  };
  set(a, 1);
  set(b, 2);
  ASSERT_EQ(read_a(), 1);
  // The program's entry bound to another slot, and back.
  prog_set_ref_slot(exec_ref_entry(2), b);
  EXPECT_EQ(read_a(), 2);
  prog_set_ref_slot(exec_ref_entry(2), a);
  EXPECT_EQ(read_a(), 1);
  // The slot table pointing the slot at another block.
  const uint32_t block_a = var_slot_entry(a);
  var_set_slot_entry(a, var_slot_entry(b));
  EXPECT_EQ(read_a(), 2);
  var_set_slot_entry(a, block_a);
  EXPECT_EQ(read_a(), 1);
  // Another program whose same entry names another slot, then this one.
  std::vector<uint8_t> other(rec_);
  uint8_t* mine = g_cur_program;
  g_cur_program = other.data();
  prog_set_ref_slot(exec_ref_entry(2), b);
  EXPECT_EQ(read_a(), 2);
  g_cur_program = mine;
  EXPECT_EQ(read_a(), 1);
  // A collection that slides the block down: the string in front is freed.
  g_var_alloc_mode = VAR_FREE_BLOCK;
  g_var_alloc_block = var_slot_entry(s);
  var_alloc();
  var_set_slot_entry(s, 0);
  g_vstack_top = g_vstack_base;
  var_compact(1);
  ASSERT_NE(var_slot_entry(a), block_a);
  EXPECT_EQ(read_a(), 1);
  // The slot freed and given a string block: the name is no number now.
  g_var_alloc_mode = VAR_FREE_BLOCK;
  g_var_alloc_block = var_slot_entry(a);
  var_alloc();
  var_set_slot_entry(a, 0);
  EXPECT_EQ(read_a(), 0);
  var_store_string(a, reinterpret_cast<const uint8_t*>("X"), 1);
  Eval(Cat({Var(2), {0xF2}}));
  EXPECT_EQ(Text(Top()), "X");
}

TEST_F(Decode, ArrayElementsAndTheirErrors) {
  Build({}, {"M"});
  g_stmt_opcode = 0x41;  // DIM binds an array form
  Eval(Cat({Var(1, 0x80), {0xF2}}), MAIN_LOOP_REFERENCES);
  uint16_t m = RefSlot(1);
  ASSERT_NE(m, 0);
  g_stmt_opcode = 0;
  uint32_t b = var_create_array(m, false, 5, 1);  // M(1:5)
  ASSERT_NE(b, 0u);
  val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + b + VA_DATA + 8 * 4), 77);
  Eval(Cat({{0xEB, 5}, Var(1, 0x80), {0xF2}}));
  EXPECT_EQ(Int(Top()), 77);
  EXPECT_EQ(EvalError(Cat({{0xEB, 6}, Var(1, 0x80), {0xF2}})), 42);
  EXPECT_EQ(EvalError(Cat({{0xEB, 0}, Var(1, 0x80), {0xF2}})), 42);
  EXPECT_EQ(EvalError(Cat({Str("1"), Var(1, 0x80), {0xF2}})), 41);
}

TEST_F(Decode, ChannelMarker) {
  Eval({0xEB, 5, 0xE1, 0xF2});
  EXPECT_EQ(g_channel_no, 5);
  EXPECT_EQ(Depth(), 0);
  EXPECT_EQ(EvalError(Cat({Int32(32768), {0xE1, 0xF2}})), 41);
  EXPECT_EQ(EvalError(Cat({Str("1"), {0xE1, 0xF2}})), 41);
  g_ooio_depth = 1;
  Eval(Cat({Int32(32768), {0xE1, 0xF2}}));
  EXPECT_EQ(g_channel_no, 32768);
  g_ooio_depth = 0;
  g_channel_no = 0;
}

TEST_F(Decode, CursorPositions) {
  struct Case {
    Code code;
    std::string text;
    int err;
  };
  const Case cases[] = {
      {{0xEB, 5, 0xF6, 0xF2}, std::string("\x1B\x01\x05", 3), -1},
      {Cat({Int32(300), {0xF6, 0xF2}}), std::string("\x1B\x01\xFF\x01\x2C", 5), -1},
      {Cat({Str("L"), {0xF6, 0xF2}}), std::string("\x1B\x01\xFF\x80\x01", 5), -1},
      {Cat({Str("B"), {0xEB, 7, 0xF7, 0xF2}}), std::string("\x1B\x02\xFF\x80\x04\x07", 6), -1},
      {{0xEB, 5, 0xEB, 1, 0xF7, 0xF2}, std::string("\x1B\x02\x05\x01", 4), -1},
      {Cat({Int32(65001), {0xF6, 0xF2}}), "", 41},
      {Cat({{0xEB, 5}, Int32(1001), {0xF7, 0xF2}}), "", 41},
      {Cat({Str("X"), {0xF6, 0xF2}}), "", 41},
  };
  for (const Case& c : cases) {
    int err = EvalError(c.code);
    EXPECT_EQ(err, c.err) << c.text.size();
    if (c.err < 0) {
      ASSERT_EQ(Depth(), 1);
      EXPECT_EQ(Text(Top()), c.text);
    }
  }
  // The letter's own string was given back: only the result remains.
  Eval(Cat({Str("T"), {0xF6, 0xF2}}));
  EXPECT_EQ(g_strarea_top - g_strarea_base, 5u);
}

TEST_F(Decode, ErrorFormAndUnavailableBytes) {
  EXPECT_EQ(EvalError({0xF3, 20, 0x00, 0x05}), 20);
  EXPECT_EQ(EvalError({0xF3, 0, 0x00, 0x05}), ERR_ZERO_CARRIER);
  EXPECT_EQ(EvalError({0xFF, 0xF2}), 65535);
  EXPECT_EQ(EvalError({0xEB, 1, 0x8D, 0x80, 0xF2}), 65535);  // no such extended slot
}

TEST_F(Decode, GuardedEvaluationStopsAtTheNextOperand) {
  g_err_guard = ERR_GUARD_ARMED;
  Eval(Cat({{0xEB, 1}, Str("A"), {0xEB, 2, 0x5E, 0xEB, 9, 0xF2}}));
  EXPECT_EQ(g_err_guard, 20);  // a string met a number
  // The evaluation ended right after the failing operator.
  EXPECT_EQ(g_code_ptr, eval_code_.data() + 8);
  g_err_guard = ERR_GUARD_ARMED;
  Eval({0xEB, 1, 0xFF, 0xEB, 2, 0xF2});
  EXPECT_EQ(g_err_guard, -1);  // 65535 reads as -1 under the guard
  g_err_guard = 0;
  // Mode 5: a reference whose name index is 0 yields 0 or "".
  g_err_guard = ERR_GUARD_ARMED;
  Eval(Cat({Var(0), Var(0, REF_STRING), {0xF2}}), MAIN_LOOP_EVALUATE_GUARDED);
  EXPECT_EQ(g_err_guard, ERR_GUARD_ARMED);
  EXPECT_EQ(Int(g_vstack_base[-1]), 0);
  EXPECT_EQ(Text(g_vstack_base[-2]), "");
  g_err_guard = 0;
}

TEST_F(Decode, SkipBlockAndSeparators) {
  // THEN part done: the ELSE block (E2 EB 3 + 3 bytes) is skipped.
  // Then the 0xF8 fillers and one separator are passed over and decoding
  // goes on with what follows.
  Eval({0xEB, 1, 0xE2, 0xEB, 3, 0xEB, 9, 0xFB, 0xF8, 0xE7, 0xEB, 4, 0xE7});
  EXPECT_EQ(Depth(), 2);
  EXPECT_EQ(Int(Top()), 4);
  EXPECT_EQ(g_stmt_separator_seen, 1);
  // Skipping onto the end of the line finishes it: in a list evaluated for
  // another subsystem that is damaged code (its caller would have no end
  // byte to go on after).
  EXPECT_EQ(EvalError({0xE2, 0xEB, 2, 0xEB, 9, 0xF2}), 30);
  EXPECT_EQ(g_code_ptr, nullptr);
  // 0xF8 ends an ENTER list in mode 1.
  g_stmt_opcode = 0x06;
  Eval({0xEB, 1, 0xF8, 0xEB, 2, 0xF2});
  EXPECT_EQ(Depth(), 1);
  g_stmt_opcode = 0;
}

}  // namespace

namespace {

class StoreServices : public EngineSession {};

TEST_F(StoreServices, SystemSlotAssignmentAndStoredLength) {
  Build({}, {"S$", "T$"});
  ValueCell* v = g_vstack_base - 1;
  val_set_string(v, "YYYY-MM", 7);
  g_vstack_top = v;
  var_let_system_slot(4, v);
  uint32_t b = var_slot_entry(4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_partition_base + b + VS_TEXT), var_u32(b + VS_LEN)), "YYYY-MM");
  val_set_int(v, 3);
  EXPECT_THROW(var_let_system_slot(4, v), BasicError);
  // STL( reads the length without copying; 0 before the name is bound.
  const uint8_t s_ref[3] = {0xCC, 0x00, 0x01};
  const uint8_t t_ref[3] = {0xCC, 0x00, 0x02};
  EXPECT_EQ(var_stored_string_length(t_ref), 0u);
  Eval({0xCC, 0x00, 0x01, 0xF2}, MAIN_LOOP_REFERENCES);
  var_store_string(RefSlot(1), reinterpret_cast<const uint8_t*>("HELLO"), 5);
  EXPECT_EQ(var_stored_string_length(s_ref), 5u);
}

}  // namespace

namespace {

class TargetFlags : public EngineSession {};

TEST_F(TargetFlags, WholeDataNameAssignmentIsFlaggedBeforeTheListEnds) {
  ValueCell* ref = g_vstack_base - 1;
  ValueCell* dict = g_vstack_base - 2;
  var_make_ref(ref, REF_STRING, 12);
  // Slot 5, block 7, the data-name flag: the mark goes into flag bits 7
  // and 6 and leaves the slot and the block alone.
  dict_make_format_ref(dict, 5, 7, FREF_DATANAME);
  const uint8_t end_of_item[] = {0xEC};
  const uint8_t more[] = {0x5E};
  exec_fix_target_flags(dict, more);
  EXPECT_EQ(dict_ref_flags(dict), FREF_DATANAME);
  exec_fix_target_flags(dict, end_of_item);
  EXPECT_EQ(dict_ref_flags(dict), FREF_DATANAME | 0xC0);
  EXPECT_EQ(dict_ref_slot(dict), 5);
  EXPECT_EQ(dict_ref_block(dict), 7);
  var_make_ref(ref, 0, 12);
  dict_make_format_ref(dict, 5, 7, FREF_DATANAME);
  exec_fix_target_flags(dict, end_of_item);
  EXPECT_EQ(dict_ref_flags(dict), FREF_DATANAME | 0x80);
}

}  // namespace
