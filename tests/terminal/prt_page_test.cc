// The page escape machine of spool mode 3 on a recording canvas, the raw
// jobs of mode 1 through a fake print system, and the print system's
// status mapping.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "terminal/printer.h"
#include "terminal/prt_canvas.h"
#include "values/memory.h"
#include "tests/support/test_temp.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string>* s_events = nullptr;

// Page 6000 x 8000 units (portrait); the default font has 100-unit lines
// and 60-unit cells, other sizes measure as set.
class RecordingCanvas : public PrintCanvas {
 public:
  void page_size(int32_t* w, int32_t* h) override {
    *w = landscape_ ? 8000 : 6000;
    *h = landscape_ ? 6000 : 8000;
  }
  void begin_page() override { s_events->push_back("page"); }
  void end_page() override { s_events->push_back("end"); }
  void set_font(const PrinterFont& f) override {
    font_ = f;
    s_events->push_back("font w" + std::to_string(f.weight) + " i" + std::to_string(f.italic) + " s" +
                        std::to_string(f.strike_out) + " u" + std::to_string(f.underline) + " " +
                        std::to_string(f.width) + "x" + std::to_string(f.height) + (f.line_drawing ? " line" : ""));
  }
  void measure(int32_t* line, int32_t* cell) override {
    *line = font_.height == 0 ? 100 : std::abs(font_.height);
    *cell = font_.width != 0 ? std::abs(font_.width) : (font_.height == 0 ? 60 : *line * 6 / 10);
  }
  void text(int32_t x, int32_t y, const uint8_t* bytes, int n, bool line) override {
    std::string s = "text " + std::to_string(x) + "," + std::to_string(y) + (line ? " line " : " ");
    for (int i = 0; i < n; ++i) {
      if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
        s += static_cast<char>(bytes[i]);
      } else {
        s += "<" + std::to_string(bytes[i]) + ">";
      }
    }
    s_events->push_back(s);
  }
  void set_orientation(int o, int32_t* w, int32_t* h) override {
    landscape_ = o == 2;
    s_events->push_back("orientation " + std::to_string(o));
    page_size(w, h);
  }
  int finish() override {
    s_events->push_back("finish");
    return 0;
  }

 private:
  PrinterFont font_{};
  bool landscape_ = false;
};

PrintCanvas* recording_factory(DeviceEntry*, int*) { return new RecordingCanvas; }

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_events = &events_;
    g_prt_canvas_factory = recording_factory;
    std::memset(&dev_, 0, sizeof dev_);
    dev_.spool_mode = 3;
    g_opt_pgcharbase = 192;
    ASSERT_EQ(prt_page_open(&dev_), 0);
    events_.clear();
  }
  void TearDown() override {
    if (dev_.prt_page.job != nullptr) prt_page_close(&dev_);
    g_prt_canvas_factory = prt_pdf_canvas_new;
    g_opt_pgcharbase = 192;
    s_events = nullptr;
  }
  std::vector<std::string> feed(const std::string& bytes) {
    events_.clear();
    prt_page_print(&dev_, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    return events_;
  }
  // The events of one kind.
  static std::vector<std::string> only(const std::vector<std::string>& e, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& s : e) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }

  DeviceEntry dev_{};
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

TEST_F(PageTest, EveryStateOfTheMachine) {
  struct Row {
    const char* what;
    std::string bytes;
    Events texts_and_fonts;  // "text" and "font" events in order
  };
  const std::string E = "\x1b";
  const Row rows[] = {
      {"plain text", "AB", {"text 0,0 A", "text 60,0 B"}},
      {"CR and LF", "A\r\nB", {"text 0,0 A", "text 0,100 B"}},
      {"bold on and off", E + "B\x01" "A" + E + "B" + std::string(1, '\0') + "B",
       {"font w700 i0 s0 u0 60x100", "text 0,0 A", "font w400 i0 s0 u0 60x100", "text 60,0 B"}},
      {"bold 2 prints the 2", E + "B\x02", {"text 0,0 <2>"}},
      {"italic", E + "I\x01", {"font w400 i1 s0 u0 60x100"}},
      {"strike-out", E + "S\x01", {"font w400 i0 s1 u0 60x100"}},
      {"underline", E + "U\x01", {"font w400 i0 s0 u1 60x100"}},
      {"pitch 2", E + "W\x02" "A", {"font w400 i0 s0 u0 -36x-100", "text 0,0 A"}},
      {"pitch 5 is out of range", E + "W\x05", {"text 0,0 <5>"}},
      {"height 2", E + "H\x02" "A", {"font w400 i0 s0 u0 -60x-150", "text 0,0 A"}},
      {"a line-drawing character", E + "G\x02" "A",
       {"font w400 i0 s0 u0 60x100 line", "text 0,0 line <218>", "font w400 i0 s0 u0 60x100", "text 60,0 A"}},
      {"a byte after ESC that is no command", E + "Z", {"text 0,0 Z"}},
      {"ESC P 0 prints the 0", E + "P" + std::string(1, '\0'), {"text 0,0 <0>"}},
      {"a held lead byte pairs with the next byte", "\xb0" "A", {"text 0,0 <176>A"}},
      {"CR draws a held byte alone", "B\xb0\r", {"text 0,0 B", "text 60,0 <176>"}},
      {"left margin", E + "l\x02" "\rA", {"text 120,0 A"}},
      {"a left margin off the page is not taken", E + "l\xff\rA", {"text 0,0 A"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    Events got;
    for (const std::string& e : feed(r.bytes)) {
      if (e.rfind("text", 0) == 0 || e.rfind("font", 0) == 0) got.push_back(e);
    }
    EXPECT_EQ(got, r.texts_and_fonts);
  }
}

TEST_F(PageTest, LineGraphicsThroughTheBase) {
  g_opt_pgcharbase = 128;
  const Events e = feed("\x82" "A");
  EXPECT_EQ(e, (Events{"font w400 i0 s0 u0 60x100 line", "text 0,0 line <218>", "font w400 i0 s0 u0 60x100",
                       "text 60,0 A"}));
}

TEST_F(PageTest, PitchTwoFitsAboutFiveThirdsAsManyCharacters) {
  auto per_line = [&](char pitch) {
    TearDown();
    SetUp();
    feed(std::string("\x1bW") + pitch + std::string(400, 'x'));
    int n = 0;
    for (const std::string& s : events_) n += s.rfind("text", 0) == 0 && s.find(",0 ") != std::string::npos;
    return n;
  };
  const int plain = per_line('\0'), narrow = per_line('\x02');
  EXPECT_EQ(plain, 100);
  EXPECT_NEAR(static_cast<double>(narrow) / plain, 1.67, 0.02);
}

TEST_F(PageTest, PagesStartLazilyAndEjectOnlyWhenUsed) {
  // ESC E at the top-left of a fresh page ends nothing.
  EXPECT_EQ(only(feed("\x1b" "E"), "end"), Events{});
  // Page length 3 lines with a top margin of 1: the third line feed ends
  // the page, the next page starts only at the next byte, at the margin.
  Events e = feed(std::string("\x1bP\x03\x1bt\x01") + "A\r\n\r\n\r\n");
  EXPECT_EQ(only(e, "end"), Events{"end"});
  EXPECT_EQ(only(e, "page"), Events{});
  e = feed("B");
  EXPECT_EQ(e.front(), "page");
  EXPECT_EQ(only(e, "text"), Events{"text 0,100 B"});
  // A top margin at or below the page bottom is not taken.
  feed("\x1bt\x05\f");
  EXPECT_EQ(only(feed("C"), "text"), Events{"text 0,100 C"});
  // After text, ESC E ejects.
  EXPECT_EQ(only(feed("\x1b" "E"), "end"), Events{"end"});
}

TEST_F(PageTest, OrientationChangeEndsThePage) {
  feed("A");
  Events e = feed("\x1bO\x01" "B");
  EXPECT_EQ(only(e, "end"), Events{"end"});
  EXPECT_EQ(only(e, "orientation"), Events{"orientation 2"});
  EXPECT_EQ(only(e, "text"), Events{"text 0,0 B"});
  EXPECT_EQ(dev_.prt_page.page_right, 8000);
  EXPECT_EQ(dev_.prt_page.page_bottom, 6000);
  // The same orientation again does nothing.
  EXPECT_EQ(only(feed("\x1bO\x01"), "end"), Events{});
  // A page length beyond the device's height is cut to it.
  feed("\x1bP\x7f");
  EXPECT_EQ(dev_.prt_page.page_bottom, 6000);
}

TEST_F(PageTest, WrapsAtTheRightEdge) {
  const Events e = only(feed(std::string(101, 'x')), "text");
  ASSERT_EQ(e.size(), 101u);
  EXPECT_EQ(e[99], "text 5940,0 x");
  EXPECT_EQ(e[100], "text 0,100 x");
}

// Lines 1.5 times as tall (150 units) do not divide the 8000-unit page,
// nor do cells of 36 units the 6000-unit width: every line still ends
// above the bottom and every character left of the right edge, so 53
// lines fill a page and 166 characters a line.
TEST_F(PageTest, LinesAndCharactersStayInsideThePage) {
  std::string text = "\x1bH\x02\x1bW\x02";
  for (int i = 0; i < 60; ++i) text += "x\r\n";
  text += std::string(170, 'w');
  const Events e = feed(text);
  int lines_on_first_page = 0;
  bool first_page = true;
  for (const std::string& s : e) {
    if (s == "end") first_page = false;
    if (s.rfind("text ", 0) != 0) continue;
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(s.c_str(), "text %d,%d", &x, &y), 2) << s;
    EXPECT_LE(y + 150, 8000) << s;
    EXPECT_LE(x + 36, 6000) << s;
    if (first_page && s.back() == 'x') ++lines_on_first_page;
  }
  EXPECT_EQ(lines_on_first_page, 53);
  EXPECT_EQ(only(e, "text").back(), "text 108,1200 w");
}

// ---- mode 1: raw jobs through a fake print system ----------------------------------

struct FakeJob {
  std::string destination, title, format, bytes;
};
FakeJob s_job;
int s_start_error = 0, s_finish_error = 0;
bool s_finished = false;

int fake_start(const char* destination, const char* title, const char* format, int, void** job) {
  if (s_start_error != 0) return s_start_error;
  s_job = FakeJob{destination, title, format, ""};
  *job = &s_job;
  return 0;
}
int fake_write(void* job, const uint8_t* bytes, size_t n) {
  static_cast<FakeJob*>(job)->bytes.append(reinterpret_cast<const char*>(bytes), n);
  return 0;
}
int fake_finish(void*) {
  s_finished = true;
  return s_finish_error;
}
void fake_cancel(void*) {}
const PrtJobSink FAKE_SINK = {fake_start, fake_write, fake_finish, fake_cancel};

class RawJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::strcpy(g_path_settings_ini, (dir_ + "/QVI.INI").c_str());
    ASSERT_EQ(buf_io_reserve(4096), 0);
    g_cur_key_len = 0;
    g_cur_file = nullptr;
    std::memset(&dev_, 0, sizeof dev_);
    dev_.in_use = 1;
    dev_.device_class = DEVCLASS_PRINTER;
    dev_.buffer_size = 36;
    dev_.io_buffer = static_cast<uint8_t*>(mem_alloc(36));
    dev_.work_area = static_cast<uint8_t*>(mem_alloc(PRT_FORM_MAX));
    dev_.spool_mode = 1;
    dev_.timeout = 15;
    g_cur_device = &dev_;
    prt_install_table(&dev_, nullptr, 0, nullptr, 0);
    g_prt_job_sink = &FAKE_SINK;
    s_start_error = s_finish_error = 0;
    s_finished = false;
  }
  void TearDown() override {
    g_prt_job_sink = &PRT_CUPS_SINK;
    g_path_settings_ini[0] = 0;
  }
  ErrorFlagWord op(uint32_t code, const std::string& text = "") {
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, text.data(), n);
    g_cur_device = &dev_;
    g_io_op = code;
    prt_driver();
    return g_io_status;
  }
  testsupport::TempDir temp_{"raw"};
  std::string dir_;
  DeviceEntry dev_{};
};

TEST_F(RawJobTest, SubmitsTranslatedAndTransparentBytes) {
  // A destination full of shell syntax is one name, passed as it is.
  const std::string hostile = "lp1;touch " + dir_ + "/ran";
  ASSERT_EQ(os_ini_set(g_path_settings_ini, "Host", "print_destination", hostile.c_str()), 0);
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(op(CHAN_OP_WRITE, "A\x1b" "LFB\x1b" "BO\x1b" "CS\x1b" "EOC"), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  EXPECT_TRUE(s_finished);
  EXPECT_EQ(s_job.destination, hostile);
  EXPECT_EQ(s_job.title, "Silverfallow Basic");
  EXPECT_EQ(s_job.format, "application/vnd.cups-raw");
  EXPECT_EQ(s_job.bytes, "A\r\nB\x1b" "CSC");
  EXPECT_FALSE(fs::exists(dir_ + "/ran"));
}

TEST_F(RawJobTest, FailuresMapToStatuses) {
  const struct {
    int error;
    ErrorFlagWord status;
  } rows[] = {{PRT_ERR_NO_DESTINATION, ERRF_FAILED | ERRF_TIMEOUT},
              {PRT_ERR_BUSY, ERRF_FAILED | ERRF_BUSY},
              {PRT_ERR_FORBIDDEN, ERRF_FAILED | ERRF_ACCESS},
              {0x500, ERRF_FAILED | ERRF_GENERAL}};
  for (const auto& r : rows) {
    s_start_error = r.error;
    EXPECT_EQ(op(CHAN_OP_OPEN), r.status);
    EXPECT_EQ(g_os_errno, static_cast<uint32_t>(r.error));
    EXPECT_EQ(dev_.prt_opened, 0);
  }
  // A job refused at its end keeps the status for CLOSE's ERR=.
  s_start_error = 0;
  s_finish_error = PRT_ERR_FORBIDDEN;
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(op(CHAN_OP_WRITE, "X"), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), ERRF_FAILED | ERRF_ACCESS);
  EXPECT_EQ(s_job.bytes, "X");
}

TEST(PrintSystem, StatusMapping) {
  EXPECT_EQ(prt_cups_error(IPP_STATUS_ERROR_NOT_FOUND), PRT_ERR_NO_DESTINATION);
  EXPECT_EQ(prt_cups_error(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE), PRT_ERR_BUSY);
  EXPECT_EQ(prt_cups_error(IPP_STATUS_ERROR_TIMEOUT), PRT_ERR_BUSY);
  EXPECT_EQ(prt_cups_error(IPP_STATUS_ERROR_FORBIDDEN), PRT_ERR_FORBIDDEN);
  EXPECT_EQ(prt_cups_error(IPP_STATUS_ERROR_NOT_AUTHORIZED), PRT_ERR_FORBIDDEN);
  EXPECT_EQ(prt_cups_error(IPP_STATUS_ERROR_INTERNAL), IPP_STATUS_ERROR_INTERNAL);
}

// libcups is bound at the first use: a media name from the settings is
// read by the print system's own table (A4 would mean it was not bound).
TEST(PrintSystem, MediaNamedInTheSettingsIsLookedUpThroughTheBoundLibrary) {
  testsupport::TempDir temp("prt-media");
  ASSERT_TRUE(temp.ok());
  const fs::path ini = temp / "QVI.INI";
  { std::ofstream(ini) << "[Host]\nprint_media=na_letter_8.5x11in\n"; }
  char saved[sizeof g_path_settings_ini];
  std::memcpy(saved, g_path_settings_ini, sizeof saved);
  std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s", ini.c_str());
  PrtMedia media{};
  prt_page_media(&media, false);
  std::memcpy(g_path_settings_ini, saved, sizeof saved);
  fs::remove(ini);
  EXPECT_EQ(media.width, 5100);
  EXPECT_EQ(media.height, 6600);
  // No destination asked: the margins are the 10 mm a page keeps by default.
  EXPECT_EQ(media.left, PRT_DEFAULT_MARGIN);
  EXPECT_EQ(media.bottom, PRT_DEFAULT_MARGIN);
}

TEST(PrintSystem, NoPrintSystemIsAMissingDevice) {
  // A closed loopback port: nothing listens, the connection is refused at
  // once, as on a machine without a print system.
  cupsSetServer("127.0.0.1:1");
  void* job = nullptr;
  EXPECT_EQ(PRT_CUPS_SINK.start("lp1", "t", "application/vnd.cups-raw", 2, &job), PRT_ERR_NO_DESTINATION);
  EXPECT_EQ(job, nullptr);
  cupsSetServer(nullptr);
  // Only a print system that does not answer in time is busy.
  EXPECT_EQ(prt_connect_error(ETIMEDOUT), PRT_ERR_BUSY);
  EXPECT_EQ(prt_connect_error(ECONNREFUSED), PRT_ERR_NO_DESTINATION);
  EXPECT_EQ(prt_connect_error(ENOENT), PRT_ERR_NO_DESTINATION);
  EXPECT_EQ(prt_connect_error(EHOSTUNREACH), PRT_ERR_NO_DESTINATION);
}

}  // namespace
