// The record of a new key in the classic format.
#include "engines/keyindex/key_tree.h"
#include "values/memory.h"

bool key_take_record(uint64_t& target) {
  const KeyFile& file = g_key_file;
  uint32_t* words = file.words;
  // Under LOCK no other process can have taken a record since the last look.
  if (!file.locked && !file.counts_current) key_load_counts();
  if (g_key_status != 0) return false;
  uint32_t next = words[KEY_W_NEXT_RECORD];
  if (words[KEY_W_COUNT] >= file.max_records) return key_end();
  if (file.rec_len != 0) {
    uint32_t head = words[KEY_W_FREE_RECORD];
    if (head != 0) {
      if (head > next || head > file.max_records) return key_corrupt();
      uint8_t link[4];
      if (!key_read(key_record_offset(head - 1), link, 4)) return false;
      if (link[0] != 0) return key_corrupt();
      target = head - 1;
      words[KEY_W_FREE_RECORD] = mem_load_be_dword(link);
    } else {
      if (next >= file.max_records) return key_end();
      target = next;
      words[KEY_W_NEXT_RECORD] = next + 1;
    }
  }
  ++words[KEY_W_COUNT];
  *file.count = words[KEY_W_COUNT];
  // The counters were read again: the mark of the change goes on now.
  *file.mark = KIH_MARKER_CHANGING;
  return key_store_header();
}
