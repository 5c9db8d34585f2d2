// The page canvas of spool mode 3: a cairo PDF surface, 600 device units
// per inch. A printer whose DEV path ends in ".pdf" writes the document to
// that file (created 0600 or emptied at the open) and never meets the print
// system; any other page printer draws into a 0600 file of the user's
// runtime or temporary folder, sent to the print system as one job when
// the document ends and then removed.
//
// The machine draws on the printable area only, as on a printer whose
// device context starts at its physical offsets: the page size it sees is
// the paper less the margins, and its origin is the margins' corner.
//
// libcairo is bound at the first page document, not when the program
// starts: with the graphics libraries it pulls in it cost every session
// over a millisecond before its first prompt. Without the library a page
// document fails as a print system that does not answer.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"
#include "files/native.h"
#include "terminal/gui_settings.h"
#include "terminal/printer.h"
#include "terminal/prt_canvas.h"
#include "terminal/prt_library.h"

namespace {

// clang-format off
#define CAIRO_ENTRY_LIST(X) \
  X(cairo_create) X(cairo_destroy) X(cairo_font_extents) X(cairo_line_to) X(cairo_matrix_init_scale) \
  X(cairo_move_to) X(cairo_pdf_surface_create_for_stream) X(cairo_pdf_surface_set_size) \
  X(cairo_restore) X(cairo_save) X(cairo_scale) X(cairo_select_font_face) X(cairo_set_font_matrix) \
  X(cairo_set_line_width) X(cairo_show_page) X(cairo_show_text) X(cairo_status) X(cairo_stroke) \
  X(cairo_surface_destroy) X(cairo_surface_finish) X(cairo_surface_status) X(cairo_text_extents)
// clang-format on

struct CairoApi {
#define X(name) decltype(&::name) name;
  CAIRO_ENTRY_LIST(X)
#undef X
};

CairoApi g_cairo = {};
int g_cairo_state = 0;  // 0 not tried yet, 1 bound, -1 not available

// Binds every entry once; the library stays loaded for the session.
bool cairo_bound() {
#define X(name) {#name, reinterpret_cast<void**>(&g_cairo.name)},
  static const PrtLibraryEntry ENTRIES[] = {CAIRO_ENTRY_LIST(X)};
#undef X
  return prt_bind_library(&g_cairo_state, "libcairo.so.2", ENTRIES, sizeof ENTRIES / sizeof ENTRIES[0]);
}

constexpr double UNITS_PER_INCH = 600.0;
constexpr double POINTS_PER_UNIT = 72.0 / UNITS_PER_INCH;
// A height of 0: six lines and ten characters per inch.
constexpr double DEFAULT_LINE = UNITS_PER_INCH / 6;
constexpr double DEFAULT_CELL = UNITS_PER_INCH / 10;
constexpr char PDF_FORMAT[] = "application/pdf";

// Unicode of the code page 437 line-drawing and shade codes the machine draws.
uint32_t cp437_unicode(uint8_t c) {
  switch (c) {
    case 176: return 0x2591;
    case 177: return 0x2592;
    case 178: return 0x2593;
    case 179: return 0x2502;
    case 180: return 0x2524;
    case 186: return 0x2551;
    case 191: return 0x2510;
    case 192: return 0x2514;
    case 193: return 0x2534;
    case 194: return 0x252C;
    case 195: return 0x251C;
    case 196: return 0x2500;
    case 197: return 0x253C;
    case 205: return 0x2550;
    case 217: return 0x2518;
    case 218: return 0x250C;
    default: return c < 128 ? c : '?';
  }
}

// CP1252 bytes 0x80-0x9F; the rest is Latin-1.
constexpr uint16_t CP1252_HIGH[32] = {0x20AC, 0x003F, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x003F, 0x017D, 0x003F,
                                      0x003F, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x003F, 0x017E, 0x0178};

void put_utf8(std::string* out, uint32_t u) {
  if (u < 0x80) {
    out->push_back(static_cast<char>(u < 0x20 ? ' ' : u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | u >> 6));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | u >> 12));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

cairo_status_t write_fd(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  while (length > 0) {
    const ssize_t w = ::write(fd, data, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += w;
    length -= static_cast<unsigned int>(w);
  }
  return CAIRO_STATUS_SUCCESS;
}

std::string spool_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && access(runtime, W_OK) == 0) return runtime;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

class PdfCanvas : public PrintCanvas {
 public:
  // `spool_path` is the print system's spool file, removed with the
  // canvas; empty when the document is the printer's own PDF file.
  PdfCanvas(int fd, std::string spool_path, const PrtMedia& media)
      : fd_(fd), path_(std::move(spool_path)), media_(media) {
    surface_ = g_cairo.cairo_pdf_surface_create_for_stream(write_fd, &fd_, media_.width * POINTS_PER_UNIT,
                                                           media_.height * POINTS_PER_UNIT);
    cr_ = g_cairo.cairo_create(surface_);
    g_cairo.cairo_scale(cr_, POINTS_PER_UNIT, POINTS_PER_UNIT);
    const char* face = g_gui_settings.printer_font.face;
    face_ = face[0] != 0 ? face : "DejaVu Sans Mono";
  }
  ~PdfCanvas() override {
    if (cr_ != nullptr) g_cairo.cairo_destroy(cr_);
    if (surface_ != nullptr) g_cairo.cairo_surface_destroy(surface_);
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  bool ok() const { return g_cairo.cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }

  void set_face(const char* face) override {
    if (face[0] != 0) face_ = face;
  }

  void page_size(int32_t* width, int32_t* height) override {
    *width = media_.width - media_.left - media_.right;
    *height = media_.height - media_.top - media_.bottom;
  }
  void begin_page() override {}
  void end_page() override {
    flush_run();
    g_cairo.cairo_show_page(cr_);
  }

  void set_font(const PrinterFont& f) override {
    flush_run();
    font_ = f;
    g_cairo.cairo_select_font_face(cr_, f.line_drawing ? "DejaVu Sans Mono" : face_.c_str(),
                           f.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           f.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // The em is the character height; a positive height is the whole
    // cell, of which the em takes the part without leading.
    double em = f.height == 0 ? DEFAULT_LINE : std::abs(static_cast<double>(f.height));
    cairo_matrix_t m;
    g_cairo.cairo_matrix_init_scale(&m, em, em);
    g_cairo.cairo_set_font_matrix(cr_, &m);
    const double natural = advance();
    // A whole number of units per character, so that a run drawn at once
    // lands where the machine's cells put each character.
    double want = std::round(f.width == 0 ? (f.height == 0 ? DEFAULT_CELL : natural) : std::abs(static_cast<double>(f.width)));
    if (want < 1) want = 1;
    if (natural > 0) g_cairo.cairo_matrix_init_scale(&m, em * want / natural, em);
    g_cairo.cairo_set_font_matrix(cr_, &m);
    em_ = em;
    cairo_font_extents_t fe;
    g_cairo.cairo_font_extents(cr_, &fe);
    ascent_ = fe.ascent;
    advance_ = advance();
  }

  void measure(int32_t* line_height, int32_t* char_width) override {
    *line_height = static_cast<int32_t>(std::lround(em_));
    *char_width = static_cast<int32_t>(std::lround(advance_));
  }

  // Characters are collected into runs of one line and font and drawn
  // together: one cairo call per run instead of per character.
  void text(int32_t x, int32_t y, const uint8_t* bytes, int count, bool line_drawing) override {
    if (run_count_ > 0 && (y != run_y_ || x != run_next_x_)) flush_run();
    if (run_count_ == 0) {
      run_x_ = x;
      run_y_ = y;
      run_next_x_ = x;
    }
    for (int i = 0; i < count; ++i) {
      const uint8_t c = bytes[i];
      if (line_drawing) {
        put_utf8(&run_, cp437_unicode(c));
      } else {
        put_utf8(&run_, c >= 0x80 && c < 0xA0 ? CP1252_HIGH[c - 0x80] : c);
      }
    }
    run_count_ += count;
    run_next_x_ += static_cast<int32_t>(std::lround(advance_)) * count;
  }

  // The paper turns a quarter: the margins turn with it.
  void set_orientation(int orientation, int32_t* width, int32_t* height) override {
    flush_run();
    const bool landscape = media_.width > media_.height;
    if ((orientation == 2) != landscape) {
      const PrtMedia m = media_;
      media_ = PrtMedia{m.height, m.width, m.top, m.right, m.bottom, m.left};
    }
    g_cairo.cairo_pdf_surface_set_size(surface_, media_.width * POINTS_PER_UNIT, media_.height * POINTS_PER_UNIT);
    page_size(width, height);
  }

  int finish() override {
    flush_run();
    g_cairo.cairo_destroy(cr_);
    cr_ = nullptr;
    g_cairo.cairo_surface_finish(surface_);
    const bool written = g_cairo.cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    g_cairo.cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (!written) return EIO;
    if (path_.empty()) return fsync(fd_) == 0 || errno == EINVAL ? 0 : errno;
    return submit();
  }

 private:
  void flush_run() {
    if (run_count_ == 0) return;
    const double x = media_.left + run_x_;
    const double base = media_.top + run_y_ + ascent_;
    g_cairo.cairo_move_to(cr_, x, base);
    g_cairo.cairo_show_text(cr_, run_.c_str());
    const double width = advance_ * run_count_;
    const double stroke = em_ / 14;
    if (font_.underline) line(x, base + stroke * 2, width, stroke);
    if (font_.strike_out) line(x, base - ascent_ / 3, width, stroke);
    run_.clear();
    run_count_ = 0;
  }

  double advance() {
    cairo_text_extents_t te;
    g_cairo.cairo_text_extents(cr_, "0", &te);
    return te.x_advance;
  }

  void line(double x, double y, double width, double stroke) {
    g_cairo.cairo_save(cr_);
    g_cairo.cairo_set_line_width(cr_, stroke);
    g_cairo.cairo_move_to(cr_, x, y);
    g_cairo.cairo_line_to(cr_, x + width, y);
    g_cairo.cairo_stroke(cr_);
    g_cairo.cairo_restore(cr_);
  }

  // The whole PDF as one job of the print system.
  int submit() {
    char destination[256];
    prt_destination(destination, sizeof destination);
    void* job = nullptr;
    int e = g_prt_job_sink->start(destination, PRT_DOCUMENT_NAME, PDF_FORMAT, timeout_, &job);
    if (e != 0) return e;
    uint8_t block[16384];
    if (lseek(fd_, 0, SEEK_SET) != 0) e = errno;
    while (e == 0) {
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) e = errno;
      if (n <= 0) break;
      e = g_prt_job_sink->write(job, block, static_cast<size_t>(n));
    }
    if (e != 0) {
      g_prt_job_sink->cancel(job);
      return e;
    }
    return g_prt_job_sink->finish(job);
  }

 public:
  int timeout_ = 15;

 private:
  int fd_;
  std::string path_;
  PrtMedia media_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::string face_;
  PrinterFont font_{};
  double em_ = DEFAULT_LINE;
  double ascent_ = 0;
  std::string run_;
  int run_count_ = 0;
  int32_t run_x_ = 0, run_y_ = 0, run_next_x_ = 0;
  double advance_ = DEFAULT_CELL;
};

}  // namespace

namespace {

// The printer's own PDF file: its DEV path, when that ends in ".pdf" (in
// any case), as the OS names it.
bool pdf_file_of(const DeviceEntry* printer, std::string* path) {
  const int n = printer->argument_length;
  if (n < 4 || strncasecmp(printer->argument + n - 4, ".pdf", 4) != 0) return false;
  char native[OS_PATH_MAX];
  if (file_os_native_path(printer->argument, printer->argument_length, native, sizeof native) != 0) return false;
  *path = native;
  return !path->empty();
}

}  // namespace

PrintCanvas* prt_pdf_canvas_new(DeviceEntry* printer, int* error) {
  if (!cairo_bound()) {
    *error = PRT_ERR_BUSY;
    return nullptr;
  }
  std::string file;
  const bool own_file = pdf_file_of(printer, &file);
  int fd;
  if (own_file) {
    do {
      fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    file.clear();
  } else {
    file = spool_folder() + "/vellum-print-XXXXXX";
    fd = mkostemp(file.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  PrtMedia media{};
  prt_page_media(&media, !own_file);
  auto* canvas = new PdfCanvas(fd, file, media);
  canvas->timeout_ = printer->printer_timeout != 0 ? printer->printer_timeout : printer->timeout;
  if (!canvas->ok()) {
    delete canvas;
    *error = EIO;
    return nullptr;
  }
  return canvas;
}
