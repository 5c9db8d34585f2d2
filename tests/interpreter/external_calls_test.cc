// API( and XCALL against the project's test library (ext_test_lib): whole
// host-width words and addresses, text copies, the "A" retry, descriptors
// with copy-back, the data pool, and the errors with their OS numbers.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "interpreter/external_calls.h"
#include "tests/interpreter/flow_fixture.h"

namespace {

const std::string LIB = VELLUM_EXT_TEST_LIB;

class ExternalCalls : public CompiledSession {
 protected:
  void SetUp() override {
    CompiledSession::SetUp();
    ext_session_reset();
    // A quoted name and one that does not load: the second is skipped.
    setenv("SVFAL_EXTERNAL", ("\"" + LIB + "\";libvellum-missing.so").c_str(), 1);
  }
  void TearDown() override {
    ext_session_reset();
    unsetenv("SVFAL_EXTERNAL");
    CompiledSession::TearDown();
  }
  // Runs `body` (lines 20 on) with L$ holding the library's path; an
  // error is caught into E. Returns E.
  int Run(const std::vector<std::string>& body) {
    // Every run in a fresh session.
    if (runs_++ != 0) {
      TearDown();
      SetUp();
    }
    std::vector<std::string> lines = {"10 SETERR 900; E=0; L$=\"" + LIB + "\""};
    lines.insert(lines.end(), body.begin(), body.end());
    lines.push_back("900 E=ERR");
    Program(lines);
    RunProgram();
    return NumInt("E");
  }
  int runs_ = 0;
};

TEST_F(ExternalCalls, ApiPassesWordsAndCopiesText) {
  ASSERT_EQ(Run({"20 A=API(L$,\"ext_add4\",1,2,3,-40)",
                 "30 S$=API(L$,\"ext_static_text\")",
                 "40 N$=API(L$,\"ext_null_text\"); N=LEN(N$)",
                 "50 G=API(L$,\"ext_greet\",5)",
                 "60 T=API(L$,\"ext_strlen\",\"HELLO\")",
                 "70 U=API(L$,\"ext_strlen\",\"\")",
                 "80 END"}),
            0);
  EXPECT_EQ(NumInt("A"), -34);
  EXPECT_EQ(StrVar("S$"), "STATIC TEXT");  // read before the library went
  EXPECT_EQ(NumInt("N"), 0);
  EXPECT_EQ(NumInt("G"), 1005);  // only ext_greetA exists
  EXPECT_EQ(NumInt("T"), 5);     // the copy ends in a zero byte
  EXPECT_EQ(NumInt("U"), -1);    // the empty string is a null pointer
}

TEST_F(ExternalCalls, ApiErrorsLeaveTheOsNumber) {
  EXPECT_EQ(Run({"20 X=API(\"libvellum-missing.so\",\"ext_add4\",1)", "30 END"}), 103);
  EXPECT_EQ(g_os_errno, EXT_ERR_NO_LIBRARY);
  EXPECT_EQ(Run({"20 X=API(L$,\"ext_nothing\",1)", "30 END"}), 103);
  EXPECT_EQ(g_os_errno, EXT_ERR_NO_PROCEDURE);
  EXPECT_EQ(Run({"20 X=API(L$,\"ext_sum20\",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)", "30 END"}), 17);
  EXPECT_EQ(Run({"20 X=API(L$,\"ext_set_errno\",33)", "30 END"}), 0);
  EXPECT_EQ(g_os_errno, 33u);
}

// A call may reuse what an earlier one found only while another holder
// keeps the library: once that holder lets go, each call loads it afresh.
TEST_F(ExternalCalls, ApiLoadsAfreshOnceTheLibraryIsReleased) {
  void* held = dlopen(LIB.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(Run({"20 A=API(L$,\"ext_count\"); B=API(L$,\"ext_count\"); C=API(L$,\"ext_add4\",1,2,3,4)",
                 "30 D=API(L$,\"ext_count\")", "40 END"}),
            0);
  EXPECT_EQ(NumInt("A"), 1);
  EXPECT_EQ(NumInt("B"), 2);  // the holder kept the library and its count
  EXPECT_EQ(NumInt("C"), 10);
  EXPECT_EQ(NumInt("D"), 3);
  dlclose(held);
  // In the same session, so nothing but the release tells the calls.
  for (int i = 0; i < 2; ++i) {
    ExtResult r{};
    ASSERT_TRUE(ext_dll_call(LIB.c_str(), "ext_count", 0, nullptr, &r, nullptr));
    EXPECT_EQ(r.value, 1);  // reloaded: no call kept it loaded
  }
  // A count beyond the block calls nothing.
  const intptr_t words[EXT_ARGS_MAX + 1] = {};
  ExtResult r{};
  ASSERT_TRUE(ext_dll_call(LIB.c_str(), "ext_count", EXT_ARGS_MAX + 1, words, &r, nullptr));
  EXPECT_EQ(r.value, 0);
}

TEST_F(ExternalCalls, XcallDescriptorsCopyBack) {
  ASSERT_EQ(Run({"20 B=-5; XCALL \"ext_triple_l\",\"D:L\",B",
                 "30 R=B",
                 "40 T$=\"abc\"; XCALL \"ext_upper_text\",\"D:T\",T$",
                 "50 W=0; XCALL \"ext_poke_word\",\"R\",W",
                 "60 END"}),
            0);
  EXPECT_EQ(NumInt("R"), -15);
  EXPECT_EQ(StrVar("T$"), "ABC");
  EXPECT_EQ(NumInt("W"), 4242);
  EXPECT_EQ(g_os_errno, 1u);  // the pool word lay above 4 GB
}

TEST_F(ExternalCalls, XcallWordsBeyondTheArgumentsAreZero) {
  ASSERT_EQ(Run({"20 XCALL \"ext_sum20\",\"V\",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20",
                 "30 S=ERR",
                 "40 XCALL \"ext_unused_nonzero\",\"V,V\",2,9",
                 "50 END"}),
            0);
  EXPECT_EQ(g_os_errno, 0u);
  EXPECT_EQ(Run({"20 XCALL \"ext_return\",\"V\",7", "30 END"}), 0);
  EXPECT_EQ(g_os_errno, 7u);  // the result is stored, not raised
}

// Within one session each XCALL follows its own descriptor and name, not
// the previous call's.
TEST_F(ExternalCalls, XcallFollowsAChangedDescriptorAndName) {
  EXPECT_EQ(Run({"20 D$=\"D:L\"; B=-5; XCALL \"ext_triple_l\",D$,B; R=B",
                 "30 D$=\"X:L\"; XCALL \"ext_triple_l\",D$,B", "40 END"}),
            17);
  EXPECT_EQ(NumInt("R"), -15);
  EXPECT_EQ(Run({"20 D$=\"D:L\"; B=-5; XCALL \"ext_triple_l\",D$,B",
                 "30 D$=\"D:LU\"; B=-5; XCALL \"ext_triple_l\",D$,B", "40 END"}),
            40);
  EXPECT_EQ(Run({"20 XCALL \"ext_return\",\"V\",7", "30 XCALL \"ext_not_there\"", "40 END"}), 12);
  EXPECT_EQ(g_os_errno, 7u);
}

TEST_F(ExternalCalls, XcallErrors) {
  struct Case {
    const char* line;
    int error;
  };
  const Case cases[] = {
      {"20 B=-5; XCALL \"ext_triple_l\",\"D:LU\",B", 40},
      {"20 XCALL \"ext_strlen\",\"V\",\"HELLO\"", 46},
      {"20 XCALL \"ext_return\",\"V\",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", 36},
      {"20 XCALL \"ext_return\",\"X\",1", 17},
      {"20 XCALL \"ext_return\",\"V:NOPE\",1", 17},
      {"20 XCALL \"ext_return\",\"D:F\",1", 40},
      {"20 X$=STR(1:\"0000\")+DIM(7000); XCALL \"ext_strlen\",\"R,R\",X$,X$", 32},
      {"20 XCALL \"ext_not_there\"", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run({c.line, "30 END"}), c.error);
  }
}

}  // namespace
