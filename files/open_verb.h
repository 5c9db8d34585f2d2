// OPEN and ADD (verb_open), CLOSE, LOCK, UNLOCK and the statements that
// are refused at run time, with the services their roads use.
#pragma once

#include <cstdint>

#include "files/files.h"

// The statement's OPT= had REVERSED: the open tail positions the channel
// at the end of its key order.
extern uint8_t g_open_reversed;

// "Not available" as the OPEN roads hand it back for err_raise to give
// 65535 (a guarded raise reads it sign-extended as -1).
constexpr int ERR_NOT_AVAIL = -1;

// The printer-table road's loader: INITTAB (name null) or TABLE= name put
// into the printer's mnemonic table; 0 or the BASIC error. The printing
// layer, which sits above this one, sets it at session start; while it is
// null the road answers 65535.
extern int (*g_open_printer_table)(DeviceEntry* printer, const uint8_t* name, uint32_t len);

ValueCell* verb_open(ValueCell* top);
ValueCell* verb_close(ValueCell* top);
ValueCell* verb_lock(ValueCell* top);
ValueCell* verb_unlock(ValueCell* top);
ValueCell* verb_not_available(ValueCell* top);

// The DEV= list of a printer channel (g_opt_dev) applied to g_cur_device:
// the settings are saved first. 0, 17 for a bad list (the saved settings
// put back), 33 without memory for the print buffer.
int chan_open_parse_size_options();
// Puts a printer's saved settings back and forgets them (no-op without).
// 0, or 33 when the print buffer cannot be made again.
int chan_printer_restore(DeviceEntry* device);

// OPEN with OPT="DLINK|CREATE" when the disk search found no data file:
// the files of the current logical file's definition created on the
// data-files disk (an 'I' definition's data file and its extra-key sort
// file; an 'M' or 'T' definition's MSORT or SISAM pair, one sort per key
// of its layout, and its DIRECT text file when it names one; a 'U'
// definition's text file). A file that exists already counts as made.
// *error: 0 or the error a creator stored. The statement's channel
// context is kept.
ValueCell* chan_open_autocreate(ValueCell* name, int* error);
// The text file of an 'M' or 'T' definition, as the create makes it and
// CHECK expects it: DIRECT, keyed by the second key length (0xFF, the
// primary key and its piece number), records of the definition's length
// but at least TEXT_FILE_MIN_REC_LEN.
struct LogicalFileEntry;
constexpr uint32_t TEXT_FILE_MIN_REC_LEN = 300;
uint32_t chan_open_text_file_rec_len(const LogicalFileEntry* e);
uint32_t chan_open_text_file_key_len(const LogicalFileEntry* e);
// The disk number for files created from dictionary definitions: QKSV's
// DISK-NBR-DATAFILES when that format is loaded, else the number in the
// first 8 data bytes of the dictionary's 'B' record "UTDATFIL", else 0.
int chan_open_datafiles_disk();

// Shared-memory and socket channels: their own roads (private_channel.h).
// 0 or a BASIC error for OPEN to raise; a failed open leaves no channel.
int chan_open_shmem(ValueCell* name);
int chan_open_socket(ValueCell* name);
