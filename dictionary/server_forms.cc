// The dictionary as a data server runs it for its clients: the request
// block of FORMAT INCLUDE and LINK INCLUDE, the two reply records built
// from a loaded format and a loaded definition, and the short open and
// close of a definition. The records are the layouts the client's loaders
// read (format_definition_format.h, logical/link_format.h).
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/format_definition_format.h"
#include "dictionary/journal/journal.h"
#include "dictionary/logical/link_format.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/qkdbd_format.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

// Flattens a loaded format or definition into one byte string: a fixed front part is sized first
// and filled at set offsets, then the variable parts are appended in the order in which the front
// part gives their lengths. The two globals hold the request and its folder, and one call empties
// both. The open and close routine takes its direction from g_dict_state, and the session-info
// writer borrows g_cur_log for a single record.
DictServerRequest g_srv_dict_request;
char g_srv_dict_folder[DICT_SERVER_FOLDER_MAX + 1];

namespace {

constexpr int ERR_NOT_LOADED = 103;
constexpr int ERR_UNDEFINED_LINK = 171;
// Left in g_dict_state when an open is given a name outside 3 to 8 characters.
constexpr uint8_t STATE_BAD_NAME = 12;

// Overwrites two bytes in place and never grows the string, so the caller sizes it first. A larger
// value keeps its low 16 bits: 70000 goes out as 4464.
void put16(std::string* r, size_t at, uint32_t v) { qk_put16(reinterpret_cast<uint8_t*>(&(*r)[at]), static_cast<uint16_t>(v)); }
void put32(std::string* r, size_t at, uint32_t v) { fdr_put32(reinterpret_cast<uint8_t*>(&(*r)[at]), v); }

}  // namespace

void dict_server_request_clear() {
  std::memset(&g_srv_dict_request, 0, sizeof g_srv_dict_request);
  std::memset(g_srv_dict_folder, 0, sizeof g_srv_dict_folder);
}

std::string dict_format_definition_record(const FormatBlock* b) {
  // The front part must have its full size before the first put, and the appended sections then
  // start exactly at FDR_SECTIONS.
  std::string r(FDR_SECTIONS, '\0');
  r[0] = static_cast<char>(b->number);
  r[1] = static_cast<char>(b->last);
  std::memcpy(&r[FDR_STATES], b->state, 3);
  r[FDR_USERS] = static_cast<char>(b->users);
  // The twelve header bytes; the alias byte stays on the server.
  const uint8_t head[FDR_HEADER_LEN] = {b->count,        b->attr_width, b->name_width,  b->lang_width,
                                        b->reserved,     b->main_byte,  b->flagged_count, b->pair_count,
                                        b->lang_flag[0], b->lang_flag[1], b->lang_flag[2], b->y_flag};
  std::memcpy(&r[FDR_HEADER], head, FDR_HEADER_LEN);
  // The three counts land at offsets 18, 20 and 22.
  for (int v = 0; v < 3; ++v) put16(&r, 18 + 2 * static_cast<size_t>(v), b->lf_uses[v]);
  put16(&r, FDR_DATA_START, b->data_start);
  put16(&r, FDR_MAIN_WORD, static_cast<uint16_t>(b->main_word));
  put32(&r, FDR_DAY, static_cast<uint32_t>(b->stamp_day));
  put32(&r, FDR_MILLIONTHS, static_cast<uint32_t>(b->stamp_millionths));
  for (int s = 0; s < FMT_SECTIONS; ++s) {
    // An absent section goes out with length 0 whatever sec_len holds. The append loop below tests
    // the same pointer, so lengths and bytes stay in step; change both together.
    put32(&r, FDR_SECTION_LENGTHS + 4 * static_cast<size_t>(s), b->sec[s] != nullptr ? b->sec_len[s] : 0);
  }
  for (int k = 0; k < FMT_ITEM_LISTS; ++k) put16(&r, FDR_ITEM_OFFSETS + 2 * static_cast<size_t>(k), b->item_off[k]);
  std::memcpy(&r[FDR_NAME], b->name, FMT_NAME_LEN);
  for (int s = 0; s < FMT_SECTIONS; ++s) {
    if (b->sec[s] != nullptr) r.append(reinterpret_cast<const char*>(b->sec[s]), b->sec_len[s]);
  }
  return r;
}

std::string dict_link_definition_record(const LogicalFileEntry* e) {
  std::string r(LDP_NAMES, '\0');
  put16(&r, 0, e->number);
  r[2] = static_cast<char>(e->last);
  r[3] = static_cast<char>(e->kind);
  // The position in this array is the byte's place in the record, so reordering it changes the
  // layout.
  const uint8_t flags[9] = {e->data_name_long, e->sort_name_long, e->sql_link,    e->layout_built, e->fixed_flag,
                            e->geometry_done,  e->t2_entry_size,  e->primary_len, e->sort_key_len};
  std::memcpy(&r[LDP_FLAGS], flags, sizeof flags);
  const uint8_t geometry[4] = {e->max_secondary_len, e->key_count, e->max_segments, e->data_key_len};
  std::memcpy(&r[LDP_GEOMETRY], geometry, sizeof geometry);
  std::memcpy(&r[LDP_CODE3], e->code3, 3);
  r[LDP_TYPE] = static_cast<char>(e->type_letter);
  for (int i = 0; i < 4; ++i) r[LDP_NAME_LENS + static_cast<size_t>(i)] = static_cast<char>(e->names.name_len[i]);
  put16(&r, LDP_REC_LEN, e->data_rec_len);
  for (int t = 0; t < LF_TABLES; ++t) {
    // As with the format's sections, a null table counts as 0 here and adds no bytes at the end.
    put32(&r, LDP_TABLE_LENS + 4 * static_cast<size_t>(t), e->table[t] != nullptr ? e->table_len[t] : 0);
  }
  put32(&r, LDP_FILE_SIZE, e->file_size);
  std::memcpy(&r[LDP_LOGICAL], e->logical_name, 8);
  std::memcpy(&r[LDP_FORMAT], e->names.format_name, 8);
  // A name field the definition never set goes as the blanks the
  // dictionary stores for an empty name.
  const bool name_b_set = std::memcmp(e->name_b, "\0\0\0\0\0\0\0\0", 8) != 0;
  // One nonzero byte among the eight is enough for the field to go out as it stands.
  std::memcpy(&r[LDP_NAME_B], name_b_set ? e->name_b : "        ", 8);
  std::memcpy(&r[LDP_NAME_C], e->name_c, 8);
  std::memcpy(&r[LDP_LINK_PROGRAM], e->link_program, 8);
  std::memcpy(&r[LDP_SERVER], e->server_name, 2);
  // Same order as name_len, whose four lengths were stored above; a reader can split the joined
  // names by nothing else, as no separator is written.
  const char* names[4] = {e->names.data_file, e->names.sort_file, e->names.text_file, e->names.table_name};
  for (int i = 0; i < 4; ++i) r.append(names[i], e->names.name_len[i]);
  for (int t = 0; t < LF_TABLES; ++t) {
    if (e->table[t] != nullptr) r.append(reinterpret_cast<const char*>(e->table[t]), e->table_len[t]);
  }
  return r;
}

// State 4 opens and state 5 closes; in another state the lookup still runs and the two format
// switches are cleared.
ValueCell* dict_logical_file_open_close_srv(ValueCell* cell) {
  if (g_dict_state == 4 && cell->kind == VALUE_STRING) {
    const uint32_t n = val_string_len(cell);
    if (n < 3 || n > 8) {
      // A two-character name, for example, ends here with error 171, before the lookup and with
      // g_fmt_local and g_fmt_link untouched.
      g_dict_state = STATE_BAD_NAME;
      dict_error(ERR_UNDEFINED_LINK);
      return cell;
    }
  }
  LogicalFileEntry* e = dict_find_logical_file(cell);
  if (g_dict_state == 4) {
    // A definition that is already loaded is not read again. Otherwise an entry is obtained first,
    // then the link is read.
    if (e == nullptr) {
      dict_get_free_logical_file();
      dict_read_link(cell);
    }
  } else if (g_dict_state == 5) {
    if (e == nullptr) err_raise(ERR_NOT_LOADED);
    // The reset takes no argument, so the entry to close is made current before it.
    g_cur_logical_file = e;
    dict_logical_file_reset();
  }
  g_fmt_local = g_fmt_link = 0;
  return cell;
}

int jrn_write_session_info(const uint8_t* info) {
  LogState* saved = g_cur_log;
  // The record goes to the journal log whatever log is current; the caller's log is put back
  // before the result is returned, also when that result reports a failure.
  g_cur_log = &g_journal_log;
  const int r = jrn_write_record(JRN_SESSION_INFO_SIZE, "BI", info, 0);
  g_cur_log = saved;
  return r;
}
