// System values: the keywords that read session state inside expressions.
// Each handler takes no operand (ARG( takes one), pushes one cell and
// returns the new top; texts are built in the string work area (33 when it
// is full).
#include "interpreter/sysvalues.h"
#include "interpreter/set_verbs.h"

#include <cstring>
#include <string>

#include "interpreter/call_level.h"
#include "interpreter/ipl.h"
#include "interpreter/masks_stmt.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_verbs.h"
#include "language/program_area.h"
#include "interpreter/recovery.h"
#include "interpreter/trace.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/charmask.h"
#include "values/date.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/strings.h"
#include "values/tz.h"
#include "values/values.h"

namespace {

constexpr char SYS_TEXT[] = "MS Windows 8.7.0;W";
constexpr uint16_t CHAN_FIRST_RESERVED = 65532;

// Room for one more cell above the stack's limit (33 otherwise).
ValueCell* push_cell(ValueCell* top) {
  if (!val_check_scratch(top, 1)) return nullptr;
  // The value stack grows downward, so the new cell sits just below the old top. The caller fills
  // it, and it joins the stack only when its address is returned as the new top.
  return top - 1;
}

// A failed push hands back the top it was given; callers that push twice compare the two pointers
// to notice this.
ValueCell* push_int(ValueCell* top, int32_t v) {
  ValueCell* c = push_cell(top);
  if (c == nullptr) return top;
  val_set_int(c, v);
  return c;
}

ValueCell* push_text(ValueCell* top, const void* bytes, size_t n) {
  ValueCell* c = push_cell(top);
  if (c == nullptr) return top;
  // The length is tested as a size_t, before the casts to 32 bits below could cut it.
  if (n > STRING_MAX_LEN) {
    err_raise(33);
    return top;
  }
  uint8_t* dst = val_string_reserve(static_cast<uint32_t>(n));
  if (dst == nullptr) return top;
  std::memcpy(dst, bytes, n);
  // The cell is bound to the text only after the bytes are in place; each earlier return leaves
  // the caller's top unchanged.
  val_string_commit(c, static_cast<uint32_t>(n));
  return c;
}

ValueCell* push_byte(ValueCell* top, uint8_t b) { return push_text(top, &b, 1); }

// Channels of the index in ascending order, without 0 and the reserved ones.
template <typename F>
void for_each_open_channel(F f) {
  // Only free entries and entries without a block are skipped here. Channel 0 and the numbers from
  // 65532 up do reach f, so each caller filters them as it needs. The ascending order is that of
  // the index itself.
  for (ChannelIndexEntry* e = g_chan_index; e != nullptr && e < g_chan_index_end; ++e) {
    if (e->channel == CHAN_FREE || e->block == nullptr) continue;
    f(e->channel);
  }
}

// A null folder makes sys_value_dir raise 103.
const char* no_folder() { return nullptr; }
const char* no_text(uint32_t* length) {
  *length = 0;
  return "";
}
// A null report makes sys_value_errbuf answer with its two zero bytes.
const uint8_t* no_report(uint32_t*) { return nullptr; }
ValueCell* no_format_names(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

}  // namespace

// Values that belong to other layers are read through this table. The initialiser is positional,
// so its order must follow the fields of SysDeviceValues.
SysDeviceValues g_sys_device_values = {no_folder, no_text, no_text, no_report, no_format_names};

ValueCell* sys_value_ctl(ValueCell* top) { return push_int(top, g_ctl_value); }

ValueCell* sys_value_day(ValueCell* top) {
  uint8_t text[8];
  // A date set by SETDAY wins over the clock. Both sources fill the same 8 bytes.
  if (g_day_text_set) {
    std::memcpy(text, g_day_text, sizeof text);
  } else {
    date_day_text(text);
  }
  return push_text(top, text, sizeof text);
}

ValueCell* sys_value_dir(ValueCell* top) {
  const char* cwd = g_sys_device_values.current_folder();
  if (cwd == nullptr) {
    err_raise(103);
    return top;
  }
  return push_text(top, cwd, std::strlen(cwd));
}

ValueCell* sys_value_dne(ValueCell* top) {
  uint32_t n = 0;
  const char* text = g_sys_device_values.dict_error_text(&n);
  return push_text(top, text, n);
}

ValueCell* sys_value_dsz(ValueCell* top) {
  // Compaction comes first because the gap is measured from the heap tail as it stands afterwards.
  var_compact(2);
  return push_int(top, static_cast<int32_t>(g_strarea_limit - g_heap_tail));
}

// The unsigned ERC value is pushed as a signed integer, so 4294967295 reads as -1.
ValueCell* sys_value_erc(ValueCell* top) { return push_int(top, static_cast<int32_t>(g_erc_value)); }
ValueCell* sys_value_err(ValueCell* top) { return push_int(top, g_last_error); }
ValueCell* sys_value_esc(ValueCell* top) { return push_byte(top, 0x1B); }
ValueCell* sys_value_fdt(ValueCell* top) { return push_int(top, static_cast<int32_t>(g_fdt_count)); }

ValueCell* sys_value_och(ValueCell* top) {
  std::string out;
  for_each_open_channel([&](uint16_t ch) {
    // The console channel and the reserved numbers are left out. Each remaining channel takes two
    // bytes, high byte first: channel 258 gives the bytes 1 and 2. With no such channel open the
    // text is empty.
    if (ch == 0 || ch >= CHAN_FIRST_RESERVED) return;
    out.push_back(static_cast<char>(ch >> 8));
    out.push_back(static_cast<char>(ch));
  });
  return push_text(top, out.data(), out.size());
}

std::string sys_current_program_name() {
  std::string name;
  uint8_t* rec = g_cur_program != nullptr ? g_cur_program : g_console_program;
  // A called program keeps the whole name it was loaded by in its
  // workspace node; its name block holds only 8 characters of it.
  for (size_t i = g_call_levels.size(); i > 1; --i) {
    // The search runs from the innermost level outward and stops before level 0. The match is on
    // the program's address, so the name found is that of the running program, not merely of the
    // latest level.
    const WorkspaceNode* node = g_call_levels[i - 1].node;
    if (node != nullptr && node->block == rec) {
      name.assign(node->name, node->name_len);
      break;
    }
  }
  // Reached with an empty name when no called level matched; if there is no program at all, the
  // name stays empty.
  if (name.empty() && rec != nullptr) name = prog_name_of(rec);
  return name;
}

ValueCell* sys_value_pgn(ValueCell* top) {
  constexpr size_t PADDED = 8;
  std::string name = sys_current_program_name();
  // Short names are filled with spaces to 8 characters, so "MENU" gets four; a longer name is
  // returned whole.
  if (name.size() < PADDED) name.resize(PADDED, ' ');
  return push_text(top, name.data(), name.size());
}

ValueCell* sys_value_prc(ValueCell* top) { return push_int(top, g_precision); }

ValueCell* sys_value_prm(ValueCell* top) {
  uint8_t bytes[4];
  prm_pack(bytes);
  return push_text(top, bytes, sizeof bytes);
}

ValueCell* sys_value_psz(ValueCell* top) {
  int32_t size = 0;
  if (g_console_program != nullptr) {
    const ProgramHeader* h = prog_header(g_console_program);
    // Measures from the name block to the end of the variable names: offsets 40 and 500 with a
    // names length of 60 give 520. It is taken from the console program even while a called
    // program runs.
    size = static_cast<int32_t>(h->var_names_offset + h->var_names_length - h->name_block_offset);
  }
  return push_int(top, size);
}

ValueCell* sys_value_ptn(ValueCell* top) {
  // The configured partition size counts when there is one; a zero falls back to the limit of the
  // string work area.
  return push_int(top, static_cast<int32_t>(g_ipl_partition_size != 0 ? g_ipl_partition_size
                                                                       : g_strarea_limit));
}

ValueCell* sys_value_quo(ValueCell* top) { return push_byte(top, 0x22); }
ValueCell* sys_value_sep(ValueCell* top) { return push_byte(top, g_opt_sep_char); }
ValueCell* sys_value_sys(ValueCell* top) { return push_text(top, SYS_TEXT, sizeof SYS_TEXT - 1); }

ValueCell* sys_value_tim(ValueCell* top) {
  const int32_t seconds = sys_time_of_day();
  ValueCell* c = push_int(top, seconds);
  // An unchanged top is the only sign that the push failed; dividing then would use cells that are
  // not ours.
  if (c == top) return top;
  ValueCell* d = push_int(c, 3600);
  if (d == c) return top;
  // The seconds lie under the divisor 3600, and the division leaves hours: 5400 seconds become
  // 1.5.
  return expr_op_divide(d);
}

ValueCell* sys_value_tsm(ValueCell* top) {
  // The scan is bounded, so a name that fills all 32 bytes needs no closing zero.
  size_t n = 0;
  while (n < EXCEPTION_STATUS_SIZE && g_exception_status[n] != 0) ++n;
  return push_text(top, g_exception_status, n);
}

ValueCell* sys_value_unt(ValueCell* top) {
  // Inside a method: the number methods are given, the highest free one
  // below 65531 (as the system takes its own private channels).
  if (g_ooio_depth != 0) return push_int(top, static_cast<int32_t>(chan_free_high()));
  // The open channels below 65532 in ascending order.
  std::string chans;
  for_each_open_channel([&](uint16_t ch) {
    // Channel 0 is kept here, unlike in sys_value_och, because the search below starts from the
    // lowest open channel.
    if (ch < CHAN_FIRST_RESERVED) {
      chans.push_back(static_cast<char>(ch >> 8));
      chans.push_back(static_cast<char>(ch));
    }
  });
  const size_t count = chans.size() / 2;
  auto at = [&](size_t i) {
    // The bytes go through uint8_t so that values from 0x80 up are not sign-extended.
    return static_cast<uint32_t>(static_cast<uint8_t>(chans[2 * i]) << 8 |
                                 static_cast<uint8_t>(chans[2 * i + 1]));
  };
  if (count == 0) return push_int(top, 0);
  // Follows the unbroken run from the lowest open channel to its first gap: with 0, 1, 2 and 5
  // open the answer is 3.
  uint32_t next = at(0) + 1;
  for (size_t i = 1; i < count && at(i) == next; ++i) ++next;
  return push_int(top, static_cast<int32_t>(next));
}

ValueCell* sys_value_cmask(ValueCell* top) {
  const CharacterMask& m = num_char_mask();
  std::string out;
  // Only departures from the "." and "$" defaults are listed, so an unchanged mask gives an empty
  // text. A comma as decimal character with the currency "EUR" gives ".=,|$=EUR".
  if (m.decimal_char != '.') out = ".=,";
  const bool plain_currency = m.currency_len == 1 && m.currency[0] == '$';
  if (!plain_currency) {
    if (!out.empty()) out += '|';
    out += "$=";
    out.append(reinterpret_cast<const char*>(m.currency), m.currency_len);
  }
  return push_text(top, out.data(), out.size());
}

ValueCell* sys_value_datemask(ValueCell* top) { return push_text(top, g_date_mask, g_date_mask_len); }

ValueCell* sys_value_datestrings(ValueCell* top) {
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) out += ',';
    out.append(reinterpret_cast<const char*>(g_month_names[i]), g_month_name_lengths[i]);
  }
  for (int i = 0; i < 7; ++i) {
    // The months always come first, so every day name, even the first, needs a comma before it.
    out += ',';
    out.append(reinterpret_cast<const char*>(g_day_names[i]), g_day_name_lengths[i]);
  }
  return push_text(top, out.data(), out.size());
}

ValueCell* sys_value_pgcharbase(ValueCell* top) { return push_byte(top, g_opt_pgcharbase); }

ValueCell* sys_value_prefix(ValueCell* top) {
  uint32_t n = 0;
  const char* text = g_sys_device_values.prefix_text(&n);
  return push_text(top, text, n);
}

ValueCell* sys_value_argc(ValueCell* top) { return push_int(top, g_cmd_word_count); }

// While nonzero, sys_value_tracemode adds "|DEBUGGER" to its text.
uint8_t g_debug_program_running = 0;

ValueCell* sys_value_errbuf(ValueCell* top) {
  constexpr uint32_t END_BYTES = 2;
  static const uint8_t EMPTY[END_BYTES] = {0, 0};
  uint32_t n = 0;
  const uint8_t* report = g_sys_device_values.dict_report(&n);
  if (report == nullptr) return push_text(top, EMPTY, sizeof EMPTY);
  // The reported length leaves out the two end bytes, so a provider must keep them readable right
  // behind the report.
  return push_text(top, report, n + END_BYTES);
}

ValueCell* sys_value_fmtnl(ValueCell* top) { return g_sys_device_values.format_names(top); }

ValueCell* sys_value_hotkey(ValueCell* top) {
  uint8_t out[2 + HOTKEY_SEQ_SIZE];
  size_t n = 0;
  if (g_hotkey_seq_len != 0) {
    // Form 1 holds the sequence's length and then the whole fixed-size field, whatever that length
    // is. It takes precedence over a hot key code; with neither set the text is empty.
    out[n++] = 1;
    out[n++] = g_hotkey_seq_len;
    std::memcpy(out + n, g_hotkey_seq, HOTKEY_SEQ_SIZE);
    n += HOTKEY_SEQ_SIZE;
  } else if (g_hotkey_code != 0) {
    // Form 2 holds the code and the program field. The buffer is sized for form 1, so
    // HOTKEY_PROGRAM_SIZE must not exceed HOTKEY_SEQ_SIZE.
    out[n++] = 2;
    out[n++] = g_hotkey_code;
    std::memcpy(out + n, g_hotkey_program, HOTKEY_PROGRAM_SIZE);
    n += HOTKEY_PROGRAM_SIZE;
  }
  return push_text(top, out, n);
}

ValueCell* sys_value_tracemode(ValueCell* top) {
  const TraceState& t = g_trace_live;
  // One of the two words is always present, so each later part can start with its own bar, as in
  // "PARTIAL|SKIPCALLS|DELAY=5". A zero delay is not shown.
  std::string out = t.partial ? "PARTIAL" : "FULL";
  if (t.skip_calls) out += "|SKIPCALLS";
  if (t.skip_gosubs) out += "|SKIPGOSUBS";
  if (trace_delay(t) != 0) out += "|DELAY=" + std::to_string(trace_delay(t));
  if (g_debug_program_running) out += "|DEBUGGER";
  return push_text(top, out.data(), out.size());
}

ValueCell* bif_arg(ValueCell* top) {
  if (!val_is_number(top)) {
    err_raise(17);
    return top;
  }
  // The conversion works on a copy, so the operand on the stack is still as given when error 17 is
  // raised.
  ValueCell n = *top;
  num_demote(&n);
  // Words count from 0: with three words, 0 to 2 are valid and 3 raises 17. The kind is tested
  // first, since val_int is meant for an integer here.
  if (n.kind != VALUE_INT || val_int(&n) < 0 || val_int(&n) >= g_cmd_word_count) {
    err_raise(17);
    return top;
  }
  const char* word = g_cmd_words[val_int(&n)];
  // The word replaces the operand in its own cell, so the stack height does not change.
  val_set_string(top, word, static_cast<uint32_t>(std::strlen(word)));
  return top;
}
