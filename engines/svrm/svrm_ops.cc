// The operations of the interface: one call, one operation code, the
// caller's position block, data buffer and length, key buffer and length,
// and key number. A call never writes past the lengths it is given: a data
// buffer too short for what the call returns answers 22, a key buffer too
// short for the key 21, before anything is changed.
//
// Position block (128 bytes, opaque to the caller): 0 "SVPB", 4 handle
// index u32, 8 cookie u32 (both host order; the block never leaves the
// process); the rest is zero.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engines/svrm/svrm_internal.h"

namespace {

// A position block stores an index into this table, so a closed handle leaves a null behind and
// the others keep their places. op_open fills the first null it finds before it grows the table.
std::vector<SvrmHandle*> g_handles;
// Both op_open's handle cookies and op_create's file ids draw on this counter, so each use must
// step it.
uint32_t g_next_cookie = 1;

constexpr int OP_OPEN = 0, OP_CLOSE = 1, OP_INSERT = 2, OP_UPDATE = 3, OP_DELETE = 4, OP_GET_EQUAL = 5,
              OP_GET_NEXT = 6, OP_GET_PREV = 7, OP_GET_GREATER = 8, OP_GET_LESS = 10, OP_GET_FIRST = 12,
              OP_GET_LAST = 13, OP_CREATE = 14, OP_STAT = 15, OP_GET_POSITION = 22, OP_GET_DIRECT = 23,
              OP_VERSION = 26, OP_UNLOCK = 27, OP_RESET = 28, OP_ADD_INDEX = 31, OP_DROP_INDEX = 32;

// dl is the length as it stood when the call began, and results are bounded by it. It is 0 when
// the caller gave no data buffer, and kl is 0 without a key buffer, so a length check also catches
// a null pointer.
struct Call {
  uint8_t* data;
  uint32_t dl;  // the data buffer's length
  uint32_t* dlen;
  uint8_t* key;
  uint32_t kl;  // the key buffer's length
  int knum;
};

// The name ends at the first zero byte or at the key length, whichever comes first, and then loses
// its trailing blanks: "A.DAT  " becomes "A.DAT". Blanks alone give an empty path, which create
// and open answer with 12.
std::string path_of(const Call& c) {
  std::string path;
  for (uint32_t i = 0; i < c.kl && c.key[i] != 0; ++i) path += static_cast<char>(c.key[i]);
  while (!path.empty() && path.back() == ' ') path.pop_back();
  return path;
}

void close_handle(size_t index) {
  SvrmHandle* h = g_handles[index];
  if (h == nullptr) return;
  if (h->wrote) fdatasync(h->fd);
  svrm_unmap(h);
  close(h->fd);  // drops the open lock and every record lock of the handle
  if (h->jfd >= 0) close(h->jfd);
  delete h;
  g_handles[index] = nullptr;
}

// Builds the tree entry a record has in key k: for a 4-byte key, 12 bytes with the insertion
// number at 4 and the position at 8. Update and delete rebuild old entries this way to find them
// in the trees, so the bytes must come out the same for the same record.
std::vector<uint8_t> entry_of(const SvrmHeader& hdr, int k, const uint8_t* rec, uint32_t seq, uint32_t pos) {
  std::vector<uint8_t> e(hdr.keys[k].len + 8u);
  svrm_key_from_record(hdr, k, rec, e.data());
  svrm_put_be32(e.data() + hdr.keys[k].len, seq);
  svrm_put_be32(e.data() + hdr.keys[k].len + 4, pos);
  return e;
}

// Whether another live record already holds this key on a unique key.
int unique_clash(SvrmHandle* h, int k, const uint8_t* norm, uint32_t own_seq, bool* clash) {
  *clash = false;
  if (h->hdr.keys[k].flags & SVRM_KF_DUP) return 0;
  uint32_t len = h->hdr.keys[k].len;
  std::vector<uint8_t> target(norm, norm + len);
  // Insertion number 0 marks a free slot, so no live record has it. With zeros there the target
  // sorts before every entry of this key, and the lower bound lands on the key's holder if there
  // is one.
  target.resize(len + 4, 0);
  std::vector<uint8_t> got;
  bool found = false;
  int st = svrm_tree_lower_bound(h, k, target.data(), &got, &found);
  if (st != 0) return st;
  // The body runs at most once, because the step clears found. One look is enough, as a unique key
  // has at most one holder.
  for (; found && memcmp(got.data(), norm, len) == 0; found = false) {
    // Insert and add-index pass 0 as own_seq, which matches no live record, so whoever holds the
    // key clashes. Update passes the record's own number, which is then no clash with itself.
    if (svrm_be32(got.data() + len) != own_seq) *clash = true;
  }
  return 0;
}

// Places the cursor on a record's entry in key k and answers its key.
void place(SvrmHandle* h, const Call& c, int k, const std::vector<uint8_t>& entry, uint32_t version) {
  const SvrmKey& key = h->hdr.keys[k];
  h->cur_key = k;
  h->cur_entry = entry;
  h->has_record = true;
  h->cur_pos = svrm_be32(entry.data() + key.len + 4);
  h->cur_seq = svrm_be32(entry.data() + key.len);
  h->cur_version = version;
  // Nothing here checks the key buffer. The get, insert and update calls compare c.kl with the
  // length of key k before they come this far.
  svrm_key_to_user(h->hdr, k, entry.data(), c.key);
}

// ---- create and the key descriptions ----

// Reads the description of one key at c.data + *off into the header.
int parse_key_spec(const Call& c, uint32_t* off, SvrmHeader* hdr, SvrmKey* key) {
  // The segments of all keys share one table. This key's run starts where the previous one ended,
  // and each pass of the loop takes one 16-byte block and appends one segment, until a block comes
  // without SVRM_KF_SEGMENTED.
  key->first_seg = hdr->nsegs;
  key->nsegs = 0;
  key->len = 0;
  for (;;) {
    if (*off + 16 > c.dl) return SVRM_DATABUF_SHORT;
    const uint8_t* s = c.data + *off;
    *off += 16;
    uint16_t pos = svrm_le16(s), len = svrm_le16(s + 2), flags = svrm_le16(s + 4);
    uint8_t ext = (flags & SVRM_KF_EXTENDED) ? s[10] : SVRM_EXT_STRING;
    if (hdr->nsegs >= SVRM_MAX_SEGS) return SVRM_BAD_KEY_COUNT;
    // Positions in the buffer count from 1. Position 5 with length 4 ends at 5 - 1 + 4 = 8, so it
    // needs a record of at least 8 bytes; the table then stores 4.
    if (pos == 0 || len == 0 || pos - 1 + len > hdr->reclen) return SVRM_BAD_KEY_POSITION;
    if (flags & ~(SVRM_KF_DUP | SVRM_KF_MOD | SVRM_KF_BINARY | SVRM_KF_SEGMENTED | SVRM_KF_DESC | SVRM_KF_SUPPLEMENTAL |
                  SVRM_KF_EXTENDED)) {
      return SVRM_BAD_KEY_POSITION;
    }
    if (ext != SVRM_EXT_STRING && ext != SVRM_EXT_AUTOINC) return SVRM_BAD_KEY_POSITION;
    // autoinc_fill looks at a key's first segment only and treats it as a 4-byte number whose
    // highest value is the last entry. Hence such a key must be a single ascending segment of 4
    // bytes.
    if (ext == SVRM_EXT_AUTOINC && (len != 4 || key->nsegs != 0 || (flags & (SVRM_KF_SEGMENTED | SVRM_KF_DESC)))) {
      return SVRM_BAD_KEY_POSITION;
    }
    // The first block decides the flags of the whole key, while the descending flag is kept per
    // segment. SVRM_KF_SUPPLEMENTAL is accepted but not kept: op_add_index alone sets it, and
    // op_drop_index relies on it.
    if (key->nsegs == 0) key->flags = flags & (SVRM_KF_DUP | SVRM_KF_MOD | SVRM_KF_BINARY | SVRM_KF_EXTENDED);
    hdr->segs[hdr->nsegs++] = {static_cast<uint16_t>(pos - 1), len, static_cast<uint16_t>(flags & SVRM_KF_DESC), ext};
    key->nsegs++;
    key->len = static_cast<uint16_t>(key->len + len);
    // Tested after each segment, so the 16-bit sum cannot wrap: it is at most 255 before a
    // segment, and a segment is no longer than the record, at most 4084 bytes.
    if (key->len > SVRM_MAX_KEYLEN) return SVRM_BAD_KEYLEN;
    if (!(flags & SVRM_KF_SEGMENTED)) return 0;
  }
}

int write_new_file(const std::string& tmp, const SvrmHeader& hdr) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? SVRM_NO_FILE : svrm_errno_status(errno);
  std::vector<uint8_t> image(static_cast<size_t>(hdr.pages) * SVRM_PAGE, 0);
  svrm_put_header(hdr, image.data());
  // The image is all zeros, so the type byte is enough to make an empty leaf: entry count 0 and no
  // neighbours.
  for (int k = 0; k < hdr.nkeys; ++k) image[static_cast<size_t>(hdr.keys[k].root) * SVRM_PAGE] = SVRM_PAGE_LEAF;
  size_t done = 0;
  while (done < image.size()) {
    ssize_t w = write(fd, image.data() + done, image.size() - done);
    // A signal before anything was written is no failure. A short write goes on from done, and a
    // real failure removes the temporary file.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int st = svrm_errno_status(errno);
      close(fd);
      unlink(tmp.c_str());
      return st;
    }
    done += static_cast<size_t>(w);
  }
  close(fd);
  return 0;
}

// The file is built whole under a temporary name and only then takes its real name, so nobody can
// open it half written.
int op_create(const Call& c) {
  std::string path = path_of(c);
  if (path.empty()) return SVRM_NO_FILE;
  if (c.dl < 16) return SVRM_DATABUF_SHORT;
  SvrmHeader hdr{};
  hdr.reclen = svrm_le16(c.data);
  hdr.page_size = svrm_le16(c.data + 2);
  uint16_t nkeys = svrm_le16(c.data + 4);
  if (hdr.reclen == 0 || hdr.reclen > SVRM_MAX_RECLEN) return SVRM_BAD_RECLEN;
  // This size is only recorded, for op_stat to report. The file itself uses SVRM_PAGE pages
  // whatever was asked.
  if (hdr.page_size == 0 || hdr.page_size % 512 != 0 || hdr.page_size > 4096) return SVRM_BAD_PAGE_SIZE;
  if (nkeys > SVRM_MAX_KEYS) return SVRM_BAD_KEY_COUNT;
  uint32_t off = 16;
  for (int k = 0; k < nkeys; ++k) {
    int st = parse_key_spec(c, &off, &hdr, &hdr.keys[k]);
    if (st != 0) return st;
    // Key k gets page 1 + k as its root, the order in which write_new_file lays the leaves out.
    // Three keys give 4 pages: the header and three leaves, with no data page yet.
    hdr.keys[k].root = static_cast<uint32_t>(1 + k);
  }
  hdr.nkeys = static_cast<uint8_t>(nkeys);
  hdr.pages = 1u + nkeys;
  hdr.next_seq = 1;
  // The shift binds tighter than the exclusive or, so three terms are mixed: scaled time, shifted
  // process id and counter. The counter keeps two files made by one process within the same second
  // apart.
  hdr.file_id = static_cast<uint32_t>(time(nullptr)) * 2654435761u ^ static_cast<uint32_t>(getpid()) << 8 ^ g_next_cookie++;
  // Key number -1 means the file must not exist yet; any other value allows it to be replaced.
  if (c.knum != -1) {
    // Replacing a file that someone has open would pull it from under them.
    int old = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (old >= 0) {
      bool free = svrm_lock_open(old, true);
      close(old);
      if (!free) return SVRM_IN_USE;
    }
  }
  char suffix[32];
  // The suffix is added to the full path, which keeps the temporary file in the target's
  // directory. link and rename need both names on one file system.
  snprintf(suffix, sizeof suffix, ".svtmp%ld", static_cast<long>(getpid()));
  std::string tmp = path + suffix;
  int st = write_new_file(tmp, hdr);
  if (st != 0) return st;
  std::string journal = path + SVRM_JOURNAL_SUFFIX;
  if (c.knum == -1) {
    // link fails when the target name exists, so the test and the creation are one step. rename,
    // in the other branch, would replace the file silently.
    if (link(tmp.c_str(), path.c_str()) != 0) st = errno == EEXIST ? SVRM_EXISTS : svrm_errno_status(errno);
    unlink(tmp.c_str());
  } else if (rename(tmp.c_str(), path.c_str()) != 0) {
    st = svrm_errno_status(errno);
    unlink(tmp.c_str());
  }
  // A journal left beside an older file of that name belongs to another
  // file id and would be ignored; remove it all the same.
  if (st == 0) unlink(journal.c_str());
  return st;
}

int op_open(const Call& c, void* pb) {
  std::string path = path_of(c);
  if (path.empty()) return SVRM_NO_FILE;
  if (c.knum > 0 || c.knum < -4) return SVRM_BAD_KEYNUM;
  bool writable = true;
  // O_NONBLOCK keeps the open from hanging on a FIFO; the regular-file test below then refuses it
  // with 30.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Only a refusal of write access leads to a read-only handle. Other errors go on to the status
  // mapping below.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? SVRM_NO_FILE : SVRM_WRITE_REFUSED;
  struct stat sb {};
  uint8_t magic[6] = {};
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || pread(fd, magic, sizeof magic, 0) != 6 ||
      memcmp(magic, "FCSVRM", 6) != 0) {
    close(fd);
    return SVRM_NOT_SVRM;
  }
  bool exclusive = c.knum == -4;
  if (!svrm_lock_open(fd, exclusive)) {
    close(fd);
    return SVRM_IN_USE;
  }
  auto* h = new SvrmHandle;
  h->fd = fd;
  h->writable = writable;
  h->exclusive = exclusive;
  h->path = path;
  int st = svrm_read_lock(h);
  if (st == 0) {
    // Pages are written whole before the header counts them.
    if (fstat(fd, &sb) != 0 || static_cast<uint64_t>(sb.st_size) < uint64_t{h->hdr.pages} * SVRM_PAGE) st = SVRM_DAMAGED;
    svrm_unlock(h);
  }
  // The handle is not in the table yet, so it is taken apart here and not through close_handle.
  if (st != 0) {
    close(fd);
    delete h;
    return st;
  }
  size_t index = 0;
  while (index < g_handles.size() && g_handles[index] != nullptr) ++index;
  if (index == g_handles.size()) g_handles.push_back(nullptr);
  g_handles[index] = h;
  // Table places are reused, so the index alone cannot tell an old block from a new one. A stale
  // copy of a block may name a live place again, but its cookie will differ from the new handle's.
  h->cookie = g_next_cookie++ ^ static_cast<uint32_t>(getpid()) << 16;
  uint8_t* block = static_cast<uint8_t*>(pb);
  memset(block, 0, 128);
  memcpy(block, "SVPB", 4);
  uint32_t idx = static_cast<uint32_t>(index);
  memcpy(block + 4, &idx, 4);
  memcpy(block + 8, &h->cookie, 4);
  return 0;
}

int op_stat(SvrmHandle* h, const Call& c) {
  int st = svrm_read_lock(h);
  if (st != 0) return st;
  const SvrmHeader& hdr = h->hdr;
  // One 16-byte block per segment follows the 16-byte head, in the layout parse_key_spec reads.
  // Two keys with one and two segments need 16 + 48 = 64 bytes.
  uint32_t need = 16u + 16u * hdr.nsegs;
  if (c.dl < need) {
    svrm_unlock(h);
    return SVRM_DATABUF_SHORT;
  }
  memset(c.data, 0, need);
  svrm_put_le16(c.data, hdr.reclen);
  svrm_put_le16(c.data + 2, hdr.page_size);
  svrm_put_le16(c.data + 4, hdr.nkeys);
  svrm_put_le32(c.data + 6, hdr.records);
  uint8_t* s = c.data + 16;
  for (int k = 0; k < hdr.nkeys; ++k) {
    const SvrmKey& key = hdr.keys[k];
    for (int i = 0; i < key.nsegs; ++i, s += 16) {
      const SvrmSeg& seg = hdr.segs[key.first_seg + i];
      // The stored key flags leave out SVRM_KF_SEGMENTED, so it is rebuilt here for every block
      // but the key's last. SVRM_KF_EXTENDED is set throughout because byte 10 carries the type.
      uint16_t flags = static_cast<uint16_t>(key.flags | seg.flags | SVRM_KF_EXTENDED);
      if (i + 1 < key.nsegs) flags |= SVRM_KF_SEGMENTED;
      svrm_put_le16(s, static_cast<uint16_t>(seg.pos + 1));
      svrm_put_le16(s + 2, seg.len);
      svrm_put_le16(s + 4, flags);
      s[10] = seg.ext;
    }
  }
  *c.dlen = need;
  svrm_unlock(h);
  return 0;
}

// ---- reads ----

int op_get(SvrmHandle* h, const Call& c, int op, bool lock, bool key_only, bool optimistic = true) {
  // A locking read takes the structure lock: its record lock must not be
  // taken on a record a writer has changed since it was read.
  int st = svrm_read_lock(h, optimistic && !lock);
  if (st != 0) return st;
  // The key number is checked only after the header has been refreshed, since another process may
  // have added or dropped an index. From here on, each early return has to go through svrm_unlock.
  const SvrmHeader& hdr = h->hdr;
  int k = c.knum;
  if (k < 0 || k >= hdr.nkeys) {
    svrm_unlock(h);
    return SVRM_BAD_KEYNUM;
  }
  uint32_t len = hdr.keys[k].len;
  // Even Get First and Get Next need room for the key, because place writes the found key back.
  if (c.kl < len) {
    svrm_unlock(h);
    return SVRM_KEYBUF_SHORT;
  }
  if ((!key_only && c.dl < hdr.reclen) || (op == OP_GET_DIRECT && c.dl < 4)) {
    svrm_unlock(h);
    return SVRM_DATABUF_SHORT;
  }
  std::vector<uint8_t> target(len + 4, 0), entry;
  bool found = false;
  switch (op) {
    case OP_GET_EQUAL:
    case OP_GET_GREATER:
    case OP_GET_LESS:
      svrm_key_from_user(hdr, k, c.key, target.data());
      // Insertion numbers place the target among duplicates. With key 7 held by numbers 3 and 9,
      // number 0 makes Get Equal find (7, 3) and Get Less stop at the last smaller key.
      // 0xFFFFFFFF, which op_insert does not give out, takes Get Greater past both.
      if (op == OP_GET_GREATER) svrm_put_be32(target.data() + len, 0xFFFFFFFFu);
      st = op == OP_GET_LESS ? svrm_tree_last_below(h, k, target.data(), &entry, &found)
                             : svrm_tree_lower_bound(h, k, target.data(), &entry, &found);
      if (st == 0 && op == OP_GET_EQUAL && found && memcmp(entry.data(), target.data(), len) != 0) found = false;
      if (st == 0 && !found) st = op == OP_GET_EQUAL ? SVRM_KEY_NOT_FOUND : SVRM_EOF;
      break;
    case OP_GET_NEXT:
    case OP_GET_PREV:
      // Another process may have dropped an index since: a position of
      // another length is no position.
      if (h->cur_key >= 0 && h->cur_key != k) {
        st = SVRM_OTHER_KEY;
      } else if (h->cur_key < 0 || h->cur_entry.size() != len + 8u) {
        st = SVRM_NO_CURRENT;
      } else if (op == OP_GET_NEXT) {
        // Steps to the same key with the insertion number plus one: from (7, 3) the search for (7,
        // 4) finds (7, 9). The old entry need not exist any more, so stepping goes on after
        // op_delete.
        memcpy(target.data(), h->cur_entry.data(), len + 4);
        svrm_put_be32(target.data() + len, svrm_be32(target.data() + len) + 1);
        st = svrm_tree_lower_bound(h, k, target.data(), &entry, &found);
      } else {
        st = svrm_tree_last_below(h, k, h->cur_entry.data(), &entry, &found);
      }
      if (st == 0 && !found) st = SVRM_EOF;
      break;
    case OP_GET_FIRST:
      st = svrm_tree_lower_bound(h, k, target.data(), &entry, &found);
      if (st == 0 && !found) st = SVRM_EOF;
      break;
    case OP_GET_LAST:
      // All ones sorts above every entry, as no record has insertion number 0xFFFFFFFF.
      std::fill(target.begin(), target.end(), 0xFF);
      st = svrm_tree_last_below(h, k, target.data(), &entry, &found);
      if (st == 0 && !found) st = SVRM_EOF;
      break;
    default: {  // OP_GET_DIRECT
      uint32_t pos = svrm_le32(c.data);
      const uint8_t* slot = nullptr;
      st = svrm_slot(h, pos, &slot);
      if (st == 0 && svrm_be32(slot) == 0) st = SVRM_BAD_POSITION;
      // The caller named a position and not a key, so the entry is built from the record. The
      // cursor can then step on from there in key k.
      if (st == 0) entry = entry_of(hdr, k, slot + SVRM_SLOT_HDR, svrm_be32(slot), pos);
    }
  }
  const uint8_t* slot = nullptr;
  uint32_t pos = st == 0 ? svrm_be32(entry.data() + len + 4) : 0;
  if (st == 0) {
    st = svrm_slot(h, pos, &slot);
    // Here the position came from a tree entry, or was already checked for Get Direct, so a bad
    // one means a damaged file and not a wrong argument.
    if (st == SVRM_BAD_POSITION) st = SVRM_DAMAGED;
  }
  if (st == 0) {
    // The entry must name a live record that still carries its key.
    std::vector<uint8_t> check = entry_of(hdr, k, slot + SVRM_SLOT_HDR, svrm_be32(slot), pos);
    if (check != entry) st = SVRM_DAMAGED;
  }
  if (st == 0 && lock && !svrm_lock_record(h, pos)) st = SVRM_LOCKED;
  uint32_t version = 0;
  if (st == 0) {
    if (!key_only) memcpy(c.data, slot + SVRM_SLOT_HDR, hdr.reclen);
    version = svrm_be32(slot + 4);
  }
  // Whatever an optimistic read found, damage included, counts only when
  // no write call came between.
  if (svrm_read_check(h) != 0) st = SVRM_STALE;
  // The cursor moves only on success. After end of file or key not found, the handle still stands
  // where it was.
  if (st == 0) {
    if (!key_only) *c.dlen = hdr.reclen;
    place(h, c, k, entry, version);
  }
  svrm_unlock(h);
  if (st == SVRM_STALE) return op_get(h, c, op, lock, key_only, false);
  return st;
}

// ---- writes ----

int autoinc_fill(SvrmHandle* h, uint8_t* rec) {
  const SvrmHeader& hdr = h->hdr;
  for (int k = 0; k < hdr.nkeys; ++k) {
    const SvrmSeg& seg = hdr.segs[hdr.keys[k].first_seg];
    // A number the caller supplied is kept; only a zero field asks for the next one.
    if (seg.ext != SVRM_EXT_AUTOINC || svrm_le32(rec + seg.pos) != 0) continue;
    std::vector<uint8_t> top(4u + 4u, 0xFF), got;
    bool found = false;
    int st = svrm_tree_last_below(h, k, top.data(), &got, &found);
    if (st != 0) return st;
    uint32_t next = 1;
    if (found) {
      uint8_t user[4];
      // The tree holds the normalised key, so it is turned back before the addition. A highest
      // value of 41 gives 42, and an empty tree gives 1. Only live entries count, so deleting the
      // highest record frees its number for the next insert.
      svrm_key_to_user(hdr, k, got.data(), user);
      next = svrm_le32(user) + 1;
    }
    svrm_put_le32(rec + seg.pos, next);
  }
  return 0;
}

int op_insert(SvrmHandle* h, const Call& c) {
  int st = svrm_write_lock(h);
  if (st != 0) return st;
  SvrmHeader& hdr = h->hdr;
  int k = c.knum;
  // The last test in this chain keeps insertion number 0xFFFFFFFF unused, because op_get takes it
  // as an upper bound that no record reaches.
  if (k < 0 || k >= hdr.nkeys) st = SVRM_BAD_KEYNUM;
  else if (c.kl < hdr.keys[k].len) st = SVRM_KEYBUF_SHORT;
  else if (c.dl < hdr.reclen) st = SVRM_DATABUF_SHORT;
  else if (hdr.next_seq == 0xFFFFFFFFu) st = SVRM_DISK_FULL;
  std::vector<uint8_t> rec;
  if (st == 0) {
    // Works on a copy, so the caller's buffer does not change unless the commit succeeds.
    rec.assign(c.data, c.data + hdr.reclen);
    st = autoinc_fill(h, rec.data());
  }
  // Every key is checked before a slot is taken or an entry inserted.
  for (int i = 0; st == 0 && i < hdr.nkeys; ++i) {
    std::vector<uint8_t> norm(hdr.keys[i].len);
    svrm_key_from_record(hdr, i, rec.data(), norm.data());
    bool clash = false;
    st = unique_clash(h, i, norm.data(), 0, &clash);
    if (st == 0 && clash) st = SVRM_DUPLICATE;
  }
  uint32_t pos = 0, seq = hdr.next_seq;
  if (st == 0) st = svrm_slot_alloc(h, &pos);
  uint8_t* slot = nullptr;
  if (st == 0) st = svrm_slot_mut(h, pos, &slot);
  if (st == 0) {
    svrm_put_be32(slot, seq);
    svrm_put_be32(slot + 4, 1);
    memcpy(slot + SVRM_SLOT_HDR, rec.data(), hdr.reclen);
    hdr.next_seq++;
    hdr.records++;
  }
  for (int i = 0; st == 0 && i < hdr.nkeys; ++i) st = svrm_tree_insert(h, i, entry_of(hdr, i, rec.data(), seq, pos).data());
  if (st != 0) {
    svrm_unlock(h);
    return st;
  }
  st = svrm_commit(h);
  // svrm_commit ends the write call itself, so unlike the paths above this one does not call
  // svrm_unlock.
  if (st != 0) return st;
  memcpy(c.data, rec.data(), hdr.reclen);  // with the numbers given out
  *c.dlen = hdr.reclen;
  place(h, c, k, entry_of(hdr, k, rec.data(), seq, pos), 1);
  return 0;
}

// The current record, checked as this handle read it.
int current_slot(SvrmHandle* h, const uint8_t** slot) {
  // Must run under the write lock, or the record could change after the check. A handle that read
  // version 3 gets status 80 once someone else's update has made it 4, and must read the record
  // again.
  if (!h->has_record) return SVRM_NO_CURRENT;
  int st = svrm_slot(h, h->cur_pos, slot);
  // The insertion number tells a reused slot from the record read there.
  if (st == SVRM_BAD_POSITION || (st == 0 && (svrm_be32(*slot) != h->cur_seq || svrm_be32(*slot + 4) != h->cur_version))) {
    return SVRM_CONFLICT;
  }
  if (st == 0 && svrm_record_locked_by_other(h, h->cur_pos)) return SVRM_LOCKED;
  return st;
}

int op_update(SvrmHandle* h, const Call& c) {
  if (!h->has_record) return SVRM_NO_CURRENT;
  int st = svrm_write_lock(h);
  if (st != 0) return st;
  SvrmHeader& hdr = h->hdr;
  int k = c.knum;
  if (k < 0 || k >= hdr.nkeys) st = SVRM_BAD_KEYNUM;
  else if (c.kl < hdr.keys[k].len) st = SVRM_KEYBUF_SHORT;
  else if (c.dl < hdr.reclen) st = SVRM_DATABUF_SHORT;
  const uint8_t* slot = nullptr;
  if (st == 0) st = current_slot(h, &slot);
  // The caller's buffer is known to hold a full record only if the checks passed; otherwise
  // nothing is copied from it.
  std::vector<uint8_t> old_rec, rec(c.data, c.data + (st == 0 ? hdr.reclen : 0));
  uint32_t seq = 0, pos = h->cur_pos, version = 0;
  if (st == 0) {
    // Copied out because the changes below may move or rewrite the page behind slot, and the old
    // keys are still needed to find the entries to remove.
    old_rec.assign(slot + SVRM_SLOT_HDR, slot + SVRM_SLOT_HDR + hdr.reclen);
    seq = svrm_be32(slot);
    version = svrm_be32(slot + 4) + 1;
  }
  std::vector<bool> changed(hdr.nkeys, false);
  for (int i = 0; st == 0 && i < hdr.nkeys; ++i) {
    // Insertion number and position are the same on both sides, so a difference can only lie in
    // the key bytes. Unchanged keys are left alone, also when they are not modifiable.
    std::vector<uint8_t> a = entry_of(hdr, i, old_rec.data(), seq, pos), b = entry_of(hdr, i, rec.data(), seq, pos);
    if (a == b) continue;
    changed[i] = true;
    if (!(hdr.keys[i].flags & SVRM_KF_MOD)) {
      st = SVRM_NOT_MODIFIABLE;
      break;
    }
    bool clash = false;
    st = unique_clash(h, i, b.data(), seq, &clash);
    if (st == 0 && clash) st = SVRM_DUPLICATE;
  }
  for (int i = 0; st == 0 && i < hdr.nkeys; ++i) {
    if (!changed[i]) continue;
    st = svrm_tree_remove(h, i, entry_of(hdr, i, old_rec.data(), seq, pos).data());
    // The new entry keeps the insertion number, so among duplicates the record still sorts by when
    // it was inserted.
    if (st == 0) st = svrm_tree_insert(h, i, entry_of(hdr, i, rec.data(), seq, pos).data());
  }
  uint8_t* ws = nullptr;
  if (st == 0) st = svrm_slot_mut(h, pos, &ws);
  if (st != 0) {
    svrm_unlock(h);
    return st;
  }
  svrm_put_be32(ws + 4, version);
  memcpy(ws + SVRM_SLOT_HDR, rec.data(), hdr.reclen);
  st = svrm_commit(h);
  if (st != 0) return st;
  // The cursor takes the new version, so this handle can update the record again without reading
  // it first.
  place(h, c, k, entry_of(hdr, k, rec.data(), seq, pos), version);
  return 0;
}

int op_delete(SvrmHandle* h) {
  if (!h->has_record) return SVRM_NO_CURRENT;
  int st = svrm_write_lock(h);
  if (st != 0) return st;
  SvrmHeader& hdr = h->hdr;
  const uint8_t* slot = nullptr;
  st = current_slot(h, &slot);
  std::vector<uint8_t> rec;
  uint32_t seq = 0, pos = h->cur_pos;
  if (st == 0) {
    // The removals need the keys of the record as it was, so they work from a copy and not from
    // the page.
    rec.assign(slot + SVRM_SLOT_HDR, slot + SVRM_SLOT_HDR + hdr.reclen);
    seq = svrm_be32(slot);
  }
  for (int i = 0; st == 0 && i < hdr.nkeys; ++i) st = svrm_tree_remove(h, i, entry_of(hdr, i, rec.data(), seq, pos).data());
  if (st == 0) st = svrm_slot_free(h, pos);
  if (st != 0) {
    svrm_unlock(h);
    return st;
  }
  hdr.records--;
  st = svrm_commit(h);
  if (st != 0) return st;
  // The freed position can go to a later insert, and a lock left on it would then cover an
  // unrelated record.
  svrm_unlock_record(h, pos);
  h->has_record = false;  // the entry stays as the place the steps start from
  return 0;
}

int op_add_index(SvrmHandle* h, const Call& c) {
  int st = svrm_write_lock(h);
  if (st != 0) return st;
  SvrmHeader& hdr = h->hdr;
  int k = hdr.nkeys;
  uint32_t off = 0;
  if (k >= SVRM_MAX_KEYS) st = SVRM_BAD_KEY_COUNT;
  // The data buffer holds just the key's blocks, without the 16-byte head that create expects, so
  // reading starts at 0.
  if (st == 0) st = parse_key_spec(c, &off, &hdr, &hdr.keys[k]);
  if (st == 0 && hdr.segs[hdr.keys[k].first_seg].ext == SVRM_EXT_AUTOINC) st = SVRM_BAD_KEY_POSITION;
  if (st == 0) {
    // Marks the key as one that op_drop_index may remove; keys made by create lack this flag.
    hdr.keys[k].flags |= SVRM_KF_SUPPLEMENTAL;
    hdr.nkeys++;
    st = svrm_tree_new(h, &hdr.keys[k].root);
  }
  if (st == 0) {
    // Fills the new tree from the data pages, one live record at a time. Each is checked against
    // those already entered, so on a unique key the second holder of a value ends the call with 5.
    st = svrm_each_record(h, [&](uint32_t pos, const uint8_t* slot) {
      std::vector<uint8_t> e = entry_of(hdr, k, slot + SVRM_SLOT_HDR, svrm_be32(slot), pos);
      bool clash = false;
      int s = unique_clash(h, k, e.data(), 0, &clash);
      if (s == 0 && clash) s = SVRM_DUPLICATE;
      return s != 0 ? s : svrm_tree_insert(h, k, e.data());
    });
  }
  if (st != 0) {
    svrm_unlock(h);
    return st;
  }
  return svrm_commit(h);
}

int op_drop_index(SvrmHandle* h, const Call& c) {
  int st = svrm_write_lock(h);
  if (st != 0) return st;
  SvrmHeader& hdr = h->hdr;
  int k = c.knum;
  if (k < 0 || k >= hdr.nkeys || !(hdr.keys[k].flags & SVRM_KF_SUPPLEMENTAL)) st = SVRM_BAD_KEYNUM;
  if (st == 0) st = svrm_tree_drop(h, hdr.keys[k].root);
  if (st != 0) {
    svrm_unlock(h);
    return st;
  }
  // A copy, because the loops below overwrite this entry and still need its segment range.
  SvrmKey gone = hdr.keys[k];
  // Closes the gap in the segment table. With keys of 1, 2 and 1 segments, dropping key 1 moves
  // segment 3 to 1, and the last key's first_seg goes from 3 to 1 further down.
  for (int s = gone.first_seg; s + gone.nsegs < hdr.nsegs; ++s) hdr.segs[s] = hdr.segs[s + gone.nsegs];
  hdr.nsegs = static_cast<uint8_t>(hdr.nsegs - gone.nsegs);
  for (int i = k; i + 1 < hdr.nkeys; ++i) hdr.keys[i] = hdr.keys[i + 1];
  hdr.nkeys--;
  for (int i = 0; i < hdr.nkeys; ++i) {
    if (hdr.keys[i].first_seg > gone.first_seg) hdr.keys[i].first_seg = static_cast<uint8_t>(hdr.keys[i].first_seg - gone.nsegs);
  }
  st = svrm_commit(h);
  if (st != 0) return st;
  // Keys above the dropped one move down by one, and the cursor follows: on key 2 it becomes key 1
  // when key 1 goes. A cursor on the dropped key is lost, but the current record can still be
  // updated or deleted.
  if (h->cur_key == k) h->cur_key = -1;
  else if (h->cur_key > k) h->cur_key--;
  return 0;
}

int op_unlock(SvrmHandle* h, const Call& c) {
  if (c.knum == -2) {
    // Loops over a copy, so that unlocking may change h->locks meanwhile.
    std::set<uint32_t> all = h->locks;
    for (uint32_t pos : all) svrm_unlock_record(h, pos);
  } else if (c.knum == -1) {
    if (c.dl < 4) return SVRM_DATABUF_SHORT;
    svrm_unlock_record(h, svrm_le32(c.data));
  } else if (h->has_record) {
    svrm_unlock_record(h, h->cur_pos);
  }
  return 0;
}

}  // namespace

// The block is the caller's memory, so its tag, index range, table place and cookie must all agree
// before the handle is used. memcpy is used because the block need not be aligned.
SvrmHandle* svrm_handle_of(const void* pos_block) {
  if (pos_block == nullptr) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(pos_block);
  if (memcmp(b, "SVPB", 4) != 0) return nullptr;
  uint32_t index = 0, cookie = 0;
  memcpy(&index, b + 4, 4);
  memcpy(&cookie, b + 8, 4);
  if (index >= g_handles.size() || g_handles[index] == nullptr || g_handles[index]->cookie != cookie) return nullptr;
  return g_handles[index];
}

int svrm_call(uint16_t op, void* pos_block, void* data, uint32_t* data_len, void* key, uint8_t key_len, int8_t key_num) {
  // Stands in for a missing length pointer. It stays 0, because results store a length only after
  // finding the buffer at least that long.
  static uint32_t no_length = 0;
  Call c{static_cast<uint8_t*>(data), 0, data_len != nullptr ? data_len : &no_length, static_cast<uint8_t*>(key),
         key != nullptr ? key_len : 0u, key_num};
  if (c.data != nullptr) c.dl = *c.dlen;
  bool lock = false, key_only = false;
  int base = op;
  // The lock bias is taken off first, then the key-only bias: 455 becomes 55 with lock set, then
  // 5, a locking Get Equal that returns only the key.
  if (base >= 400 && base < 500) {
    lock = true;
    base -= 400;
  }
  if (base >= 50 && base < 100) {
    key_only = true;
    base -= 50;
  }
  bool is_get = base == OP_GET_EQUAL || base == OP_GET_NEXT || base == OP_GET_PREV || base == OP_GET_GREATER ||
                base == OP_GET_LESS || base == OP_GET_FIRST || base == OP_GET_LAST;
  // Get Direct may lock but has no key-only form, so 423 passes and 73 is refused.
  if ((lock || key_only) && !(is_get || (base == OP_GET_DIRECT && !key_only))) return SVRM_BAD_OP;
  switch (base) {
    case OP_VERSION:
      if (c.dl < 5) return SVRM_DATABUF_SHORT;
      svrm_put_le16(c.data, 1);
      svrm_put_le16(c.data + 2, 0);
      c.data[4] = 'L';
      *c.dlen = 5;
      return 0;
    case OP_RESET:
      // Closes every handle in the process without touching the callers' blocks. Those then fail
      // in svrm_handle_of, as their places in the table are null.
      for (size_t i = 0; i < g_handles.size(); ++i) close_handle(i);
      return 0;
    case OP_CREATE:
      return op_create(c);
    case OP_OPEN:
      return pos_block == nullptr ? SVRM_BAD_POSBLOCK : op_open(c, pos_block);
    default:
      break;
  }
  SvrmHandle* h = svrm_handle_of(pos_block);
  if (h == nullptr) return SVRM_BAD_POSBLOCK;
  if (is_get || base == OP_GET_DIRECT) return op_get(h, c, base, lock, key_only);
  switch (base) {
    case OP_CLOSE:
      for (size_t i = 0; i < g_handles.size(); ++i) {
        if (g_handles[i] == h) close_handle(i);
      }
      // Wipes tag, index and cookie, so a later call with this block answers 3.
      memset(pos_block, 0, 12);
      return 0;
    case OP_INSERT:
      return op_insert(h, c);
    case OP_UPDATE:
      return op_update(h, c);
    case OP_DELETE:
      return op_delete(h);
    case OP_STAT:
      return op_stat(h, c);
    case OP_GET_POSITION:
      // Answered from the handle alone, without a lock or a read of the file.
      if (!h->has_record) return SVRM_NO_CURRENT;
      if (c.dl < 4) return SVRM_DATABUF_SHORT;
      svrm_put_le32(c.data, h->cur_pos);
      *c.dlen = 4;
      return 0;
    case OP_UNLOCK:
      return op_unlock(h, c);
    case OP_ADD_INDEX:
      return op_add_index(h, c);
    case OP_DROP_INDEX:
      return op_drop_index(h, c);
    default:
      return SVRM_BAD_OP;
  }
}
