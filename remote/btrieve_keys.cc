// Key descriptions of record-manager files, the type probe of FST( and
// the XFD( description.
#include "remote/btrieve_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/isam/isam.h"
#include "files/native.h"
#include "files/pair.h"
#include "remote/btrieve.h"
#include "remote/remote.h"
#include "values/strings.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Key descriptions are little-endian in memory as in the key file, so the
// file is the channel's descriptions end to end.
uint16_t get16(const uint8_t* p) { return le16(p); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Each BTR_KEY_DESC block holds key flags at 0, the segment count at 2, a 20-byte name at 4,
// 8-byte segments from 24 (zero-based start, length, type, field) and the total key length at 152.
// No bounds check here, so k must be below key_count.
uint8_t* desc(int k) { return g_cur_chan_ctx.btr_keys + k * BTR_KEY_DESC; }

}  // namespace

uint32_t btr_stat_reclen(const uint8_t* stat) { return le16(stat); }
uint16_t btr_stat_page_size(const uint8_t* stat) { return le16(stat + 2); }
uint32_t btr_stat_records(const uint8_t* stat) {
  // The top two bytes are widened before shifting, so a count with its high bit set does not
  // overflow a signed int.
  return stat[6] | stat[7] << 8 | static_cast<uint32_t>(stat[8]) << 16 | static_cast<uint32_t>(stat[9]) << 24;
}

// Key specs follow the 16-byte header, 16 bytes per segment, and flag 0x10 says the same key goes
// on in the next one. Keys before k must be walked to find where k starts. Segments of 4 and 6
// bytes give 10; a buffer that ends too early gives 0.
uint32_t btr_stat_key_len(const uint8_t* stat, uint32_t length, int k) {
  uint32_t off = 16;
  for (int key = 0; key <= k; ++key) {
    uint32_t total = 0;
    for (;;) {
      if (off + 16 > length) return 0;
      total += le16(stat + off + 2);
      bool more = (le16(stat + off + 4) & 0x10) != 0;
      off += 16;
      if (!more) break;
    }
    if (key == k) return total;
  }
  return 0;
}

int file_btrieve_classify(const uint8_t* stat, uint32_t length) {
  // 48 bytes are the header plus two single-segment key specs, the least that the reads below
  // need.
  if (length < 48 || le16(stat + 4) != 2) return FILE_MSORT;
  const uint8_t* k0 = stat + 16;
  const uint8_t* k1 = stat + 32;
  // The flags must equal 0x100 exactly, so a segmented key or one with any other flag fails. The
  // second key must be the last four bytes of the record: with length 100 it starts at one-based
  // position 97.
  bool two = le16(k0 + 4) == 0x100 && k0[10] == 0 && le16(k0) == 1 && le16(k1 + 4) == 0x100 && k1[10] == 15 &&
             le16(k1 + 2) == 4 && le16(k1) == btr_stat_reclen(stat) - 3;
  return two ? FILE_SORT : FILE_MSORT;
}

// Builds the whole table aside and installs it only at the end, so every failure leaves the
// channel's old keys in place and sets g_io_status.
bool file_btrieve_build_keys(const uint8_t* stat, uint32_t length) {
  int nkeys = le16(stat + 4);
  uint32_t reclen = btr_stat_reclen(stat);
  if (nkeys > BTR_MAX_KEYS) {
    g_io_status = ERRF_FAILED | ERRF_PROGRAM_FORMAT;
    return false;
  }
  // At least one entry is allocated, because calloc of zero may return null and a file without
  // keys would then look like a memory failure. Zeroed memory also pads the names and clears the
  // field numbers.
  auto* keys = static_cast<uint8_t*>(calloc(nkeys > 0 ? nkeys : 1, BTR_KEY_DESC));
  if (keys == nullptr) {
    g_io_status = ERRF_FAILED | 0x4;
    return false;
  }
  uint32_t off = 16;
  for (int k = 0; k < nkeys; ++k) {
    uint8_t* d = keys + k * BTR_KEY_DESC;
    uint32_t total = 0;
    int segs = 0;
    for (bool more = true; more; ++segs) {
      if (off + 16 > length || segs >= BTR_MAX_SEGMENTS) {
        free(keys);
        g_io_status = ERRF_FAILED | ERRF_PROGRAM_FORMAT;
        return false;
      }
      const uint8_t* s = stat + off;
      off += 16;
      uint16_t pos = le16(s), len = le16(s + 2), flags = le16(s + 4);
      // Only the first segment's low flag bit is kept, as the flag of the whole key.
      if (segs == 0) put16(d, flags & 1);
      // Positions count from 1. In a 100-byte record, position 97 with length 4 just fits and 98
      // fails. Zero is refused first, since pos - 1u would wrap round and could pass the range
      // test.
      if (pos == 0 || pos - 1u + len > reclen) {
        free(keys);
        g_io_status = ERRF_FAILED | ERRF_PROGRAM_FORMAT;
        return false;
      }
      uint8_t* seg = d + 24 + segs * 8;
      put16(seg, static_cast<uint16_t>(pos - 1));
      put16(seg + 2, len);
      // Flag 0x40 of the file becomes type bit 0x80 here; file_btrieve_key_spec turns it back.
      put16(seg + 4, (flags & 0x40) ? 0x80 : 0);
      total += len;
      more = (flags & 0x10) != 0;
    }
    if (total > CHAN_KEY_AREA) {
      free(keys);
      g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;  // error 32: no key area holds it
      return false;
    }
    put16(d + 2, static_cast<uint16_t>(segs));
    // The key's number serves as its name: key 3 is "03", followed by zeros.
    d[4] = static_cast<uint8_t>('0' + k / 10);
    d[5] = static_cast<uint8_t>('0' + k % 10);
    put16(d + 152, static_cast<uint16_t>(total));
  }
  free(g_cur_chan_ctx.btr_keys);
  g_cur_chan_ctx.btr_keys = keys;
  g_cur_chan_ctx.key_count = static_cast<uint8_t>(nkeys);
  return true;
}

int file_btrieve_key_by_name(const uint8_t* name) {
  uint8_t want[20] = {};
  // A name of the full 20 bytes needs no terminator. Shorter ones are zero-padded, so the
  // comparison is exact and "01" does not match "01A". With duplicate names the lowest key wins.
  memcpy(want, name, strnlen(reinterpret_cast<const char*>(name), 20));
  for (int k = 0; k < g_cur_chan_ctx.key_count; ++k) {
    if (memcmp(desc(k) + 4, want, 20) == 0) return k;
  }
  return -1;
}

// Fills all CHAN_KEY_AREA bytes of out, leaving zeros when there is no such key. rec must reach to
// the end of the key's last segment.
void file_btrieve_key_from_record(const uint8_t* rec, int k, uint8_t* out) {
  memset(out, 0, CHAN_KEY_AREA);
  if (g_cur_chan_ctx.btr_keys == nullptr || k < 0 || k >= g_cur_chan_ctx.key_count) return;
  const uint8_t* d = desc(k);
  uint32_t at = 0;
  for (int s = 0; s < get16(d + 2); ++s) {
    const uint8_t* seg = d + 24 + s * 8;
    uint16_t pos = get16(seg), len = get16(seg + 2);
    if (at + len > CHAN_KEY_AREA) return;
    memcpy(out + at, rec + pos, len);
    // A segment ends at its first separator character: the rest is zero.
    for (uint16_t i = 0; i < len; ++i) {
      if (out[at + i] == g_opt_sep_char) {
        // Only the rest of this segment is cleared and the next still starts at its fixed offset.
        // With lengths 5 and 3, a separator at index 2 zeroes bytes 2 to 4, and the second segment
        // begins at 5.
        memset(out + at + i, 0, len - i);
        break;
      }
    }
    at += len;
  }
}

// Opens the file, asks for its statistics and closes it again, using a position block of its own.
// The result is -1 when the entry point is missing or when the path, open or statistics call
// fails.
int file_btrieve_probe_type(const char* name) {
  if (g_btrcall == nullptr) return -1;
  char native[BTR_PATH_BUFFER] = {};
  if (file_os_native_path(name, strlen(name), native, sizeof native) != 0) return -1;
  auto call = reinterpret_cast<BtrCallEntry>(g_btrcall);
  uint8_t pos[BTR_POS_BLOCK] = {};
  uint8_t data[4096] = {};
  uint32_t len = 0;
  if (call(0, pos, data, &len, native, BTR_PATH_BUFFER - 1, -1) != 0) return -1;
  uint8_t key[CHAN_KEY_AREA] = {};
  // The length goes in as the buffer's capacity and comes back as the bytes returned, which bounds
  // what the classifier reads.
  len = sizeof data;
  int type = call(15, pos, data, &len, key, CHAN_KEY_AREA, 0) == 0 ? file_btrieve_classify(data, len) : -1;
  len = 0;
  // The close runs even when the statistics call failed, and the type is already worked out before
  // len is reused.
  call(1, pos, data, &len, key, CHAN_KEY_AREA, 0);
  return type;
}

// Writes a 44-byte header, then 39 bytes per key and 8 per segment, and returns the size: one key
// of two segments takes 44 + 39 + 16 = 99. out must have room for it all.
int file_btrieve_describe_file(OpenFileState* state, uint8_t* out) {
  if (state == nullptr) return 0;
  // The key table belongs to the current channel, so any other file gets a header with zero keys.
  bool own = g_cur_file == state && g_cur_chan_ctx.btr_keys != nullptr;
  int nkeys = own ? g_cur_chan_ctx.key_count : 0;
  BtrChannel* ch = g_cur_file == state ? btr_channel() : nullptr;
  memset(out, 0, 44);
  out[0] = state->access_kind;
  out[1] = state->index_type;
  out[2] = static_cast<uint8_t>(nkeys);
  out[3] = static_cast<uint8_t>(ch != nullptr ? ch->key_no : 0);
  out[4] = 'N';
  out[5] = 'N';
  out[6] = 'Y';
  out[12] = static_cast<uint8_t>(state->block_size >> 8);
  out[13] = static_cast<uint8_t>(state->block_size);
  uint8_t* p = out + 44;
  for (int k = 0; k < nkeys; ++k) {
    const uint8_t* d = desc(k);
    int segs = get16(d + 2);
    p[0] = static_cast<uint8_t>(get16(d + 152));
    p[1] = static_cast<uint8_t>(segs);
    p[2] = 0;
    memcpy(p + 3, d + 4, 20);
    p[23] = k == 0 ? 'N' : 'Y';
    p[24] = (get16(d) & 1) ? 'Y' : 'N';
    memset(p + 25, 0, 14);
    p += 39;
    for (int s = 0; s < segs; ++s, p += 8) {
      const uint8_t* seg = d + 24 + s * 8;
      // Back to a one-based position, stored high byte first, unlike the little-endian
      // descriptors.
      uint16_t pos1 = static_cast<uint16_t>(get16(seg) + 1);
      p[0] = static_cast<uint8_t>(get16(seg + 6));
      p[1] = static_cast<uint8_t>(pos1 >> 8);
      p[2] = static_cast<uint8_t>(pos1);
      p[3] = static_cast<uint8_t>(get16(seg + 2));
      p[4] = (get16(seg + 4) & 0x80) ? 'D' : 'A';
      p[5] = p[6] = p[7] = 0;
    }
  }
  return static_cast<int>(p - out);
}

void file_btrieve_desc_from_isam(const IsamKeyDescriptor& key, uint8_t* out) {
  memset(out, 0, BTR_KEY_DESC);
  // The part count is clamped so that the segment loop stays within the descriptor.
  int parts = key.parts < 0 ? 0 : key.parts > BTR_MAX_SEGMENTS ? BTR_MAX_SEGMENTS : key.parts;
  put16(out, static_cast<uint16_t>(key.flags & 1));
  put16(out + 2, static_cast<uint16_t>(parts));
  memcpy(out + 4, key.name, 20);
  uint32_t total = 0;
  for (int s = 0; s < parts; ++s) {
    uint8_t* seg = out + 24 + s * 8;
    put16(seg, static_cast<uint16_t>(key.part[s].start));
    put16(seg + 2, static_cast<uint16_t>(key.part[s].length));
    put16(seg + 4, static_cast<uint16_t>(key.part[s].type & 0x80));
    put16(seg + 6, static_cast<uint16_t>(key.part[s].field));
    // Adds the length as truncated to 16 bits for storage, so the total agrees with the stored
    // segments, as file_btrieve_read_key_file demands.
    total += static_cast<uint16_t>(key.part[s].length);
  }
  put16(out + 152, static_cast<uint16_t>(total));
}

bool file_btrieve_keys_creatable(const uint8_t* descs, int count, uint32_t reclen) {
  int segments = 0;
  for (int k = 0; k < count; ++k) {
    const uint8_t* d = descs + k * BTR_KEY_DESC;
    int segs = get16(d + 2);
    if (segs < 1 || segs > BTR_MAX_SEGMENTS) return false;
    uint32_t total = 0;
    for (int s = 0; s < segs; ++s) {
      const uint8_t* seg = d + 24 + s * 8;
      if (get16(seg + 6) != 0) return false;  // a field of the record: local only
      // Starts are zero-based here, so start plus length may equal the record length but not pass
      // it.
      if (get16(seg + 2) == 0 || get16(seg) + uint32_t{get16(seg + 2)} > reclen) return false;
      total += get16(seg + 2);
    }
    // A key longer than a channel's key area could never be read back.
    if (total > CHAN_KEY_AREA) return false;
    segments += segs;
  }
  // The limit counts segments over all keys, not keys: ten keys of three segments use 30.
  return segments <= BTR_MAX_KEYS;
}

// Writes 16 bytes per segment and returns the bytes used, so specs of several keys can be laid end
// to end. The caller's flags are repeated in every segment.
uint32_t file_btrieve_key_spec(const uint8_t* desc, uint16_t flags, uint8_t* out) {
  int segs = get16(desc + 2);
  if (get16(desc) & 1) flags |= 0x1;
  for (int s = 0; s < segs; ++s) {
    const uint8_t* seg = desc + 24 + s * 8;
    uint8_t* e = out + s * 16;
    memset(e, 0, 16);
    put16(e, static_cast<uint16_t>(get16(seg) + 1));
    put16(e + 2, get16(seg + 2));
    uint16_t f = flags;
    if (get16(seg + 4) & 0x80) f |= 0x40;
    // Every segment but the last carries the continuation bit by which the readers of these specs
    // find the key's end.
    if (s + 1 < segs) f |= 0x10;
    put16(e + 4, f);
  }
  return static_cast<uint32_t>(segs) * 16;
}

bool file_btrieve_name_is_dat(const OpenFileState* state) {
  // The length test keeps p[n - 4] inside the string, and setting bit 0x20 makes the letters match
  // in either case.
  const char* p = state->full_path;
  size_t n = strnlen(p, OFS_FULL_PATH_MAX);
  return n >= 4 && p[n - 4] == '.' && (p[n - 3] | 0x20) == 'd' && (p[n - 2] | 0x20) == 'a' &&
         (p[n - 1] | 0x20) == 't';
}

bool file_btrieve_key_file_name(const OpenFileState* state, const char* lang_path, char* out) {
  char lang[OS_PATH_MAX];
  const char* from = lang_path != nullptr ? lang_path : state->full_path;
  if (file_isam_os_data_name(from, lang, true) < 0) return false;
  return file_os_native_path(lang, strlen(lang), out, OS_PATH_MAX) == 0;
}

// Returns 0 when no key file applies or opens, leaving the channel's keys alone, 1 when its keys
// were installed, and -1 with g_io_status set when it is unusable or memory runs out.
int file_btrieve_read_key_file(const OpenFileState* state, uint32_t reclen, int nkeys) {
  if (file_btrieve_name_is_dat(state)) return 0;
  char path[OS_PATH_MAX];
  if (!file_btrieve_key_file_name(state, nullptr, path)) return 0;
  // O_NONBLOCK keeps the open from waiting on a pipe; the regular-file test below then refuses it.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat sb {};
  std::vector<uint8_t> bytes;
  bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0 &&
            sb.st_size <= BTR_MAX_SEGMENTS * BTR_KEY_DESC && sb.st_size % BTR_KEY_DESC == 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(sb.st_size));
    ok = pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  close(fd);
  int count = static_cast<int>(bytes.size() / BTR_KEY_DESC);
  // The descriptions must describe the file's own indexes: as many, each
  // inside the record and within a key area.
  for (int k = 0; ok && k < count; ++k) {
    const uint8_t* d = bytes.data() + k * BTR_KEY_DESC;
    int segs = get16(d + 2);
    uint32_t total = 0;
    ok = segs >= 1 && segs <= BTR_MAX_SEGMENTS;
    for (int s = 0; ok && s < segs; ++s) {
      const uint8_t* seg = d + 24 + s * 8;
      ok = get16(seg) + uint32_t{get16(seg + 2)} <= reclen;
      total += get16(seg + 2);
    }
    // The stored total must equal the sum of the segment lengths, or the descriptor is refused.
    ok = ok && total <= CHAN_KEY_AREA && total == get16(d + 152);
  }
  if (!ok || count != nkeys) {
    g_io_status = ERRF_FAILED | ERRF_PROGRAM_FORMAT;
    return -1;
  }
  // The channel's table is released with free, so the vector's storage cannot be handed over and a
  // malloc copy is made.
  auto* keys = static_cast<uint8_t*>(malloc(bytes.size()));
  if (keys == nullptr) {
    g_io_status = ERRF_FAILED | 0x4;
    return -1;
  }
  memcpy(keys, bytes.data(), bytes.size());
  free(g_cur_chan_ctx.btr_keys);
  g_cur_chan_ctx.btr_keys = keys;
  g_cur_chan_ctx.key_count = static_cast<uint8_t>(count);
  return 1;
}

bool file_btrieve_write_key_file(const char* path, const uint8_t* descs, int count) {
  // A new file beside the old one, renamed over it: a reader never sees a
  // half-written key file.
  std::string tmp = std::string(path) + "~new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t n = static_cast<size_t>(count) * BTR_KEY_DESC;
  bool ok = write(fd, descs, n) == static_cast<ssize_t>(n);
  // close stands on the left so that it runs even after a failed write, and its own error also
  // stops the rename.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path) == 0;
  if (!ok) {
    // errno is saved before unlink can overwrite it.
    g_os_errno = static_cast<uint32_t>(errno);
    unlink(tmp.c_str());
  }
  return ok;
}
