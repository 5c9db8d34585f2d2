// Opening and closing a logical file for a channel: the entry shared by
// every channel that has it open, the channel's node, the format of its
// records and the physical name OPEN resolves; and the undoing of a
// failed open, which dict_error runs.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "files/open_options.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

constexpr int ERR_MEMORY = 33;
constexpr int ERR_STRING_SIZE = 46;
constexpr int ERR_OPEN_TWICE = 103;
constexpr int ERR_UNDEFINED_LINK = 171;
constexpr int FOP_INCLUDE = 0;
constexpr int FOP_DELETE = 3;

// Keeps the OPEN statement's OPT= text away from the FORMAT handler,
// which would read it as its own.
class OptionsAside {
 public:
  OptionsAside() : given_(g_opt_opt_given), len_(g_opt_opt_len) {
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
  }
  ~OptionsAside() {
    g_opt_opt_given = given_;
    g_opt_opt_len = len_;
  }
  OptionsAside(const OptionsAside&) = delete;
  OptionsAside& operator=(const OptionsAside&) = delete;

 private:
  uint8_t given_;
  uint32_t len_;
};

// A string into the cell; a full string area fails the open (undone).
void set_string(ValueCell* cell, const void* bytes, uint32_t n) {
  bool failed;
  {
    ErrGuard guard;
    val_set_string(cell, bytes, n);
    failed = guard.failed();
  }
  if (failed) dict_error(-ERR_MEMORY);
}

uint16_t selector_flags() {
  return static_cast<uint16_t>(FREF_DIRECT | (g_fmt_local ? FREF_LOCAL : g_fmt_link ? FREF_LINK : 0));
}

// FORMAT INCLUDE (op 0) of the node's format by name, or FORMAT DELETE (op
// 3) of its loaded block, with `arg` replaced by the operation and the
// reference (and the name) pushed above it.
void run_format(ValueCell* arg, int op, LogicalFileChannelNode* node) {
  ValueCell* ref = arg - 1;
  ValueCell* top = op == FOP_INCLUDE ? arg - 2 : ref;
  if (top < g_vstack_limit) {
    dict_error(-ERR_MEMORY);
    return;
  }
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  val_set_int(arg, op);
  const uint8_t block = node->format != nullptr ? node->format->number : 0;
  dict_make_format_ref(ref, 0, op == FOP_INCLUDE ? 0 : block, selector_flags());
  if (op == FOP_INCLUDE) {
    char name[1 + FMT_NAME_LEN];
    name[0] = local ? '%' : link ? '&' : '#';
    std::memcpy(name + 1, node->names.format_name, FMT_NAME_LEN);
    set_string(top, name, sizeof name);
  }
  ValueCell* saved_top = g_vstack_top;
  g_vstack_top = top;
  {
    OptionsAside aside;
    verb_format(top);
  }
  g_vstack_top = saved_top;
  g_fmt_local = local;
  g_fmt_link = link;
}

bool name_length_ok(ValueCell* cell) {
  if (cell->kind != VALUE_STRING) return true;
  const uint32_t n = val_string_len(cell);
  return n >= 3 && n <= 8;
}

// DATA-FILE=, SORT-FILE= and TEXT-FILE= of the OPEN statement, and its
// ALIAS=, over the node's defaults.
void apply_open_options(LogicalFileChannelNode* node) {
  char* fields[3] = {node->names.data_file, node->names.sort_file, node->names.text_file};
  const uint32_t text_len = g_opt_opt_len > 0 ? g_opt_opt_len - 1 : 0;
  for (int i = 0; i < 3; ++i) {
    const OptTextSpan s = g_opt_file_names[i];
    if (s.length == 0 || uint32_t{s.offset} + s.length > text_len) continue;
    // A name's length is one byte: 256 characters would be cut.
    if (s.length > 255) {
      dict_error(-ERR_STRING_SIZE);
      return;
    }
    std::memset(fields[i], ' ', LF_NAME_FIELD);
    std::memcpy(fields[i], g_opt_opt + s.offset, s.length);
    node->names.name_len[i] = static_cast<uint8_t>(s.length);
  }
  if (g_opt_alias[0] == '#' || g_opt_alias[0] == '%') {
    node->uses_alias = 1;
    std::memcpy(node->names.format_name, g_opt_alias + 1, FMT_NAME_LEN);
    std::memset(g_opt_alias, ' ', OPT_ALIAS_SIZE);
  }
}

// The format's names as the column names of an SQL-linked file.
void take_columns(LogicalFileEntry* e, FormatBlock* f) {
  if (f->sec[FSEC_SERVER_A] != nullptr) {
    e->table[LF_T2_COLUMNS] = f->sec[FSEC_SERVER_A];
    e->table_len[LF_T2_COLUMNS] = f->sec_len[FSEC_SERVER_A];
    e->t2_entry_size = f->reserved;
    f->sec[FSEC_SERVER_A] = nullptr;
    f->sec_len[FSEC_SERVER_A] = 0;
  } else if (f->sec[FSEC_NAMES] != nullptr) {
    const uint32_t n = f->sec_len[FSEC_NAMES];
    uint8_t* p = static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n));
    if (p == nullptr) {
      dict_error(-ERR_MEMORY);
      return;
    }
    std::memcpy(p, f->sec[FSEC_NAMES], n);
    e->table[LF_T2_COLUMNS] = p;
    e->table_len[LF_T2_COLUMNS] = n;
    e->t2_entry_size = f->name_width;
  }
  if (e->table[LF_T3_NAME_MAP] == nullptr) dict_build_dataname_map();
}

ValueCell* open_for_channel(ValueCell* cell) {
  if (!name_length_ok(cell)) {
    g_dict_state = 12;
    dict_error(ERR_UNDEFINED_LINK);
    return cell;
  }
  LogicalFileEntry* e = dict_find_logical_file(cell);
  if (e == nullptr) {
    dict_get_free_logical_file();
    dict_read_link(cell);
    e = g_cur_logical_file;
    if (g_io_status != 0) {
      // A key section that cannot be read fails the open.
      dict_error(-err_flags_to_basic(g_io_status));
      return cell;
    }
  } else if (dict_find_channel_node(e, g_channel_no) != nullptr) {
    g_dict_state = 12;
    dict_error(ERR_OPEN_TWICE);
    return cell;
  }
  LogicalFileChannelNode* node = dict_add_channel_node(e, g_channel_no);
  apply_open_options(node);
  run_format(cell, FOP_INCLUDE, node);
  node->format = g_cur_format;
  e->cached_node = node;
  g_cur_logical_file = e;
  if (e->sql_link) take_columns(e, node->format);
  if (node->format->sec[FSEC_SERVER_B] == nullptr) dict_build_field_groups();
  if (!e->layout_built) dict_compile_key_layout();
  if (!e->geometry_done) dict_logical_file_geometry();
  else dict_default_second_names(e, node);
  const LogicalFileNames& n = node->names;
  if (e->sql_link) set_string(cell, n.table_name, n.name_len[3]);
  else set_string(cell, n.data_file, n.name_len[0]);
  return dict_resolve_physical_name(cell, e->link_program, &e->link_state);
}

void close_for_channel(ValueCell* cell) {
  if (!name_length_ok(cell)) {
    dict_error(ERR_UNDEFINED_LINK);
    return;
  }
  LogicalFileEntry* e = dict_find_logical_file(cell);
  if (e == nullptr) {
    dict_error(ERR_OPEN_TWICE);
    return;
  }
  LogicalFileChannelNode* node = dict_find_channel_node(e, g_channel_no);
  if (node != nullptr && node->format != nullptr) {
    run_format(cell, FOP_DELETE, node);
    node->format = nullptr;
  }
  g_cur_logical_file = e;
  if (e->node_count <= 1) {
    dict_link_program_drop(e->link_program, &e->link_state);
    dict_logical_file_reset();
  } else if (node != nullptr) {
    dict_delete_channel_node(e, g_channel_no);
  }
}

}  // namespace

ValueCell* dict_logical_file_open_close(ValueCell* cell) {
  if (g_logicals_in_use == 0 && !dict_logical_table_init()) {
    dict_error(-ERR_MEMORY);
    return cell;
  }
  if (g_dict_state == 5) close_for_channel(cell);
  else cell = open_for_channel(cell);
  g_fmt_local = g_fmt_link = 0;
  std::memset(g_opt_alias, ' ', OPT_ALIAS_SIZE);
  return cell;
}

void dict_logical_open_undo() {
  LogicalFileEntry* e = g_cur_logical_file;
  if (e == nullptr) return;
  LogicalFileChannelNode* node = dict_find_channel_node(e, g_channel_no);
  if (node != nullptr && node->format != nullptr) {
    // The format goes as a logical file's close lets it go.
    FormatBlock* f = node->format;
    node->format = nullptr;
    const FormatVariant v = dict_cur_variant();
    if (f->lf_uses[v] > 0 && --f->lf_uses[v] == 0) f->users = static_cast<uint8_t>(f->users & ~dict_logical_bit(v));
    g_cur_format = f;
    g_cur_format_no = f->number;
    if ((f->users & 0x7F) == 0) dict_format_release_buffers();
    else if ((f->users & (dict_program_bit(v) | dict_logical_bit(v))) == 0) dict_format_drop_variant();
  }
  // Other channels keep the definition.
  if (e->node_count > (node != nullptr ? 1 : 0)) {
    if (node != nullptr) dict_delete_channel_node(e, g_channel_no);
    return;
  }
  dict_link_program_drop(e->link_program, &e->link_state);
  dict_logical_file_reset();
}

void dict_logical_close(int flag_a, int flag_b) {
  ValueCell* cell = g_vstack_top - 3;
  if (cell < g_vstack_limit) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  const uint8_t state = g_dict_state;
  ValueCell* saved_top = g_vstack_top;
  g_vstack_top = cell;
  // The third cell from the top is the argument; the reference goes above.
  ValueCell* arg = cell + 2;
  val_set_int(arg, g_cur_chan_ctx.dict_id);
  g_fmt_local = flag_a ? 1 : 0;
  g_fmt_link = !flag_a && flag_b ? 1 : 0;
  g_dict_state = 5;
  dict_logical_file_open_close(arg);
  g_dict_state = state;
  g_vstack_top = saved_top;
  g_fmt_local = g_fmt_link = 0;
}
