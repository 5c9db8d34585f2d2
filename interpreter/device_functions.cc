// MNE( and CTC( (see device_functions.h).
//
// Both make another channel or device current for the length of the call.
// The guards below put the previous one back in their destructors, so a
// raised error (which unwinds through them) leaves the session as it was:
// a channel left current would make the next PFL(, KEY( or FST( refuse
// with 20.
#include "interpreter/device_functions.h"

#include <cstring>

#include "interpreter/channel_restore.h"
#include "interpreter/prm.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

// The default lookups return their failure value and set STATUS_NOT_AVAILABLE, which lookup_error
// turns into 65535. The table therefore holds no null pointers, and callers need no check before
// calling through it.
const PrinterMnemonic* no_printer_mnemonic(DeviceEntry*, const uint8_t*, int) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return nullptr;
}
int no_terminal_mnemonic(uint16_t) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return -1;
}
int no_terminal_control(int, const uint8_t**) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}
uint16_t no_foreign_ctc() {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}
// Leaves g_io_status alone. find_control asks this before the terminal lookup, so a status set
// here could turn a plain unknown mnemonic (29) into 65535.
bool no_windows() { return false; }

constexpr DeviceLookups NO_LOOKUPS = {no_printer_mnemonic, no_terminal_mnemonic, no_terminal_control,
                                      no_foreign_ctc, no_windows};
// What dev_lookups_reset puts back; until a layer installs something, that is the default set.
DeviceLookups s_installed = NO_LOOKUPS;

}  // namespace

DeviceLookups g_device_lookups = NO_LOOKUPS;

void dev_lookups_install(const DeviceLookups& lookups) {
  s_installed = lookups;
  g_device_lookups = lookups;
}

void dev_lookups_reset() { g_device_lookups = s_installed; }

namespace {

constexpr int32_t CHANNEL_LIMIT = 65532;       // channels 65532.. are internal
constexpr int32_t CHANNEL_USER_MAX = 32764;    // above: OOIO methods only
constexpr uint32_t MNEMONIC_MIN = 2;
constexpr uint32_t MNEMONIC_MAX = 31;
constexpr uint32_t FALLBACK_ITEM_MIN = 4;      // length, name, offset byte
constexpr uint8_t ESC = 0x1B;

// Makes `device` the current device for the length of a request.
class DeviceRestore {
 public:
  // The initializer saves the old device before the body replaces it, so guards nest correctly
  // when destroyed in reverse order.
  explicit DeviceRestore(DeviceEntry* device) : saved_(g_cur_device) { g_cur_device = device; }
  ~DeviceRestore() { g_cur_device = saved_; }
  DeviceRestore(const DeviceRestore&) = delete;
  DeviceRestore& operator=(const DeviceRestore&) = delete;

 private:
  DeviceEntry* saved_;
};

// The error a lookup's status stands for: 65535 while its layer cannot
// answer, else `fallback`.
int lookup_error(int fallback) {
  // Reads the status the last lookup left, so g_io_status has to be cleared before that lookup and
  // not restored until this has run.
  return err_flags_to_basic(g_io_status) == -1 ? ERR_NOT_AVAILABLE : fallback;
}

DeviceEntry* first_printer() {
  // Table order decides which printer is first. Null, when there is none in use, becomes error 29
  // in find_control.
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry& d = g_device_table[i];
    if (d.in_use && d.device_class == DEVCLASS_PRINTER) return &d;
  }
  return nullptr;
}

// Upper case only: "GA" counts as a hex form in find_control, "Ga" goes on to the terminal lookup.
bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The mnemonic's control string on `device`, or the error number.
int find_control(DeviceEntry* device, const uint8_t* name, uint32_t len, const uint8_t** control,
                 uint32_t* control_len, uint8_t* scratch) {
  // The null test has to come first because the class tests read the device.
  if (device == nullptr || len < MNEMONIC_MIN || len > MNEMONIC_MAX ||
      (device->device_class != DEVCLASS_PRINTER && device->device_class != DEVCLASS_TERMINAL)) {
    return 29;
  }
  g_io_status = 0;
  if (device->device_class == DEVCLASS_PRINTER) {
    const PrinterMnemonic* m = g_device_lookups.printer_mnemonic(device, name, static_cast<int>(len));
    if (m == nullptr) return lookup_error(29);
    *control = m->control;
    *control_len = m->control_len;
    return 0;
  }
  // Printer mnemonics may have 2 to 31 characters, terminal ones exactly two; the code below reads
  // name[0] and name[1] without further checks.
  if (len != 2) return 29;
  // ESC and the two letters: what a mnemonic without a string of its own
  // sends.
  scratch[0] = ESC;
  scratch[1] = name[0];
  scratch[2] = name[1];
  if (device->term_definition == nullptr) {
    if (device->term_mnemonics == nullptr) return ERR_NOT_AVAILABLE;
    // The list opens with a big-endian count of the item bytes behind it. Adding 2 for the count
    // word itself gives the full size mne_fallback_find expects.
    const uint32_t count = mem_load_be_word(device->term_mnemonics);
    if (mne_fallback_find(device->term_mnemonics, count + 2, name, control, control_len)) return 0;
    // These three are known even when the list lacks them and then send the ESC default; other
    // names missing from the list are refused.
    if (std::memcmp(name, "CI", 2) != 0 && std::memcmp(name, "FF", 2) != 0 && std::memcmp(name, "TI", 2) != 0) {
      return 29;
    }
    *control = scratch;
    *control_len = 3;
    return 0;
  }
  // With windows on, G and a hex digit bypass the terminal definition and yield one byte: "GA"
  // gives 10 ORed into g_opt_pgcharbase. This may overwrite the ESC default in scratch because the
  // branch returns at once.
  if (g_device_lookups.windows_on() && name[0] == 'G' && is_hex_digit(name[1])) {
    scratch[0] = static_cast<uint8_t>(g_opt_pgcharbase | (name[1] <= '9' ? name[1] - '0' : name[1] - 'A' + 10));
    *control = scratch;
    *control_len = 1;
    return 0;
  }
  // The two letters are packed first letter high, so "CF" is looked up as 0x4346.
  const int index = g_device_lookups.terminal_mnemonic(static_cast<uint16_t>(name[0] << 8 | name[1]));
  if (index < 0) return lookup_error(29);
  const uint8_t* s = nullptr;
  const int n = g_device_lookups.terminal_control(index, &s);
  // The mnemonic is known here but has no string of its own, so the ESC default goes out instead
  // of an error.
  if (n <= 0 || s == nullptr) {
    *control = scratch;
    *control_len = 3;
  } else {
    *control = s;
    *control_len = static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace

bool mne_fallback_find(const uint8_t* list, uint32_t list_size, const uint8_t name[2], const uint8_t** value,
                       uint32_t* length) {
  if (list == nullptr || list_size < 2) return false;
  uint32_t count = mem_load_be_word(list);
  // Clamped to the bytes behind the count word, so an overstated count cannot lead the walk past
  // list_size.
  if (count > list_size - 2) count = list_size - 2;
  const uint8_t* items = list + 2;
  for (uint32_t p = 0; p < count;) {
    const uint32_t item = items[p];
    // The minimum of 4 makes the name and offset bytes readable and guarantees that p advances;
    // the second test keeps the item inside the list.
    if (item < FALLBACK_ITEM_MIN || item > count - p) return false;
    // The offset is counted from the item's fourth byte, this one. An item of 7 bytes with offset
    // 1 has its control string at p + 4, with length 7 - 3 - 1 = 3. An offset reaching exactly the
    // item's end gives an empty string.
    const uint32_t k = items[p + 3];
    if (k == 0 || 3 + k > item) return false;
    if (items[p + 1] == name[0] && items[p + 2] == name[1]) {
      *value = items + p + 3 + k;
      *length = item - 3 - k;
      return true;
    }
    p += item;
  }
  return false;
}

ValueCell* bif_mne(ValueCell* top) {
  // The channel is on top with the mnemonic below it. The result replaces the mnemonic, so error
  // exits return that same cell.
  ValueCell* first = top + 1;
  if (top->kind != VALUE_INT) {
    err_raise(41);
    return first;
  }
  const int32_t channel = val_int(top);
  if (channel < 0 || channel >= CHANNEL_LIMIT || (channel > CHANNEL_USER_MAX && g_ooio_depth == 0)) {
    err_raise(41);
    return first;
  }
  if (first->kind != VALUE_STRING) {
    err_raise(29);
    return first;
  }
  // Has to live to the end of the function: the selected channel's device is still in use during
  // the lookup.
  ChannelRestore restore;
  const ErrorFlagWord saved_status = g_io_status;
  DeviceEntry* device;
  if (channel != 0) {
    const int e = restore.select(static_cast<uint32_t>(channel));
    if (e != 0) {
      err_raise(e);
      return first;
    }
    device = g_cur_device;
  } else {
    device = first_printer();
  }
  const uint8_t* control = nullptr;
  uint32_t control_len = 0;
  // find_control may point control into this buffer, so it must stay in scope until val_set_string
  // has run.
  uint8_t scratch[3];
  const int e = find_control(device, val_string_bytes(first), val_string_len(first), &control, &control_len,
                             scratch);
  // Put back only after find_control has turned the lookup's status into an error number, and
  // before err_raise can leave the function.
  g_io_status = saved_status;
  if (e != 0) {
    err_raise(e);
    return first;
  }
  val_set_string(first, control, control_len);
  return first;
}

DeviceEntry* dev_find_foreign_disk(const ValueCell* disk) {
  char name[2] = {0, 0};
  if (disk->kind == VALUE_INT) {
    const int32_t n = val_int(disk);
    if (n < 0 || n > 9) return nullptr;
    name[0] = 'D';
    name[1] = static_cast<char>('0' + n);
  } else if (disk->kind == VALUE_STRING && val_string_len(disk) == 2) {
    std::memcpy(name, val_string_bytes(disk), 2);
  } else {
    return nullptr;
  }
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry& d = g_device_table[i];
    // The zero third character demands a name of exactly two, so disk 3 matches "D3" but not
    // "D30".
    if (d.in_use && d.name[0] == name[0] && d.name[1] == name[1] && d.name[2] == 0) {
      // The first device in use with that name settles the answer; one of another class gives null
      // without searching on.
      return d.device_class == DEVCLASS_FOREIGN ? &d : nullptr;
    }
  }
  return nullptr;
}

ValueCell* bif_ctc(ValueCell* top) {
  DeviceEntry* device = dev_find_foreign_disk(top);
  if (device == nullptr) {
    err_raise(14);
    return top;
  }
  uint16_t value;
  {
    // The lookup takes no argument and works on the current device. The inner block ends the
    // switch before an error is raised or the result stored.
    DeviceRestore restore(device);
    g_io_status = 0;
    value = g_device_lookups.foreign_ctc();
  }
  if (g_io_status != 0 || value == 0) {
    // A zero value without a status is also a failure, 150. With a status, lookup_error picks
    // between 65535 and 150.
    err_raise(g_io_status != 0 ? lookup_error(150) : 150);
    return top;
  }
  val_set_int(top, value);
  return top;
}
