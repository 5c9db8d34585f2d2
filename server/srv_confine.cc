// Name confinement of the data server: every path the file layer builds
// for a client's name must lie, as a canonical path compared on component
// boundaries, inside a configured class-0 disk or a SET PREFIX directory,
// and may not be one of the server's own files. ".." and symbolic links
// cannot leave a disk; no setting serves names outside the disks (declare
// a folder as a disk or a PREFIX disk in "IPLSERV.TXT" to serve it).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/ipl.h"
#include "server/server.h"

namespace {

std::string canonical(const char* path) {
  char real[PATH_MAX];
  return realpath(path, real) != nullptr ? std::string(real) : std::string();
}

// The server's own files in the working folder: never served.
bool is_control_file(const std::string& real) {
  static const char* const NAMES[] = {"TERMINAL", "TCBSERV.TXT", "IPLSERV.TXT", ".qvserv-sessions"};
  std::vector<std::string> own;
  for (const char* n : NAMES) own.push_back(n);
  own.push_back(g_ipl_file_name);
  const char* sink = std::getenv("SVEVENTLOG");
  if (sink != nullptr && sink[0] != 0) own.push_back(sink);
  const std::string here = canonical(".");
  for (const std::string& name : own) {
    std::string c = canonical(name.c_str());
    // A control file that does not exist yet may not be created either.
    if (c.empty() && name.find('/') == std::string::npos) c = here + "/" + name;
    if (c.empty()) continue;
    if (real == c || (real.size() > c.size() && real.compare(0, c.size(), c) == 0 && real[c.size()] == '/')) {
      return true;
    }
  }
  return false;
}

FilePathVerdict guard(const char* path, const OpenFileState* state) {
  // The access list's textual rule judges the name as the client sent it.
  const char* sent = state != nullptr ? state->name : path;
  const size_t sent_len = state != nullptr ? state->name_len : std::strlen(path);
  if (!srv_path_allowed(sent, sent_len)) return FILE_PATH_REFUSED;
  char native[OS_PATH_MAX];
  if (file_os_native_path(path, std::strlen(path), native, sizeof native) != 0) return FILE_PATH_REFUSED;
  std::vector<std::string> roots;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (!d.in_use || d.device_class != DEVCLASS_DISK) continue;
    char root[OS_PATH_MAX];
    if (d.argument_length == 0) {
      roots.emplace_back(".");
    } else if (file_os_native_path(d.argument, d.argument_length, root, sizeof root) == 0) {
      roots.emplace_back(root);
    }
  }
  for (uint16_t i = 0; i < g_prefix_count; ++i) {
    const PrefixEntry& e = g_prefix_list[i];
    char root[OS_PATH_MAX];
    if (file_os_native_path(g_prefix_text + e.offset, e.length, root, sizeof root) == 0) roots.emplace_back(root);
  }
  std::vector<const char*> list;
  for (const std::string& r : roots) list.push_back(r.c_str());
  const int count = static_cast<int>(list.size());
  if (!srv_path_allowed_canonical(native) || !file_path_confined(native, list.data(), count)) {
    // A folder that is not there, below one the client may use: the
    // driver would not find the name either, locally or here.
    const bool missing =
        srv_path_missing_allowed(native) && file_path_folder_missing(native, list.data(), count);
    return missing ? FILE_PATH_MISSING : FILE_PATH_REFUSED;
  }
  std::string real = canonical(native);
  if (real.empty()) {
    // Not there yet: its parent was judged; the leaf is the name itself.
    std::string parent = native;
    const size_t slash = parent.rfind('/');
    const std::string leaf = slash == std::string::npos ? parent : parent.substr(slash + 1);
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    real = canonical(parent.c_str()) + "/" + leaf;
  }
  return is_control_file(real) ? FILE_PATH_REFUSED : FILE_PATH_ALLOWED;
}

}  // namespace

void srv_confine_install() { g_file_path_guard = guard; }
