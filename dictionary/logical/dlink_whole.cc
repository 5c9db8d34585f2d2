// Whole records of a keyed DLINK channel (its format keeps whole records,
// the format's 'Y' flag): records under keys 0xFF + the primary key + a
// suffix the program chooses, in the data file of an 'I' file or in the
// text file beside an MSORT or SISAM pair. The program reaches them with
// KEY= beginning with 0xFF; they go with their record's REMOVE.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/dlink_internal.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr int ERR_PARAMETER = 17;
constexpr int ERR_STRING_SIZE = 46;

bool extract_family(uint8_t stmt) {
  return stmt == STMT_EXTRACT || stmt == STMT_EXTRACT_RECORD || stmt == STMT_PEXTRACT ||
         stmt == STMT_PEXTRACT_RECORD;
}

// The side that holds the whole records.
uint8_t whole_side(const DlinkOp& op) { return (op.flags & DLINK_PAIR) != 0 ? 1 : 0; }

uint32_t side_key_len(uint8_t side) {
  dict_swap_link_context(side);
  const uint32_t n = g_cur_key_len;
  dict_swap_link_context(0);
  return n;
}

bool has_prefix(const std::string& key, const std::string& prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool dlink_whole_record_key(const DlinkOp& op) {
  return g_cur_chan_link_keyed && g_opt_key_given && g_io_data_len >= 2 && g_io_buffer[0] == 0xFF &&
         op.k != DK_WHOLE_RECORD && g_cur_chan_ctx.dlink_state_a != DK_WHOLE_RECORD;
}

// The statement's operation on the whole-record key: the channel's own
// position and key number stay as they were.
int dlink_whole_record_io(DlinkOp& op) {
  if (extract_family(op.stmt)) return ERR_PARAMETER;
  const uint8_t side = whole_side(op);
  const uint32_t kl = side_key_len(side);
  if (g_io_data_len > kl) return ERR_STRING_SIZE;
  const std::string key(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
  std::string rec;
  const bool write = op.io_op == CHAN_OP_WRITE;
  if (write) {
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + op.area, 2);
    rec.assign(reinterpret_cast<const char*>(g_io_buffer + op.area + 2), n);
  }
  dict_swap_link_context(0);
  const ChannelContext data = g_cur_chan_ctx;
  const ChannelContext second = g_cur_chan_ext;
  const ErrorFlagWord st = dlink_side_call(side, op.io_op, op.stmt, &key, write ? &rec : nullptr);
  if (st == 0 && !write && op.io_op != CHAN_OP_REMOVE) {
    // The record goes where the statement reads it: after its key area.
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + kl, 2);
    if (kl != op.area) {
      if (buf_io_reserve(static_cast<size_t>(op.area > kl ? op.area : kl) + 2 + n + CHAN_KEY_AREA) != 0) {
        g_io_status = ERRF_FAILED | ERRF_CAPACITY;
      } else {
        std::memmove(g_io_buffer + op.area, g_io_buffer + kl, static_cast<size_t>(n) + 2);
      }
    }
  }
  const ErrorFlagWord result = g_io_status;
  dict_swap_link_context(0);
  g_cur_chan_ctx = data;
  g_cur_chan_ext = second;
  g_io_status = result;
  return 0;
}

ErrorFlagWord dlink_remove_whole_records(const DlinkOp& op, const std::string& primary) {
  const uint8_t side = whole_side(op);
  const uint32_t kl = side_key_len(side);
  std::string prefix(1, '\xFF');
  prefix += primary;
  if (prefix.size() > kl) prefix.resize(kl);
  // The data side's held record and its lock are the caller's: the
  // positioning reads run beside them.
  dict_swap_link_context(0);
  const ChannelContext data = g_cur_chan_ctx;
  const ChannelContext second = g_cur_chan_ext;
  if (side == 0) {
    g_cur_key_valid = 0;
    g_cur_lock_node = nullptr;
  }
  std::string first(prefix);
  first.resize(kl, '\0');
  ErrorFlagWord failed = 0;
  // A record under the lowest suffix is found by the positioning read
  // itself, which the next-key step then passes: it goes first.
  ErrorFlagWord st = dlink_side_call(side, CHAN_OP_REMOVE, STMT_WRITE, &first, nullptr);
  if (st != 0 && st != DLINK_KEY_NOT_FOUND) failed = st;
  while (failed == 0) {
    dlink_side_call(side, CHAN_OP_READ_RECORD, STMT_READ_RECORD, &first, nullptr);
    g_cur_key_valid = 0;
    g_cur_lock_node = nullptr;
    st = dlink_side_call(side, CHAN_OP_NEXT_KEY, STMT_READ_RECORD, nullptr, nullptr);
    if (st != 0) break;  // end of file: no more keys
    const std::string found(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
    if (!has_prefix(found, prefix)) break;
    st = dlink_side_call(side, CHAN_OP_REMOVE, STMT_WRITE, &found, nullptr);
    if (st != 0) failed = st;
  }
  dict_swap_link_context(0);
  g_cur_chan_ctx = data;
  g_cur_chan_ext = second;
  g_io_status = 0;
  return failed;
}
