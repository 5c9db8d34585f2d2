// The key-position engine (see key_position.h) and the foreign file
// server's tables.
#include "remote/key_position.h"

// Must run before key_pos_decide, which clears the pending words and may clear KPS_KEY_SET.
uint16_t key_pos_inputs(const KeyPosState& state, const KeyPosPending& pending, uint16_t statement) {
  uint16_t in = statement;
  if (state.flags & KPS_VALID) in |= KPI_VALID;
  if (state.flags & KPS_KEY_SET) in |= KPI_KEY_SET;
  if (state.flags & KPS_BEFORE_FIRST) in |= KPI_BEFORE_FIRST;
  if (state.flags & KPS_KEY_CHANGED) in |= KPI_KEY_CHANGED;
  // A backward statement looks only at the backward word, any other only at the forward one.
  if ((statement & KPI_BACKWARD) ? pending.backward : pending.forward) in |= KPI_PENDING;
  return in;
}

KeyPosDecision key_pos_decide(const KeyPosRule* rules, size_t n, KeyPosKind kind, uint16_t inputs,
                              KeyPosState* state, KeyPosPending* pending) {
  KeyPosDecision d{0, KPF_NONE, nullptr};
  for (size_t i = 0; i < n; ++i) {
    const KeyPosRule& r = rules[i];
    // With need 0x6 and refuse 0x10, inputs 0x7 match, while 0x3 lacks a needed bit and 0x16 has
    // the refused one.
    if (r.kind != kind || (inputs & r.need) != r.need || (inputs & r.refuse) != 0) continue;
    d = {r.code, r.form, &r};
    break;
  }
  // A read uses up the pending words even when no rule matched; a key function leaves them alone.
  if (kind == KP_READ) {
    pending->forward = 0;
    pending->backward = 0;
  } else if (d.rule != nullptr && !d.rule->keeps_key_set) {
    state->flags = static_cast<uint8_t>(state->flags & ~KPS_KEY_SET);
  }
  return d;
}

// Pass the inputs the decision was made with: computed afresh, they would miss the pending words
// already cleared.
bool key_pos_apply(const KeyPosEffect* effects, size_t n, KeyPosOutcome outcome, uint16_t inputs,
                   KeyPosState* state, KeyPosPending* pending) {
  for (size_t i = 0; i < n; ++i) {
    const KeyPosEffect& e = effects[i];
    if (e.outcome != outcome || (inputs & e.need) != e.need || (inputs & e.refuse) != 0) continue;
    // Clearing comes before setting, so a bit named in both ends up set: flags 5, clear 4, set 2
    // give 3.
    state->flags = static_cast<uint8_t>((state->flags & ~e.clear) | e.set);
    if (e.pending) {
      pending->forward = 1;
      pending->backward = 1;
    }
    return true;
  }
  // Without a matching row, flags and pending words stay unchanged.
  return false;
}

#define RULE(kind, need, refuse, code, form, keeps, rule) \
  {kind, static_cast<uint16_t>(need), static_cast<uint16_t>(refuse), code, form, keeps, rule},
const KeyPosRule FFS_KEY_RULES[] = {
#include "remote/key_position.def"
};
#undef RULE
// Counted here because the header declares the array without a size, so sizeof works only beside
// the definition.
const size_t FFS_KEY_RULE_COUNT = sizeof FFS_KEY_RULES / sizeof FFS_KEY_RULES[0];

#define EFFECT(outcome, need, refuse, set, clear, pending, rule) \
  {outcome, static_cast<uint16_t>(need), static_cast<uint16_t>(refuse), static_cast<uint8_t>(set), \
   static_cast<uint8_t>(clear), pending, rule},
const KeyPosEffect FFS_KEY_EFFECTS[] = {
#include "remote/key_position.def"
};
#undef EFFECT
const size_t FFS_KEY_EFFECT_COUNT = sizeof FFS_KEY_EFFECTS / sizeof FFS_KEY_EFFECTS[0];
