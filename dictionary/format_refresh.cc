// The refresh of a loaded format whose dictionary definition changed: the
// new definition is included into a block of its own, every value whose
// data name survives is carried over, and the new contents take the old
// block's place, so that every program slot naming the old number reads
// the new definition.
//
// Invariants while g_fmt_refreshing is set:
//  1. The old block carries the placeholder name (two zero bytes and
//     "dnshfl"), which no reference matches; its name is in g_refresh_name.
//  2. The new block is bound by no program slot: the internal include
//     binds a temporary slot only.
//  3. Any way out before the move (a raised error included) gives the old
//     block its name back and releases the new block: the old block is
//     left whole.
#include <cstring>
#include <initializer_list>

#include "dictionary/dataname_internal.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "values/errors.h"

uint32_t g_fmt_refresh_wait = 100;

namespace {

constexpr char PLACEHOLDER[FMT_NAME_LEN] = {'\0', '\0', 'd', 'n', 's', 'h', 'f', 'l'};

char g_refresh_name[FMT_NAME_LEN];
FormatBlock* g_refresh_old = nullptr;
FormatBlock* g_refresh_new = nullptr;

// The statement state an internal FORMAT statement changes, put back on
// every way out.
class StatementHold {
 public:
  StatementHold()
      : local_(g_fmt_local), link_(g_fmt_link), opcode_(g_stmt_opcode), opt_given_(g_opt_opt_given),
        opt_len_(g_opt_opt_len), top_(g_vstack_top) {}
  ~StatementHold() {
    g_fmt_local = local_;
    g_fmt_link = link_;
    g_stmt_opcode = opcode_;
    g_opt_opt_given = opt_given_;
    g_opt_opt_len = opt_len_;
    g_vstack_top = top_;
  }
  StatementHold(const StatementHold&) = delete;
  StatementHold& operator=(const StatementHold&) = delete;

 private:
  uint8_t local_, link_, opcode_, opt_given_;
  uint32_t opt_len_;
  ValueCell* top_;
};

// Runs the FORMAT statement internally; the caller's selectors and option
// state survive it.
void run_format(ValueCell* name, uint8_t block, FormatVariant v, int op) {
  StatementHold hold;
  ValueCell* cells = dict_scratch(g_vstack_top, 3);
  if (cells == nullptr) return;
  ValueCell* top = cells;
  val_set_int(&top[2], op);
  dict_make_format_ref(&top[1], 0, block, static_cast<uint16_t>(FREF_DIRECT | (v == FVAR_LOCAL ? FREF_LOCAL : 0)));
  if (name != nullptr) {
    top[0] = *name;
  } else {
    ++top;
  }
  g_vstack_top = top;
  g_opt_opt_given = 0;
  g_opt_opt_len = 0;
  g_stmt_opcode = 0;
  verb_format(top);
}

// A string cell holding the prefix of variant v and the block's name.
bool name_cell(ValueCell* out, const char* name, FormatVariant v) {
  char text[1 + FMT_NAME_LEN];
  uint32_t n = 0;
  text[n++] = v == FVAR_LOCAL ? '%' : '#';
  for (int i = 0; i < FMT_NAME_LEN && name[i] != ' '; ++i) text[n++] = name[i];
  val_set_string(out, text, n);
  return out->kind == VALUE_STRING;
}

void select_variant(FormatVariant v) {
  g_fmt_local = v == FVAR_LOCAL;
  g_fmt_link = v == FVAR_LINK;
}

// Carries the values of variant v from the old block into the new one,
// data name by data name, and the variant's state with them.
void carry_values(FormatBlock* from, FormatBlock* to, FormatVariant v) {
  select_variant(v);
  for (uint32_t n = 1; n <= to->count; ++n) {
    const uint8_t* name = to->sec[FSEC_NAMES] + (n - 1) * to->name_width;
    const int sn = dict_find_dataname_index(from, name, FMT_DATANAME_LEN);
    if (sn == 0) continue;
    g_cur_format = to;
    g_cur_format_no = to->number;
    dict_copy_dataname(to, from, v == FVAR_LOCAL, v == FVAR_LOCAL, 0, 0, static_cast<int>(n), sn);
  }
  g_cur_format = to;
  g_cur_format_no = to->number;
  dict_set_format_type(from->state[v] >= 6 ? 3 : from->state[v]);
}

// Puts the new block's contents into the old block's place (keeping the old
// number and last mark) and frees the new place.
void move_block(FormatBlock* old_block, FormatBlock* new_block) {
  const uint8_t old_number = old_block->number, old_last = old_block->last;
  const uint8_t new_number = new_block->number, new_last = new_block->last;
  *old_block = *new_block;
  old_block->number = old_number;
  old_block->last = old_last;
  std::memset(new_block, 0, sizeof *new_block);
  new_block->number = new_number;
  new_block->last = new_last;
  std::memset(new_block->name, ' ', FMT_NAME_LEN);
  new_block->state[FVAR_GLOBAL] = 4;
}

// The old block takes the placeholder name; its own name waits in
// g_refresh_name.
void begin(FormatBlock* old_block, FormatBlock* new_block) {
  std::memcpy(g_refresh_name, old_block->name, FMT_NAME_LEN);
  std::memcpy(old_block->name, PLACEHOLDER, FMT_NAME_LEN);
  g_refresh_old = old_block;
  g_refresh_new = new_block;
  g_fmt_refreshing = 1;
}

// The new contents in the old place, the old number current, the
// selectors back, and the refresh's pause.
int finish(FormatBlock* old_block, FormatBlock* new_block, uint8_t local, uint8_t link) {
  move_block(old_block, new_block);
  g_cur_format = old_block;
  g_cur_format_no = old_block->number;
  g_fmt_local = local;
  g_fmt_link = link;
  if (g_fmt_refresh_wait != 0) os_wait_pumping(static_cast<int>(g_fmt_refresh_wait));
  return 0;
}

class RefreshScope {
 public:
  RefreshScope() = default;
  ~RefreshScope() { dict_refresh_unwind(); }
  RefreshScope(const RefreshScope&) = delete;
  RefreshScope& operator=(const RefreshScope&) = delete;
};

}  // namespace

void dict_refresh_unwind() {
  if (!g_fmt_refreshing) return;
  g_fmt_refreshing = 0;
  FormatBlock* old_block = g_refresh_old;
  FormatBlock* new_block = g_refresh_new;
  g_refresh_old = g_refresh_new = nullptr;
  if (old_block != nullptr && std::memcmp(old_block->name, PLACEHOLDER, FMT_NAME_LEN) == 0) {
    std::memcpy(old_block->name, g_refresh_name, FMT_NAME_LEN);
  }
  if (new_block == nullptr || new_block == old_block) return;
  // The new block goes whatever it reached: its program uses, then the
  // block itself.
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  FormatBlock* keep = g_cur_format;
  g_cur_format = new_block;
  for (FormatVariant v : {FVAR_GLOBAL, FVAR_LOCAL}) {
    if ((new_block->users & dict_program_bit(v)) == 0) continue;
    select_variant(v);
    new_block->users = static_cast<uint8_t>(new_block->users & ~dict_program_bit(v));
    dict_format_release_or_drop();
  }
  if (!dict_state_free(new_block->state[FVAR_GLOBAL])) {
    new_block->users = 0;
    g_fmt_local = g_fmt_link = 0;
    dict_format_release_buffers();
  }
  g_cur_format = keep == new_block ? old_block : keep;
  g_cur_format_no = g_cur_format != nullptr ? g_cur_format->number : 0;
  g_fmt_local = local;
  g_fmt_link = link;
}

int dict_refresh_format() {
  FormatBlock* old_block = g_cur_format;
  if (old_block == nullptr) return 169;
  if ((old_block->users & (FUSE_GLOBAL_LOGICAL | FUSE_LOCAL_LOGICAL | FUSE_LINK_LOGICAL)) != 0) return 170;
  const FormatVariant v = dict_cur_variant();
  const FormatVariant other = v == FVAR_LOCAL ? FVAR_GLOBAL : FVAR_LOCAL;
  const bool other_included =
      (old_block->users & dict_program_bit(other)) != 0 && !dict_variant_released(old_block, other);
  const bool v_included = (old_block->users & dict_program_bit(v)) != 0 && !dict_variant_released(old_block, v);
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  ValueCell name_v{}, name_o{};
  if (!name_cell(&name_v, old_block->name, v) || !name_cell(&name_o, old_block->name, other)) return 33;
  RefreshScope scope;
  begin(old_block, nullptr);
  g_result_is_error = 0;
  run_format(&name_v, 0, v, 0);
  FormatBlock* new_block = g_cur_format;
  if (new_block == nullptr || new_block == old_block || g_result_is_error) return 169;
  g_refresh_new = new_block;
  if (other_included) {
    run_format(&name_o, 0, other, 0);
    if (g_result_is_error) return 169;
  }
  if (v_included) carry_values(old_block, new_block, v);
  if (other_included) carry_values(old_block, new_block, other);
  g_fmt_refreshing = 0;
  g_refresh_old = g_refresh_new = nullptr;
  for (FormatVariant d : {v, other}) {
    if ((old_block->users & dict_program_bit(d)) == 0) continue;
    run_format(nullptr, old_block->number, d, 3);
  }
  return finish(old_block, new_block, local, link);
}

int dict_refresh_format_remote(FormatBlock* old_block, FormatBlock* new_block, int mode) {
  const FormatVariant v = dict_cur_variant();
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  const uint8_t in_use_bits = static_cast<uint8_t>(dict_program_bit(v) | dict_logical_bit(v));
  const bool current_in_use = (old_block->users & in_use_bits) != 0;
  RefreshScope scope;
  begin(old_block, new_block);
  if (current_in_use) {
    carry_values(old_block, new_block, v);
  } else if (mode != 7) {
    return 169;  // the scope gives the name back and releases the new block
  }
  for (FormatVariant o : {FVAR_GLOBAL, FVAR_LOCAL}) {
    if (o == v || (old_block->users & dict_program_bit(o)) == 0 || dict_variant_released(old_block, o)) continue;
    carry_values(old_block, new_block, o);
  }
  g_fmt_refreshing = 0;
  g_refresh_old = g_refresh_new = nullptr;
  // Every use of the old block was a program's (logical files refused the
  // replacement): all of it goes, each variant's record with it.
  g_cur_format = old_block;
  old_block->users = 0;
  for (FormatVariant d : {FVAR_GLOBAL, FVAR_LOCAL, FVAR_LINK}) {
    if (d == v) continue;
    select_variant(d);
    dict_format_drop_variant();
  }
  select_variant(v);
  dict_format_release_buffers();
  return finish(old_block, new_block, local, link);
}
