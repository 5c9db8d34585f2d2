// Smoke test of the PDF canvas: a fixed two-page document (text, bold,
// pitch 2, line graphics) through the escape machine; the PDF the print
// system would receive must have two pages, hold the text, and render
// page 1 close to the stored reference (8x8-pixel block means of a 50 dpi
// grey rendering). VELLUM_PDF_REFERENCE_UPDATE=1 rewrites the reference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/printer.h"
#include "terminal/prt_canvas.h"
#include "tests/support/test_temp.h"

namespace {

namespace fs = std::filesystem;

// One job's worth of state: start empties s_pdf, each write appends to it, and the test reads it
// after the page job is closed. A second job would overwrite the first.
std::string s_pdf, s_format;

int capture_start(const char*, const char*, const char* format, int, void** job) {
  s_pdf.clear();
  s_format = format;
  *job = &s_pdf;
  return 0;
}
int capture_write(void*, const uint8_t* b, size_t n) {
  s_pdf.append(reinterpret_cast<const char*>(b), n);
  return 0;
}
int capture_finish(void*) { return 0; }
void capture_cancel(void*) {}
const PrtJobSink CAPTURE = {capture_start, capture_write, capture_finish, capture_cancel};

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// so a failed start and a command that prints nothing both give an empty string, and callers judge
// by the text alone.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The shell's command -v prints something only for a name it can resolve, so non-empty output
// means the tool is there.
bool have(const char* tool) { return run(std::string("command -v ") + tool).size() > 0; }

// Block means of a binary PGM (P5, 8-bit).
std::vector<int> block_means(const std::string& pgm, int* w, int* h) {
  std::istringstream in(pgm);
  std::string magic;
  int maxval = 0;
  in >> magic >> *w >> *h >> maxval;
  // Takes exactly one whitespace byte after the maximum value. Skipping whitespace in general
  // could swallow leading pixels whose values happen to be 10 or 32.
  in.get();
  std::vector<int> out;
  if (magic != "P5" || maxval != 255) return out;
  const std::string pixels = pgm.substr(static_cast<size_t>(in.tellg()));
  if (pixels.size() < static_cast<size_t>(*w) * *h) return out;
  // Only whole blocks count: a 20-pixel width gives two columns and its last 4 pixels are ignored.
  // Blocks come out row by row, the order the reference is stored in.
  for (int by = 0; by + 8 <= *h; by += 8) {
    for (int bx = 0; bx + 8 <= *w; bx += 8) {
      int sum = 0;
      for (int y = by; y < by + 8; ++y) {
        // Without the cast a white pixel, 255, would add -1 where char is signed.
        for (int x = bx; x < bx + 8; ++x) sum += static_cast<uint8_t>(pixels[static_cast<size_t>(y) * *w + x]);
      }
      out.push_back(sum / 64);
    }
  }
  return out;
}

TEST(PdfCanvas, TwoPageDocument) {
  if (!have("pdfinfo") || !have("pdftotext") || !have("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
  testsupport::TempDir temp("pdf");
  ASSERT_TRUE(temp.ok());
  const std::string dir = temp.str();
  std::strcpy(g_path_settings_ini, (dir + "/QVI.INI").c_str());
  ASSERT_EQ(os_ini_set(g_path_settings_ini, "Host", "print_media", "iso_a4_210x297mm"), 0);
  std::strcpy(g_gui_settings.printer_font.face, "DejaVu Sans Mono");
  g_prt_job_sink = &CAPTURE;

  DeviceEntry d{};
  d.spool_mode = 3;
  d.timeout = 15;
  // The media name must be set by now, as the width checked next follows from it: 210 mm / 25.4 *
  // 600 is 4960.6, cut to 4960.
  ASSERT_EQ(prt_page_open(&d), 0);
  // A4 at 600 units per inch less the 10 mm margins on each side.
  EXPECT_EQ(d.prt_page.device_page_width, 4960 - 2 * PRT_DEFAULT_MARGIN);
  EXPECT_EQ(d.prt_page.base_line_height, 100);     // 6 lines per inch
  EXPECT_EQ(d.prt_page.base_char_width, 60);       // 10 characters per inch
  // NUL bytes need std::string(1, '\0') or an explicit length, here 11, because a plain literal
  // would end at them. "\x1b" and "B" are separate literals because B is a hex digit and would
  // join the escape.
  const std::string doc = std::string("Hello PDF\r\n") + "\x1b" "B\x01" "Bold text" "\x1b" "B" + std::string(1, '\0') +
                          "\r\n" "\x1bW\x02" "Pitch two" "\x1bW" + std::string(1, '\0') + "\r\n" +
                          std::string("\x1bG\x02\x1bG\x00\x1bG\x03\r\n", 11) + "\xc0\xc4\xc1\r\n" + "\fSecond page\r\n";
  ASSERT_EQ(prt_page_print(&d, reinterpret_cast<const uint8_t*>(doc.data()), static_cast<int>(doc.size())),
            static_cast<int>(doc.size()));
  EXPECT_EQ(prt_page_close(&d), 0);
  g_prt_job_sink = &PRT_CUPS_SINK;
  g_path_settings_ini[0] = 0;
  EXPECT_EQ(s_format, "application/pdf");
  ASSERT_EQ(s_pdf.rfind("%PDF", 0), 0u);
  const std::string file = dir + "/doc.pdf";
  std::ofstream(file, std::ios::binary) << s_pdf;

  const std::string info = run("pdfinfo '" + file + "'");
  // The 6 below is the length of "Pages:"; atoi skips the blanks that follow.
  const size_t pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  EXPECT_EQ(std::atoi(info.c_str() + pages + 6), 2) << info;
  const std::string text = run("pdftotext -layout '" + file + "' -");
  for (const char* want : {"Hello PDF", "Bold text", "Pitch two", "Second page", "\u250c\u2500\u2510"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  run("pdftoppm -gray -r 50 -f 1 -l 1 '" + file + "' '" + dir + "/page'");
  std::string pgm;
  // pdftoppm adds the page number to the given prefix, so the image is found by its extension.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pgm") {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      pgm = s.str();
    }
  }
  int w = 0, h = 0;
  const std::vector<int> blocks = block_means(pgm, &w, &h);
  // A failed rendering ends here, which also keeps the division by blocks.size() below from being
  // by zero.
  ASSERT_FALSE(blocks.empty());
  const std::string reference = std::string(VELLUM_SOURCE_ROOT) + "/tests/terminal/fixtures/pdf_page1_blocks.txt";
  const char* update = std::getenv("VELLUM_PDF_REFERENCE_UPDATE");
  // After an update the test goes on and reads the new file back, so the comparison runs in both
  // cases.
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    std::ofstream out(reference);
    out << w << " " << h << "\n";
    for (int v : blocks) out << v << "\n";
  }
  std::ifstream in(reference);
  int rw = 0, rh = 0;
  in >> rw >> rh;
  EXPECT_EQ(rw, w);
  EXPECT_EQ(rh, h);
  double diff = 0;
  int dark = 0;
  for (int v : blocks) {
    // A reference that runs out early leaves r at 255, so the remaining blocks are compared with
    // white.
    int r = 255;
    in >> r;
    diff += std::abs(r - v);
    dark += v < 250;
  }
  EXPECT_GT(dark, 10);  // something is drawn
  // The limit is on the mean: among 3000 blocks, one that is off by 200 adds only about 0.07. A
  // nearly white page could pass that way when blank, hence the count of dark blocks.
  EXPECT_LT(diff / static_cast<double>(blocks.size()), 2.0);
  // VELLUM_PDF_KEEP=FOLDER keeps a copy of the document and the page image
  // to look at; the test's own folder goes in any case.
  if (const char* keep = std::getenv("VELLUM_PDF_KEEP")) {
    // With an error code the copy reports failure without throwing, so a bad folder does not fail
    // the test.
    std::error_code ec;
    fs::copy(dir, keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
}

}  // namespace
