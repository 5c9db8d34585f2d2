// MNE( and CTC(: answers that only a device's own layer knows, the control
// string of a terminal or printer mnemonic and the value a foreign file
// server keeps for a disk.
#pragma once

#include <cstdint>

#include "interpreter/device.h"
#include "values/value_cell.h"

// One printer mnemonic as the printer layer's lookup returns it.
struct PrinterMnemonic {
  uint16_t name_len;
  uint16_t control_len;
  const uint8_t* name;
  const uint8_t* control;
};

// The lookups of the terminal, printer and foreign-server layers, through
// one table that those layers fill at start-up (apps/wiring.cc) and tests
// fill with fakes (dev_lookups_reset puts the installed ones back). A
// lookup that its layer cannot answer yet, or that no layer installed,
// leaves STATUS_NOT_AVAILABLE in g_io_status.
struct DeviceLookups {
  // prt_find_mnemonic: the printer's entry of a mnemonic, or null.
  const PrinterMnemonic* (*printer_mnemonic)(DeviceEntry* printer, const uint8_t* name, int length);
  // term_find_mnemonic: index of a two-letter code in the current
  // terminal definition, or -1.
  int (*terminal_mnemonic)(uint16_t code);
  // term_mnemonic_control: the control string of that index; 0 for none.
  int (*terminal_control)(int index, const uint8_t** control);
  // net_ffs_get_ctc: the current device's value, 0 on failure.
  uint16_t (*foreign_ctc)();
  // g_windows_on: text windows are active on the terminal.
  bool (*windows_on)();
};
extern DeviceLookups g_device_lookups;
// The layers' lookups, into the table and as what it is reset to.
void dev_lookups_install(const DeviceLookups& lookups);
void dev_lookups_reset();

// Searches a terminal's fallback mnemonic list (DeviceEntry::term_mnemonics)
// for the two-letter `name`. On a hit *value and *length give the control
// string inside `list`. An item whose length or offset does not fit the
// list's byte count ends the search as a miss, so a damaged list can never
// be read past its end.
bool mne_fallback_find(const uint8_t* list, uint32_t list_size, const uint8_t name[2], const uint8_t** value,
                       uint32_t* length);

// MNE( mnemonic$, channel: the channel is the integer 0 when the source
// leaves it out (then the first printer of the IPL is asked). Errors: 41 a
// channel that is not an integer below 65532 (at most 32764 outside an
// OOIO method), the channel selection's error (14), 29 a mnemonic the
// device does not know (or of a length or device that has none), 65535
// while the device's layer cannot answer. The channel that was current
// before is current again on every way out.
ValueCell* bif_mne(ValueCell* top);

// The configured disk of the foreign-file-server class that a CTC( or
// SETCTC operand names (an integer 0-9 for "D0".."D9", or a two-character
// name), or null.
DeviceEntry* dev_find_foreign_disk(const ValueCell* disk);

// CTC( disk: an integer 0-9 ("D0".."D9") or a two-character device name
// of a foreign-file-server disk in use; the server's 16-bit value for it.
// Errors: 14 no such disk, 150 the request failed or gave 0, 65535 while
// the client cannot ask. The current device is restored on every way out.
ValueCell* bif_ctc(ValueCell* top);
