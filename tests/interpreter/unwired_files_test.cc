// The loader and the information functions with the file layer and the
// data-server client unwired, as when the interpreter is linked without
// them: no file, drive, disk or server is there and no OOIO definition is
// loaded, while a resident program is still called.
#include <string>
#include <variant>
#include <vector>

#include "apps/wiring.h"
#include "interpreter/info_device_hooks.h"
#include "interpreter/info_functions.h"
#include "interpreter/native_info_format.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_file_hooks.h"
#include "remote/remote.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

using Operand = std::variant<int32_t, std::string>;

class UnwiredFiles : public CallFiles {
 protected:
  void TearDown() override {
    app_wire_devices();
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    g_sql_native_error = 0;
    CallFiles::TearDown();
  }
  static void Unwire() {
    g_program_files = g_program_files_unwired;
    g_info_devices = g_info_devices_unwired;
  }
  // A built-in on its operands (first operand first): its result as text,
  // "=n" for a number, or "ERR n".
  static std::string Fn(ValueCell* (*fn)(ValueCell*), const std::vector<Operand>& operands) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    for (const Operand& o : operands) {
      ValueCell* c = --g_vstack_top;
      if (const int32_t* n = std::get_if<int32_t>(&o)) {
        val_set_int(c, *n);
      } else {
        const std::string& s = std::get<std::string>(o);
        val_set_string(c, s.data(), static_cast<uint32_t>(s.size()));
      }
    }
    std::string out;
    try {
      const ValueCell* r = fn(g_vstack_top);
      if (r->kind == VALUE_INT) {
        out = "=" + std::to_string(val_int(r));
      } else {
        out.assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
      }
    } catch (const BasicError& e) {
      out = "ERR " + std::to_string(static_cast<uint16_t>(e.number));
    }
    g_vstack_top = g_vstack_base;
    return out;
  }
  // LOAD or DROP of the name with OPT="IOT": 0 or the error.
  int Ooio(bool load, const std::string& name) {
    g_opt_opt_given = 1;
    g_opt_opt_len = 4;
    std::memcpy(g_opt_opt, "IOT", 4);
    int e = 0;
    if (load) {
      e = Load(name);
    } else {
      e = Drop(name);
    }
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    return e;
  }
  static int Drop(const std::string& name) {
    g_vstack_top = g_vstack_base - 1;
    val_set_string(g_vstack_top, name.data(), static_cast<uint32_t>(name.size()));
    int e = 0;
    try {
      verb_drop(g_vstack_top);
    } catch (const BasicError& err) {
      e = static_cast<uint16_t>(err.number);
    }
    g_vstack_top = g_vstack_base;
    return e;
  }
};

TEST_F(UnwiredFiles, NoProgramFileIsFoundButAResidentProgramIsCalled) {
  Program({"10 EXIT"});
  ASSERT_EQ(Save("ONE"), 0);
  ASSERT_EQ(Load("ONE"), 0);
  g_enter_console = 0;  // the LOAD's stop at the console
  Resident("INC", {"10 ENTER X", "20 X=X+1", "30 EXIT"});
  Unwire();
  // The file is on the disk, yet without the file layer no disk is searched.
  EXPECT_EQ(Load("ONE"), 12);
  Program({"10 A=5", "20 CALL \"INC\",A", "30 CALL \"ONE\",ERR=100", "40 END", "100 R=1", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 6);
  EXPECT_EQ(NumInt("R"), 1);
  EXPECT_EQ(g_last_error, 12);
  // DROP finds no file to let go and drops the resident program alone.
  EXPECT_EQ(Drop("INC"), 0);
  EXPECT_EQ(prog_find_workspace("INC"), nullptr);
  EXPECT_EQ(Drop("INC"), 13);
}

TEST_F(UnwiredFiles, NoOoioDefinitionsAreThere) {
  EXPECT_EQ(Ooio(true, "PROG"), 12);  // no OOIOT0 on the disk
  EXPECT_EQ(Ooio(false, "PROG"), 13);
  Unwire();
  EXPECT_EQ(Ooio(true, "PROG"), 12);
  EXPECT_EQ(Ooio(false, "PROG"), 13);
  EXPECT_EQ(Fn(bif_pub, {2}), "");
}

TEST_F(UnwiredFiles, NoDriveDiskFileOrServerIsThere) {
  Program({"10 EXIT"});
  ASSERT_EQ(Save("ONE"), 0);
  const std::string path = dir_ + "/ONE";
  g_sql_native_error = 7;
  // Wired, the disk, the file and the native error are told of.
  EXPECT_EQ(Fn(bif_dsd, {std::string("D0")}).substr(0, 2), "D0");
  EXPECT_EQ(Fn(bif_fst, {path, 0}).size(), static_cast<size_t>(STAT_LENGTH));
  EXPECT_EQ(Fn(bif_tcb, {20}), "=7");
  Unwire();
  EXPECT_EQ(Fn(bif_dsk, {std::string("")}), "ERR 17");
  EXPECT_EQ(Fn(bif_dsk, {0}), "ERR 17");
  EXPECT_EQ(Fn(bif_dsd, {std::string("A:")}), "ERR 17");
  EXPECT_EQ(Fn(bif_dsd, {std::string("D0")}), "ERR 17");
  EXPECT_EQ(Fn(bif_fst, {path, 0}), "ERR 12");
  EXPECT_EQ(Fn(bif_fst, {std::string("\\\\SV\\F.DAT"), 0}), "ERR 12");
  EXPECT_EQ(Fn(bif_tcb, {20}), "=0");
}

}  // namespace
