// Fuzz target: bytes as svsqlgate receives them on a connection. Frames
// and markers are cut the way the session cuts them; each frame is checked
// (every length against the frame, copied to a buffer of its exact size so
// that a read past it is caught); checked opens become the mapper's open
// payload and its key reply, and a table state parsed from it decodes the
// following frame's payload as a wire record and as every key, and encodes
// the rows back.
#include <cstdlib>
#include <vector>

#include "remote/ffs_format.h"
#include "remote/sql_mapper.h"
#include "remote/sqlgate.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void wire_round(const SqlTableState& st, const uint8_t* p, size_t n) {
  SqlRow row;
  if (g_sql_wire_codec.record_to_row(st, p, n, &row) == 0) {
    check(row.size() == st.cols.size());
    std::string record;
    g_sql_wire_codec.row_to_record(st, row, &record);
    SqlRow again;
    g_sql_wire_codec.record_to_row(st, reinterpret_cast<const uint8_t*>(record.data()), record.size(), &again);
  }
  for (int k = 0; k < st.nkeys; ++k) {
    SqlRow key;
    if (st.keys[k].nseg == 0 || g_sql_wire_codec.key_to_values(st, st.keys[k], p, n, &key) != 0) continue;
    check(key.size() == st.keys[k].nseg);
    if (!row.empty()) sql_wire_key_of_row(st, st.keys[k], row);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SqlTableState st;
  bool have_state = false;
  size_t at = 0;
  while (at < size) {
    const long n = sqlgate_frame_size(data + at, size - at);
    if (n == SQLGATE_MARKER) {
      at += FFS_MARKER_SIZE;
      continue;
    }
    if (n <= 0 || static_cast<size_t>(n) > size - at) break;
    const size_t len = mem_load_be_word(data + at);
    check(len <= static_cast<size_t>(n) && static_cast<size_t>(n) >= FFS_MIN_FRAME);
    const std::vector<uint8_t> f(data + at, data + at + len);
    at += static_cast<size_t>(n);
    if (have_state && len > 6) wire_round(st, f.data() + 6, len - 6);
    if (sqlgate_request_check(f.data(), len) != 0) continue;
    const int code = mem_load_be_word(f.data() + FFS_RQ_CODE);
    if (code == FFS_LOGIN) {
      SqlgateLogin l;
      check(sqlgate_login_parse(f.data(), len, 3, &l) == 1);
      continue;
    }
    if (code != FFS_OPEN_AGAIN && code != FFS_OPEN_CREATE && code != FFS_OPEN_TEXT) continue;
    // A create carries either a table's whole format or a text-linked
    // channel's key fields: the request check accepts either reading.
    SqlgateOpen o;
    bool opened = sqlgate_open_payload(code, f.data() + 6, len - 6, code == FFS_OPEN_TEXT, &o) == 0;
    if (!opened && code == FFS_OPEN_CREATE) opened = sqlgate_open_payload(code, f.data() + 6, len - 6, true, &o) == 0;
    check(opened);
    const std::string keys = sqlgate_key_reply(o);
    check(!keys.empty());
    if (o.mapper_code == FFS_OPEN_TEXT) continue;
    st = SqlTableState{};
    have_state = sql_table_parse_open(reinterpret_cast<const uint8_t*>(o.payload.data()), o.payload.size(), 32,
                                      &st) == 0;
  }
  return 0;
}
