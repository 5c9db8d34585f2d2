// The dictionary file written and read through the local keyed driver,
// on a disk device of its own, as a session's OPEN would reach it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dictionary/qkdbd_format.h"
#include "dictionary/text/dict_text.h"
#include "dictionary/text/dict_text_internal.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"

namespace {

// The dictionary file of a folder: a device for the folder and a state on it.
struct DictFile {
  DeviceEntry disk{};
  OpenFileState state{};

  explicit DictFile(const std::string& folder) {
    dict_text_disk(&disk, folder, 0);
    state.data_handle = -1;
    state.index_handle = -1;
    state.device = &disk;
    state.access_kind = ACCESS_LOCAL;
    std::snprintf(state.name, sizeof state.name, "QKDBD");
    state.name_len = 5;
    file_name_tail(state.name, state.name_len, state.short_name);
  }
  void select() { file_local_select(&state, &disk); }
  ErrorFlagWord op(uint32_t o) { return file_local_run(o); }
  bool open() {
    select();
    if (op(CHAN_OP_OPEN) != 0 || op(CHAN_OP_COMPLETE_OPEN) != 0) return false;
    g_cur_key_len = state.key_len;
    g_cur_rec_len = state.rec_len;
    return true;
  }
  ErrorFlagWord keyed(uint32_t o, const DictTextRecord& r, uint8_t stmt) {
    const uint32_t kl = state.key_len;
    if (buf_io_reserve(kl + 2 + r.data.size() + 1024) != 0) return ERRF_FAILED | ERRF_CAPACITY;
    std::memset(g_io_buffer, 0, kl + 2 + r.data.size());
    std::memcpy(g_io_buffer, r.key.data(), r.key.size() < kl ? r.key.size() : kl);
    const uint16_t n = static_cast<uint16_t>(r.data.size());
    std::memcpy(g_io_buffer + kl, &n, 2);
    std::memcpy(g_io_buffer + kl + 2, r.data.data(), r.data.size());
    g_stmt_opcode = stmt;
    g_opt_key_given = 1;
    const ErrorFlagWord st = op(o);
    g_opt_key_given = 0;
    g_stmt_opcode = 0;
    return st;
  }
};

// Keys compare as the file holds them: zero-padded to the key length.
std::string stored_key(const std::string& key) { return dict_text_pad(key, QKDBD_KEY_LEN, '\0'); }

std::string printable(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", c);
    out += hex;
  }
  return out;
}

std::string status_text(const char* what, ErrorFlagWord st) {
  char b[80];
  std::snprintf(b, sizeof b, "%s: status %08X", what, static_cast<unsigned>(st));
  return b;
}

}  // namespace

std::string dict_text_write(const std::string& folder, const DictText& d) {
  if (d.record_size < QKM_MIN_LEN) return "record size below the 96 bytes of a main record";
  // Written in key order, so that the file's bytes depend on its records
  // alone and not on the order of the definition.
  std::vector<DictTextRecord> records = dict_text_records(d);
  std::stable_sort(records.begin(), records.end(), [](const DictTextRecord& a, const DictTextRecord& b) {
    return stored_key(a.key) < stored_key(b.key);
  });
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].key.empty() || records[i].key.size() > QKDBD_KEY_LEN) return "a record key of 1 to 11 bytes expected";
    if (records[i].data.size() > d.record_size) return "record longer than the record size";
    if (i > 0 && stored_key(records[i].key) == stored_key(records[i - 1].key)) {
      return "two records with the key " + printable(records[i].key);
    }
  }
  const std::string path = folder + "/QKDBD";
  unlink(path.c_str());
  DictFile f(folder);
  f.state.file_type = FILE_SORT;
  f.state.key_len = QKDBD_KEY_LEN;
  f.state.rec_len = d.record_size;
  f.state.max_records = d.large ? 0 : static_cast<uint32_t>(records.size() < 1000 ? 1000 : records.size() + 100);
  f.select();
  if (ErrorFlagWord st = f.op(CHAN_OP_CREATE); st != 0) return status_text("create", st);
  f.op(CHAN_OP_CLOSE);
  if (!f.open()) return status_text("open", g_io_status);
  std::string error;
  for (const DictTextRecord& r : records) {
    if (ErrorFlagWord st = f.keyed(CHAN_OP_WRITE, r, local_stmt::WRITE); st != 0) {
      error = status_text("write", st);
      break;
    }
  }
  f.op(CHAN_OP_CLOSE);
  return error;
}

std::string dict_text_read(const std::string& folder, DictText* kind, std::vector<DictTextRecord>* records) {
  records->clear();
  if (access((folder + "/QKDBD").c_str(), F_OK) != 0) return "no such file";
  DictFile f(folder);
  if (!f.open()) return status_text("open", g_io_status);
  if (f.state.key_len != QKDBD_KEY_LEN || f.state.rec_len == 0) {
    f.op(CHAN_OP_CLOSE);
    return "not a dictionary file: keys of 11 bytes expected";
  }
  kind->record_size = f.state.rec_len;
  kind->large = f.state.file_type != FILE_SORT || f.state.max_records == 0;
  std::string error;
  for (;;) {
    if (buf_io_reserve(QKDBD_KEY_LEN + 2 + f.state.rec_len + 1024) != 0) {
      error = "out of memory";
      break;
    }
    const ErrorFlagWord next = f.op(CHAN_OP_NEXT_KEY);
    if (next != 0) {
      if ((next & (ERRF_END_OF_FILE | ERRF_KEY | ERRF_END_OF_RECORD)) == 0) error = status_text("next key", next);
      break;
    }
    DictTextRecord r;
    r.key.assign(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len < QKDBD_KEY_LEN ? g_io_data_len : QKDBD_KEY_LEN);
    if (ErrorFlagWord st = f.keyed(CHAN_OP_READ, r, 0); st != 0) {
      error = status_text("read", st);
      break;
    }
    uint16_t n;
    std::memcpy(&n, g_io_buffer + f.state.key_len, 2);
    if (n > f.state.rec_len) {
      error = "a record longer than the file's record size";
      break;
    }
    r.data.assign(reinterpret_cast<const char*>(g_io_buffer + f.state.key_len + 2), n);
    while (!r.key.empty() && r.key.back() == '\0') r.key.pop_back();
    // Records of either kind are all of the record size, zero-filled
    // after what was written: without the zeros it is the same record.
    dict_text_trim_zeros(&r.data);
    records->push_back(std::move(r));
  }
  f.op(CHAN_OP_CLOSE);
  return error;
}

std::string dict_text_replace_formats(const std::string& folder, const DictText& d, const DictTextLockWait& wait_lock,
                                      const std::function<void()>& while_held,
                                      const std::function<void()>& halfway) {
  DictFile f(folder);
  if (!f.open()) return status_text("open", g_io_status);
  if (wait_lock) {
    // Readers open the file in the meantime and are refused busy; a reader
    // holding the file keeps the lock out until it is done.
    if (!wait_lock([&] { return f.op(CHAN_OP_LOCK) == 0; })) {
      f.op(CHAN_OP_CLOSE);
      return "cannot lock";
    }
  }
  std::string error;
  const uint32_t record_size = f.state.rec_len;
  for (const DictTextFormat& fm : d.formats) {
    // Every record of the old definition goes: main, then each letter's parts.
    std::string main_key = dict_text_pad(fm.name, 8);
    main_key.insert(main_key.begin(), 'F');  // (an operator+ here trips GCC 12's -Wrestrict)
    f.keyed(CHAN_OP_REMOVE, DictTextRecord{main_key, ""}, 0);
    for (int letter = 0x20; letter < 0x7F; ++letter) {
      for (char part = '1'; part <= '9'; ++part) {
        std::string k = main_key;
        k.push_back(static_cast<char>(letter));
        k.push_back(part);
        if (f.keyed(CHAN_OP_REMOVE, DictTextRecord{k, ""}, 0) != 0) break;
      }
    }
    const std::vector<DictTextRecord> records = dict_text_format_records(fm, record_size);
    for (size_t i = 0; i < records.size(); ++i) {
      if (halfway && i == records.size() / 2) halfway();
      if (records[i].data.size() > record_size) {
        error = "record longer than the record size";
        break;
      }
      if (ErrorFlagWord st = f.keyed(CHAN_OP_WRITE, records[i], local_stmt::WRITE); st != 0) {
        error = status_text("write", st);
        break;
      }
    }
  }
  if (while_held) while_held();
  if (wait_lock) f.op(CHAN_OP_UNLOCK);
  f.op(CHAN_OP_CLOSE);
  return error;
}

void dict_text_disk(DeviceEntry* d, const std::string& folder, int index) {
  std::memset(d, 0, sizeof *d);
  d->device_class = DEVCLASS_DISK;
  d->name[0] = 'D';
  d->name[1] = static_cast<char>('0' + index);
  const size_t n = folder.size() < sizeof d->argument ? folder.size() : sizeof d->argument;
  std::memcpy(d->argument, folder.data(), n);
  d->argument_length = static_cast<uint8_t>(n);
  d->driver = file_local_driver;
  d->buffer_size = 65536;
  // The lock bytes of a disk the IPL declares: a session on the folder and
  // this writer in another process must lock the same bytes to exclude
  // each other.
  d->lock_base = IPL_LOCK_BASE;
  d->lock_code_t = 1;
  d->lock_code_d = 1;
  d->in_use = 1;
}

