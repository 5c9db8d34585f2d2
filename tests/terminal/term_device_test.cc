// The wait for one character from the terminal window: keys, the TIM=
// timer on a fake clock, the escape that empties the ring, the session's
// end inside the wait, and the console's phases.
#include <gtest/gtest.h>

#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"
#include "tests/terminal/term_fixture.h"

namespace {

int64_t s_fake_now = 0;
int s_waits = 0;
int s_waited_ms = 0;
int s_released = 0;
uint8_t s_type_after = 0;  // a key the wait "receives" (0: none)

int64_t fake_clock() { return s_fake_now; }
// The wait moves the fake clock through its whole time-out at once, or
// brings a key.
int fake_wait(int timeout_ms) {
  ++s_waits;
  if (s_type_after != 0) {
    gui_term_queue_key(s_type_after);
    s_type_after = 0;
    return 1;
  }
  if (timeout_ms > 0) {
    s_fake_now += timeout_ms;
    s_waited_ms += timeout_ms;
  }
  return 0;
}
void fake_release() { ++s_released; }

class TermDeviceTest : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    ASSERT_EQ(term_console_phase(1), 1);
    ASSERT_NE(g_term_instance, nullptr);
    g_term_clock_ms = fake_clock;
    g_term_key_wait = fake_wait;
    exec_quit_session = fake_release;
    s_fake_now = 1000;
    s_waits = s_waited_ms = s_released = 0;
    s_type_after = 0;
    g_escape_pending = 0;
    g_quit_now = 0;
    g_opt_tim_given = 0;
  }
  void TearDown() override {
    term_console_phase(4);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    g_term_clock_ms = clock_;
    g_term_key_wait = wait_;
    exec_hooks_reset();
    g_escape_pending = 0;
    g_quit_now = 0;
    g_opt_tim_given = 0;
    g_term_escape_key = 0x1B;
    DeviceFixture::TearDown();
  }
  int Read(int seconds, uint8_t* c) { return term_dev_read_char(&device_, c, 1, seconds); }

  HeadlessHost host_;
  int64_t (*clock_)() = g_term_clock_ms;
  int (*wait_)(int) = g_term_key_wait;
};

TEST_F(TermDeviceTest, PhaseOneMakesTheConsolesWindowAndFourEndsIt) {
  EXPECT_EQ(g_term_instance->grid_cols, g_gui_basic.window_hsize);
  EXPECT_EQ(g_term_instance->grid_rows, g_gui_basic.window_vsize + 1);
  EXPECT_EQ(term_console_phase(4), 1);
  EXPECT_EQ(g_term_instance, nullptr);
  uint8_t c = 0;
  EXPECT_EQ(Read(1, &c), 0);
  EXPECT_EQ(g_io_status, STATUS_NOT_AVAILABLE);
  g_io_status = 0;
}

TEST_F(TermDeviceTest, TimFiveWithoutAKeyEndsAfterFiveSeconds) {
  uint8_t c = 0;
  EXPECT_EQ(Read(5, &c), 0);
  EXPECT_EQ(s_waited_ms, 5000);
  EXPECT_EQ(s_fake_now, 6000);
  EXPECT_EQ(g_escape_pending, 0);
  // TIM=0 looks once and does not wait; a key that comes in a wait is read.
  g_opt_tim_given = 1;
  s_waits = 0;
  EXPECT_EQ(Read(0, &c), 0);
  EXPECT_EQ(s_waits, 1);
  EXPECT_EQ(s_fake_now, 6000);
  g_opt_tim_given = 0;
  s_type_after = 'k';
  EXPECT_EQ(Read(0, &c), 1);
  EXPECT_EQ(c, 'k');
}

TEST_F(TermDeviceTest, AKeyWaitingIsReadAtOnceAndAnEscapeEmptiesTheRing) {
  gui_term_queue_key('a');
  gui_term_queue_key('b');
  uint8_t c = 0;
  EXPECT_EQ(Read(5, &c), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(s_waits, 0);
  g_escape_pending = 1;
  EXPECT_EQ(Read(5, &c), 0);
  EXPECT_EQ(gui_term_key_count(g_term_instance), 0);
  EXPECT_EQ(s_waits, 0);
}

TEST_F(TermDeviceTest, TheSessionEndsInsideTheWaitThroughRelease) {
  g_quit_now = 1;
  uint8_t c = 0;
  EXPECT_EQ(Read(0, &c), -2);
  EXPECT_EQ(s_released, 1);
  EXPECT_EQ(g_quit_now, 0);
}

TEST_F(TermDeviceTest, SettingsTakeTheEscapeKeyAndPurge) {
  TcfgConfig cfg = term_test::compile(term_test::model_text(term_test::mnemonics(6), "  escape-key 0x05\n"));
  ASSERT_EQ(Prepare(cfg.models[0].def), 1);
  term_dev_setting(&device_, 2);
  EXPECT_EQ(g_term_escape_key, 0x05);
  gui_term_queue_key('x');
  term_dev_setting(&device_, 99);
  EXPECT_EQ(gui_term_key_count(g_term_instance), 0);
}

}  // namespace
