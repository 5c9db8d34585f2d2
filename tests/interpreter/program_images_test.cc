// PFP( and CPP(: merging a compiled line's names into name-list strings,
// and whole program images that the loader takes as they are.
#include "interpreter/program_images.h"

#include "dictionary/dictionary.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class ProgramImages : public Calls {
 protected:
  // PFP( on a compiled source line; returns the code or "ERR n".
  std::string Merge(const std::string& source, Bytes* lists) {
    const Bytes img = CompileImage(source);
    Bytes code;
    const int e = pfp_merge_names(img.data(), static_cast<uint32_t>(img.size()), lists, &code);
    return e != 0 ? "ERR " + std::to_string(e) : Hex(code);
  }
  // CPP( on a name and source lines; the image, or the error in *error.
  Bytes Cpp(const std::string& name, const std::vector<std::string>& lines, int* error) {
    std::string src = name;
    for (const std::string& l : lines) {
      src += static_cast<char>(l.size() >> 8);
      src += static_cast<char>(l.size() & 0xFF);
      src += l;
    }
    return CppRaw(src, error);
  }
  Bytes CppRaw(const std::string& src, int* error) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* cell = --g_vstack_top;
    val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
    *error = 0;
    Bytes out;
    try {
      ValueCell* r = bif_cpp(cell);
      out.assign(val_string_bytes(r), val_string_bytes(r) + val_string_len(r));
    } catch (const BasicError& e) {
      *error = e.number;
    }
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return out;
  }
};

TEST_F(ProgramImages, MergeAddsNewNamesAndRenumbersAgainstTheLists) {
  Bytes lists = {0};
  // A=B+1: A is 1, B is 2 in the empty lists.
  EXPECT_EQ(Merge("10 A=B+1", &lists), "000A49CA0001C80002EB015EF2");
  EXPECT_EQ(Hex(lists), "0141014200");
  // B is already there (2), Z$ is new (3); the string flag bits stay.
  EXPECT_EQ(Merge("20 PRINT B,Z$", &lists), "001425F4F0CA0002F0CE0003F2");
  EXPECT_EQ(Hex(lists), "01410142025A2400");
  // Every name known: the lists stay as they are.
  const Bytes before = lists;
  EXPECT_EQ(Merge("30 Z$=\"\",A=B", &lists).substr(0, 16), "001E49CE0003E300");
  EXPECT_EQ(lists, before);
}

TEST_F(ProgramImages, MergeCreatesLabelFunctionAndFormatSections) {
  Bytes lists = {0};
  EXPECT_EQ(Merge("10 L: GOTO M", &lists), "000A8E6BF4A1000136A10002F2");
  EXPECT_EQ(Hex(lists), "00FFFF0011014C0000FFFF014D0000FFFF00");
  // A function section goes between the labels and a later format section.
  EXPECT_EQ(Merge("20 A=%F.X", &lists).substr(0, 20), "001449CA0001AA010001");
  EXPECT_EQ(Merge("30 DEF FNLONG(Y)=Y", &lists).substr(0, 16), "001E44F58DC90001");
  EXPECT_EQ(Hex(lists),
            "0141015900"
            "FFFF0011014C0000FFFF014D0000FFFF00"
            "FFFE000C044C4F4E47FFFF00"
            "FFFD000B01022546015800");
  // %G is the second "#"/"%" format (ordinal 2, number 3); the data name
  // X keeps its place 2.
  const std::string code = Merge("40 B=%G.X", &lists);
  EXPECT_EQ(code.substr(12, 8), "AA020003") << code;
  EXPECT_EQ(code.substr(30, 4), "0002") << code;
  EXPECT_TRUE(pfp_lists_valid(lists));
}

TEST_F(ProgramImages, ErrorFormImageGivesItsCodeAndLeavesTheListsAlone) {
  Bytes lists = H("0141FFFF0B014C0000FFFF00");
  const Bytes before = lists;
  const Bytes img = CompileImage("10 PRINT (");
  ASSERT_EQ(img[2], 0xF3);
  Bytes code;
  ASSERT_EQ(pfp_merge_names(img.data(), static_cast<uint32_t>(img.size()), &lists, &code), 0);
  EXPECT_EQ(code, Bytes(img.begin(), img.begin() + (img[img.size() - 14] << 8 | img[img.size() - 13])));
  EXPECT_EQ(lists, before);
}

TEST_F(ProgramImages, MalformedImagesAndListsAreError30AndChangeNothing) {
  const Bytes good = CompileImage("10 A=B");
  struct Case {
    const char* what;
    Bytes image;
    Bytes lists;
  };
  Bytes short_image(good.begin(), good.begin() + 14);
  Bytes bad_list_length = good;
  bad_list_length[bad_list_length.size() - 1] = 9;
  size_t code_end = 3;
  while (!(good[code_end - 1] == 0xF2 && static_cast<size_t>(good[code_end] << 8 | good[code_end + 1]) == code_end)) ++code_end;
  Bytes bad_code_length = good;
  ++bad_code_length[code_end + 1];
  Bytes no_f2 = good;
  no_f2[code_end - 1] = 0x5E;
  Bytes bad_statement = good;
  bad_statement[2] = 0x90;
  Bytes bad_reference = good;
  bad_reference[5] = 9;  // A's number beyond the image's variable list
  const Case cases[] = {
      {"image shorter than 15 bytes", short_image, {0}},
      {"list length past the image", bad_list_length, {0}},
      {"code length does not match", bad_code_length, {0}},
      {"code without its 0xF2", no_f2, {0}},
      {"statement byte", bad_statement, {0}},
      {"reference outside the list", bad_reference, {0}},
      {"lists without their 0 byte", good, H("0141")},
      {"lists with bytes after the end", good, H("014100FF")},
      {"empty lists", good, {}},
      {"unknown section marker", good, H("00FFFC0500")},
      {"sections out of order", good, H("00FFFE0500FFFF0500")},
      {"section length wrong", good, H("00FFFF0600")},
      {"label entry cut short", good, H("00FFFF0801410000")},
  };
  for (const Case& c : cases) {
    Bytes lists = c.lists;
    Bytes code;
    EXPECT_EQ(pfp_merge_names(c.image.data(), static_cast<uint32_t>(c.image.size()), &lists, &code), 30)
        << c.what;
    EXPECT_EQ(lists, c.lists) << c.what;
  }
}

TEST_F(ProgramImages, MergeRefusesListsOverTheirLimit) {
  Bytes lists;
  // 32700 bytes of two-byte variable names, then a 0 byte.
  for (int i = 0; i < 127 * 128 && lists.size() < 32712; ++i) {
    lists.push_back(2);
    lists.push_back(static_cast<uint8_t>('A' + i % 26));
    lists.push_back(static_cast<uint8_t>('0' + i / 26 % 10));
  }
  lists.push_back(0);
  ASSERT_TRUE(pfp_lists_valid(lists));
  const Bytes before = lists;
  EXPECT_EQ(Merge("10 QQQ=1", &lists), "ERR 46");
  EXPECT_EQ(lists, before);
}

TEST_F(ProgramImages, CppImageHasHeaderNameBlockLinesAndNameLists) {
  int e = 0;
  const Bytes img = Cpp("TESTPRG ", {"10 A=5", "30 EXIT", "20 PRINT A*2"}, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(Hex(img),
            "40000001" "00000030" "0000" "0003"   // header
            "000033" "5445535450524720" "00"      // name block
            "0A000A49CA0001EB05F2"                // 10 A=5
            "0D001425F4F1CA0001EB025CF2"          // 20 PRINT A*2 (in line order)
            "05001E07F2"                          // 30 EXIT
            "05FFFF34F2030000"                    // END and terminator
            "014100");                            // variable names
}

TEST_F(ProgramImages, CppFillsInKeysLabelsAndFunctionLines) {
  int e = 0;
  const Bytes img = Cpp("FNS     ", {"10 GOTO L", "20 L: DEF FNA(X)=X", "30 DEF FNLONG(Y)=Y"}, &e);
  ASSERT_EQ(e, 0);
  // One one-letter function: key 0 (A) at line 20.
  EXPECT_EQ(Hex(Bytes(img.begin() + 23, img.begin() + 27)), "01000014");
  // Labels (0x80) and functions (0x40).
  EXPECT_EQ(img[8], 0xC0);
  const std::string hex = Hex(img);
  // L: line 20, at offset 8 from the first line (after the 8-byte line 10).
  EXPECT_NE(hex.find("FFFF000B014C0014000800"), std::string::npos) << hex;
  // LONG: its DEF at line 30.
  EXPECT_NE(hex.find("FFFE000C044C4F4E47001E00"), std::string::npos) << hex;
}

TEST_F(ProgramImages, CppLongLinesUseTheLongRecordForm) {
  int e = 0;
  const std::string text(260, 'x');
  const Bytes img = Cpp("LONG    ", {"10 REM " + text}, &e);
  ASSERT_EQ(e, 0);
  // 0 and the BE16 total length, then the line number.
  EXPECT_EQ(img[24], 0);
  EXPECT_EQ(Hex(Bytes(img.begin() + 27, img.begin() + 29)), "000A");
  const uint32_t total = img[25] << 8 | img[26];
  EXPECT_GE(total, 255u);
  EXPECT_EQ(img[24 + total], 0x05);  // the final line follows
  EXPECT_EQ(Hex(Bytes(img.begin() + 24 + total, img.begin() + 24 + total + 5)), "05FFFF34F2");
}

TEST_F(ProgramImages, CppErrors) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int error;
  };
  const Case cases[] = {
      {"same line twice", {"10 A=1", "10 B=1"}, 19},
      {"line without a number", {"A=1"}, 21},
      {"one-letter function twice", {"10 DEF FNA(X)=1", "20 DEF FNA(Y)=2"}, 24},
      {"long function twice", {"10 DEF FNLL(X)=1", "20 DEF FNLL(Y)=2"}, 24},
      {"label twice", {"10 L: A=1", "20 L: B=1"}, 21},
      {"empty text", {""}, 21},
  };
  for (const Case& c : cases) {
    int e = 0;
    Cpp("ERRORS  ", c.lines, &e);
    EXPECT_EQ(e, c.error) << c.what;
  }
  int e = 0;
  CppRaw("SHORT", &e);
  EXPECT_EQ(e, 30);
  CppRaw(std::string("TOOLONG ") + '\0' + '\x09' + "10 A=1", &e);
  EXPECT_EQ(e, 30);
  CppRaw(std::string("HALFLEN ") + '\0', &e);
  EXPECT_EQ(e, 30);
  // A line whose format references do not resolve (here: no dictionary at
  // all) fails with 160 alone.
  CppRaw(std::string("FORMATS ") + '\0' + '\x09' + "10 A=%F.X", &e);
  EXPECT_EQ(e, 160);
}

TEST_F(ProgramImages, CppImageLoadsAndRunsWithLabelsAndFunctions) {
  int e = 0;
  const Bytes img = Cpp("BUILT   ", {"10 ENTER X", "20 GOSUB L", "30 X=FNA(X)+FNLONG(1)", "40 EXIT",
                                  "50 L: X=X+1", "60 RETURN", "70 DEF FNA(Y)=Y*2",
                                  "80 DEF FNLONG(Z)=Z+100"},
                        &e);
  ASSERT_EQ(e, 0);
  WorkspaceNode* node = nullptr;
  ASSERT_EQ(prog_load_image(img.data(), static_cast<uint32_t>(img.size()), "BUILT", 2, &node), 0);
  Program({"10 A=4", "20 CALL \"BUILT\",A", "30 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 111);  // (4 + 1) * 2 + 101
}

}  // namespace
