// Reading and writing terminal configuration files for svtconfig: the
// records go through the local file driver, the one writer of the DIRECT
// format, exactly as a program's WRITE would put them.
#include <unistd.h>

#include <cstring>
#include <string>

#include "files/files.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def_format.h"
#include "values/memory.h"

namespace {

// The driver's session state that a configuration file operation uses,
// saved and given back so that a caller inside a session is not disturbed.
class DriverScope {
 public:
  explicit DriverScope(const std::string& path) {
    // These globals are shared with any running session, so all five are copied before anything
    // below changes them, and the destructor puts the same five back.
    saved_ctx_ = g_cur_chan_ctx;
    saved_channel_ = g_channel_no;
    saved_stmt_ = g_stmt_opcode;
    saved_key_ = g_opt_key_given;
    saved_free_ = g_fdt_free_head;
    const size_t slash = path.rfind('/');
    // Splits at the last slash: "/etc/term" gives "/etc" and "term", "/term" gives "/" and "term",
    // and a bare "term" gives "." as the directory.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    std::memset(&disk_, 0, sizeof disk_);
    std::memcpy(disk_.name, "D0", 2);
    std::snprintf(disk_.argument, sizeof disk_.argument, "%s", dir.c_str());
    disk_.argument_length = static_cast<uint8_t>(std::strlen(disk_.argument));
    disk_.device_class = DEVCLASS_DISK;
    disk_.lock_code_t = 1;
    disk_.lock_code_d = 1;
    // fresh() reads name_ and stores the address of disk_, so the states are made after both are
    // filled. The free list then starts at spare_, not at the session's own entries.
    spare_ = fresh();
    g_fdt_free_head = &spare_;
    state_ = fresh();
  }
  ~DriverScope() {
    // Covers the returns that ran no CLOSE, such as a failed CREATE: a handle that is not -1 is
    // still open. The closes come before the session's globals are given back.
    if (state_.data_handle >= 0) file_os_close(&state_);
    if (spare_.data_handle >= 0) file_os_close(&spare_);
    g_cur_chan_ctx = saved_ctx_;
    g_channel_no = saved_channel_;
    g_stmt_opcode = saved_stmt_;
    g_opt_key_given = saved_key_;
    g_fdt_free_head = saved_free_;
  }
  // A copy would hold the address of the other object's disk_, and its destructor would close the
  // same handles a second time.
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

  OpenFileState* state() { return &state_; }
  void select() { file_local_select(&state_, &disk_); }
  ErrorFlagWord op(uint32_t code) { return file_local_run(code); }
  void reset_state() { state_ = fresh(); }

 private:
  OpenFileState fresh() {
    OpenFileState s{};
    s.data_handle = -1;
    s.index_handle = -1;
    s.device = &disk_;
    s.access_kind = ACCESS_LOCAL;
    std::snprintf(s.name, sizeof s.name, "%s", name_.c_str());
    s.name_len = static_cast<uint8_t>(name_.size());
    file_name_tail(s.name, s.name_len, s.short_name);
    return s;
  }
  DeviceEntry disk_;
  OpenFileState state_{}, spare_{};
  std::string name_;
  ChannelContext saved_ctx_;
  uint16_t saved_channel_;
  uint8_t saved_stmt_, saved_key_;
  OpenFileState* saved_free_;
};

// Lays the record out in the I/O buffer as the blank-padded key, a two-byte length in the
// machine's own byte order, then the data. The length fits 16 bits because tcfg_write_file refuses
// longer records first.
bool put_record(DriverScope* scope, const std::string& key, const std::vector<uint8_t>& data) {
  if (buf_io_reserve(TCFG_KEY_LEN + 2 + data.size() + 64) != 0) return false;
  std::memset(g_io_buffer, ' ', TCFG_KEY_LEN);
  std::memcpy(g_io_buffer, key.data(), std::min<size_t>(key.size(), TCFG_KEY_LEN));
  const uint16_t n = static_cast<uint16_t>(data.size());
  std::memcpy(g_io_buffer + TCFG_KEY_LEN, &n, 2);
  std::memcpy(g_io_buffer + TCFG_KEY_LEN + 2, data.data(), data.size());
  g_stmt_opcode = local_stmt::WRITE;
  g_opt_key_given = 1;
  const ErrorFlagWord st = scope->op(CHAN_OP_WRITE);
  g_opt_key_given = 0;
  return st == 0;
}

}  // namespace

bool tcfg_write_file(const std::string& path, const TcfgConfig& config, std::string* error) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> records;
  records.emplace_back(std::string(TCFG_KEY_LEN, ' '), tcfg_map_record(config));
  size_t longest = records[0].second.size();
  for (const TcfgModel& m : config.models) {
    records.emplace_back(m.name, tcfg_model_record(m));
    longest = std::max(longest, records.back().second.size());
  }
  // Tested before the unlink, so a configuration that cannot be stored leaves the existing file in
  // place. The limit is 65471 bytes; at 10 bytes an entry the map can hold 6547 entries.
  if (longest > 0xFFFF - 64) {
    *error = "a record is too long";
    return false;
  }
  ::unlink(path.c_str());
  DriverScope scope(path);
  OpenFileState* s = scope.state();
  s->file_type = FILE_SORT;
  s->key_len = TCFG_KEY_LEN;
  // One record length serves the whole file, so it is that of the longest record, at least 16. The
  // maximum leaves 16 records spare: three models and the map make 4 records and a maximum of 20.
  s->rec_len = static_cast<uint32_t>(longest < 16 ? 16 : longest);
  s->max_records = static_cast<uint32_t>(records.size() + 16);
  scope.select();
  if (scope.op(CHAN_OP_CREATE) != 0) {
    *error = "cannot create " + path;
    return false;
  }
  scope.op(CHAN_OP_CLOSE);
  // Wipes the state in place, so s stays valid but the type and lengths set for the CREATE are
  // gone. The lengths copied from s further down are those found by the reopening.
  scope.reset_state();
  scope.select();
  if (scope.op(CHAN_OP_OPEN) != 0 || scope.op(CHAN_OP_COMPLETE_OPEN) != 0) {
    *error = "cannot open " + path;
    return false;
  }
  scope.select();
  g_cur_rec_len = s->rec_len;
  g_cur_key_len = s->key_len;
  for (const auto& r : records) {
    if (!put_record(&scope, r.first, r.second)) {
      scope.op(CHAN_OP_CLOSE);
      *error = "cannot write record \"" + r.first + "\" of " + path;
      return false;
    }
  }
  scope.op(CHAN_OP_CLOSE);
  return true;
}

bool tcfg_read_file(const std::string& path, TcfgConfig* out, std::string* error) {
  *out = TcfgConfig{};
  DriverScope scope(path);
  scope.select();
  if (scope.op(CHAN_OP_OPEN) != 0 || scope.op(CHAN_OP_COMPLETE_OPEN) != 0) {
    *error = "cannot open " + path;
    return false;
  }
  OpenFileState* s = scope.state();
  if (s->file_type != FILE_SORT || s->key_len != TCFG_KEY_LEN || s->rec_len == 0) {
    scope.op(CHAN_OP_CLOSE);
    *error = path + " is not a terminal configuration file";
    return false;
  }
  scope.select();
  bool ok = true;
  for (;;) {
    if (buf_io_reserve(TCFG_KEY_LEN + 2 + s->rec_len + 64) != 0) break;
    // Clears the previous record's key and length, so that neither can be taken for part of the
    // next one.
    std::memset(g_io_buffer, 0, TCFG_KEY_LEN + 2);
    g_stmt_opcode = local_stmt::READ;
    g_opt_key_given = 0;
    if (scope.op(CHAN_OP_READ_RECORD) != 0) break;
    const std::string key(reinterpret_cast<const char*>(g_cur_key), TCFG_KEY_LEN);
    uint16_t a;
    std::memcpy(&a, g_io_buffer + TCFG_KEY_LEN, 2);
    const uint8_t* data = g_io_buffer + TCFG_KEY_LEN + 2;
    // The all-blank key marks the terminal map, as tcfg_write_file stores it; other keys are model
    // names. Both converters copy what they need, since the next pass overwrites the buffer that
    // data points into.
    if (key == std::string(TCFG_KEY_LEN, ' ')) {
      tcfg_map_from_record(data, a, out);
      continue;
    }
    TcfgModel m;
    if (!tcfg_model_from_record(key, data, a, &m)) {
      *error = "record \"" + key + "\" is not a valid model record";
      ok = false;
      break;
    }
    out->models.push_back(m);
  }
  scope.op(CHAN_OP_CLOSE);
  return ok;
}
