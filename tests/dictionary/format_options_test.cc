// FORMAT statement options, the all-formats form, logical-file states,
// defaults, aliases, and LETFMT/LETFMD.
#include <functional>
#include <string>
#include <vector>

#include "tests/dictionary/dict_fixture.h"

namespace {

// Runs FORMAT, LETFMT and LETFMD against a small fixture dictionary and checks the error numbers,
// the record bytes and the state of the loaded format blocks. SetUp writes the three formats below
// to the fixture dictionary but loads none, so a test must include a format before it can
// initialise, default, alias or delete it. The helpers put option text and operands into the
// interpreter's globals, run the statement and hand back its error number, 0 for success. Tests
// then read the result through Record, Fetch or the block itself. Option globals are cleared after
// each run, because a leftover option would change the next statement.
const char* const DICT = R"(file direct 128
format CUST
  name NAME length=4 default=JOHN
  name AMT length=3 storage=14 scale=1 default=+05
  name QTY length=3 storage=14 scale=1 default=+09
  name DAY length=6 type=1 default=______X
  name ARR length=2 occurs=2
  name DEC length=4 storage=14 scale=2
end
format ITEM
  name CODE length=2
end
format ALIASED
  name X length=1
end
)";

class Options : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    Dictionary(DICT);
  }
  // Runs FORMAT with option text and returns the error. The tests use op 0 to include, 1 to
  // initialise, 2 to fill in defaults and 3 to delete.
  int FormatOpt(const std::string& name, int op, const std::string& opt) {
    std::memcpy(g_opt_opt, opt.data(), opt.size());
    g_opt_opt[opt.size()] = 0;
    // The length counts the closing zero: "NONE" gives 5.
    g_opt_opt_len = static_cast<uint32_t>(opt.size() + 1);
    g_opt_opt_given = 1;
    // Alias creation needs the source's binding.
    const bool alias = opt.rfind("ALIAS=", 0) == 0;
    // BlockOf takes the bare name, so substr(1) drops the '#' or '%' prefix.
    const int e = alias ? Raised([&] { dictfix::format_statement(name, op, BlockOf(name.substr(1))); }) : Format(name, op);
    g_stmt_opcode = 0;
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    return e;
  }
  // The all-formats form: VALUE_INT `which` as the format operand.
  int AllFormats(int op, int which = 0, const std::string& opt = "") {
    if (!opt.empty()) {
      std::memcpy(g_opt_opt, opt.data(), opt.size());
      g_opt_opt_len = static_cast<uint32_t>(opt.size() + 1);
      g_opt_opt_given = 1;
    }
    const int e = Raised([&] {
      // The value stack grows downwards, so the operand pushed first has the higher address:
      // top[1] is the operation and top[0] the integer standing where a format name would be.
      ValueCell* top = g_vstack_base - 2;
      val_set_int(&top[1], op);
      val_set_int(&top[0], which);
      g_vstack_top = top;
      // The verb is called directly here, so the helper sets the FORMAT opcode itself and clears
      // it afterwards.
      g_stmt_opcode = 0x7D;
      verb_format(top);
    });
    g_stmt_opcode = 0;
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    return e;
  }
  // LETFMT (convert) or LETFMD with 2 to 4 operands: name, [number,
  // [occurrence]], value.
  int Let(bool convert, const std::string& name, const std::vector<int>& numbers, const std::string& value,
          bool numeric_value = false) {
    // Both areas go back to their base, so a call that ended in an error leaves nothing behind for
    // the next one.
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return Raised([&] {
      ValueCell* top = g_vstack_base - 1;
      val_set_string(top, name.data(), static_cast<uint32_t>(name.size()));
      for (int n : numbers) {
        --top;
        // A -1 in the table stands for the string "1", which gives the verb an operand that looks
        // like a number but has the wrong type.
        if (n == -1) val_set_string(top, "1", 1);
        else val_set_int(top, n);
      }
      // The value goes in last and so ends up in the lowest cell, whatever number of operands came
      // before it.
      --top;
      if (numeric_value) {
        ASSERT_EQ(num_parse_text(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint16_t>(value.size()), top), 0);
      } else {
        val_set_string(top, value.data(), static_cast<uint32_t>(value.size()));
      }
      g_vstack_top = top;
      if (convert) verb_letfmt(top);
      else verb_letfmd(top);
    });
  }
};

// The statements before the table build the state its cases rely on: #AL1 is an alias of #CUST and
// #AL3 an alias of #ALIASED. #ITEM must stay unloaded, since the "unbound" cases expect 162 for it
// and the last 178 case needs a name known only from the dictionary.
TEST_F(Options, FailureTable) {
  ASSERT_EQ(Format("#CUST"), 0);
  ASSERT_EQ(FormatOpt("#ALIASED", 0, "ALIAS=#AL1"), 162);
  ASSERT_EQ(FormatOpt("#CUST", 0, "ALIAS=#AL1"), 0);
  ASSERT_EQ(Format("#ALIASED"), 0);
  ASSERT_EQ(FormatOpt("#ALIASED", 0, "ALIAS=#AL3"), 0);
  // The alias lengths in the case names count the prefix: "#AB" is 3 and "#ABCDEFGHI" is 10, both
  // refused, while "#AL1" with 4 is accepted.
  struct Case {
    const char* what;
    // Held as a function so that the statement runs inside the loop, under its own trace, and not
    // while the table is being built.
    std::function<int()> run;
    int error;
  } const cases[] = {
      {"unknown option", [&] { return FormatOpt("#CUST", 0, "BOGUS"); }, 17},
      {"alias name of 3", [&] { return FormatOpt("#CUST", 0, "ALIAS=#AB"); }, 17},
      {"alias name of 10", [&] { return FormatOpt("#CUST", 0, "ALIAS=#ABCDEFGHI"); }, 17},
      {"all formats, include", [&] { return AllFormats(0); }, 17},
      {"all formats with an option", [&] { return AllFormats(1, 0, "INIT"); }, 17},
      {"a non-zero integer", [&] { return AllFormats(1, 2); }, 17},
      {"DFONLY with include", [&] { return FormatOpt("#CUST", 0, "DFONLY"); }, 17},
      {"DEFAULT with defaults", [&] { return FormatOpt("#CUST", 2, "DEFAULT"); }, 17},
      {"NONE with defaults", [&] { return FormatOpt("#CUST", 2, "NONE"); }, 17},
      {"DESC_TBL on an alias", [&] { return FormatOpt("#AL1", 0, "DESC_TBL"); }, 17},
      {"init unbound", [&] { return Format("#ITEM", 1); }, 162},
      {"defaults unbound", [&] { return Format("#ITEM", 2); }, 162},
      {"delete unbound", [&] { return Format("#ITEM", 3); }, 162},
      {"alias of an alias", [&] { return FormatOpt("#AL1", 0, "ALIAS=#AL2"); }, 175},
      {"alias prefix mismatch", [&] { return FormatOpt("#CUST", 0, "ALIAS=%AL2"); }, 176},
      {"alias of another format exists", [&] { return FormatOpt("#CUST", 0, "ALIAS=#AL3"); }, 177},
      {"the same alias again is taken into use", [&] { return FormatOpt("#CUST", 0, "ALIAS=#AL1"); }, 0},
      {"alias names a loaded format", [&] { return FormatOpt("#CUST", 0, "ALIAS=#CUST"); }, 178},
      {"alias names a dictionary format", [&] { return FormatOpt("#CUST", 0, "ALIAS=#ITEM"); }, 178},
      {"link variant outside a logical file", [&] {
         // Builds the three operands by hand: the operation, a format reference flagged as link,
         // and the '&' name. With g_dict_state at 0 no logical file is being opened, hence 103.
         return Raised([] {
           ValueCell* top = g_vstack_base - 3;
           val_set_int(&top[2], 0);
           dict_make_format_ref(&top[1], 0, 0, FREF_LINK | FREF_DIRECT);
           val_set_string(&top[0], "&CUST", 5);
           g_vstack_top = top;
           verb_format(top);
         });
       }, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.error);
    EXPECT_FALSE(g_opt_opt_given);
  }
}

TEST_F(Options, IncludeInitialiseAndDefaults) {
  // NONE on a format not yet loaded still initialises it.
  ASSERT_EQ(FormatOpt("#CUST", 0, "NONE"), 0);
  const uint8_t n = BlockOf("CUST");
  // Kept whole, so that the later include can be compared with every byte of a fresh record and
  // not just NAME.
  const std::string initial = Record(n);
  EXPECT_EQ(initial.substr(0, 4), "    ");
  ASSERT_EQ(Assign(n, 1, "ABCD"), 0);
  // Included again: NONE keeps the record, no option initialises it.
  ASSERT_EQ(FormatOpt("#CUST", 0, "NONE"), 0);
  EXPECT_EQ(Record(n).substr(0, 4), "ABCD");
  ASSERT_EQ(Format("#CUST"), 0);
  EXPECT_EQ(Record(n), initial);
  // DEFAULT: the defaults, except a date default of six blanks and one
  // printable character, which counts as none.
  ASSERT_EQ(FormatOpt("#CUST", 0, "DEFAULT"), 0);
  // The record holds NAME at 0-3, AMT at 4-6, QTY at 7-9 and DAY at 10-15. DAY stays blank because
  // its default is only the blank marker.
  EXPECT_EQ(Record(n).substr(0, 16), "JOHN+05+09      ");
  EXPECT_EQ(dict_format_by_number(n)->state[0], 3);
  // DFONLY fills only empty fields: AMT 5 stays, QTY 0 takes its default.
  ASSERT_EQ(Format("#CUST", 1), 0);
  ASSERT_EQ(Assign(n, 2, "5", 0, true), 0);
  ASSERT_EQ(FormatOpt("#CUST", 2, "DFONLY"), 0);
  EXPECT_EQ(Record(n).substr(0, 10), "JOHN+05+09");
  // 7 differs from AMT's default of 5, so the result shows where the value came from: after an
  // initialise DFONLY gives +05, while a 7 stored just before DFONLY stays +07.
  ASSERT_EQ(Assign(n, 2, "7", 0, true), 0);
  ASSERT_EQ(Format("#CUST", 1), 0);
  ASSERT_EQ(FormatOpt("#CUST", 2, "DFONLY"), 0);
  EXPECT_EQ(Record(n).substr(0, 10), "JOHN+05+09");
  ASSERT_EQ(Assign(n, 2, "7", 0, true), 0);
  ASSERT_EQ(FormatOpt("#CUST", 2, "DFONLY"), 0);
  EXPECT_EQ(Record(n).substr(4, 3), "+07");
}

// The "no default" rule: W blanks and one printable character, for every W.
TEST_F(Options, BlankDefaultsPerTypeCode) {
  // An underscore in a default stands for a blank. The blank count depends on the type and is not
  // simply the field length: T8A is 12 long but has 11 blanks before its X, while T1 is 6 long and
  // has 6.
  Dictionary(R"(file direct 128
format W
  name T1 length=6 type=1 default=______X
  name T4 length=5 type=4 default=_____X
  name T6 length=8 type=6 default=________X
  name T8A length=12 storage=13 scale=5 type=8 default=___________X
  name T8B length=8 storage=13 scale=7 type=8 default=_______X
  name T8C length=6 storage=13 scale=1 type=8 default=______X
  name T2 length=6 type=2 default=______~
  name REAL length=6 type=1 default=010105
end
)");
  ASSERT_EQ(Format("#W"), 0);
  const uint8_t n = BlockOf("W");
  const std::string initial = Record(n);
  ASSERT_EQ(Format("#W", 2), 0);
  const std::string after = Record(n);
  // Everything but the last six bytes must be unchanged. Those six are REAL, whose true default
  // proves that the defaults were applied at all.
  EXPECT_EQ(after.substr(0, after.size() - 6), initial.substr(0, initial.size() - 6));
  EXPECT_EQ(after.substr(after.size() - 6), "010105");
}

TEST_F(Options, AllFormatsAndLogicalFileUses) {
  ASSERT_EQ(Format("#CUST"), 0);
  ASSERT_EQ(Format("#ITEM"), 0);
  ASSERT_EQ(Format("%ITEM"), 0);
  const uint8_t c = BlockOf("CUST"), i = BlockOf("ITEM");
  ASSERT_EQ(Assign(c, 1, "ABCD"), 0);
  ASSERT_EQ(AllFormats(2), 0);
  EXPECT_EQ(Record(c).substr(0, 4), "JOHN");  // a changed record (state 5) takes the defaults
  ASSERT_EQ(AllFormats(1), 0);
  EXPECT_EQ(Record(c).substr(0, 4), "    ");
  // state[1] belongs to the '%' variant, so the all-formats initialise reached both variants of
  // ITEM.
  EXPECT_EQ(dict_format_by_number(i)->state[1], 2);
  // A logical file opens the global variant (state 4): the delete of the
  // program keeps the block for it.
  g_dict_state = 4;
  // With g_dict_state at 4 the include counts as a logical file's use, which sets its own user bit
  // and raises lf_uses[0] to 1. The state is put back to 0 so that the next statements count as
  // the program's.
  ASSERT_EQ(Format("#ITEM"), 0);
  g_dict_state = 0;
  EXPECT_EQ(dict_format_by_number(i)->users & FUSE_GLOBAL_LOGICAL, FUSE_GLOBAL_LOGICAL);
  EXPECT_EQ(dict_format_by_number(i)->lf_uses[0], 1);
  ASSERT_EQ(AllFormats(3), 0);
  EXPECT_TRUE(dict_state_free(dict_format_by_number(c)->state[0]));
  EXPECT_FALSE(dict_state_free(dict_format_by_number(i)->state[0]));
  // Both program bits, global and local, are gone and only the logical file's remains. CUST had no
  // such use, so its block was freed.
  EXPECT_EQ(dict_format_by_number(i)->users, FUSE_GLOBAL_LOGICAL);
  // The logical file closes (state 5): the last use releases the block.
  g_dict_state = 5;
  // Takes the block number saved before the delete. Only one logical-file use was counted, so this
  // one frees the block.
  EXPECT_EQ(Raised([&] { dictfix::format_statement("#ITEM", 3, i); }), 0);
  g_dict_state = 0;
  EXPECT_TRUE(dict_state_free(dict_format_by_number(i)->state[0]));
}

TEST_F(Options, AliasIsIndependent) {
  ASSERT_EQ(Format("#CUST"), 0);
  ASSERT_EQ(FormatOpt("#CUST", 0, "ALIAS=#CUS2"), 0);
  const uint8_t c = BlockOf("CUST"), a = BlockOf("CUS2");
  ASSERT_NE(a, 0);
  ASSERT_NE(a, c);
  FormatBlock* ab = dict_format_by_number(a);
  FormatBlock* cb = dict_format_by_number(c);
  EXPECT_EQ(ab->alias, 1);
  // The alias has its own copy of the tables, not a pointer into the source's; deleting the source
  // below depends on that.
  EXPECT_NE(ab->sec[FSEC_ATTRIBUTES], cb->sec[FSEC_ATTRIBUTES]);
  ASSERT_EQ(Assign(c, 1, "ORIG"), 0);
  ASSERT_EQ(Assign(a, 1, "ALIA"), 0);
  EXPECT_EQ(Record(c).substr(0, 4), "ORIG");
  EXPECT_EQ(Record(a).substr(0, 4), "ALIA");
  // The source goes; the alias still reads its own tables.
  ASSERT_EQ(Format("#CUST", 3), 0);
  std::string v;
  EXPECT_EQ(Fetch(a, 1, &v), 0);
  EXPECT_EQ(v, "ALIA");
  EXPECT_EQ(Format("#CUS2", 3), 0);
}

TEST_F(Options, LetfmtAndLetfmd) {
  ASSERT_EQ(Format("#CUST"), 0);
  ASSERT_EQ(Format("%ITEM"), 0);
  const uint8_t c = BlockOf("CUST");
  // The cases run in order on one record, so later checks see what the successful ones stored.
  // "range before prefix" pins the order of checks: "&CUST" with number 256 fails on the number
  // with 41, not on the prefix with 161.
  struct Case {
    const char* what;
    bool convert;
    std::string name;
    std::vector<int> numbers;
    std::string value;
    int error;
  } const cases[] = {
      {"trailing blanks", true, "#CUST.NAME  \t", {}, "ABCD", 0},
      {"by number", true, "#CUST", {1}, "WXYZ", 0},
      {"number 256", true, "#CUST", {256}, "X", 41},
      {"occurrence 32768", true, "#CUST", {5, 32768}, "X", 41},
      {"number not an integer", true, "#CUST", {-1}, "X", 41},
      {"range before prefix", true, "&CUST", {256}, "X", 41},
      {"link prefix", true, "&CUST.NAME", {}, "X", 161},
      {"no prefix", false, "CUST.NAME", {}, "X", 161},
      {"not included", true, "#ITEM.CODE", {}, "X", 161},
      {"local included", true, "%ITEM.CODE", {}, "AB", 0},
      {"format part of 3", true, "#CU.NAME", {}, "X", 17},
      {"format part of 10", true, "#CUSTOMERS.NAME", {}, "X", 17},
      {"data-name part of 22", true, "#CUST.ABCDEFGHIJKLMNOPQRSTU", {}, "X", 17},
      {"name and number", true, "#CUST.NAME", {1}, "X", 17},
      {"LETFMT, format alone", true, "#CUST", {}, "X", 17},
      {"LETFMT, number 0", true, "#CUST", {0}, "X", 17},
      {"unknown data name", true, "#CUST.NOPE", {}, "X", 163},
      {"number beyond the count", true, "#CUST", {7}, "X", 163},
      {"refused value", true, "#CUST.AMT", {}, "ABC", 166},
      {"occurrence", true, "#CUST", {5, 2}, "Q2", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Let(k.convert, k.name, k.numbers, k.value), k.error);
    // The verbs must leave the state at 0 after an error as well as after success, or the next
    // case would run in the wrong state.
    EXPECT_EQ(g_dict_state, 0);
  }
  // "WXYZ" replaced the earlier "ABCD", and none of the refused cases after it touched NAME.
  EXPECT_EQ(Record(c).substr(0, 4), "WXYZ");
  // ARR occupies 16-19 with two bytes per occurrence: the first is still blank and the second
  // holds "Q2".
  EXPECT_EQ(Record(c).substr(16, 4), "  Q2");
  // LETFMT converts 12.5 into a field with one decimal; LETFMD stores the
  // characters as they are.
  ASSERT_EQ(Let(true, "#CUST.DEC", {}, "12.5"), 0);
  // The stored form is a sign and the digits, with the decimal point implied: 12.5 becomes +125.
  EXPECT_EQ(Record(c).substr(20, 4), "+125");
  ASSERT_EQ(Let(false, "#CUST.DEC", {}, "12.5"), 0);
  EXPECT_EQ(Record(c).substr(20, 4), "12.5");
  // LETFMD of the format alone replaces the record from its data start.
  ASSERT_EQ(Let(false, "#CUST", {}, "0123456789"), 0);
  // The ten characters run straight across the field borders: "0123" lands in NAME, "456" in AMT
  // and "789" in QTY, with no conversion.
  EXPECT_EQ(Record(c).substr(0, 10), "0123456789");
}

}  // namespace
