// A session that runs BASIC lines as whole programs, for the WINDOW
// statement tests: channel 0 is the test's terminal.
#pragma once

#include <string>
#include <vector>

#include "interpreter/var_store.h"
#include "tests/interpreter/call_level_fixture.h"

class WindowSession : public CallFiles {
 protected:
  // Runs the lines as a program: 0, or the error that stopped it. Every
  // program starts with no variables, so that a name is read from the
  // program that set it.
  int Run(const std::vector<std::string>& lines) {
    var_heap_reset();
    var_heap_init(4);
    Program(lines);
    g_last_error = 0;
    const int stop = RunProgram();
    return stop == 1 ? static_cast<uint16_t>(g_last_error) : 0;
  }
  // Makes `device` channel 0's, with `driver`.
  void AttachChannel0(DeviceEntry* device, void (*driver)()) {
    g_channel_no = 0;
    ChannelIndexEntry* e = chan_index_lookup();
    ASSERT_NE(e, nullptr);
    e->block->device = device;
    e->block->driver = driver;
    chan_select(CHAN_SELECT_CLEAR);
  }
  void DetachChannel0() {
    g_channel_no = 0;
    chan_select(CHAN_SELECT_CLEAR);
    chan_index_lookup()->block->device = nullptr;
  }
};
