// The physical file name of a logical file: the link program may choose
// it, an '@' takes the FILE-SUFFIX of QKSV, the first '#' the session's
// task id, and the global value "]PFX$" goes in front.
#include <cstring>
#include <string>

#include "dictionary/dataname_internal.h"
#include "dictionary/dictionary.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "interpreter/global_values.h"
#include "interpreter/task_id.h"
#include "values/errors.h"
#include "values/strings.h"

namespace {

constexpr int ERR_MEMORY = 33;
constexpr uint32_t CVT_TRIM = 136;  // leading and trailing blanks off
constexpr ErrorFlagWord ST_LINK_RECURSION = ERRF_FAILED | ERRF_LINK_REF;

// CGV( name, operand) without raising: the stored value in *value, or
// false when there is none (or the command failed).
bool global_value(const char* name, const char* operand, std::string* value) {
  ValueCell* top = g_vstack_top - 2;
  if (top < g_vstack_limit) return false;
  const uint32_t strings = g_strarea_top;
  ValueCell* saved_top = g_vstack_top;
  bool ok = false;
  {
    ErrGuard guard;
    val_set_string(&top[1], name, static_cast<uint32_t>(std::strlen(name)));
    if (operand != nullptr) val_set_string(&top[0], operand, static_cast<uint32_t>(std::strlen(operand)));
    else val_set_int(&top[0], 0);
    if (!guard.failed()) {
      g_vstack_top = top;
      ValueCell* r = bif_cgv(top);
      if (!guard.failed() && r->kind == VALUE_STRING && value != nullptr) {
        value->assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
      }
      ok = !guard.failed();
    }
  }
  g_vstack_top = saved_top;
  g_strarea_top = strings;
  return ok;
}

// QKSV's FILE-SUFFIX without its outer blanks; empty without QKSV or the
// data name.
std::string file_suffix() {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (!dict_qksv_field("FILE-SUFFIX", &bytes, &length)) return {};
  std::string s(reinterpret_cast<const char*>(bytes), length);
  s.resize(str_convert(reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), CVT_TRIM));
  return s;
}

}  // namespace

bool dict_qksv_field(const char* dataname, const uint8_t** bytes, uint32_t* length) {
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* b = g_format_table[i];
    if (std::memcmp(b->name, "QKSV    ", FMT_NAME_LEN) != 0 || dict_variant_released(b, FVAR_GLOBAL)) continue;
    const int n = dict_find_dataname_quietly(b, dataname);
    if (n == 0) return false;
    const DnAttr d = dict_attr_decode(dict_attr_of(b, static_cast<uint32_t>(n)));
    const uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL];
    const uint32_t rec_len = b->sec_len[FSEC_RECORD_GLOBAL];
    if (rec == nullptr || d.start == 0 || d.length <= 0 || d.start - 1u + static_cast<uint32_t>(d.length) > rec_len) {
      return false;
    }
    *bytes = rec + d.start - 1;
    *length = static_cast<uint32_t>(d.length);
    return true;
  }
  return false;
}

void dict_apply_file_suffix(std::string* name) {
  const size_t at = name->find('@');
  if (at == std::string::npos) return;
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  FormatBlock* format = g_cur_format;
  const uint8_t format_no = g_cur_format_no;
  g_fmt_local = g_fmt_link = 0;
  name->replace(at, 1, file_suffix());
  g_fmt_local = local;
  g_fmt_link = link;
  g_cur_format = format;
  g_cur_format_no = format_no;
}

ValueCell* dict_resolve_physical_name(ValueCell* cell, const char* link_program, uint8_t* link_state) {
  if (link_state != nullptr && *link_state == 3) {
    // The running link program opens its own logical file.
    g_io_status = ST_LINK_RECURSION;
    return cell;
  }
  const bool physical_open = g_cur_chan_ctx.link_physical != 0;
  if (!physical_open) global_value("!CLEAR", "]PFX$", nullptr);
  std::string name(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
  if (link_state != nullptr && !physical_open && link_program != nullptr &&
      (*link_state == 1 || (*link_state == 0 && std::memcmp(link_program, "        ", 8) != 0))) {
    dict_link_program_for_name(link_program, link_state);
  }
  dict_apply_file_suffix(&name);
  const size_t hash = name.find('#');
  if (hash != std::string::npos) {
    size_t n = 0;
    while (n < TASK_ID_SIZE && g_task_id[n] != 0) ++n;
    name.replace(hash, 1, g_task_id, n);
  }
  std::string prefix;
  if (global_value("]PFX$", nullptr, &prefix)) name.insert(0, prefix);
  if (name.size() > STRING_MAX_LEN) name.resize(STRING_MAX_LEN);
  bool failed;
  {
    ErrGuard guard;
    val_set_string(cell, name.data(), static_cast<uint32_t>(name.size()));
    failed = guard.failed();
  }
  // During an open the error undoes it.
  if (failed) dict_error(g_dict_state == 4 ? -ERR_MEMORY : ERR_MEMORY);
  return cell;
}
