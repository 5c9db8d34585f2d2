// Program files: SAVE (operation 15), ENCRYPT (operation 19) and the
// placement of the program's name that rename rewrites.
//
// A program file is the 26-byte local header, the 12-byte program file
// header at 26, an optional 15-byte cipher block at 38, and the image at
// 38 (or 53 after a cipher block); see language/program_format.h.
//
// SAVE never cuts the old program before the new one is safe: it builds
// the new file beside the old one (same directory), syncs it and replaces
// the old one with a single rename. Until that rename the old program is
// intact on disk; after it the open-file state serves the new file, with
// the locks it held moved to the new handle, and no deferred-close state
// of this process is left holding the old one.
//
// The new file is written unnamed (O_TMPFILE) and only linked under the
// side name "NAME.~svLINKED" once it is complete and synced, so a SAVE
// killed while writing leaves nothing behind. On a file system without
// unnamed files the side file is named from the start ("NAME.~svXXXXXX");
// a side file is locked exclusively while its SAVE runs, so the next SAVE
// of the same name removes the side files whose lock nobody holds any
// more: those of SAVEs that were killed.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/local_driver.h"
#include "files/lock_format.h"
#include "language/program_format.h"
#include "language/program_store.h"
#include "values/cipher.h"

uint8_t g_save_password_state __attribute__((weak)) = 0;
ChannelContext* g_encrypt_source __attribute__((weak)) = nullptr;
uint8_t g_encrypt_key[8] __attribute__((weak)) = {};

namespace {

constexpr uint32_t COPY_PIECE = 512;
constexpr uint32_t CIPHER_PIECE = 1024;
constexpr uint32_t NAME_IN_IMAGE = 3;
constexpr uint16_t PLAIN_LINE_LIMIT = 99;

// Positions below are relative to the end of the local file header.
bool read_rel(OpenFileState* state, uint64_t at, uint8_t* buffer, uint32_t length) {
  g_cur_file = state;
  return file_os_read_retry(LFH_SIZE + at, buffer, length) != 0;
}

// Reads past the end of a file give zeros: a source shorter than the image
// its name block announces is damaged, and is not copied.
bool holds(OpenFileState* state, uint64_t end) {
  const int64_t size = file_os_size(state);
  return size >= 0 && static_cast<uint64_t>(size) >= LFH_SIZE + end;
}

bool write_rel(OpenFileState* state, uint64_t at, const uint8_t* buffer, uint32_t length) {
  g_cur_file = state;
  return file_local_write(LFH_SIZE + at, buffer, length);
}

// Copies count bytes from source position `from` to destination position
// `to`, in pieces of `piece` bytes, optionally deciphering each piece with
// the key stream carried across pieces.
bool copy_shift(OpenFileState* source, uint64_t from, OpenFileState* dest, uint64_t to,
                uint64_t count, uint32_t piece, bool decipher) {
  uint8_t buffer[CIPHER_PIECE];
  unsigned phase = 0;
  while (count > 0) {
    uint32_t n = count < piece ? static_cast<uint32_t>(count) : piece;
    if (!read_rel(source, from, buffer, n)) return false;
    if (decipher) {
      crypt_des_xor_buffer(g_encrypt_key, buffer, n, phase);
      phase = (phase + n) % 8;
    }
    if (!write_rel(dest, to, buffer, n)) return false;
    from += n;
    to += n;
    count -= n;
  }
  return true;
}

OpenFileState* g_copy_source = nullptr;
OpenFileState* g_copy_dest = nullptr;

uint32_t be24_get(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// Takes over the file that replaced the state's old one: the handle, the
// file lock and the use lock move to the new handle before the old handle
// is closed, so the file is never unguarded.
void adopt_new_handle(OpenFileState* state, OpenFileState* side) {
  struct stat old_st;
  bool have_old = fstat(state->data_handle, &old_st) == 0;
  int old_fd = state->data_handle;
  file_os_cache_drop(state);
  if (state->use_lock_held != 0) {
    int type = state->use_lock_held == 1 && !state->read_only ? 2 : 1;
    lock_os_call(side->data_handle, lock_use_byte(state->lock_base), 1, type);
  }
  state->data_handle = side->data_handle;
  state->lock_emulation = side->lock_emulation;
  state->file_lock_held = side->file_lock_held;
  state->os_kind = FILE_OS;
  state->file_type = side->file_type;
  state->rec_len = side->rec_len;
  state->max_records = side->max_records;
  state->block_size = side->block_size;
  lock_os_forget(old_fd);
  close(old_fd);
  g_cur_file = state;
  if (state->lock_list != nullptr && state->locked == 0) lock_apply_all();
  if (!have_old || g_fdt_table == nullptr) return;
  // Deferred-close states of this process that still hold the old file.
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    OpenFileState* other = &g_fdt_table[i];
    if (other == state || other->data_handle < 0 || other->in_use) continue;
    struct stat st;
    if (fstat(other->data_handle, &st) != 0) continue;
    if (st.st_dev != old_st.st_dev || st.st_ino != old_st.st_ino) continue;
    file_os_close(other);
    other->deferred_close = 0;
  }
}

// Writes the program file header, the cipher block and the image into the
// side file and syncs it. The side state is g_cur_file.
bool write_side(int fd, const uint8_t* head, uint32_t head_len) {
  if (!file_local_create_structure()) return false;
  if (!file_local_write(LFH_SIZE, head, head_len)) return false;
  if (!file_local_write(LFH_SIZE + head_len, g_prog_xfer, g_prog_xfer_len)) return false;
  int e = os_fsync(fd);
  if (e != 0) {
    errno = e;
    file_os_errno_to_status();
    return false;
  }
  return true;
}


constexpr char SIDE_MARK[] = ".~sv";
constexpr char LINKED_SUFFIX[] = "LINKED";
constexpr int PROBE_WRITE = 2;  // lock_os_probe: would a write lock conflict

// The folder part of a path ("." when it has none).
void folder_of(const char* path, char* dir, size_t size) {
  std::snprintf(dir, size, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    std::snprintf(dir, size, ".");
  } else if (slash == dir) {
    dir[1] = 0;
  } else {
    *slash = 0;
  }
}

void sync_directory(const char* path) {
  char dir[OS_PATH_MAX];
  folder_of(path, dir, sizeof dir);
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Removes the side files of `target` left by SAVEs that died: a side file
// whose exclusive lock no process holds any more. A live SAVE keeps its
// lock until its rename, so its file is never touched.
void remove_dead_side_files(const char* target, uint64_t lock_base) {
  char dir[OS_PATH_MAX];
  folder_of(target, dir, sizeof dir);
  const char* slash = std::strrchr(target, '/');
  const char* base = slash != nullptr ? slash + 1 : target;
  const size_t base_len = std::strlen(base);
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  int dfd = dirfd(d);
  while (const dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, base, base_len) != 0 || std::strncmp(name + base_len, SIDE_MARK, 4) != 0 ||
        std::strlen(name + base_len + 4) != 6) {
      continue;
    }
    int fd = openat(dfd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && lock_os_probe(fd, lock_file_byte(lock_base), 1, PROBE_WRITE) == 0) unlinkat(dfd, name, 0);
    close(fd);
  }
  closedir(d);
}

// Opens the side file of `target`: unnamed in the target's folder when the
// file system has unnamed files (*side empty), else named in `side`
// (*side set). The file descriptor, or -1 with errno set.
int open_side_file(const char* target, char* side, uint64_t lock_base) {
  side[0] = 0;
  char dir[OS_PATH_MAX];
  folder_of(target, dir, sizeof dir);
  int e = file_local_fault(LOCAL_FAULT_UNNAMED);
  int fd = e == 0 ? open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) return fd;
  if (e == 0) e = errno;
  // Kernels and file systems without O_TMPFILE answer one of these.
  if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
    errno = e;
    return -1;
  }
  remove_dead_side_files(target, lock_base);
  std::snprintf(side, OS_PATH_MAX, "%s%sXXXXXX", target, SIDE_MARK);
  return mkostemp(side, O_CLOEXEC);
}

// Gives the complete unnamed side file its side name. 0 or an errno.
int link_side_file(int fd, const char* target, char* side, uint64_t lock_base) {
  std::snprintf(side, OS_PATH_MAX, "%s%s%s", target, SIDE_MARK, LINKED_SUFFIX);
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (linkat(AT_FDCWD, proc, AT_FDCWD, side, AT_SYMLINK_FOLLOW) == 0) return 0;
    int e = errno;
    // Without /proc: the same link by the descriptor itself.
    if (e == ENOENT && linkat(fd, "", AT_FDCWD, side, AT_EMPTY_PATH) == 0) return 0;
    if (e == ENOENT) e = errno;
    if (e != EEXIST) return e;
    // The side name of a SAVE that was killed between link and rename.
    remove_dead_side_files(target, lock_base);
  }
  return EEXIST;
}

}  // namespace

bool file_copy_range(uint64_t from, uint64_t count) {
  return copy_shift(g_copy_source, from + PROGRAM_CIPHER_BLOCK_SIZE, g_copy_dest, from, count,
                    COPY_PIECE, false);
}

bool file_decipher_range(uint64_t from, uint64_t count) {
  return copy_shift(g_copy_source, from + PROGRAM_CIPHER_BLOCK_SIZE, g_copy_dest, from, count,
                    CIPHER_PIECE, true);
}

uint32_t file_local_save_program() {
  OpenFileState* state = g_cur_file;
  if (state->read_only) {
    g_io_status |= ERRF_FAILED | ERRF_ACCESS;
    return 0;
  }
  if (!lock_file_mode(1)) return 0;
  if (g_cur_program == nullptr || g_prog_xfer == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
    return 0;
  }
  ProgramHeader* program = prog_header(g_cur_program);
  uint8_t head[PROGRAM_FILE_HEADER_SIZE + PROGRAM_CIPHER_BLOCK_SIZE];
  ProgramFileHeader h = pfh_from_program(program);
  pfh_put(head, h);
  uint32_t head_len = PROGRAM_FILE_HEADER_SIZE;
  if (g_save_password_state > 0) {
    program->cipher_block[0] = PCB_ENCIPHERED;
    std::memcpy(head + PROGRAM_FILE_HEADER_SIZE, program->cipher_block, PROGRAM_CIPHER_BLOCK_SIZE);
    head_len += PROGRAM_CIPHER_BLOCK_SIZE;
  }
  g_io_op_flags.bits |= OPMOD_PROGRAM_REWRITE;

  // The side file beside the program file (see the head of this file).
  char target[OS_PATH_MAX];
  char side[OS_PATH_MAX];
  side[0] = 0;
  if (!file_os_build_path(state, state->subdir_state == 2)) return 0;
  int e = file_os_native_path(g_os_path, std::strlen(g_os_path), target, sizeof target);
  if (e == 0 && std::strlen(target) + sizeof SIDE_MARK + sizeof LINKED_SUFFIX > sizeof side) e = ENAMETOOLONG;
  if (e == 0) e = file_local_fault(LOCAL_FAULT_CREATE);
  int fd = -1;
  if (e == 0) {
    fd = open_side_file(target, side, state->lock_base);
    if (fd < 0) e = errno;
  }
  if (e != 0) {
    errno = e;
    file_os_errno_to_status();
    return 0;
  }
  struct stat st;
  if (fstat(state->data_handle, &st) == 0) fchmod(fd, st.st_mode & 07777);

  OpenFileState side_state = *state;
  side_state.data_handle = fd;
  side_state.index_handle = -1;
  side_state.cache = nullptr;
  side_state.cache_len = 0;
  side_state.cache_pos = 0;
  side_state.lock_emulation = 0;
  side_state.file_lock_held = 0;
  side_state.use_lock_held = 0;
  side_state.lock_list = nullptr;
  side_state.read_only = 0;
  side_state.directory = 0;
  side_state.os_kind = FILE_OS;
  side_state.os_mode = 1;
  side_state.file_type = FILE_PROGRAM;
  g_cur_file = &side_state;
  // The side file is locked exclusively before it takes the program's
  // name, so no other process can open the new program half-adopted.
  bool ok = lock_file_mode(1);
  if (ok) {
    file_local_create_geometry(&side_state);
    ok = write_side(fd, head, head_len);
  }
  if (ok) {
    e = side[0] == 0 ? link_side_file(fd, target, side, state->lock_base) : 0;
    if (e == 0) e = os_rename_replacing(side, target);
    if (e != 0) {
      errno = e;
      file_os_errno_to_status();
      ok = false;
    }
  }
  if (!ok) {
    lock_os_forget(fd);
    close(fd);
    if (side[0] != 0) unlink(side);
    g_cur_file = state;
    g_io_status |= ERRF_FAILED;
    return 0;
  }
  sync_directory(target);
  adopt_new_handle(state, &side_state);
  uint32_t block = state->block_size != 0 ? state->block_size : 512;
  state->blocks = (g_prog_xfer_len + head_len) / block + 1;
  return state->blocks;
}

bool file_local_store_prog_name(OpenFileState* state) {
  OpenFileState* cur = g_cur_file;
  uint8_t head[PROGRAM_FILE_HEADER_SIZE + 1];
  bool ok = read_rel(state, 0, head, sizeof head);
  if (ok) {
    uint32_t image = head[0] == PFH_MARK ? PROGRAM_FILE_HEADER_SIZE : 0;
    uint32_t name = image + (head[image] == PCB_ENCIPHERED ? PROGRAM_CIPHER_BLOCK_SIZE + NAME_IN_IMAGE
                                                           : NAME_IN_IMAGE);
    ok = write_rel(state, name, reinterpret_cast<const uint8_t*>(state->short_name),
                   OFS_SHORT_NAME);
  }
  g_cur_file = cur;
  return ok;
}

void prog_encrypt_file() {
  ChannelContext dest_ctx = g_cur_chan_ctx;
  OpenFileState* dest = g_cur_file;
  OpenFileState* source = g_encrypt_source != nullptr ? g_encrypt_source->file : nullptr;
  bool dest_locked = false;
  bool source_locked = false;
  bool ok = false;
  ErrorFlagWord cause = 0;
  if (source == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  g_copy_source = source;
  g_copy_dest = dest;
  do {
    if (!lock_file_use(1)) {
      cause = ERRF_BUSY;
      break;
    }
    dest_locked = true;
    g_io_op_flags.bits |= OPMOD_PROGRAM_REWRITE;
    if (!file_local_create()) break;
    g_cur_file = source;
    if (!lock_file_use(1)) {
      cause = ERRF_BUSY;
      break;
    }
    source_locked = true;

    uint8_t buffer[CIPHER_PIECE] = {};
    if (!read_rel(source, 0, buffer, sizeof buffer)) break;
    uint32_t g = 0;
    if (buffer[0] == PFH_MARK) {
      if (!write_rel(dest, 0, buffer, PROGRAM_FILE_HEADER_SIZE)) break;
      g = PROGRAM_FILE_HEADER_SIZE;
    }
    uint8_t* block = buffer + g;
    if (block[0] == PCB_ENCIPHERED) {
      // Decipher: the key must be the one the password gives.
      uint8_t mask = block[13] ^ block[14];
      uint8_t key[8];
      for (int i = 0; i < 8; ++i) key[i] = block[1 + i] ^ mask;
      if (std::memcmp(key, g_encrypt_key, 8) != 0) {
        cause = ERRF_KEY;
        break;
      }
      uint8_t b9[4];
      for (int i = 0; i < 4; ++i) b9[i] = block[9 + i] ^ mask;
      uint32_t enciphered = mem_load_be_word(b9);
      uint32_t plain = mem_load_be_word(b9 + 2);
      uint8_t first[11];
      if (!read_rel(source, g + PROGRAM_CIPHER_BLOCK_SIZE, first, sizeof first)) break;
      uint32_t image_len = be24_get(first);
      if (plain < sizeof first || plain + enciphered > image_len ||
          !holds(source, g + PROGRAM_CIPHER_BLOCK_SIZE + image_len)) {
        cause = ERRF_CORRUPT;
        break;
      }
      std::memcpy(first + NAME_IN_IMAGE, dest->short_name, OFS_SHORT_NAME);
      if (!write_rel(dest, g, first, sizeof first)) break;
      if (!file_copy_range(g + sizeof first, plain - sizeof first)) break;
      if (!file_decipher_range(g + plain, enciphered)) break;
      if (!file_copy_range(g + plain + enciphered, image_len - plain - enciphered)) break;
    } else {
      // Encipher: the plain part runs to the first line above 99.
      uint32_t image_len = be24_get(block);
      if (!holds(source, g + image_len)) {
        cause = ERRF_CORRUPT;
        break;
      }
      uint32_t walk = 12 + 3u * block[11];
      uint16_t line = 0;
      for (;;) {
        uint8_t rec[5];
        if (walk + 3 > image_len || !read_rel(source, g + walk, rec, sizeof rec)) {
          cause = ERRF_CORRUPT;
          break;
        }
        uint32_t length = rec[0] != 0 ? rec[0] : mem_load_be_word(rec + 1);
        line = rec[0] != 0 ? mem_load_be_word(rec + 1) : mem_load_be_word(rec + 3);
        if (line > PLAIN_LINE_LIMIT || length == 0) break;
        walk += length;
      }
      if (cause != 0) break;
      if (line == LINE_LAST) {
        cause = ERRF_END_OF_RECORD;  // nothing above line 99 to encipher
        break;
      }
      if (line <= PLAIN_LINE_LIMIT) {
        cause = ERRF_CORRUPT;
        break;
      }
      uint32_t plain = walk;
      // The plain part, shifted past the cipher block, with D's name.
      if (!copy_shift(source, g, dest, g + PROGRAM_CIPHER_BLOCK_SIZE, plain, CIPHER_PIECE, false)) break;
      if (!write_rel(dest, g + PROGRAM_CIPHER_BLOCK_SIZE + NAME_IN_IMAGE,
                     reinterpret_cast<const uint8_t*>(dest->short_name), OFS_SHORT_NAME)) {
        break;
      }
      uint32_t enciphered = image_len - plain < CIPHER_PIECE ? image_len - plain : CIPHER_PIECE;
      uint8_t part[CIPHER_PIECE];
      if (!read_rel(source, g + plain, part, enciphered)) break;
      uint16_t sum = 0;
      for (uint32_t i = 0; i < enciphered; ++i) sum = static_cast<uint16_t>(sum + part[i]);
      for (int i = 0; i < 8; ++i) sum = static_cast<uint16_t>(sum + g_encrypt_key[i]);
      uint8_t cipher[PROGRAM_CIPHER_BLOCK_SIZE];
      cipher[0] = PCB_ENCIPHERED;
      std::memcpy(cipher + 1, g_encrypt_key, 8);
      be16_put(cipher + 9, static_cast<uint16_t>(enciphered));
      be16_put(cipher + 11, static_cast<uint16_t>(plain));
      be16_put(cipher + 13, sum);
      crypt_des_xor_buffer(g_encrypt_key, part, enciphered, 0);
      uint8_t mask = cipher[13] ^ cipher[14];
      for (int i = 1; i <= 12; ++i) cipher[i] ^= mask;
      if (!write_rel(dest, g, cipher, sizeof cipher)) break;
      if (!write_rel(dest, g + plain + PROGRAM_CIPHER_BLOCK_SIZE, part, enciphered)) break;
      uint32_t rest = plain + enciphered;
      if (!copy_shift(source, g + rest, dest, g + rest + PROGRAM_CIPHER_BLOCK_SIZE, image_len - rest,
                      CIPHER_PIECE, false)) {
        break;
      }
    }
    dest->blocks = source->blocks;
    g_cur_file = dest;
    ok = file_write_header(1);
  } while (false);
  if (!ok) g_io_status |= ERRF_FAILED | cause;
  ErrorFlagWord status = g_io_status;
  if (dest_locked) {
    g_cur_file = dest;
    lock_file_use(0);
  }
  if (source_locked) {
    g_cur_file = source;
    lock_file_use(0);
  }
  g_cur_chan_ctx = dest_ctx;
  g_io_status = status;
  g_copy_source = g_copy_dest = nullptr;
}
