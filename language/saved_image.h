// The image of a program as a program file holds it, and the stretch of it
// that PSAVE enciphers. The loader checks what it reads against the same
// forms the save writes.
#pragma once

#include <cstdint>
#include <vector>

// PSAVE enciphers from the first line at or after this one, at most
// STRETCH_MAX bytes.
constexpr uint16_t PROTECT_FROM_LINE = 100;
constexpr uint32_t STRETCH_MAX = 1024;

// The four compactions of g_cur_program's name tables, each when its
// table is not empty.
void prog_compact_for_save();
// The stretch PSAVE enciphers: offset from the name block and length (the
// rest of the image from the first line at or after line 100, at most 1024
// bytes). 0; 18 when no line from 100 on precedes the last line; 19 when
// the offset does not fit in the cipher block's 16 bits.
int prog_protect_stretch(uint8_t* record, uint32_t image_len, uint32_t* offset, uint32_t* length);
// The image of a record as a program file holds it: from the name block to
// the end of the last table, its length in bytes 0-2, the reference
// table's binding words zeroed.
std::vector<uint8_t> prog_saved_image(uint8_t* record);
