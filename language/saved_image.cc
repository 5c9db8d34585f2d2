// The saved form of a program record: the image from its name block to the
// end of its last table, with the name tables compacted first and this
// session's bindings left out, and the stretch PSAVE enciphers.
#include "language/saved_image.h"

#include "language/compact.h"
#include "language/program_store.h"

int prog_protect_stretch(uint8_t* rec, uint32_t image_len, uint32_t* offset, uint32_t* length) {
  ProgramHeader* h = prog_header(rec);
  uint32_t at = h->first_line_offset;
  for (;;) {
    uint32_t hs = 0;
    const uint32_t len = prog_record_length(rec + at, &hs);
    const uint16_t line = prog_record_line(rec + at);
    if (len == 0 || line == LINE_LAST) return 18;
    if (line >= PROTECT_FROM_LINE) break;
    at += len;
  }
  *offset = at - h->name_block_offset;
  // The cipher block records the offset in 16 bits.
  if (*offset > 0xFFFF || *offset >= image_len) return 19;
  const uint32_t n = image_len - *offset;
  *length = n > STRETCH_MAX ? STRETCH_MAX : n;
  return 0;
}

std::vector<uint8_t> prog_saved_image(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  const uint32_t image_len = h->used_end - h->name_block_offset;
  std::vector<uint8_t> img(record + h->name_block_offset, record + h->used_end);
  img[0] = static_cast<uint8_t>(image_len >> 16);
  img[1] = static_cast<uint8_t>(image_len >> 8);
  img[2] = static_cast<uint8_t>(image_len);
  // The first word of a reference entry is this session's binding of the
  // name: it means nothing to the session that loads the file, which binds
  // the names afresh.
  if (h->var_refs_offset != 0) {
    for (uint32_t i = 0; i < h->var_refs_count; ++i) {
      const uint32_t at = h->var_refs_offset + 4 * i - h->name_block_offset;
      img[at] = 0;
      img[at + 1] = 0;
    }
  }
  return img;
}

void prog_compact_for_save() {
  ProgramHeader* h = prog_header(g_cur_program);
  if (h->var_refs_count != 0) prog_compact_variables();
  if (prog_header(g_cur_program)->label_count != 0) prog_compact_labels();
  if (prog_header(g_cur_program)->function_count != 0) prog_compact_functions();
  if (prog_header(g_cur_program)->format_count != 0) prog_compact_formats();
}
