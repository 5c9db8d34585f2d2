// The "not there" answers of what the file layer asks of the dictionary
// and the remote clients, until apps/wiring.cc installs their parts.
#include "files/device_hooks.h"

#include "files/io.h"

namespace {

constexpr int ERR_NO_LINK = 13;
constexpr int ERR_DEVICE = 13;
constexpr int ERR_NOT_AVAILABLE = -1;  // 65535

void no_rollback() {}
void no_log_close() {}
int no_open_linked(ValueCell*, uint32_t, OpenRun*) { return ERR_NOT_AVAILABLE; }
void no_end_link_side() {}
void no_logical_close(int, int) {}
// The hook returns void, so g_io_status is the only way its refusal reaches the caller.
void no_dlink_io() { g_io_status = STATUS_NOT_AVAILABLE; }
int no_remove_index_key(int32_t) { return ERR_NO_LINK; }
// Zeroes the count as well as returning the error, so a caller that loops over the names finds
// none; names and the disk pointer stay as they were.
int no_logical_names(ValueCell*, uint32_t, std::string*, int* count, DeviceEntry**) {
  *count = 0;
  return ERR_NOT_AVAILABLE;
}

void no_server_driver() { g_io_status = STATUS_NOT_AVAILABLE; }
int no_describe(OpenFileState*, uint8_t*) { return 0; }
// ENABLE with "RECONNECT" on an idle server disk gets this 13 back through change_state, and
// verb_enable raises it.
int no_reconnect(DeviceEntry*) { return ERR_DEVICE; }
ErrorFlagWord no_request(void*, int) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return g_io_status;
}
ErrorFlagWord no_internal_reuse(OpenFileState*) { return 0; }
DeviceEntry* no_sql_disk(const char*) { return nullptr; }

// Filled by position, so the order must follow the struct's fields: several entries share the
// signature void(), and swapping two of those would still compile.
constexpr FileDictionaryHooks kNoDictionary = {
    no_rollback, no_log_close,        no_open_linked,  no_end_link_side,
    no_logical_close, no_dlink_io, no_remove_index_key, no_logical_names};
// The three nulls are the Btrieve, foreign and ODBC drivers, and no_describe serves both describe
// entries.
constexpr FileRemoteHooks kNoRemote = {no_server_driver, nullptr,      nullptr,    nullptr,           no_describe,
                                       no_describe,      no_reconnect, no_request, no_internal_reuse, no_sql_disk};

template <typename T>
void keep_or_take(T& slot, T given) {
  // Skipping null keeps the default in the slot, which lets chan_remove_index_key and change_state
  // call through their hooks without a null test.
  if (given != nullptr) slot = given;
}

}  // namespace

FileDictionaryHooks g_file_dict_hooks = kNoDictionary;
FileRemoteHooks g_file_remote_hooks = kNoRemote;

void file_dict_hooks_install(const FileDictionaryHooks& hooks) {
  FileDictionaryHooks& h = g_file_dict_hooks;
  // Starting from the defaults makes a second install replace the first instead of merging with
  // it. The argument must not be the global itself, as this would wipe it before it is read.
  h = kNoDictionary;
  keep_or_take(h.rollback_silent, hooks.rollback_silent);
  keep_or_take(h.log_close, hooks.log_close);
  keep_or_take(h.open_linked, hooks.open_linked);
  keep_or_take(h.end_link_side, hooks.end_link_side);
  keep_or_take(h.logical_close, hooks.logical_close);
  keep_or_take(h.dlink_io, hooks.dlink_io);
  keep_or_take(h.remove_index_key, hooks.remove_index_key);
  keep_or_take(h.logical_names, hooks.logical_names);
}

void file_remote_hooks_install(const FileRemoteHooks& hooks) {
  FileRemoteHooks& h = g_file_remote_hooks;
  h = kNoRemote;
  keep_or_take(h.server_driver, hooks.server_driver);
  // These three are copied even when null, because null itself means that there is no driver.
  h.btrieve_driver = hooks.btrieve_driver;
  h.foreign_driver = hooks.foreign_driver;
  h.odbc_driver = hooks.odbc_driver;
  keep_or_take(h.foreign_describe, hooks.foreign_describe);
  keep_or_take(h.odbc_describe, hooks.odbc_describe);
  keep_or_take(h.reconnect, hooks.reconnect);
  keep_or_take(h.request, hooks.request);
  keep_or_take(h.internal_reuse, hooks.internal_reuse);
  keep_or_take(h.sql_disk_for_server, hooks.sql_disk_for_server);
}

// REMOVE with IND= reaches the link's record through the dictionary.
int chan_remove_index_key(int32_t index) { return g_file_dict_hooks.remove_index_key(index); }
