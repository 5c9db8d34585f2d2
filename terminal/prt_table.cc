// Printer mnemonic tables: building a printer's table from a table source
// blob, looking names up, the built-in table "Default", and the tables
// the session start gives every printer.
//
// Blob: repeated entries {entry length (counting itself), name length n,
// n name bytes, entry length - n - 2 value bytes}. Blobs come from the
// dictionary, from programs and from print streams, so a blob is checked
// whole before anything of the old table is dropped.
#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "files/open_verb.h"
#include "remote/remote.h"
#include "terminal/printer.h"
#include "values/memory.h"

// clang-format off
const uint8_t PRT_DEFAULT_TABLE[PRT_DEFAULT_TABLE_SIZE] = {
    6, 2, 'L', 'F', 0x0D, 0x0A,
    5, 2, 'C', 'R', 0x0D,
    5, 2, 'F', 'F', 0x0C,
    5, 2, 'E', 'S', 0x1B,
    5, 2, 'R', 'B', 0x07,
    4, 2, 'C', 'S',
    4, 2, 'C', 'F',
    4, 2, 'S', 'B',
    4, 2, 'S', 'F',
    4, 2, 'E', 'P',
    4, 2, 'P', 'M',
};
// clang-format on

const char PRT_DOCUMENT_NAME[] = "Silverfallow Basic";

namespace {

constexpr char DEFAULT_MODEL[] = "Default";

size_t entry_count(const uint8_t* blob, size_t length) {
  size_t n = 0;
  for (size_t p = 0; p < length; p += blob[p]) ++n;
  return n;
}

void set_model(DeviceEntry* d, const char* model, int length) {
  std::memset(d->prt_model, ' ', sizeof d->prt_model);
  if (model != nullptr) {
    const size_t n = strnlen(model, sizeof d->prt_model);
    std::memcpy(d->prt_model, model, n);
  }
  d->prt_model_len = static_cast<uint8_t>(length < 0 ? 0 : length > 8 ? 8 : length);
}

// A table in a fixed-size record is followed by zero bytes: it ends at
// the first entry whose length byte is 0 when only zeros follow (no entry
// can start with 0). Anything else is kept whole for the check.
size_t stored_length(const uint8_t* blob, size_t length) {
  size_t p = 0;
  while (p < length && blob[p] != 0) p += blob[p];
  if (p >= length) return length;
  for (size_t i = p; i < length; ++i) {
    if (blob[i] != 0) return length;
  }
  return p;
}

}  // namespace

ErrorFlagWord (*g_prt_table_request)(DeviceEntry* device, int disk, const uint8_t* text,
                                     size_t len) = net_send_text_request;

bool prt_table_valid(const uint8_t* blob, size_t length) {
  if (length > 0 && blob == nullptr) return false;
  size_t p = 0;
  while (p < length) {
    if (length - p < 2) return false;
    const size_t entry = blob[p];
    const size_t name = blob[p + 1];
    if (name == 0 || entry < name + 2 || entry > length - p) return false;
    p += entry;
  }
  return true;
}

bool prt_server_table_parse(const uint8_t* reply, size_t n, PrinterServerTable* out) {
  constexpr size_t HEAD = QKDBD_KEY_LEN + 2;
  if (reply == nullptr || n < HEAD || reply[0] != 0xFF || reply[1] != 0xFF || reply[2] != 'p') return false;
  uint16_t data_len;
  std::memcpy(&data_len, reply + QKDBD_KEY_LEN, sizeof data_len);
  if (data_len > n - HEAD || data_len < 7) return false;
  std::memset(out->model, 0, sizeof out->model);
  std::memcpy(out->model, reply + 3, PRT_TABLE_NAME_LEN);
  out->blob = reply + HEAD + 7;
  out->length = stored_length(out->blob, data_len - 7u);
  return prt_table_valid(out->blob, out->length);
}

uint32_t prt_table_build(DeviceEntry* d, const uint8_t* blob, size_t length) {
  if (!prt_table_valid(blob, length)) return ERRF_FAILED | ERRF_PARAMETER;
  mem_free(d->prt_table);
  mem_free(d->prt_table_data);
  d->prt_table = nullptr;
  d->prt_table_data = nullptr;
  d->prt_table_count = 0;
  const size_t count = entry_count(blob, length);
  if (count > 0xFFFF) return ERRF_FAILED | ERRF_PARAMETER;
  auto* table = static_cast<PrinterMnemonic*>(mem_alloc((count > 0 ? count : 1) * sizeof(PrinterMnemonic)));
  if (table == nullptr) return ERRF_FAILED | ERRF_PARAMETER;
  d->prt_table = table;
  // Names and values, in entry order: the blob less its two length bytes
  // per entry.
  auto* data = static_cast<uint8_t*>(mem_alloc(length > 0 ? length : 1));
  if (data == nullptr) return 0;  // an empty table, as the allocation allows
  d->prt_table_data = data;
  size_t at = 0, i = 0;
  for (size_t p = 0; p < length; p += blob[p], ++i) {
    const uint16_t name = blob[p + 1];
    const uint16_t value = static_cast<uint16_t>(blob[p] - name - 2);
    std::memcpy(data + at, blob + p + 2, static_cast<size_t>(name) + value);
    table[i] = PrinterMnemonic{name, value, data + at, data + at + name};
    at += static_cast<size_t>(name) + value;
  }
  d->prt_table_count = static_cast<uint16_t>(count);
  return 0;
}

void prt_load_mnemonic_table(const uint8_t* data, size_t length) {
  DeviceEntry* d = g_cur_device;
  if (d == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  g_io_status |= prt_table_build(d, data, length);
}

const PrinterMnemonic* prt_find_mnemonic(DeviceEntry* d, const uint8_t* name, int length) {
  if (d == nullptr || d->prt_table == nullptr || length <= 0) return nullptr;
  for (uint16_t i = 0; i < d->prt_table_count; ++i) {
    const PrinterMnemonic& m = d->prt_table[i];
    if (m.name_len == length && std::memcmp(m.name, name, static_cast<size_t>(length)) == 0) return &m;
  }
  return nullptr;
}

void prt_install_table(DeviceEntry* d, const char* model, int model_len, const uint8_t* blob, size_t length) {
  if (blob != nullptr && prt_table_build(d, blob, length) == 0) {
    set_model(d, model, model_len);
    d->prt_default_table = 0;
    return;
  }
  (void)prt_table_build(d, PRT_DEFAULT_TABLE, sizeof PRT_DEFAULT_TABLE);
  set_model(d, DEFAULT_MODEL, 7);
  d->prt_default_table = 1;
}

namespace {

constexpr int ERR_TABLE_MISSING = 11;
constexpr int ERR_BAD_TABLE = 17;

// One record of the open dictionary by its key: its data, or null.
const uint8_t* dictionary_record(const uint8_t* key, uint32_t significant, uint32_t* n) {
  dict_request_key(key, significant);
  g_io_status = 0;
  dict_file_access(3);
  return g_io_status == 0 ? dict_record_data(n) : nullptr;
}

// The printer's default table name from its device record (data bytes
// 7-12), or false when the dictionary has no such record.
bool default_table_name(const DeviceEntry* d, uint8_t* name) {
  const uint8_t key[7] = {0x00, 0x06, static_cast<uint8_t>(d->name[0]), static_cast<uint8_t>(d->name[1]),
                          ' ', ' ', ' '};
  uint32_t n = 0;
  const uint8_t* data = dictionary_record(key, sizeof key, &n);
  if (data == nullptr || n < 13) return false;
  std::memcpy(name, data + 7, PRT_TABLE_NAME_LEN);
  return true;
}

// Asks the data server of the dictionary's disk for a table: by name, or
// (name null) the printer's own by its device record. 0 with *found set
// when a table came, 0 with *found clear when the server has none, 17 for
// a malformed reply, or the error of a failed link.
int server_table(DeviceEntry* d, int disk, const uint8_t* name, uint32_t len, PrinterServerTable* out, bool* found) {
  *found = false;
  const ErrorFlagWord status = g_prt_table_request(d, disk, name, len);
  if (status != 0) {
    // A missing device or table record is "none"; anything else is the
    // link's own failure.
    if ((status & (ERRF_NOT_FOUND | ERRF_KEY)) != 0) return 0;
    return err_flags_to_basic(status);
  }
  if (!prt_server_table_parse(g_io_buffer, g_ds_reply_value, out)) return ERR_BAD_TABLE;
  *found = true;
  return 0;
}

void install_server_table(DeviceEntry* d, const PrinterServerTable& t) {
  const std::vector<uint8_t> table(t.blob, t.blob + t.length);
  prt_install_table(d, t.model, PRT_TABLE_NAME_LEN, table.data(), table.size());
}

// Loads the table record of the name (blank-padded to 6): 0 or the error.
int load_named_table(DeviceEntry* d, const uint8_t* name) {
  uint8_t key[QKDBD_KEY_LEN] = {0xFF, 0xFF, 'p', 0, 0, 0, 0, 0, 0, '1', '1'};
  std::memcpy(key + 3, name, PRT_TABLE_NAME_LEN);
  uint32_t n = 0;
  const uint8_t* data = dictionary_record(key, sizeof key, &n);
  if (data == nullptr || n < 7) return ERR_TABLE_MISSING;
  // The blob is checked whole before the printer's table is touched.
  const size_t length = stored_length(data + 7, n - 7);
  if (!prt_table_valid(data + 7, length)) return ERR_BAD_TABLE;
  const std::vector<uint8_t> table(data + 7, data + 7 + length);
  if (prt_table_build(d, table.data(), table.size()) != 0) return ERR_BAD_TABLE;
  char model[sizeof d->prt_model] = {};
  std::memcpy(model, name, PRT_TABLE_NAME_LEN);
  set_model(d, model, PRT_TABLE_NAME_LEN);
  d->prt_default_table = 0;
  return 0;
}

}  // namespace

int prt_open_table(DeviceEntry* d, const uint8_t* name, uint32_t len) {
  if (name != nullptr && (len == 0 || len > PRT_TABLE_NAME_LEN)) return ERR_BAD_TABLE;
  const bool was_open = g_qkdbd_open != 0;
  g_io_status = 0;
  dict_file_access(1);
  const bool local = g_io_status == 0 && g_qkdbd_open && g_qkdbd_server == 0;
  const bool server = g_io_status == 0 && g_qkdbd_open && g_qkdbd_server != 0;
  const int server_disk = server ? static_cast<int>(g_qkdbd_server - 1) : -1;
  // A dictionary on a data server is not read here: the server sends the
  // table whole.
  if (server && !was_open) dict_file_access(2);
  int error = 0;
  uint8_t table[PRT_TABLE_NAME_LEN];
  std::memset(table, ' ', sizeof table);
  if (server) {
    if (name == nullptr) prt_install_table(d, nullptr, 0, nullptr, 0);
    PrinterServerTable got;
    bool found = false;
    error = server_table(d, server_disk, name, len, &got, &found);
    if (error == 0 && found) {
      install_server_table(d, got);
    } else if (error == 0 && name != nullptr) {
      error = ERR_TABLE_MISSING;
    }
  } else if (name == nullptr) {
    // INITTAB: the built-in table, then the printer's own when the
    // dictionary names one.
    prt_install_table(d, nullptr, 0, nullptr, 0);
    if (local && default_table_name(d, table)) error = load_named_table(d, table);
  } else if (!local) {
    error = ERR_TABLE_MISSING;
  } else {
    std::memcpy(table, name, len);
    error = load_named_table(d, table);
  }
  if (!was_open && g_qkdbd_open) dict_file_access(2);
  g_io_status = 0;
  return error;
}

void prt_session_tables() {
  bool printers = false;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    printers = printers || (g_device_table[i].in_use && g_device_table[i].device_class == DEVCLASS_PRINTER);
  }
  if (!printers) return;
  g_io_status = 0;
  dict_file_access(1);
  const bool dictionary = g_io_status == 0 && g_qkdbd_open && g_qkdbd_server == 0;
  const bool server = g_io_status == 0 && g_qkdbd_open && g_qkdbd_server != 0;
  const int server_disk = server ? static_cast<int>(g_qkdbd_server - 1) : -1;
  // A dictionary on a data server is closed first: each printer's table
  // comes from that server by its device name (request 68).
  if (server) dict_file_access(2);
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->device_class != DEVCLASS_PRINTER) continue;
    if (server) {
      PrinterServerTable got;
      bool found = false;
      if (server_table(d, server_disk, nullptr, 0, &got, &found) == 0 && found) {
        install_server_table(d, got);
      } else {
        prt_install_table(d, nullptr, 0, nullptr, 0);
      }
      continue;
    }
    std::vector<uint8_t> table;
    char model[8] = {};
    bool found = false;
    if (dictionary) {
      const uint8_t device_key[7] = {0x00, 0x06, static_cast<uint8_t>(d->name[0]), static_cast<uint8_t>(d->name[1]),
                                     ' ', ' ', ' '};
      dict_request_key(device_key, sizeof device_key);
      dict_file_access(3);
      uint32_t n = 0;
      const uint8_t* data = g_io_status == 0 ? dict_record_data(&n) : nullptr;
      // The device record names the printer model at data bytes 7-12.
      if (data != nullptr && n >= 13) {
        uint8_t table_key[QKDBD_KEY_LEN] = {0xFF, 0xFF, 'p', 0, 0, 0, 0, 0, 0, '1', '1'};
        std::memcpy(table_key + 3, data + 7, 6);
        std::memcpy(model, data + 7, 6);
        dict_request_key(table_key, sizeof table_key);
        dict_file_access(3);
        data = g_io_status == 0 ? dict_record_data(&n) : nullptr;
        if (data != nullptr && n >= 7) {
          table.assign(data + 7, data + 7 + stored_length(data + 7, n - 7));
          found = true;
        }
      }
    }
    prt_install_table(d, found ? model : nullptr, found ? 6 : 0, found ? table.data() : nullptr, table.size());
  }
  if (g_qkdbd_open) dict_file_access(2);
  g_io_status = 0;
}
