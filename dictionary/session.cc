// The dictionary's session state: the current format and data name, the
// dictionary state byte and the data-name error text that DNE shows.
#include <cstring>

#include "dictionary/format_table.h"

char g_dict_error_text[DICT_ERROR_TEXT_LEN] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
uint8_t g_dict_state = 0;
uint32_t g_dict_occurrence = 0;
uint32_t g_dataname_index = 0;
const uint8_t* g_cur_dataname = nullptr;
FormatBlock* g_cur_format = nullptr;

void dict_session_reset() {
  dict_format_table_reset();
  dict_logical_table_reset();
  g_link_side = 0;
  g_dict_state = 0;
  g_dict_assigning = 0;
  g_dict_occurrence = 0;
  g_fmt_local = g_fmt_link = 0;
  g_fmt_copy_count = 0;
  g_dict_walk = nullptr;
  g_cur_dataname = nullptr;
  g_dataname_index = 0;
  g_qkdbd_open = 0;
  g_qkdbd_server = 0;
  std::memset(g_dict_error_text, ' ', sizeof g_dict_error_text);
}
