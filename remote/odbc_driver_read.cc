// Reads and key functions of the ODBC-linked driver: the key-position
// machine (odbc_key_position.def) decides the request, the mapper answers
// it, the reply's image becomes the record behind the key area.
//
// g_cur_key always holds a key in its stored form; the text form that a
// request carries is made in a copy, so that a failed request never leaves
// a converted key behind to be converted again.
#include <cstring>
#include <string>

#include "dictionary/format_table.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/foreign_locks.h"
#include "remote/remote.h"
#include "remote/sql_road.h"

// Turns a read, a key lookup or a restore into one or more requests to the mapper, and turns each
// reply into a record and its key. sql_odbc_read and sql_odbc_key_op follow one path: select_key
// picks the key, key_pos_decide picks a request code and key form, prepare_key fills g_cur_key,
// and sql_odbc_read_request sends the text. Request and reply share the single frame from
// sql_odbc_frame, so a reply must be converted before the next request goes out. Results travel
// through globals: g_io_status, g_io_buffer, the current, next and prior keys, and the channel's
// pos_state.
#define RULE KEY_POS_RULE_ROW
const KeyPosRule ODBC_KEY_RULES[] = {
#include "remote/odbc_key_position.def"
};
#undef RULE
const size_t ODBC_KEY_RULE_COUNT = sizeof ODBC_KEY_RULES / sizeof ODBC_KEY_RULES[0];

// The same .def file is included a second time, now with EFFECT defined in place of RULE, so the
// rows for decisions and for their effects are kept together in one file.
#define EFFECT KEY_POS_EFFECT_ROW
const KeyPosEffect ODBC_KEY_EFFECTS[] = {
#include "remote/odbc_key_position.def"
};
#undef EFFECT
const size_t ODBC_KEY_EFFECT_COUNT = sizeof ODBC_KEY_EFFECTS / sizeof ODBC_KEY_EFFECTS[0];

namespace {

// Serves for a row that is not there, for a row found under another key, and for a key that cannot
// be made into text.
constexpr ErrorFlagWord NO_KEY = ERRF_FAILED | ERRF_KEY;

}  // namespace

// ---- shared with the write file ----------------------------------------------------

bool sql_odbc_ready(OdbcChannel** ch, FormatBlock** f) {
  *ch = sql_odbc_channel();
  *f = sql_odbc_format();
  // Callers simply return on false: the status is already set, and either pointer may then be
  // null.
  if (*ch != nullptr && *f != nullptr) return true;
  g_io_status = ERRF_FAILED | ERRF_GENERAL;
  return false;
}

// Both globals are copies of bits in pos_state, so they are out of date after a change of
// pos_state until this runs again.
void sql_odbc_sync_flags() {
  const uint8_t f = g_cur_chan_ctx.pos_state;
  g_cur_key_valid = (f & KPS_VALID) ? 1 : 0;
  g_cur_chan_key_changed = (f & KPS_KEY_CHANGED) ? 1 : 0;
}

// A length of 0 means there is no such key, and key_by_name relies on that. A text-linked channel
// has one length whatever the key number.
uint32_t sql_odbc_key_length(int key_no) {
  if (g_cur_chan_dlink_text) return g_cur_key_len;
  const OdbcChannel* ch = sql_odbc_channel();
  if (ch == nullptr || key_no < 0 || key_no >= ODBC_KEYS) return 0;
  return ch->keys[key_no].total;
}

// Returns 0, with out untouched, when the key has no text. The local copy is needed because
// sql_key_to_text converts in place. For a text-linked key of length 31, the text is the 30 bytes
// after the prefix; length 0 gives an empty text and still succeeds.
int sql_odbc_key_text(FormatBlock* f, int key_no, const uint8_t* key, uint32_t len, std::string* out) {
  uint8_t area[ODBC_KEY_AREA] = {};
  std::memcpy(area, key, len < ODBC_KEY_AREA ? len : ODBC_KEY_AREA);
  if (g_cur_chan_dlink_text) {
    // The prefix byte stays home: the text form is the key after it.
    out->assign(reinterpret_cast<const char*>(area) + (len > 0 ? 1 : 0), len > 0 ? len - 1 : 0);
    return 1;
  }
  const OdbcChannel* ch = sql_odbc_channel();
  if (ch == nullptr || key_no < 0 || key_no >= ODBC_KEYS) return 0;
  // Goes in as the stored length and comes back as the text length, which can differ once numbers
  // or dates are written out.
  uint16_t n = static_cast<uint16_t>(len);
  if (!sql_key_to_text(f, ch->keys[key_no], area, &n)) return 0;
  out->assign(reinterpret_cast<const char*>(area), n);
  return 1;
}

// out needs room for ODBC_KEY_AREA bytes whatever the key's length, since both conversions zero
// that much first. With no channel or a key number out of range, the result is 0 and out is left
// as it was.
uint16_t sql_odbc_key_of_record(FormatBlock* f, int key_no, const std::string& rec, uint8_t* out) {
  const uint8_t* r = reinterpret_cast<const uint8_t*>(rec.data());
  const uint32_t n = static_cast<uint32_t>(rec.size());
  if (g_cur_chan_dlink_text) return sql_text_key_from_record(r, n, g_cur_key_len, out);
  const OdbcChannel* ch = sql_odbc_channel();
  if (ch == nullptr || key_no < 0 || key_no >= ODBC_KEYS) return 0;
  return sql_key_from_record(f, ch->keys[key_no], r, n, out);
}

// The text-linked form finds the end of the key through g_cur_key_len, so that must be set before
// the call. Returns 0 when the image is too short for the format's fields.
int sql_odbc_image_to_record(FormatBlock* f, const uint8_t* image, uint32_t n, int first_only, std::string* rec) {
  return g_cur_chan_dlink_text ? sql_text_record_from_text(f, sql_odbc_text_key_width(), image, n, first_only, rec)
                               : sql_record_from_text(f, image, n, first_only, rec);
}

// Bytes 0-5 of the frame stay zero, bytes 6-9 hold the key number with the high byte first (key 2
// is 0, 0, 0, 2), and the key text starts at byte 10. On success the callers find the record's
// image from byte 10 of the same frame.
ErrorFlagWord sql_odbc_read_request(int code, int key_no, const std::string* key) {
  std::vector<uint8_t>& fr = sql_odbc_frame();
  fr.assign(10, 0);
  fr[6] = static_cast<uint8_t>(key_no >> 24);
  fr[7] = static_cast<uint8_t>(key_no >> 16);
  fr[8] = static_cast<uint8_t>(key_no >> 8);
  fr[9] = static_cast<uint8_t>(key_no);
  if (key != nullptr) sql_odbc_append(&fr, key->data(), key->size());
  sql_odbc_request(code);
  return g_io_status;
}

// Layout: the key area, a two-byte length, then the record. The key area is zeroed here, so a
// caller that wants a key in it must copy the key in afterwards, as sql_odbc_restore does.
void sql_odbc_put_record(const std::string& rec) {
  const uint16_t len = static_cast<uint16_t>(rec.size());
  std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
  std::memcpy(g_io_buffer + CHAN_KEY_AREA, &len, 2);
  std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, rec.data(), rec.size());
}

// Returns 1 with the locked row in rec, 0 when the row is gone, and -1 for any other failure. A
// key without text also sets the key status but returns -1, so callers must go by the result and
// not by the status.
int sql_odbc_relock(FormatBlock* f, const uint8_t* key0, uint32_t len0, std::string* rec) {
  std::string text;
  if (!sql_odbc_key_text(f, 0, key0, len0, &text)) {
    g_io_status = NO_KEY;
    return -1;
  }
  // 200 added to a read code asks for the lock, so this is the read by key, 5, sent as 205.
  if (sql_odbc_read_request(5 + 200, 0, &text) != 0) return (g_io_status & ERRF_KEY) ? 0 : -1;
  const std::vector<uint8_t>& fr = sql_odbc_frame();
  if (!sql_odbc_image_to_record(f, fr.data() + 10, static_cast<uint32_t>(fr.size() - 10), 0, rec)) {
    g_io_status = ERRF_FAILED | ERRF_DATANAME_VALUE;
    return -1;
  }
  return 1;
}

namespace {

// SRT= names a key: the first whose name equals the text, else the text as
// a key number; -1 for neither.
int key_by_name() {
  const OdbcChannel* ch = sql_odbc_channel();
  size_t n = 0;
  while (n < OPT_SRT_SIZE && g_opt_srt[n] != 0) ++n;
  for (int k = 0; ch != nullptr && k < ODBC_KEYS; ++k) {
    const size_t len = strnlen(ch->keys[k].name, sizeof ch->keys[k].name);
    // Lengths are compared before bytes, so "AB" does not match a key named "ABC". Entries with a
    // total of 0 are passed over as unused.
    if (ch->keys[k].total != 0 && len == n && std::memcmp(ch->keys[k].name, g_opt_srt, n) == 0) return k;
  }
  if (n == 0) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (g_opt_srt[i] < '0' || g_opt_srt[i] > '9') return -1;
    v = v * 10 + (g_opt_srt[i] - '0');
    // Tested after each digit, so a long run of digits ends here before v can overflow. Leading
    // zeros do no harm: "01" and "1" give the same key.
    if (v >= ODBC_KEYS) return -1;
  }
  return sql_odbc_key_length(v) != 0 ? v : -1;
}

// SRT= applied: the key number in use, or -1 (status set).
int select_key(bool* changed) {
  int key_no = g_cur_chan_ctx.sql_key_no;
  *changed = false;
  if (!g_opt_srt_given) return key_no;
  const int k = key_by_name();
  if (k < 0) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return -1;
  }
  if (k != key_no) {
    *changed = true;
    // A position in the old key's order means nothing in the new one, so a change of key starts
    // over before the first row.
    g_cur_chan_ctx.pos_state = static_cast<uint8_t>(g_cur_chan_ctx.pos_state | KPS_BEFORE_FIRST);
  }
  // The new number is only returned. sql_odbc_read stores it before its request is sent,
  // sql_odbc_key_op only once the lookup has succeeded.
  return k;
}

KeyPosOutcome outcome_of(ErrorFlagWord s) {
  if (s == 0) return KPO_SUCCESS;
  // Tested before the general failure, because an end-of-file status carries ERRF_FAILED as well.
  if ((s & ERRF_END_OF_FILE) != 0) return KPO_END_OF_FILE;
  return KPO_FAILED;
}

// The key a request carries (stored form) made ready by the decision's
// form; false when there is none to make.
void prepare_key(uint8_t form, uint32_t len) {
  // Any other form leaves g_cur_key as it is, and the request goes on from the current key.
  if (form == KPF_BLANKS) {
    std::memset(g_cur_key, 0, CHAN_KEY_AREA);
    if (g_cur_chan_dlink_text) {
      g_cur_key[0] = 255;
      std::memset(g_cur_key + 1, ' ', len > 1 ? len - 1 : 0);
    } else {
      std::memset(g_cur_key, ' ', len);
    }
  } else if (form == KPF_GIVEN) {
    std::memset(g_cur_key, 0, CHAN_KEY_AREA);
    if (g_cur_chan_dlink_text) {
      g_cur_key[0] = 255;
      // Byte 0 of the given key is skipped, since the prefix 255 takes its place; with length 31,
      // bytes 1-30 are copied.
      std::memcpy(g_cur_key + 1, g_io_buffer + 1, len > 1 ? len - 1 : 0);
    } else {
      std::memcpy(g_cur_key, g_io_buffer, len);
    }
    std::memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
  }
}

// A text-linked read followed by a whole string array: the text after the
// key, then each further part (44) until one is empty, for the array.
ErrorFlagWord text_parts(const std::string& rec, uint32_t key_len) {
  std::vector<std::string> parts;
  // The record lacks the prefix byte that key_len counts, so its text starts at key_len - 1. With
  // key_len 31, a record of 100 bytes gives the 70 bytes from offset 30, and one of 30 bytes or
  // fewer gives an empty part.
  parts.push_back(rec.size() + 1 > key_len ? rec.substr(key_len > 0 ? key_len - 1 : 0) : std::string());
  for (;;) {
    sql_odbc_frame().assign(6, 0);
    sql_odbc_request(44);
    if (g_io_status != 0) return g_io_status;
    const std::vector<uint8_t>& fr = sql_odbc_frame();
    if (fr.size() <= 10) break;
    if (parts.size() >= IO_TEXT_PARTS_MAX) return ERRF_FAILED | ERRF_ACCESS;
    parts.emplace_back(reinterpret_cast<const char*>(fr.data()) + 10, fr.size() - 10);
  }
  // Handed over only when every part has arrived; a failure on the way leaves the array empty, as
  // the caller cleared it.
  g_io_text_items = std::move(parts);
  return 0;
}

// Takes the code as the rule gives it, before 200 or 50 is added. Code 12 carries a key only in a
// key lookup, not in a read.
bool sends_key(int code, bool key_only) { return code == 5 || code == 8 || code == 9 || code == 10 || (key_only && code == 12); }

}  // namespace

void sql_odbc_read() {
  OdbcChannel* ch = nullptr;
  FormatBlock* f = nullptr;
  if (!sql_odbc_ready(&ch, &f)) return;
  const bool lock = local_stmt::locks(g_stmt_opcode);
  const bool find = local_stmt::finds(g_stmt_opcode);
  const bool back = local_stmt::backwards(g_stmt_opcode);
  int parts = 0;
  if (g_cur_chan_dlink_text) {
    g_io_text_items.clear();
    parts = chan_io_text_array_at();
    if (parts < 0) {
      g_io_status = ERRF_FAILED | ERRF_ACCESS;  // a text goes into one dimension only
      return;
    }
  }
  bool srt_changed = false;
  const int key_no = select_key(&srt_changed);
  if (key_no < 0) return;
  const uint32_t len = sql_odbc_key_length(key_no);
  g_cur_key_len = len;
  // Taken after select_key, so a FIND that changed the key by SRT= gets KPS_BEFORE_FIRST back with
  // the other flags.
  const uint8_t flags_before = g_cur_chan_ctx.pos_state;
  uint8_t saved_key[CHAN_KEY_AREA];
  std::memcpy(saved_key, g_cur_key, CHAN_KEY_AREA);
  // A held record is let go before any other read.
  if (g_cur_chan_ctx.pos_state & KPS_VALID) lock_foreign_remove(1);

  uint16_t in = 0;
  if (g_opt_ind_given) in |= KPI_IND;
  if (g_opt_key_given) in |= KPI_KEY;
  if (srt_changed) in |= KPI_SRT_CHANGED;
  if (back) in |= KPI_BACKWARD;
  if (lock) in |= KPI_LOCK;
  if (key_no == 0) in |= KPI_KEY_ZERO;
  if (find) in |= KPI_FIND;
  KeyPosState state{g_cur_chan_ctx.pos_state};
  in = key_pos_inputs(state, g_sql_odbc_pending, in);
  // Works on the local state; the channel's pos_state takes the result only near the end. The same
  // input bits go to key_pos_apply later, so the effect is chosen by the conditions the decision
  // saw.
  const KeyPosDecision d = key_pos_decide(ODBC_KEY_RULES, ODBC_KEY_RULE_COUNT, KP_READ, in, &state, &g_sql_odbc_pending);
  g_cur_chan_ctx.sql_key_no = static_cast<uint16_t>(key_no);

  ErrorFlagWord status = 0;
  bool mismatch = false;
  std::string rec;
  if (d.rule == nullptr || d.code == 105) {
    // The mapper has no statement for a read by IND=: refused as writes
    // refuse it, never sent.
    status = ERRF_FAILED | ERRF_PARAMETER;
  } else if (d.code == 0) {
    // Code 0 is a decision to send nothing: the position already tells that no row is left.
    status = ERRF_FAILED | ERRF_END_OF_FILE;
  } else {
    prepare_key(d.form, len);
    uint8_t asked[CHAN_KEY_AREA];
    std::memcpy(asked, g_cur_key, CHAN_KEY_AREA);
    std::string text;
    const bool with_key = sends_key(d.code, false);
    if (with_key && !sql_odbc_key_text(f, key_no, g_cur_key, len, &text)) {
      status = NO_KEY;
    } else {
      const int code = d.code + (lock ? 200 : 0);
      status = sql_odbc_read_request(code, key_no, with_key ? &text : nullptr);
      const std::vector<uint8_t>& fr = sql_odbc_frame();
      if (status == 0 &&
          !sql_odbc_image_to_record(f, fr.data() + 10, static_cast<uint32_t>(fr.size() - 10), 0, &rec)) {
        status = ERRF_FAILED | ERRF_DATANAME_VALUE;
      }
      uint8_t found[CHAN_KEY_AREA];
      if (status == 0) sql_odbc_key_of_record(f, key_no, rec, found);
      // The database may match more loosely than the stored bytes, for instance ignoring case and
      // answering "ABC" for "abc". Such a row counts as not found, and the mismatch has an outcome
      // of its own for the position.
      if (status == 0 && d.code == 5 && std::memcmp(found, asked, len) != 0) {
        status = NO_KEY;
        mismatch = true;
      }
      if (status == 0 && lock && d.code != 5) {
        // The sequential statement held nothing: the row found is read
        // again by key 0 with the lock and that version answers. A row
        // gone meanwhile sends the read on from that key.
        uint8_t key0[CHAN_KEY_AREA];
        const uint16_t len0 = sql_odbc_key_of_record(f, 0, rec, key0);
        for (int round = 0; round < 8; ++round) {
          std::string locked;
          const int got = sql_odbc_relock(f, key0, len0, &locked);
          if (got > 0) {
            rec = locked;
            sql_odbc_key_of_record(f, key_no, rec, found);
            status = 0;
            break;
          }
          status = g_io_status;
          if (got < 0) break;
          // Gone: the next row after the one found.
          std::string after;
          if (!sql_odbc_key_text(f, key_no, found, len, &after)) {
            status = NO_KEY;
            break;
          }
          // found still holds the vanished row's key in the order in use. The read goes on past it
          // with the lock, as 208 forward or 210 backward.
          status = sql_odbc_read_request((back ? 10 : 8) + 200, key_no, &after);
          const std::vector<uint8_t>& again = sql_odbc_frame();
          if (status != 0) break;
          if (!sql_odbc_image_to_record(f, again.data() + 10, static_cast<uint32_t>(again.size() - 10), 0, &rec)) {
            status = ERRF_FAILED | ERRF_DATANAME_VALUE;
            break;
          }
          // Both keys must follow the new row: key0 is what the next round locks, and found is
          // where it goes on from if this row vanishes too.
          sql_odbc_key_of_record(f, key_no, rec, found);
          sql_odbc_key_of_record(f, 0, rec, key0);
        }
      }
      if (status == 0) std::memcpy(g_cur_key, found, CHAN_KEY_AREA);
      // Comes last because its requests reuse the frame; the main record is already safe in rec.
      if (status == 0 && parts > 0) status = text_parts(rec, len);
    }
  }
  g_io_status = status;
  if (status == 0) {
    sql_odbc_put_record(rec);
    // Kept for a later REMOVE without KEY=, which deletes by key 0 even when the row was read by
    // another key.
    ch->key0_len = sql_odbc_key_of_record(f, 0, rec, ch->key0);
    ch->key0_valid = 1;
    if (d.code == 5 && !g_opt_key_given) std::memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
    KeyPosOutcome out = KPO_SUCCESS;
    if (lock && lock_foreign_add(1) == 0) out = KPO_FAILED;
    key_pos_apply(ODBC_KEY_EFFECTS, ODBC_KEY_EFFECT_COUNT, out, in, &state, &g_sql_odbc_pending);
  } else {
    // Without this, a REMOVE after a failed read would still act on the record of an earlier one.
    ch->key0_valid = 0;
    key_pos_apply(ODBC_KEY_EFFECTS, ODBC_KEY_EFFECT_COUNT, mismatch ? KPO_KEY_MISMATCH : outcome_of(status), in,
                  &state, &g_sql_odbc_pending);
    // The key asked for stays current (KEY( after a failed read gives the
    // next key).
    std::memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
  }
  g_cur_chan_ctx.pos_state = state.flags;
  if (find) {
    // FIND keeps the position: the key, and the flags but key number set,
    // for the mapper's own position moved to the row found; the next read
    // goes on from the key (8 or 10), not from the mapper's result set.
    std::memcpy(g_cur_key, saved_key, CHAN_KEY_AREA);
    g_cur_chan_ctx.pos_state = static_cast<uint8_t>(flags_before & ~(KPS_VALID | KPS_KEY_SET));
  }
  sql_odbc_sync_flags();
  g_io_op_flags.bits &= ~(OPMOD_LOCK_1 | OPMOD_LOCK_2 | OPMOD_LOCK_4 | OPMOD_BACKWARDS | OPMOD_KEY_SEARCH);
}

void sql_odbc_key_op(int which) {
  OdbcChannel* ch = nullptr;
  FormatBlock* f = nullptr;
  if (!sql_odbc_ready(&ch, &f)) return;
  bool srt_changed = false;
  const int old_key_no = g_cur_chan_ctx.sql_key_no;
  const int key_no = select_key(&srt_changed);
  if (key_no < 0) return;
  const uint32_t len = sql_odbc_key_length(key_no);
  // Indexed by the low two bits of which: 0 next, 1 previous, 2 last, 3 first.
  static constexpr KeyPosKind KINDS[4] = {KP_NEXT, KP_PREVIOUS, KP_LAST, KP_FIRST};
  const KeyPosKind kind = KINDS[which & 3];
  if ((g_cur_chan_ctx.pos_state & KPS_VALID) && !srt_changed && (kind == KP_NEXT || kind == KP_PREVIOUS)) {
    // The current record's key answers at once.
    std::memcpy(g_io_buffer, g_cur_key, CHAN_KEY_AREA);
    g_io_data_len = len;
    return;
  }
  uint16_t in = key_no == 0 ? KPI_KEY_ZERO : 0;
  if (kind == KP_PREVIOUS) in |= KPI_BACKWARD;
  KeyPosState state{g_cur_chan_ctx.pos_state};
  in = key_pos_inputs(state, g_sql_odbc_pending, in);
  const KeyPosDecision d = key_pos_decide(ODBC_KEY_RULES, ODBC_KEY_RULE_COUNT, kind, in, &state, &g_sql_odbc_pending);
  g_cur_chan_ctx.pos_state = state.flags;
  // Saved before prepare_key can overwrite the current key; the failure paths after it put this
  // copy back.
  std::memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
  if (d.rule == nullptr || d.code == 0) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_FILE;
    sql_odbc_sync_flags();
    return;
  }
  prepare_key(d.form, len);
  std::string text;
  const bool with_key = sends_key(d.code, true);
  if (with_key && !sql_odbc_key_text(f, key_no, g_cur_key, len, &text)) {
    std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
    g_io_status = NO_KEY;
    return;
  }
  // 50 added to a read code asks for the key lookup, so 8 goes out as 58.
  const ErrorFlagWord status = sql_odbc_read_request(d.code + 50, key_no, with_key ? &text : nullptr);
  std::string rec;
  const std::vector<uint8_t>& fr = sql_odbc_frame();
  ErrorFlagWord result = status;
  if (status == 0 &&
      !sql_odbc_image_to_record(f, fr.data() + 10, static_cast<uint32_t>(fr.size() - 10), 0, &rec)) {
    result = ERRF_FAILED | ERRF_DATANAME_VALUE;
  }
  if (result == 0) {
    if ((g_cur_chan_ctx.pos_state & KPS_VALID) == 0) {
      // rec already holds the answer, so the frame is free for this request. Its status does not
      // count, since g_io_status is set from result below.
      sql_odbc_frame().assign(6, 0);
      sql_odbc_request(27);
    }
    g_cur_chan_ctx.sql_key_no = static_cast<uint16_t>(key_no);
    uint8_t found[CHAN_KEY_AREA];
    sql_odbc_key_of_record(f, key_no, rec, found);
    std::memcpy(g_cur_next_key, found, CHAN_KEY_AREA);
    std::memcpy(g_io_buffer, found, CHAN_KEY_AREA);
    g_io_data_len = len;
    // A lookup normally leaves the current key alone: standing on "B" with "C" next, the buffer
    // and g_cur_next_key get "C" while g_cur_key stays "B". Only a position before the first row
    // takes the found key as current.
    if (g_cur_chan_ctx.pos_state & KPS_BEFORE_FIRST) std::memcpy(g_cur_key, found, CHAN_KEY_AREA);
    else std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
  } else {
    std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
    if (srt_changed) g_cur_chan_ctx.sql_key_no = static_cast<uint16_t>(old_key_no);
  }
  g_io_status = result;
  sql_odbc_sync_flags();
}

void sql_odbc_record_index() {
  FormatBlock* f = sql_odbc_format();
  std::string text;
  const int key_no = g_cur_chan_ctx.sql_key_no;
  // The text is made only to test that the current key is usable; it is not sent anywhere.
  if (f == nullptr || !sql_odbc_key_text(f, key_no, g_cur_key, sql_odbc_key_length(key_no), &text)) {
    g_io_status = NO_KEY;
    return;
  }
  // No row of a table has a record number.
  g_cur_rec_index = 0;
  g_cur_rec_index_hi = 0;
  g_cur_chan_ctx.pos_state = static_cast<uint8_t>(g_cur_chan_ctx.pos_state & ~KPS_KEY_SET);
  sql_odbc_sync_flags();
}

// Reads one row again by key 0, without a lock, and puts it in the I/O buffer. The key comes from
// KEY= or from the record now in the buffer. The current key is put back at the end, and the
// position flags are not touched.
void sql_odbc_restore() {
  OdbcChannel* ch = nullptr;
  FormatBlock* f = nullptr;
  if (!sql_odbc_ready(&ch, &f)) return;
  std::memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
  std::memset(g_cur_key, 0, CHAN_KEY_AREA);
  const uint32_t len0 = sql_odbc_key_length(0);
  if (g_opt_key_given) {
    std::memcpy(g_cur_key, g_io_buffer, len0);
  } else {
    uint16_t given = 0;
    std::memcpy(&given, g_io_buffer + CHAN_KEY_AREA, 2);
    // Copied out of the buffer, because the row read below is written over the same place.
    const std::string rec(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), given);
    sql_odbc_key_of_record(f, 0, rec, g_cur_key);
  }
  std::memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
  std::string text;
  ErrorFlagWord status = NO_KEY;
  if (sql_odbc_key_text(f, 0, g_cur_key, len0, &text)) status = sql_odbc_read_request(5, 0, &text);
  if (status == 0) {
    std::string rec;
    const std::vector<uint8_t>& fr = sql_odbc_frame();
    if (sql_odbc_image_to_record(f, fr.data() + 10, static_cast<uint32_t>(fr.size() - 10), 0, &rec)) {
      sql_odbc_put_record(rec);
    } else {
      status = ERRF_FAILED | ERRF_DATANAME_VALUE;
    }
  }
  // Must follow sql_odbc_put_record, which zeroes the key area. It runs after a failure too, so
  // the buffer then shows the key that was asked for.
  std::memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
  std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
  g_io_status = status;
}
