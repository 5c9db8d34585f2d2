// The text file driver's own vocabulary (file_text_driver itself is
// declared with the other drivers in files/files.h).
#pragma once

#include <cstdint>

// format_letter of an open-file state read as text in binary mode: lines
// end at any single CR or LF and a last line without a line end is
// returned. No statement sets it yet.
constexpr uint8_t TEXT_SUBTYPE_BINARY = 'B';
