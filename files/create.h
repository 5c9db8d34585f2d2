// The file creation statements: PROGRAM, INDEXED, SERIAL, SORT, DIRECT,
// TEXT and FILE (and SAVE's creation of a new program file).
//
// The handlers take the value-stack top and return it on success. An
// internal caller sets g_create_err_slot non-zero first: an error is then
// stored there (as err_raise would take it) and the handler returns null
// instead of raising. With err_raise returning (guarded evaluation) the
// handler stops at the refusal and returns null too.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/files.h"

// Runs a statement's file work on the internal channel in a working
// context of its own: whatever a failed search leaves in the working copy
// never reaches the statement's channel (channel 0 would then read and
// write through a disk driver). The statement's channel number is kept.
template <typename Work>
int file_run_internal(Work work) {
  const uint16_t channel = g_channel_no;
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  g_channel_no = CHAN_INTERNAL;
  const int error = work();
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (!g_result_is_error) chan_select(previous);
  g_channel_no = channel;
  return error;
}

// Negative variant of a SERIAL or SORT/DIRECT create (0 otherwise), read
// by the drivers' create.
extern int32_t g_isam_variant;

// DIRECT, and the common creator behind the single-key statements and FILE:
// from the top, variant, disk, record length, records, key length, name.
ValueCell* file_create_common(ValueCell* top);
ValueCell* verb_file(ValueCell* top);
ValueCell* verb_text(ValueCell* top);
// MSORT and SISAM (told apart by g_stmt_opcode).
ValueCell* verb_msort(ValueCell* top);
// ADDSORT: one sort added to an existing MSORT or SISAM file (operation 26).
ValueCell* verb_addsort(ValueCell* top);

struct IsamCreateBlock;
struct IsamKeyDescriptor;
// Duplicate letters: D sets, U clears bit 0 of *flags (the last wins);
// any other letter is 57. 0 or the error.
int file_parse_dup_letters(const ValueCell* letters, int16_t* flags);
// One part's four cells from the top {order letters, length, offset,
// field} into desc->part[index]. 0 or the error (41, 56).
int file_parse_key_segment(const ValueCell* cells, IsamKeyDescriptor* desc, int index);
// FILE with key records: the description in cell, its zero byte at
// zero_at, the describe record after it. The stack top, or null.
ValueCell* file_create_from_description(ValueCell* description, uint32_t zero_at);
// The sorts of a describe record (rec, length bytes) into block: every
// header and part must lie inside the record (17 otherwise). 0 or error.
int file_unpack_key_segments(uint8_t* rec, uint32_t length, IsamCreateBlock* block, int sorts,
                             uint8_t file_type);
// Names the unnamed sorts "0".."15", skipping names in use.
void file_make_sort_names(IsamCreateBlock* block, int sorts);

// ---- shared by the creators ----------------------------------------------------
// Raises error, or stores it in g_create_err_slot when an internal caller
// set it; null either way.
ValueCell* file_create_refuse(int error);
// Resolves a name that must be new here: the state (one use), or null
// with *error set (12 when the name is already open in this task).
OpenFileState* file_create_resolve_new(ValueCell* name, int* error);
// The device of a new file: the PREFIX device for an absolute name when
// there is one, else the numbered disk (17 none, 0 disabled or locked).
DeviceEntry* file_create_device(const OpenFileState* state, int disk, int* error);
// The search over the disks (the name must be on none: 12, or 0 when
// busy), operation 7 through driver on device, then the close and the
// release of the state on every path. 0 or the error.
// The status of the last operation 7 of file_create_on_device.
extern ErrorFlagWord g_create_status;
int file_create_on_device(OpenFileState* state, DeviceEntry* device, uint8_t file_type,
                          ChannelDriver driver);
ChannelDriver file_create_driver(int access_kind, int file_type);

// The driver a create runs, by access kind and file type. Tests put a fake
// in place to watch the creates of drivers that are not built yet; the
// previous lookup is returned.
using CreateDriverLookup = ChannelDriver (*)(int access_kind, int file_type);
CreateDriverLookup file_create_set_driver_lookup(CreateDriverLookup lookup);
