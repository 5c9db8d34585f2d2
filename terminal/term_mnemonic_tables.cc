// The built-in vocabulary of output mnemonics: MnemonicAction, the 114
// two-letter mnemonics in table order with their action numbers, and
// LongMnemonic, the 22 long names grouped by length. The preparation
// resolves each terminal mnemonic against them; the mnemonic interpreter
// acts on the numbers. ORDER: the action numbers are the interpreter's
// handler indexes.
#include "terminal/term_def.h"

#include <cstring>

namespace {
// Resolves output mnemonics to action numbers by linear search over two constant tables. A
// two-letter mnemonic is looked up by the packed code that row() builds through tdef_code, so a
// caller has to pack its letters the same way. A long name is looked up by its bytes and length.
// The two number ranges, 1 to 114 and 115 to 136, do not overlap, so one number identifies an
// action whichever table it came from. Both lookups return 0 for no match, which no entry uses as
// its action.
constexpr MnemonicActionEntry row(const char* two, int32_t action) { return {tdef_code(two[0], two[1]), action}; }
}  // namespace

// clang-format off
const MnemonicActionEntry MnemonicAction[MNEMONIC_ACTION_COUNT + 1] = {
  row("BS", 1),  row("CE", 2),  row("CF", 3),  row("CH", 4),  row("CI", 5),  row("CL", 6),
  row("CN", 7),  row("CO", 8),  row("CR", 9),  row("CS", 10), row("DN", 11), row("DO", 12),
  row("EL", 13), row("FF", 14),
  row("K0", 87), row("K1", 88), row("K2", 89), row("K3", 90), row("K4", 91), row("K5", 92),
  row("K6", 93), row("K7", 94), row("K8", 95), row("K9", 96), row("KA", 97), row("KB", 98),
  row("KC", 99), row("KD", 100), row("KE", 101), row("KF", 102),
  row("KW", 107), row("KX", 108), row("KY", 109), row("KZ", 110),
  row("LD", 15), row("LF", 16), row("LI", 17), row("RB", 18), row("RC", 19), row("RM", 20),
  row("SB", 21), row("SF", 22), row("SL", 23), row("TI", 24), row("VT", 25), row("YN", 26),
  row("BR", 27), row("ER", 28), row("BU", 29), row("EU", 30), row("BB", 31), row("BD", 32),
  row("BV", 33), row("BF", 34), row("EB", 35), row("BM", 36), row("EM", 37), row("BG", 38),
  row("EG", 39), row("RS", 40), row("BT", 41), row("ET", 42), row("ES", 43), row("IC", 44),
  row("DC", 45), row("BE", 46), row("EE", 47), row("BI", 48), row("EI", 49), row("UC", 50),
  row("LC", 51), row("BO", 52), row("EO", 53), row("RL", 54), row("RP", 55), row("TR", 56),
  row("CU", 57), row("DM", 58), row("WO", 59), row("WN", 60), row("WC", 61),
  row("G0", 62), row("G1", 63), row("G2", 64), row("G3", 65), row("G4", 66), row("G5", 67),
  row("G6", 68), row("G7", 69), row("G8", 70), row("G9", 71), row("GA", 72), row("GB", 73),
  row("GC", 74), row("GD", 75), row("GE", 76), row("GF", 77),
  row("GS", 78), row("GH", 79), row("GV", 80), row("GL", 81), row("GR", 82), row("GU", 83),
  row("SH", 84), row("MO", 85), row("MN", 86), row("PS", 103), row("PE", 104), row("EF", 105),
  row("EX", 106), row("MB", 111), row("ME", 112), row("NS", 113), row("WS", 114),
  {0, 0},
};

// Has no terminating entry, unlike MnemonicAction, so it is walked by its array bound.
const LongMnemonicEntry LongMnemonic[LONG_MNEMONIC_COUNT] = {
  {"POP", 115}, {"RED", 130}, {"CLI", 135},
  {"CYAN", 129}, {"BLUE", 127}, {"PUSH", 116}, {"LRED", 122}, {"GRAY", 126}, {"SWAP", 117},
  {"BLACK", 118}, {"GREEN", 128}, {"BROWN", 132}, {"WHITE", 133}, {"LBLUE", 119},
  {"LGRAY", 125}, {"LCYAN", 121}, {"PANTO", 136},
  {"LGREEN", 120}, {"BACKGR", 134}, {"YELLOW", 124},
  {"MAGENTA", 131},
  {"LMAGENTA", 123},
};
// clang-format on

int32_t term_builtin_action(uint16_t code) {
  // The closing {0, 0} row ends the walk, so a code of 0 finds nothing and no real row may have
  // code 0.
  for (const MnemonicActionEntry* e = MnemonicAction; e->code != 0; ++e) {
    if (e->code == code) return e->action;
  }
  return 0;
}

// The name need not be zero-terminated, since length alone bounds it. Matching is exact and
// case-sensitive: "RED" with length 3 passes over POP and returns 130, and it never matches LRED.
int32_t term_long_action(const uint8_t* name, int length) {
  // 3 and 8 are the lengths of the shortest and longest table names; a longer name added to the
  // table needs the limit raised.
  if (name == nullptr || length < 3 || length > 8) return 0;
  for (const LongMnemonicEntry& e : LongMnemonic) {
    // Comparing lengths first keeps memcmp inside both strings and stops a prefix from matching.
    if (std::strlen(e.name) == static_cast<size_t>(length) && std::memcmp(e.name, name, static_cast<size_t>(length)) == 0) {
      return e.action;
    }
  }
  return 0;
}
