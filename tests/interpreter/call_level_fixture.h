// Programs calling programs: compiled programs kept resident (ADDR) or
// written to PROGRAM files on a temporary disk D0.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "files/files.h"
#include "interpreter/call_level.h"
#include "interpreter/device.h"
#include "interpreter/program_verbs.h"
#include "commands/save.h"
#include "tests/interpreter/flow_fixture.h"
#include "tests/support/test_temp.h"
#include "values/memory.h"

class Calls : public CompiledSession {
 protected:
  void SetUp() override {
    CompiledSession::SetUp();
    std::memset(nodes_, 0, sizeof nodes_);
    g_workspace_nodes = nodes_;
    g_workspace_node_count = 8;
    g_workspace_list = nullptr;
    g_call_levels.clear();
    g_call_depth = 0;
    exec_call_install();
    g_token_handlers[TOK_END] = end_or_return;
  }
  void TearDown() override {
    exec_call_session_reset();
    g_workspace_nodes = nullptr;
    g_workspace_node_count = 0;
    CompiledSession::TearDown();
  }
  // END of a called program returns; END of the main program stops the run.
  static ValueCell* end_or_return(ValueCell* top) {
    if (g_in_called_program) return verb_end(top);
    throw StopRun{0};
  }
  // Compiles `lines` as the program `name` and keeps it resident (ADDR).
  void Resident(const std::string& name, const std::vector<std::string>& lines) {
    Program(lines);
    ProgramHeader* h = prog_header(rec_.data());
    uint32_t len = h->var_names_offset - h->name_block_offset;
    uint8_t* nb = rec_.data() + h->name_block_offset;
    nb[0] = static_cast<uint8_t>(len >> 16);
    nb[1] = static_cast<uint8_t>(len >> 8);
    nb[2] = static_cast<uint8_t>(len);
    std::memset(nb + 3, ' ', 8);
    std::memcpy(nb + 3, name.data(), name.size());
    std::vector<uint8_t> img = prog_file_image(rec_.data());
    WorkspaceNode* node = nullptr;
    ASSERT_EQ(prog_load_image(img.data(), static_cast<uint32_t>(img.size()), name.c_str(), 2, &node), 0);
  }
  WorkspaceNode nodes_[8];
};


class CallFiles : public Calls {
 protected:
  void SetUp() override {
    Calls::SetUp();
    // Fresh() and Again() of the tests call TearDown and SetUp again: a
    // new disk folder each time.
    tmp_ = std::make_unique<testsupport::TempDir>("calls");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->str();
    ASSERT_LE(dir_.size(), sizeof devices_[0].argument - 1) << "TMPDIR too long for a disk argument";
    ASSERT_EQ(buf_io_reserve(65536), 0);
    g_fdt_count = 16;
    ASSERT_EQ(chan_table_setup(16), 0);
    ASSERT_EQ(file_state_setup(16), 0);
    std::memset(devices_, 0, sizeof devices_);
    DeviceEntry* d = &devices_[0];
    d->device_class = DEVCLASS_DISK;
    std::memcpy(d->name, "D0", 2);
    std::memcpy(d->argument, dir_.data(), dir_.size());
    d->argument_length = static_cast<uint8_t>(dir_.size());
    d->driver = file_local_driver;
    d->buffer_size = 65536;
    d->lock_code_t = 1;
    d->lock_code_d = 1;
    d->in_use = 1;
    g_device_table = devices_;
    g_device_count = 1;
    work_.assign(64 * 1024, 0);
    g_console_program = static_cast<uint8_t*>(mem_alloc(64 * 1024));
    prog_header(g_console_program)->allocated = 64 * 1024;
    g_main_area_size = g_main_area_min = 64 * 1024;
    prog_header_init();
    g_opt_pwd_given = 0;
  }
  void TearDown() override {
    chan_close_all();
    // The working context and the current file and device point into this
    // fixture's device table, which goes with it.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = nullptr;
    g_cur_file = nullptr;
    g_device_table = nullptr;
    g_device_count = 0;
    g_console_program = nullptr;
    Calls::TearDown();
    tmp_.reset();
  }
  // Gives the fixture's record its 8-character name.
  void Name(const std::string& name) {
    ProgramHeader* h = prog_header(rec_.data());
    uint8_t* nb = rec_.data() + h->name_block_offset;
    std::memset(nb + 3, ' ', 8);
    std::memcpy(nb + 3, name.data(), name.size());
  }
  // SAVE (password state 0), PSAVE (1 or 2) of g_cur_program.
  int Save(const std::string& name, uint8_t state = 0) {
    ValueCell c{};
    ValueCell* cell = g_vstack_base - 1;
    val_set_string(cell, name.data(), static_cast<uint32_t>(name.size()));
    c = *cell;
    int e = prog_save_to(&c, state);
    g_strarea_top = g_strarea_base;
    return e;
  }
  std::string FileBytes(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Password(const char* pwd) {
    std::memset(g_opt_pwd, 0, sizeof g_opt_pwd);
    std::memcpy(g_opt_pwd, pwd, std::strlen(pwd));
    g_opt_pwd_given = 1;
  }
  // LOAD "name" at the console; 0 or the error.
  int Load(const std::string& name) {
    g_stmt_opcode = 0x0B;
    g_line_no = 0;
    g_vstack_top = g_vstack_base - 1;
    val_set_string(g_vstack_top, name.data(), static_cast<uint32_t>(name.size()));
    try {
      prog_load_program(g_vstack_top);
    } catch (const BasicError& e) {
      g_vstack_top = g_vstack_base;
      return static_cast<uint16_t>(e.number);
    }
    g_vstack_top = g_vstack_base;
    return 0;
  }
  std::unique_ptr<testsupport::TempDir> tmp_;
  std::string dir_;
  DeviceEntry devices_[1];
  std::vector<uint8_t> work_;
};
