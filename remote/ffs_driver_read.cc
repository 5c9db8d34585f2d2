// Reads of a foreign-file channel: READ, PREAD, FIND, EXTRACT and their
// RECORD forms, the key functions (KEY( and the others) and IND(. Which
// request a read sends is the key-position machine's decision
// (key_position.def); this file carries it out: the key in its text form,
// the request, the reply converted back, and the position and the lock
// list after it.
#include <cstring>
#include <string>

#include "files/files.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/ffs_driver.h"
#include "remote/ffs_request.h"
#include "remote/foreign_locks.h"

namespace {

constexpr uint32_t READ_MODIFIERS = OPMOD_LOCK_2 | OPMOD_BACKWARDS | OPMOD_KEY_SEARCH;

// The current key in its text form for a request, remembering the key
// length to put back after it.
struct TextKey {
  bool done = false;
  uint32_t saved_len = 0;
  uint8_t stored[CHAN_KEY_AREA];  // the key as the channel holds it
  bool convert(const FfsChannel& ch) {
    if (done) return true;
    saved_len = g_cur_key_len;
    std::memcpy(stored, g_cur_key, CHAN_KEY_AREA);
    uint32_t len = g_cur_key_len;
    if (!net_ffs_key_to_wire(ch, ch.keys[static_cast<size_t>(ch.key_no)], g_cur_key, &len,
                             ch.text ? 1 : 0)) {
      return false;
    }
    g_cur_key_len = len;
    done = true;
    return true;
  }
  void restore() {
    if (done) g_cur_key_len = saved_len;
  }
};

// A read request of `code` for the key in use: the reply's status in
// g_io_status, its record converted into *rec.
void read_request(FfsChannel& ch, uint16_t code, std::string* rec) {
  uint8_t position[FFS_POSITION_TEXT];
  net_ffs_position_text(static_cast<uint16_t>(g_cur_rec_index_hi), g_cur_rec_index, position);
  const uint32_t key_len = g_cur_key_len < FFS_KEY_AREA ? g_cur_key_len : FFS_KEY_AREA;
  if (buf_io_reserve(FFS_RQ_KEY + FFS_KEY_AREA) != 0) {
    g_io_status = FFS_NO_ROOM;
    return;
  }
  // A text-linked key travels without its prefix byte.
  const uint32_t skip = ch.text && key_len > 0 ? 1 : 0;
  if (net_ffs_read_frame(g_io_buffer, g_io_buffer_cap, code, g_channel_no,
                         static_cast<uint32_t>(ch.key_no), g_cur_key + skip, key_len - skip,
                         position) == 0) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  net_ffs_transact();
  if (g_io_status != 0) return;
  const uint32_t n = mem_load_be_word(g_io_buffer + FFS_RP_LENGTH) - FFS_REPLY_HEADER;
  const uint16_t base = static_cast<uint16_t>(code % FFS_LOCK_OFFSET);
  if (ch.text) {
    if (!net_ffs_text_record_from_wire(ch, g_io_buffer + FFS_RP_BODY, n, rec)) {
      g_io_status = FFS_LINK_FAILED;
    }
  } else if (!net_ffs_record_from_wire(ch, g_io_buffer + FFS_RP_BODY, n, base == FFS_READ_UPDATE,
                                       rec)) {
    // A reply that does not fit the record is refused, not cut.
    g_io_status = FFS_LINK_FAILED;
  }
}

// The record behind the key area of the I/O buffer, its length in front.
bool put_record(const std::string& rec, uint32_t key_area) {
  const size_t need = key_area + 2 + rec.size();
  if (rec.size() > UINT16_MAX || buf_io_reserve(need) != 0) return false;
  std::memset(g_io_buffer, 0, key_area);
  const uint16_t len = static_cast<uint16_t>(rec.size());
  std::memcpy(g_io_buffer + key_area, &len, 2);
  std::memcpy(g_io_buffer + key_area + 2, rec.data(), rec.size());
  return true;
}

void sync_flags(const FfsChannel& ch) { g_cur_key_valid = (ch.pos.flags & KPS_VALID) ? 1 : 0; }

// The key of a record under key `key_no`, into out.
uint32_t key_of(const FfsChannel& ch, int key_no, const std::string& rec, uint8_t* out) {
  const auto* r = reinterpret_cast<const uint8_t*>(rec.data());
  const uint32_t n = static_cast<uint32_t>(rec.size());
  if (ch.text) {
    std::memset(out, 0, FFS_KEY_AREA);
    const uint32_t klen = g_cur_key_len < FFS_KEY_AREA ? g_cur_key_len : FFS_KEY_AREA;
    if (klen == 0) return 0;
    out[0] = 255;
    for (uint32_t k = 0; k + 1 < klen; ++k) out[k + 1] = k < n ? r[k] : 0;
    return klen;
  }
  return net_ffs_key_from_record(ch, ch.keys[static_cast<size_t>(key_no)], r, n, out);
}

}  // namespace

uint32_t net_ffs_key_length(const FfsChannel& ch) {
  if (ch.keys.empty() || ch.key_no < 0 || static_cast<size_t>(ch.key_no) >= ch.keys.size())
    return 0;
  const uint32_t len = ch.keys[static_cast<size_t>(ch.key_no)].length + (ch.text ? 2u : 0u);
  return len < FFS_KEY_AREA ? len : FFS_KEY_AREA;
}

void net_ffs_read() {
  FfsChannel& ch = *ffs_channel();
  if (local_stmt::locks(g_stmt_opcode)) g_io_op_flags.bits |= OPMOD_LOCK_2;
  if (local_stmt::finds(g_stmt_opcode)) g_io_op_flags.bits |= OPMOD_KEY_SEARCH;
  if (local_stmt::backwards(g_stmt_opcode)) g_io_op_flags.bits |= OPMOD_BACKWARDS;
  const bool lock = (g_io_op_flags.bits & OPMOD_LOCK_2) != 0;
  const bool find = (g_io_op_flags.bits & OPMOD_KEY_SEARCH) != 0;
  const bool back = (g_io_op_flags.bits & OPMOD_BACKWARDS) != 0;
  struct ClearModifiers {
    ~ClearModifiers() { g_io_op_flags.bits &= ~READ_MODIFIERS; }
  } clear_modifiers;
  // A text-linked read followed by a whole string array takes the text's
  // parts into it; an array of another shape is refused before any request.
  int parts = 0;
  if (ch.text) {
    g_io_text_items.clear();
    parts = chan_io_text_array_at();
    if (parts < 0) {
      g_io_status = FFS_BAD_ARRAY;
      return;
    }
  }
  uint16_t in = 0;
  if (lock) in |= KPI_LOCK;
  if (find) in |= KPI_FIND;
  if (back) in |= KPI_BACKWARD;
  if (g_opt_ind_given) in |= KPI_IND;
  if (g_opt_key_given) in |= KPI_KEY;
  if (g_opt_srt_given) {
    const int k = net_ffs_key_by_name(ch.keys.data(), static_cast<int>(ch.keys.size()), g_opt_srt,
                                      OPT_SRT_SIZE);
    if (k < 0) {
      g_io_status = FFS_BAD_OPTION;
      return;
    }
    if (k != ch.key_no) {
      ch.key_no = k;
      ch.pos.flags |= KPS_BEFORE_FIRST;
      g_cur_key_len = net_ffs_key_length(ch);
      in |= KPI_SRT_CHANGED;
    }
  }
  if (ch.key_no == 0) in |= KPI_KEY_ZERO;
  const uint32_t key_len = g_cur_key_len;
  uint8_t asked[FFS_KEY_AREA];
  std::memcpy(asked, g_io_buffer, key_len < FFS_KEY_AREA ? key_len : FFS_KEY_AREA);
  if (find) std::memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
  if (ch.text && g_opt_key_given) std::memcpy(g_cur_prior_key, asked, key_len);
  TextKey text_key;
  if (ch.pos.flags & KPS_VALID) {
    if (g_opt_key_given) {
      std::memset(g_cur_key, 0, CHAN_KEY_AREA);
      std::memcpy(g_cur_key, asked, key_len);
    } else if (!text_key.convert(ch)) {
      g_io_status = FFS_NO_KEY;
      return;
    }
    lock_foreign_remove(1);
  }
  in = key_pos_inputs(ch.pos, g_ffs_pending, in);
  const KeyPosDecision d =
      key_pos_decide(FFS_KEY_RULES, FFS_KEY_RULE_COUNT, KP_READ, in, &ch.pos, &g_ffs_pending);
  if (d.rule == nullptr) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  switch (d.form) {
    case KPF_GIVEN:
      std::memset(g_cur_key, 0, CHAN_KEY_AREA);
      std::memcpy(g_cur_key, asked, key_len);
      std::memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
      break;
    case KPF_BLANKS:
      std::memset(g_cur_key, 0, CHAN_KEY_AREA);
      std::memset(g_cur_key, ' ', key_len);
      if (ch.text && key_len > 0) g_cur_key[0] = 255;
      break;
    default:
      break;
  }
  std::string rec;
  if (d.code == 0) {
    g_io_status = FFS_EOF;
  } else {
    const uint16_t code = d.code;
    if ((code == FFS_READ_KEY || code == FFS_READ_AFTER || code == FFS_READ_AFTER_MISS ||
         code == FFS_READ_BEFORE) &&
        !text_key.convert(ch)) {
      g_io_status = FFS_NO_KEY;
      return;
    }
    read_request(ch, static_cast<uint16_t>(code + (lock ? FFS_LOCK_OFFSET : 0)), &rec);
  }
  text_key.restore();
  KeyPosOutcome outcome = KPO_SUCCESS;
  uint8_t got[FFS_KEY_AREA];
  uint32_t got_len = 0;
  if (g_io_status == 0) {
    if (d.code == FFS_READ_KEY && !g_opt_key_given)
      std::memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
    got_len = key_of(ch, ch.key_no, rec, got);
    if (d.code == FFS_READ_KEY && g_opt_key_given) {
      const bool same = ch.text
                            ? got_len >= 1 && key_len >= 1 &&
                                  std::memcmp(got + 1, g_cur_prior_key + 1, key_len - 1) == 0
                            : std::memcmp(got, asked, key_len < got_len ? key_len : got_len) == 0;
      if (!same) {
        g_io_status = FFS_NO_KEY;
        outcome = KPO_KEY_MISMATCH;
      }
    }
  } else {
    outcome = (g_io_status & ERRF_END_OF_FILE) ? KPO_END_OF_FILE : KPO_FAILED;
  }
  if (outcome == KPO_SUCCESS && parts > 0) {
    const ErrorFlagWord e = net_ffs_text_parts(ch, rec);
    if (e != 0) {
      g_io_status = e;
      outcome = KPO_FAILED;
    }
  }
  if (outcome == KPO_SUCCESS) {
    std::memcpy(g_cur_key, got, CHAN_KEY_AREA);
    if (ch.key_no == 0) {
      std::memcpy(ch.read_key0, got, FFS_KEY_AREA);
    } else {
      key_of(ch, 0, rec, ch.read_key0);
    }
    if (!put_record(rec, CHAN_KEY_AREA)) {
      g_io_status = FFS_NO_ROOM;
      return;
    }
    key_pos_apply(FFS_KEY_EFFECTS, FFS_KEY_EFFECT_COUNT, outcome, in, &ch.pos, &g_ffs_pending);
    if (lock && !lock_foreign_add(1)) ch.pos.flags &= static_cast<uint8_t>(~KPS_VALID);
    sync_flags(ch);
    return;
  }
  const ErrorFlagWord failure = g_io_status;
  // The key goes back to its stored form: the key asked for, which the next
  // read goes on from (the next key may be older than the key just sent).
  if (text_key.done) std::memcpy(g_cur_key, text_key.stored, CHAN_KEY_AREA);
  if (find) std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);  // FIND keeps the position
  if (buf_io_reserve(CHAN_KEY_AREA + 2) == 0)
    std::memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
  key_pos_apply(FFS_KEY_EFFECTS, FFS_KEY_EFFECT_COUNT, outcome, in, &ch.pos, &g_ffs_pending);
  sync_flags(ch);
  g_io_status = failure;
}

void net_ffs_key_op(int which) {
  FfsChannel& ch = *ffs_channel();
  static constexpr KeyPosKind KINDS[] = {KP_NEXT, KP_PREVIOUS, KP_LAST, KP_FIRST};
  const KeyPosKind kind = KINDS[which & 3];
  std::memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
  int target = ch.key_no;
  if (g_opt_srt_given) {
    target = net_ffs_key_by_name(ch.keys.data(), static_cast<int>(ch.keys.size()), g_opt_srt,
                                 OPT_SRT_SIZE);
    if (target < 0) {
      g_io_status = FFS_BAD_OPTION;
      return;
    }
  }
  const int in_use = ch.key_no;
  uint16_t in = kind == KP_PREVIOUS ? KPI_BACKWARD : 0;
  if (ch.key_no == 0) in |= KPI_KEY_ZERO;
  const bool held = (ch.pos.flags & KPS_VALID) != 0;
  uint16_t code = 0;
  uint8_t form = KPF_NONE;
  if (held && target == in_use && (kind == KP_NEXT || kind == KP_PREVIOUS)) {
    // The record the channel holds answers with its own key.
    if (buf_io_reserve(CHAN_KEY_AREA + 2) != 0) {
      g_io_status = FFS_NO_ROOM;
      return;
    }
    std::memcpy(g_io_buffer, g_cur_key, CHAN_KEY_AREA);
    g_io_data_len = g_cur_key_len;
    return;
  }
  if (held && target != in_use) {
    code = FFS_READ_KEY;  // the held record again, by its key
    form = KPF_CURRENT;
  } else {
    const KeyPosDecision d =
        key_pos_decide(FFS_KEY_RULES, FFS_KEY_RULE_COUNT, kind,
                       key_pos_inputs(ch.pos, g_ffs_pending, in), &ch.pos, &g_ffs_pending);
    if (d.rule == nullptr) {
      g_io_status = FFS_LINK_FAILED;
      return;
    }
    code = d.code;
    form = d.form;
    if (kind == KP_FIRST && target != 0) code = FFS_READ_FIRST;
  }
  if (target != in_use && held) ch.pos.flags &= static_cast<uint8_t>(~KPS_KEY_SET);
  ch.key_no = code == FFS_READ_KEY ? in_use : target;
  g_cur_key_len = net_ffs_key_length(ch);
  if (form == KPF_BLANKS) {
    std::memset(g_cur_key, 0, CHAN_KEY_AREA);
    std::memset(g_cur_key, ' ', g_cur_key_len);
    if (ch.text && g_cur_key_len > 0) g_cur_key[0] = 255;
  }
  std::string rec;
  TextKey text_key;
  if (code == 0) {
    g_io_status = FFS_EOF;
  } else {
    if ((code == FFS_READ_KEY || (code >= FFS_READ_AFTER && code <= FFS_READ_FIRST)) &&
        !text_key.convert(ch)) {
      g_io_status = FFS_NO_KEY;
    } else {
      read_request(ch, static_cast<uint16_t>(code + FFS_KEY_FN_OFFSET), &rec);
      // The server's position has moved to the key answered: a read after
      // a KEY= miss can no longer step from where the miss left it (9, 11)
      // and goes from the key asked for instead.
      g_ffs_pending = {0, 0};
    }
    text_key.restore();
  }
  if (g_io_status == 0) {
    uint8_t got[FFS_KEY_AREA];
    ch.key_no = target;
    g_cur_key_len = net_ffs_key_length(ch);
    key_of(ch, target, rec, got);
    std::memcpy(g_cur_next_key, got, CHAN_KEY_AREA);
    if (buf_io_reserve(CHAN_KEY_AREA + 2) == 0) std::memcpy(g_io_buffer, got, CHAN_KEY_AREA);
  }
  ch.key_no = in_use;
  if ((ch.pos.flags & KPS_BEFORE_FIRST) == 0)
    std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
  g_cur_key_len = net_ffs_key_length(ch);
  g_io_data_len = net_ffs_key_length(ch);
  sync_flags(ch);
}

void net_ffs_record_position() {
  FfsChannel& ch = *ffs_channel();
  std::memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
  TextKey text_key;
  if (!text_key.convert(ch)) {
    g_io_status = FFS_NO_KEY;
    return;
  }
  const uint32_t skip = ch.text && g_cur_key_len > 0 ? 1 : 0;
  if (buf_io_reserve(FFS_RQ_KEY + FFS_KEY_AREA) != 0) {
    g_io_status = FFS_NO_ROOM;
  } else if (net_ffs_read_frame(g_io_buffer, g_io_buffer_cap, FFS_POSITION_OF_KEY, g_channel_no,
                                static_cast<uint32_t>(ch.key_no), g_cur_key + skip,
                                g_cur_key_len - skip, nullptr) == 0) {
    g_io_status = FFS_LINK_FAILED;
  } else {
    net_ffs_transact();
  }
  text_key.restore();
  if (g_io_status == 0) {
    uint16_t high = 0;
    uint32_t low = 0;
    const uint16_t len = mem_load_be_word(g_io_buffer + FFS_RP_LENGTH);
    if (len < FFS_RP_BODY + FFS_POSITION_TEXT ||
        !net_ffs_position_value(g_io_buffer + FFS_RP_BODY, &high, &low)) {
      g_io_status = FFS_LINK_FAILED;
    } else {
      g_cur_rec_index_hi = high;
      g_cur_rec_index = low;
      ch.pos.flags &= static_cast<uint8_t>(~KPS_KEY_SET);
    }
  }
  std::memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
}
