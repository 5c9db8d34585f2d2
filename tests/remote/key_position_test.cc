// The foreign file server's key-position machine, row by row as the
// channel driver's rules state them, and the short scenarios where a
// driver that sends 8 forwards and 10 backwards goes wrong.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "remote/key_position.h"

namespace {

// As OutcomesOfReads checks, a successful read leaves S, and V as well if it locked the record;
// end of file leaves C after a forward read and B after a backward one.
constexpr uint8_t V = KPS_VALID, S = KPS_KEY_SET, B = KPS_BEFORE_FIRST, C = KPS_KEY_CHANGED;

// The table's rules of these kinds: each must be met by a row.
size_t rules_of(std::initializer_list<KeyPosKind> kinds) {
  size_t n = 0;
  for (size_t i = 0; i < FFS_KEY_RULE_COUNT; ++i) {
    for (KeyPosKind k : kinds) n += FFS_KEY_RULES[i].kind == k ? 1 : 0;
  }
  return n;
}

// One step is a decide() followed by the outcome() of that request. The inputs are computed before
// the decision, which itself changes state and pending, and are kept for outcome(), because the
// effect depends on what the statement was: its direction, its lock and whether it was a FIND.
// Calling outcome() without its own decide() would apply the inputs of an earlier request.
struct Machine {
  KeyPosState state{KPS_BEFORE_FIRST};  // as an OPEN leaves it
  KeyPosPending pending{};
  uint16_t inputs = 0;
  KeyPosDecision decide(KeyPosKind kind, uint16_t statement) {
    inputs = key_pos_inputs(state, pending, statement);
    return key_pos_decide(FFS_KEY_RULES, FFS_KEY_RULE_COUNT, kind, inputs, &state, &pending);
  }
  void outcome(KeyPosOutcome o) {
    // A failing ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(key_pos_apply(FFS_KEY_EFFECTS, FFS_KEY_EFFECT_COUNT, o, inputs, &state, &pending));
  }
};

// Flags and pending marks are set directly, so a row can combine conditions that compete. KEY=
// gives 5 although the state is before first and both directions are pending. A pending mark
// counts only for its own direction: with forward pending after a read, a forward read asks with 9
// but a backward one with the usual 7. Code 0 means that no request is sent.
TEST(KeyPosition, ReadRequestCodes) {
  constexpr uint16_t BACK = KPI_BACKWARD, LOCK = KPI_LOCK, K0 = KPI_KEY_ZERO;
  struct Row {
    const char* rule;
    uint8_t flags;
    uint8_t fwd, bwd;
    uint16_t statement;
    uint16_t code;
    uint8_t form;
  } rows[] = {
      {"IND= reads by position", V | S, 0, 0, KPI_IND | K0, 105, KPF_POSITION},
      {"KEY= reads by key", B, 1, 1, KPI_KEY | K0, 5, KPF_GIVEN},
      {"a current record is read again", V | S, 0, 0, K0, 5, KPF_CURRENT},
      {"a current record after SRT= changed the key is not", V | S | B, 0, 0, KPI_SRT_CHANGED, 12, KPF_BLANKS},
      {"backwards after a forward end of file: last", C, 0, 0, BACK | K0, 13, KPF_NONE},
      {"backwards before first: end of file, no request", B, 0, 0, BACK | K0, 0, KPF_NONE},
      {"backwards after a read, pending", S, 0, 1, BACK | K0, 11, KPF_NONE},
      {"backwards after a read", S, 1, 0, BACK | K0, 7, KPF_NONE},
      {"backwards without a read, pending", 0, 0, 1, BACK | K0, 11, KPF_NONE},
      {"backwards without a read", 0, 0, 0, BACK | K0, 10, KPF_CURRENT},
      {"forwards before first on key 0", B, 0, 0, K0, 8, KPF_BLANKS},
      {"forwards before first on another key", B, 0, 0, 0, 12, KPF_BLANKS},
      {"forwards after a read, pending", S, 1, 0, K0, 9, KPF_CURRENT},
      {"forwards after a read, locking", S, 0, 0, LOCK | K0, 8, KPF_CURRENT},
      {"forwards after a read", S, 0, 1, K0, 6, KPF_NONE},
      {"forwards without a read, pending", 0, 1, 0, K0, 9, KPF_CURRENT},
      {"forwards without a read", C, 0, 0, K0, 8, KPF_CURRENT},
  };
  // Rules are collected by address, so two rows meeting the same rule count once. The size matches
  // the table's count only if each read rule was met, which makes a rule added without a row fail
  // here.
  std::set<const KeyPosRule*> met;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    Machine m;
    m.state.flags = r.flags;
    m.pending = {r.fwd, r.bwd};
    const KeyPosDecision d = m.decide(KP_READ, r.statement);
    // This has to stop the test, since a null rule put into the set would count as one that was
    // met.
    ASSERT_NE(d.rule, nullptr);
    met.insert(d.rule);
    EXPECT_EQ(d.code, r.code);
    EXPECT_EQ(d.form, r.form);
    EXPECT_EQ(m.pending.forward, 0);  // every read clears both
    EXPECT_EQ(m.pending.backward, 0);
  }
  EXPECT_EQ(met.size(), rules_of({KP_READ})) << "a read rule without its row";
}

// No outcome is applied here, so key_set_after shows what the decision alone does to S. Of the
// rows that start with S, it survives only for next before first and for previous after a forward
// end of file; the others drop it as soon as the request is chosen.
TEST(KeyPosition, KeyFunctionCodes) {
  struct Row {
    const char* rule;
    KeyPosKind kind;
    uint8_t flags;
    uint8_t fwd, bwd;
    bool key_zero;
    uint16_t code;
    bool key_set_after;
  } rows[] = {
      {"next before first", KP_NEXT, B | S, 0, 0, true, 8, true},
      {"next after a read, pending", KP_NEXT, S, 1, 0, true, 9, false},
      {"next after a read on key 0", KP_NEXT, S, 0, 0, true, 6, false},
      {"next after a read on another key", KP_NEXT, S, 0, 0, false, 8, false},
      {"next without a read, pending", KP_NEXT, 0, 1, 0, true, 9, false},
      {"next without a read", KP_NEXT, 0, 0, 0, true, 8, false},
      {"previous after a forward end of file", KP_PREVIOUS, C | S, 0, 0, true, 13, true},
      {"previous before first", KP_PREVIOUS, B | S, 0, 0, true, 0, false},
      {"previous after a read, pending", KP_PREVIOUS, S, 0, 1, true, 11, false},
      {"previous after a read", KP_PREVIOUS, S, 0, 0, true, 7, false},
      {"previous without a read, pending", KP_PREVIOUS, 0, 0, 1, true, 11, false},
      {"previous without a read", KP_PREVIOUS, 0, 0, 0, true, 10, false},
      {"last", KP_LAST, S, 0, 0, true, 13, false},
      {"first", KP_FIRST, S | C, 0, 0, false, 12, false},
  };
  std::set<const KeyPosRule*> met;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    Machine m;
    m.state.flags = r.flags;
    m.pending = {r.fwd, r.bwd};
    // key_pos_inputs() is not told the kind, so a backward step has to say so in its statement
    // bits as well.
    const uint16_t st = r.kind == KP_PREVIOUS ? KPI_BACKWARD : 0;
    const KeyPosDecision d = m.decide(r.kind, static_cast<uint16_t>(st | (r.key_zero ? KPI_KEY_ZERO : 0)));
    ASSERT_NE(d.rule, nullptr);
    met.insert(d.rule);
    EXPECT_EQ(d.code, r.code);
    EXPECT_EQ((m.state.flags & S) != 0, r.key_set_after);
  }
  EXPECT_EQ(met.size(), rules_of({KP_NEXT, KP_PREVIOUS, KP_LAST, KP_FIRST})) << "a key-function rule without its row";
}

// The whole flags byte is compared, so a flag left behind fails as surely as a missing one. A
// failure clears everything, while a failed FIND drops only S and V: C, S and V together become C.
// A key mismatch outside a FIND marks both directions pending, so the next read asks with 9
// forwards or 11 backwards.
TEST(KeyPosition, OutcomesOfReads) {
  struct Row {
    const char* rule;
    uint8_t flags;
    uint16_t statement;
    KeyPosOutcome outcome;
    uint8_t after;
    bool pending;
  } rows[] = {
      {"success", B | C, KPI_KEY_ZERO, KPO_SUCCESS, S, false},
      {"success of a locking read holds the record", B, KPI_LOCK | KPI_KEY_ZERO, KPO_SUCCESS, V | S, false},
      {"forward end of file", S | V, KPI_KEY_ZERO, KPO_END_OF_FILE, C, false},
      {"backward end of file", S, KPI_BACKWARD | KPI_KEY_ZERO, KPO_END_OF_FILE, B, false},
      {"another key answered", B | S, KPI_KEY, KPO_KEY_MISMATCH, 0, true},
      {"another key answered to a FIND: the position stays, nothing pends", B | S, KPI_KEY | KPI_FIND, KPO_KEY_MISMATCH, B, false},
      {"other failure", C | S | V, KPI_KEY_ZERO, KPO_FAILED, 0, false},
      {"other failure of a FIND keeps the position", C | S | V, KPI_FIND | KPI_KEY_ZERO, KPO_FAILED, C, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    Machine m;
    m.state.flags = r.flags;
    // The code is not checked here, but the call is needed: outcome() works from the inputs it
    // stores.
    m.decide(KP_READ, r.statement);
    m.outcome(r.outcome);
    EXPECT_EQ(m.state.flags, r.after);
    EXPECT_EQ(m.pending.forward == 1 && m.pending.backward == 1, r.pending);
  }
}

// Where the toy driver that sends 8 forwards and 10 backwards goes wrong.
TEST(KeyPosition, Scenarios) {
  constexpr uint16_t K0 = KPI_KEY_ZERO;
  {
    SCOPED_TRACE("READ after a KEY= miss asks with 9 and the key asked for");
    Machine m;
    // The miss leaves no flags and both directions pending, and the pending mark is what turns the
    // next forward request from 8 into 9.
    EXPECT_EQ(m.decide(KP_READ, KPI_KEY | K0).code, 5);
    m.outcome(KPO_KEY_MISMATCH);
    const KeyPosDecision d = m.decide(KP_READ, K0);
    EXPECT_EQ(d.code, 9);
    EXPECT_EQ(d.form, KPF_CURRENT);
  }
  {
    SCOPED_TRACE("PREAD on a fresh channel: end of file, then READ asks with 8 and a blank key");
    Machine m;
    // Nothing is sent, so the end of file is reported by the caller itself. It sets B again, and
    // the following READ therefore starts before the first record.
    EXPECT_EQ(m.decide(KP_READ, KPI_BACKWARD | K0).code, 0);
    m.outcome(KPO_END_OF_FILE);
    const KeyPosDecision d = m.decide(KP_READ, K0);
    EXPECT_EQ(d.code, 8);
    EXPECT_EQ(d.form, KPF_BLANKS);
  }
  {
    SCOPED_TRACE("PREAD after a forward end of file reads the last record");
    Machine m;
    m.decide(KP_READ, K0);
    m.outcome(KPO_SUCCESS);
    // The success left S, hence 6. The forward end of file then replaces S with C, which gives 13;
    // without C the backward read would ask with 10.
    EXPECT_EQ(m.decide(KP_READ, K0).code, 6);
    m.outcome(KPO_END_OF_FILE);
    EXPECT_EQ(m.decide(KP_READ, KPI_BACKWARD | K0).code, 13);
  }
  {
    SCOPED_TRACE("a failed FIND keeps the position");
    Machine m;
    m.decide(KP_READ, K0);
    m.outcome(KPO_SUCCESS);
    m.decide(KP_READ, K0);
    m.outcome(KPO_END_OF_FILE);
    // The end of file before this left C, and a failed FIND keeps it. The same failure of a plain
    // read would clear the flags, and the last step would ask with 10 instead of 13.
    m.decide(KP_READ, KPI_FIND | KPI_KEY | K0);
    m.outcome(KPO_FAILED);
    EXPECT_EQ(m.decide(KP_READ, KPI_BACKWARD | K0).code, 13);
  }
  {
    SCOPED_TRACE("EXTRACT then READ reads the held record again by key");
    Machine m;
    // The lock makes the success leave V beside S, and V sends the next READ back to the same
    // record with 5. After a read without a lock, the same READ would move on with 6.
    m.decide(KP_READ, KPI_LOCK | K0);
    m.outcome(KPO_SUCCESS);
    const KeyPosDecision d = m.decide(KP_READ, K0);
    EXPECT_EQ(d.code, 5);
    EXPECT_EQ(d.form, KPF_CURRENT);
  }
}

// All 4096 values of the twelve input bits are tried for each kind, so that no statement is left
// without a decision. The outer loop relies on KP_READ being the lowest kind and KP_FIRST the
// highest; a kind added outside that range would not be tried.
TEST(KeyPosition, EveryInputCombinationFindsARule) {
  for (int kind = KP_READ; kind <= KP_FIRST; ++kind) {
    for (uint32_t in = 0; in < (1u << 12); ++in) {
      // A new machine for each value, because a decision changes the state and would otherwise
      // carry over into the next one.
      Machine m;
      const KeyPosDecision d = m.decide(static_cast<KeyPosKind>(kind), static_cast<uint16_t>(in));
      ASSERT_NE(d.rule, nullptr) << kind << " " << in;
    }
  }
}

}  // namespace
