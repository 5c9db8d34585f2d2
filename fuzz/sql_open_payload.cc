// Fuzz target: arbitrary bytes as the SQL mapper's open payload (the
// columns, array spreading and key descriptions of a table state), then
// the rest of the input as a record and as a key of every key of the state
// read through the in-process codec, and the statements generated from
// them. A payload the parser takes must leave a state whose every key
// segment names a column.
#include <cstdlib>

#include "remote/sql_mapper.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = data[0] < size ? data[0] : size - 1;
  const uint8_t* payload = data + 1;
  const size_t payload_len = split;
  const uint8_t* rest = data + 1 + split;
  const size_t rest_len = size - 1 - split;
  SqlTableState st;
  if (sql_table_parse_open(payload, payload_len, 16, &st) != 0) return 0;
  check(!st.cols.empty() && st.nkeys >= 1 && st.nkeys <= SQL_KEYS_MAX);
  for (int k = 0; k < st.nkeys; ++k) {
    for (int i = 0; i < st.keys[k].nseg; ++i) check(st.keys[k].seg[i].col < st.cols.size());
  }
  SqlRow row;
  if (g_sql_image_codec.record_to_row(st, rest, rest_len, &row) == 0) {
    check(row.size() == st.cols.size());
    std::string record;
    g_sql_image_codec.row_to_record(st, row, &record);
    sql_gen_insert(st, row, '"');
    sql_gen_update(st, row, '"');
  }
  for (uint32_t k = 0; k < st.nkeys; ++k) {
    SqlRow key;
    if (st.keys[k].nseg == 0 || g_sql_image_codec.key_to_values(st, st.keys[k], rest, rest_len, &key) != 0) continue;
    check(key.size() == st.keys[k].nseg);
    for (const int code : {5, 8, 9, 10, 11, 12, 13, 22}) sql_gen_read(st, code, k, st.keys[k].nseg, key, 1, '"');
  }
  sql_gen_create(st, SqlTypeNames{}, 1, '"');
  return 0;
}
