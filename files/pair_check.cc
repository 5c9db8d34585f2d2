// The checker and the rebuild of a pair named by a path (vellumck and the
// tests): the pair's two files opened on the native layer into an open-file
// state of their own, the pair's locks taken as a writer would, and the
// engine's check or rebuild run over it with the session's own channel
// state put back afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "engines/isam/isam.h"
#include "files/native.h"
#include "files/pair.h"

namespace {

bool is_pair_index(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[ISAM_HEADER_READ];
  ssize_t n = pread(fd, h, sizeof h, 0);
  close(fd);
  int variant = n > 0 ? file_isam_os_detect_type(h, static_cast<size_t>(n)) : -1;
  return variant == FILE_MSORT || variant == FILE_SISAM || variant == FILE_COBOL_PAIR || variant == FILE_COBOL_DATA;
}

// The index file of the pair that path names: the path itself, or for a
// data file its name without the extension (".dat" naming) or with ".IDX"
// or ".idx" (COBOL naming).
std::string index_file_of(const char* path) {
  std::string p = path;
  if (is_pair_index(p)) return p;
  size_t slash = p.find_last_of('/');
  size_t dot = p.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && is_pair_index(p.substr(0, dot))) {
    return p.substr(0, dot);
  }
  for (const char* ext : {".IDX", ".idx"}) {
    if (is_pair_index(p + ext)) return p + ext;
  }
  return p;
}

}  // namespace

bool isam_names_pair(const char* path) { return is_pair_index(index_file_of(path)); }

namespace {

// Opens the pair that named names into state (read-only, or read-write for
// the rebuild) with the engine's globals pointed at it; restores them on
// its way out.
class PairSession {
 public:
  PairSession(const char* named, bool writable, IsamReport* report) : report_(report) {
    file_isam_host_install();
    std::string index_path = index_file_of(named);
    const char* path = index_path.c_str();
    state_.data_handle = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    state_.index_handle = -1;
    state_.read_only = writable ? 0 : 1;
    if (state_.data_handle < 0) {
      isam_say(report, ISAM_CHECK_DAMAGE, "cannot open %s", path);
      return;
    }
    uint8_t h[ISAM_HEADER_READ];
    ssize_t n = pread(state_.data_handle, h, sizeof h, 0);
    int variant = n > 0 ? file_isam_os_detect_type(h, static_cast<size_t>(n)) : -1;
    std::snprintf(state_.full_path, sizeof state_.full_path, "%s", path);
    if (variant < 0 || !file_isam_os_open_partner_variant(&state_, variant)) {
      close(state_.data_handle);
      state_.data_handle = -1;
      isam_say(report, ISAM_CHECK_DAMAGE, "%s is not the index file of a pair with its partner", path);
      return;
    }
    if (variant == FILE_COBOL_DATA) {
      // Named by its data file: the first handle holds the index.
      std::swap(state_.data_handle, state_.index_handle);
      variant = FILE_COBOL_PAIR;
    }
    state_.file_type = static_cast<uint8_t>(variant == FILE_COBOL_PAIR ? FILE_MSORT : variant);
    if (variant == FILE_COBOL_PAIR) state_.access_kind = ACCESS_COBOL;
    state_.os_kind = 6;
    saved_ctx_ = g_cur_chan_ctx;
    saved_file_ = g_cur_file;
    saved_engine_ = g_isam;
    g_cur_chan_ctx.btr_block = nullptr;
    g_cur_file = &state_;
    open_ = true;
  }
  ~PairSession() {
    if (!open_) return;
    if (header_) file_isam_close();
    lock_isam_file(3);
    if (exclusive_) lock_isam_file(19);
    file_isam_os_close(&state_);
    g_cur_chan_ctx = saved_ctx_;
    g_cur_file = saved_file_;
    g_isam = saved_engine_;
  }
  bool open() const { return open_; }
  // The pair's exclusive header lock: nobody else has it open.
  bool take_exclusive() {
    exclusive_ = lock_isam_file(18) == 0;
    return exclusive_;
  }
  // The use lock (exclusive for a writer), then the engine's header.
  bool load(int use) {
    if (lock_isam_file(use) != 0) {
      isam_say(report_, ISAM_CHECK_DAMAGE, "the pair's use lock could not be taken");
      return false;
    }
    if (file_isam_open_header() != 0) {
      isam_say(report_, ISAM_CHECK_DAMAGE, "header refused (engine error %d)", g_isam_error);
      return false;
    }
    header_ = true;
    return true;
  }

 private:
  IsamReport* report_;
  OpenFileState state_{};
  ChannelContext saved_ctx_{};
  OpenFileState* saved_file_ = nullptr;
  IsamEngine saved_engine_{};
  bool open_ = false;
  bool exclusive_ = false;
  bool header_ = false;
};

}  // namespace

IsamCheckResult isam_check_pair(const char* named, IsamReportSink sink, void* context) {
  IsamReport report{sink, context, ISAM_CHECK_CLEAN};
  PairSession pair(named, false, &report);
  // Writers hold the use lock exclusively: the pair is never judged in the
  // middle of another process's operation.
  if (pair.open() && pair.load(1)) report.result = isam_check_loaded(sink, context);
  return report.result;
}

int isam_rebuild_pair(const char* named, IsamReportSink sink, void* context) {
  IsamReport report{sink, context, ISAM_CHECK_CLEAN};
  PairSession pair(named, true, &report);
  if (!pair.open()) return -1;
  if (!pair.take_exclusive()) {
    if (sink != nullptr) sink(context, "busy: the pair is open elsewhere");
    return -2;
  }
  if (!pair.load(2)) return -1;
  auto* fc = static_cast<IsamFileControl*>(g_cur_chan_ctx.btr_block);
  isam_forget_counter();
  if (file_isam_rebuild(fc, sink, context) != 0) {
    isam_say(&report, ISAM_CHECK_DAMAGE, "rebuild stopped (engine error %d)", g_isam_error);
    return ISAM_CHECK_DAMAGE;
  }
  isam_forget_counter();
  return isam_check_loaded(sink, context);
}
