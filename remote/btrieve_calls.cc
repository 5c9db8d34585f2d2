// The record manager's calls: the single call wrapper, its retry of busy
// statuses, the operation wrappers, the status translator, the path a
// file is opened under, and the XFD( description of a record-manager file.
//
// Every call passes the real size of its key buffer: 144 bytes for the
// channel's current key, 255 for the 256-byte path buffer of open and
// create. The record manager never writes past it and answers 21 when a
// key does not fit, so a file with a longer key cannot overrun the
// channel's key areas.
#include "remote/btrieve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/names.h"
#include "files/native.h"
#include "interpreter/main_loop.h"
#include "remote/remote.h"

// Each operation wrapper puts a data length in the first two bytes of the I/O buffer, makes its
// call on the channel's position block and current key, and turns the status into 1 or 0. A
// failure leaves its cause in g_io_status and the raw status in g_os_errno, which callers test.
// Calls depend on what earlier ones left behind: update and delete act on the record last read,
// and unlock and direct reads use the position words filled by get-position. Opening first builds
// a language path, then converts it to a native one for the record manager.
void* g_btrcall = nullptr;
char g_btr_path[BTR_PATH_BUFFER];
const char* g_btr_open_path = nullptr;

namespace {

// Waits in slices of at most 10 ms so that messages are still handled: 25 ms becomes 10, 10 and 5.
// Zero or less returns at once.
void pause_pumping(int ms) {
  for (int left = ms; left > 0; left -= 10) {
    poll(nullptr, 0, left < 10 ? left : 10);
    sys_pump_messages();
  }
}

// Status 80 also translates to ERRF_BUSY but is not repeated here: the same update would conflict
// again, so write_btrieve reads the record afresh first.
bool busy_status(int status) { return status == 46 || status == 81 || status == 84 || status == 94; }

// Status 85 ("file in use" or "not ours"): the file's own first bytes
// decide, read without following a device or blocking on a FIFO.
ErrorFlagWord sniff_85() {
  // During an open the state's full_path is not yet written, so the path being tried takes
  // precedence.
  const char* path = g_btr_open_path;
  if (path == nullptr && g_cur_file != nullptr) path = g_cur_file->full_path;
  char native[OS_PATH_MAX];
  if (path == nullptr || file_os_native_path(path, strlen(path), native, sizeof native) != 0) return ERRF_BUSY;
  int fd = open(native, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ERRF_BUSY;
  struct stat sb {};
  uint8_t head[26];
  ssize_t got = -1;
  if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) got = pread(fd, head, sizeof head, 0);
  close(fd);
  if (got < 0) return ERRF_BUSY;
  if (got < 26) return ERRF_PROGRAM_FORMAT;
  bool ours = head[0] == 'F' || head[1] == 'C';
  for (int i = 12; i < 16; ++i) ours = ours || head[i] == 0xFF;
  // The answer steers the OPEN: ERRF_BUSY makes open_btrieve try again, while ERRF_PROGRAM_FORMAT
  // makes it hand the file to the local driver.
  return ours ? ERRF_BUSY : ERRF_PROGRAM_FORMAT;
}

ErrorFlagWord cause_of(int status) {
  switch (status) {
    case 2: case 30:
      return ERRF_PROGRAM_FORMAT;
    case 3: case 12: case 25: case 35: case 59:
      return ERRF_NOT_FOUND;
    case 4: case 5: case 6: case 7: case 10: case 26: case 27: case 29: case 44: case 45: case 48: case 49:
    case 55: case 56:
      return ERRF_KEY;
    case 9:
      return ERRF_END_OF_FILE;
    case 11: case 34:
      return ERRF_NAME_OR_KEY;
    case 18: case 86: case 87:
      return ERRF_DISK_FULL;
    case 21: case 22: case 23: case 24: case 28:
      return ERRF_END_OF_RECORD;
    case 40: case 47:
      return ERRF_CAPACITY;
    case 46: case 80: case 81: case 84: case 94:
      return ERRF_BUSY;
    case 85:
      return sniff_85();
    default:
      // Includes 20, the answer when nothing is bound. The create functions look for this flag
      // together with g_os_errno 20 before falling back to another driver.
      return ERRF_GENERAL;
  }
}

// The call of the channel's arguments, with a key buffer of its own.
int call_with_key(int op, void* key, uint8_t key_len, int key_no, bool retry) {
  BtrChannel* ch = btr_channel();
  uint16_t len = btr_io_len();
  int status = 0;
  for (int n = 0; n < BTR_RETRIES; ++n) {
    if (n > 0) g_btrieve_pause(BTR_RETRY_PAUSE_MS);
    status = file_btrieve_btrcall(static_cast<uint16_t>(op), ch != nullptr ? ch->pos_block : nullptr, btr_io_data(),
                                  &len, key, key_len, key_no);
    if (!retry || !busy_status(status)) break;
  }
  // The returned length is stored on failure too. Stat's readers take the size of its answer from
  // here.
  btr_set_io_len(len);
  return status;
}

// Success leaves g_io_status untouched, so a caller that recovers from an earlier failure must
// clear it itself.
int done(int status) {
  if (status == 0) return 1;
  file_btrieve_status_to_flags(status);
  return 0;
}

int key_no() {
  BtrChannel* ch = btr_channel();
  return ch != nullptr ? ch->key_no : 0;
}

// A call whose data buffer is the lock position words, outside the retry.
int call_lock_words(int op, int key_number) {
  BtrChannel* ch = btr_channel();
  // The four bytes travel through the channel's lock words and a local length, so the record and
  // length word in the I/O buffer survive a get-position or unlock.
  uint16_t len = 4;
  return file_btrieve_btrcall(static_cast<uint16_t>(op), ch != nullptr ? ch->pos_block : nullptr,
                              &g_cur_chan_lock_lo, &len, g_cur_key, CHAN_KEY_AREA, key_number);
}

}  // namespace

void (*g_btrieve_pause)(int ms) = pause_pumping;

uint16_t btr_io_len() {
  uint16_t len = 0;
  memcpy(&len, g_io_buffer, 2);
  return len;
}

void btr_set_io_len(uint16_t length) { memcpy(g_io_buffer, &length, 2); }

// Bridges the 16-bit length word to the 32-bit one the entry point takes, and back. The key number
// is narrowed to a signed byte, which keeps the negative open modes such as -4 and -1 intact.
int file_btrieve_btrcall(uint16_t op, void* pos_block, void* data, uint16_t* len_word, void* key, uint8_t key_len,
                         int key_number) {
  if (g_btrcall == nullptr) return 20;  // the record manager is not bound
  uint32_t len = *len_word;
  int status = reinterpret_cast<BtrCallEntry>(g_btrcall)(op, pos_block, data, &len, key, key_len,
                                                         static_cast<int8_t>(key_number));
  *len_word = static_cast<uint16_t>(len);
  return status;
}

int file_btrieve_call_retry(int op) { return call_with_key(op, g_cur_key, CHAN_KEY_AREA, key_no(), true); }

void file_btrieve_status_to_flags(int status) {
  g_io_status = ERRF_FAILED | cause_of(status);
  g_os_errno = static_cast<uint32_t>(status);
  // Set last, because translating status 85 opens and reads the file and may change errno on the
  // way.
  errno = status;
}

// Calls through the given pointer with buffers of its own, so it needs neither a bound g_btrcall
// nor an open channel.
int file_btrieve_check_version(void* btrcall) {
  uint8_t pos[BTR_POS_BLOCK] = {};
  uint8_t data[16] = {};
  uint8_t key[CHAN_KEY_AREA] = {};
  uint32_t len = 5;
  return reinterpret_cast<BtrCallEntry>(btrcall)(26, pos, data, &len, key, CHAN_KEY_AREA, 0) == 0 ? 1 : 0;
}

int file_btrieve_close_file() { return done(file_btrieve_call_retry(1)); }

// The record must already be at btr_io_data(); only its length is set here. The same holds for
// update.
int file_btrieve_insert(uint32_t length) {
  btr_set_io_len(static_cast<uint16_t>(length));
  return done(file_btrieve_call_retry(2));
}

int file_btrieve_update(uint32_t length) {
  btr_set_io_len(static_cast<uint16_t>(length));
  return done(file_btrieve_call_retry(3));
}

int file_btrieve_delete() { return done(file_btrieve_call_retry(4)); }

int file_btrieve_get(int op, bool lock, uint32_t length) {
  // Adding 400 asks for a lock, so 5 becomes 405. Even a plain read locks unless the read-only
  // option is set, which is why callers unlock after reading.
  if (!g_opt_readonly || lock) op += 400;
  btr_set_io_len(static_cast<uint16_t>(length));
  if (!done(file_btrieve_call_retry(op))) return 0;
  // Records the position of the record just read, which a later unlock or direct read needs. If
  // this fails, the whole get counts as failed.
  return file_btrieve_get_position();
}

// Adding 50 fetches the key alone into g_cur_key, so 6 becomes 56. No lock is requested and the
// lock words stay as they were.
int file_btrieve_get_key(int op) {
  btr_set_io_len(CHAN_KEY_AREA);
  return done(file_btrieve_call_retry(op + 50));
}

int file_btrieve_stat() {
  BtrChannel* ch = btr_channel();
  int32_t saved = ch->key_no;
  ch->key_no = 0;
  uint32_t len = 512;
  int status = 0;
  for (;;) {
    btr_set_io_len(static_cast<uint16_t>(len));
    status = file_btrieve_call_retry(15);
    // Statuses 21 and 22 mean the answer did not fit, so the buffer offered grows from 512 to 1024
    // and on. It stops when the next size would exceed the I/O buffer less its two length bytes,
    // or 16 bits.
    if ((status != 21 && status != 22) || len + 512 > g_io_buffer_cap - 2 || len + 512 > 0xFFFF) break;
    len += 512;
  }
  ch->key_no = saved;
  return done(status);
}

int file_btrieve_get_position() { return done(call_lock_words(22, key_no())); }

int file_btrieve_get_direct(uint32_t length, bool lock) {
  // The position goes in through the first four data bytes, and the record read then overwrites
  // them.
  memcpy(btr_io_data(), &g_cur_chan_lock_lo, 4);
  btr_set_io_len(static_cast<uint16_t>(length));
  return done(file_btrieve_call_retry(!g_opt_readonly || lock ? 423 : 23));
}

// Releases the record named by the lock words, so they must still hold its position when this is
// called.
int file_btrieve_unlock() { return done(call_lock_words(27, -1)); }

// Expects the key specification at btr_io_data(), with length being its size.
int file_btrieve_create_index(uint32_t length) {
  btr_set_io_len(static_cast<uint16_t>(length));
  return done(file_btrieve_call_retry(31));
}

int file_btrieve_drop_index_op(int key_number) {
  return done(call_with_key(32, g_cur_key, CHAN_KEY_AREA, key_number, true));
}

// Reset ends every open and lock of the process, whichever channel made
// them, so it runs whenever the record manager is bound.
void file_btrieve_reset() {
  if (g_btrcall == nullptr) return;
  uint16_t len = 0;
  uint8_t pos[BTR_POS_BLOCK] = {};
  uint8_t data[8] = {};
  uint8_t key[CHAN_KEY_AREA] = {};
  BtrChannel* ch = btr_channel();
  file_btrieve_btrcall(28, ch != nullptr ? ch->pos_block : pos, data, &len, key, CHAN_KEY_AREA, 0);
}

// With device argument C:\DATA, three subdirectory characters and the name SUB\FILE.DAT, the
// result is C:\DATA\SUB\FIL\FILE.DAT. With alt_usr, or a base name shorter than three characters,
// FIL becomes USR.
int file_btrieve_build_path(OpenFileState* state, bool alt_usr) {
  const char* name = state->name;
  size_t name_len = strnlen(state->name, OFS_NAME_MAX);
  const DeviceEntry* dev = state->device != nullptr ? state->device : g_cur_device;
  std::string dir;
  if (dev != nullptr && dev->argument_length > 0) {
    char norm[OS_PATH_MAX];
    std::string arg(dev->argument, dev->argument_length);
    if (!file_path_normalise(arg.c_str(), norm, sizeof norm)) goto too_long;
    dir = norm;
  } else if (!(name_len > 0 && name[0] == '\\') && !(name_len > 1 && name[1] == ':')) {
    dir = ".";
  }
  {
    const char* cut = nullptr;
    for (size_t i = 0; i < name_len; ++i) {
      if (name[i] == '\\' || name[i] == '/' || name[i] == ':') cut = name + i;
    }
    std::string base = cut != nullptr ? std::string(cut + 1, name + name_len) : std::string(name, name_len);
    if (cut != nullptr) {
      // A colon stays with the directory part but a slash is dropped, so without a device argument
      // C:FILE gives C: and FILE, joined below as C:\FILE.
      std::string head(name, cut + (*cut == ':' ? 1 : 0));
      if (!dir.empty() && dir.back() != '\\' && !head.empty() && head[0] != '\\') dir += '\\';
      dir += head;
    }
    size_t point = base.find('.');
    // Allows 12 characters in all and 8 before the first point: ABCDEFGH.DAT passes, while
    // ABCDEFGHI is refused.
    if (base.empty() || base.size() > 12 || (point == std::string::npos ? base.size() > 8 : point > 8)) goto too_long;
    int n = dev != nullptr ? dev->subdir_chars : 0;
    if (n != 0) {
      std::string sub = alt_usr || base.size() < static_cast<size_t>(n) ? std::string("USR") : base.substr(0, n);
      if (!dir.empty() && dir.back() != '\\') dir += '\\';
      dir += sub;
    }
    for (char& c : dir) c = c == '*' ? '#' : c == '/' ? '\\' : c;
    for (char& c : base) c = c == '*' ? '#' : c;
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    std::string path = dir + '\\' + base;
    if (path.size() >= BTR_PATH_BUFFER) goto too_long;
    memcpy(g_btr_path, path.c_str(), path.size() + 1);
    return 1;
  }
too_long:
  g_io_status = ERRF_FAILED | ERRF_NAME_OR_KEY;
  return 0;
}

// Kind 1 opens exclusively, kind 2 is the ordinary open and kind 3 creates, with arg as the key
// number. A create needs its description in the I/O buffer beforehand.
int file_btrieve_open_file(OpenFileState* state, int kind, int arg) {
  BtrChannel* ch = btr_channel();
  int32_t saved_key_no = ch->key_no;
  bool alt = false;
  int status = 0;
  for (;;) {
    if (!file_btrieve_build_path(state, alt)) return 0;
    uint8_t key[BTR_PATH_BUFFER] = {};
    if (file_os_native_path(g_btr_path, strlen(g_btr_path), reinterpret_cast<char*>(key), sizeof key) != 0) {
      g_io_status = ERRF_FAILED | ERRF_NAME_OR_KEY;
      return 0;
    }
    g_btr_open_path = g_btr_path;
    int op = kind == 3 ? 14 : 0;
    int mode = kind == 1 ? -4 : kind == 2 ? -1 : arg;
    if (kind == 2) btr_set_io_len(512);
    for (;;) {
      status = call_with_key(op, key, BTR_PATH_BUFFER - 1, mode, true);
      if ((status != 21 && status != 22) || btr_io_len() + 512u > g_io_buffer_cap - 2) break;
      btr_set_io_len(static_cast<uint16_t>(btr_io_len() + 512));
    }
    if (status == 0) {
      // Written only on success, and in the language's form; rename and INITFILE convert it to a
      // native path themselves.
      memcpy(state->full_path, g_btr_path, strlen(g_btr_path) + 1);
      break;
    }
    // After a failure the USR directory is tried once, if the state permits it. The status
    // reported is that of the last attempt.
    if (alt || !file_path_can_try_alt_usr(state)) break;
    alt = true;
  }
  ch->key_no = saved_key_no;
  // Must come before the open path is cleared, since translating status 85 reads the file at that
  // path.
  int ok = done(status);
  g_btr_open_path = nullptr;
  return ok;
}

int file_btrieve_os_rename(OpenFileState* state) {
  char from[OS_PATH_MAX], to[OS_PATH_MAX];
  size_t new_len = strnlen(state->new_name, OFS_NAME_MAX - 1);
  if (file_os_native_path(state->full_path, strnlen(state->full_path, OFS_FULL_PATH_MAX), from, sizeof from) != 0 ||
      file_os_native_path(state->new_name, new_len, to, sizeof to) != 0) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return 0;
  }
  // Never over another file: an existing target answers as the local
  // driver's RENAME does.
  int e = os_rename_noreplace(from, to);
  if (e != 0) {
    g_os_errno = static_cast<uint32_t>(e);
    // Failures other than an existing target are reported as not found; g_os_errno keeps the
    // actual system error.
    g_io_status = ERRF_FAILED | (e == EEXIST ? ERRF_GENERAL : ERRF_NOT_FOUND);
    return 0;
  }
  return 1;
}
