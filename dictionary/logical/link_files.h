// What the dictionary does for the file layer's statements on linked
// channels and logical files (reached through files/device_hooks.h,
// installed by apps/wiring.cc).
#pragma once

#include <cstdint>
#include <string>

#include "interpreter/device.h"
#include "values/value_cell.h"

struct OpenRun;

// REMOVE's IND= on a linked channel without a key: the format's default
// record gives the key in the I/O buffer and the index becomes the record
// index. 0, 13 when the channel's logical file or format is gone, or a
// DTR( error of the format's key-field table.
int dict_remove_index_key(int32_t index);

// LINK and DLINK on ERASE and RENAME: the physical names of the logical
// file named by the cell (data file first, then its second and third files
// when set and not the data file's), from an open of it on a private high
// channel that is closed again at once; `bits` are the statement's OPT=
// bits. A table on a foreign server gives its disk in *sql_disk (when not
// null). 0 or the error; dict_error undoes a failed open.
int dict_logical_names(ValueCell* cell, uint32_t bits, std::string* names, int* count, DeviceEntry** sql_disk);

// OPEN with OPT="LINK" or "DLINK" (the file layer's road for them): the
// logical file named by `name` opened on the working channel, then its
// data file, and for a DLINK channel that needs one its second file (the
// sort file of an 'I' file with secondary keys, or the text file beside a
// keyed pair). `opts` are the OPEN's OPT= bits; what the road took is
// noted in run for the statement's clean-up. 0 or the error.
int dict_open_linked(ValueCell* name, uint32_t opts, OpenRun* run);
// The clean-up of a failed OPEN: the channel's own link context back in
// place when the second side's is swapped in.
void dict_end_link_side();

// OPEN with OPT="DLINK|CREATE" when the disk search found no data file:
// the files of the current logical file's definition created on the
// data-files disk (an 'I' definition's data file and its extra-key sort
// file; an 'M' or 'T' definition's MSORT or SISAM pair, one sort per key
// of its layout, and its DIRECT text file when it names one; a 'U'
// definition's text file). A file that exists already counts as made.
// *error: 0 or the error a creator stored. The statement's channel
// context is kept.
ValueCell* dict_link_autocreate(ValueCell* name, int* error);
// The text file of an 'M' or 'T' definition, as the create makes it and
// CHECK expects it: DIRECT, keyed by the second key length (0xFF, the
// primary key and its piece number), records of the definition's length
// but at least TEXT_FILE_MIN_REC_LEN.
struct LogicalFileEntry;
constexpr uint32_t TEXT_FILE_MIN_REC_LEN = 300;
uint32_t dict_link_text_rec_len(const LogicalFileEntry* e);
uint32_t dict_link_text_key_len(const LogicalFileEntry* e);
// The disk number for files created from dictionary definitions: QKSV's
// DISK-NBR-DATAFILES when that format is loaded, else the number in the
// first 8 data bytes of the dictionary's 'B' record "UTDATFIL", else 0.
int dict_link_datafiles_disk();
