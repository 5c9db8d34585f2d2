// The page canvas the printer escape machine draws on (spool mode 3): a
// PDF surface in the product, a recording canvas in tests.
#pragma once

#include <cstdint>

#include "interpreter/device.h"

class PrintCanvas {
 public:
  virtual ~PrintCanvas() = default;
  // The page size of the current orientation, device units.
  virtual void page_size(int32_t* width, int32_t* height) = 0;
  virtual void begin_page() = 0;
  virtual void end_page() = 0;
  // The text face of the document, given once before its first font:
  // empty keeps the canvas's own default.
  virtual void set_face(const char* /*face*/) {}
  // Selects a font; a height of 0 is the face's default cell (6 lines and
  // 10 characters per inch).
  virtual void set_font(const PrinterFont& font) = 0;
  // Line height and average character width of the selected font.
  virtual void measure(int32_t* line_height, int32_t* char_width) = 0;
  // Bytes at (x, y), the top of the cell: CP1252 text, or code page 437
  // line-drawing codes when `line_drawing` is set.
  virtual void text(int32_t x, int32_t y, const uint8_t* bytes, int count, bool line_drawing) = 0;
  // Changes the orientation (1 portrait, 2 landscape) and answers the new
  // page size.
  virtual void set_orientation(int orientation, int32_t* width, int32_t* height) = 0;
  // Ends the document and hands it to the print system: 0 or an error
  // number (printer.h). The canvas is deleted by the caller afterwards.
  virtual int finish() = 0;
};

// Makes the canvas of a page document: null with *error set when it
// cannot be made. The PDF canvas by default; tests install their own.
extern PrintCanvas* (*g_prt_canvas_factory)(DeviceEntry* printer, int* error);
PrintCanvas* prt_pdf_canvas_new(DeviceEntry* printer, int* error);
