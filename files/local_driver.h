// The local file driver of the classic file types (INDEXED, SERIAL,
// SORT/DIRECT, PROGRAM) and of plain OS files and directories opened as
// files; program files (SAVE, ENCRYPT); the unkeyed record access; the key
// geometry that every create computes.
//
// Contracts:
//   - Nothing here raises: every routine leaves its result in g_io_status
//     (ErrorFlagWord) and returns false, 0 or -1 on failure.
//   - The driver works on the working channel context (g_cur_chan_ctx) and
//     its open-file state g_cur_file; the per-operation words below are
//     cleared at every driver entry.
//   - Data operations run under the file's use lock (lock_file_use); a
//     record refused because another process holds its region sets the
//     record-busy byte (g_io_op_flags.wait_lock), and the driver retries
//     the whole operation while WAITLOCK is not 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/keyindex/key_node.h"
#include "engines/keyindex/key_tree.h"
#include "engines/keyindex/local_format.h"
#include "files/files.h"
#include "files/native.h"
#include "interpreter/program_file_hooks.h"

// ---- statement context the driver reads ------------------------------------------
// Token bytes of the statements the driver tells apart (g_stmt_opcode).
namespace local_stmt {
constexpr uint8_t RUN = 0x04;
constexpr uint8_t CALL = 0x05;
constexpr uint8_t LOAD = 0x0B;
constexpr uint8_t ERASE = 0x18;
constexpr uint8_t WRITE = 0x26;
constexpr uint8_t READ = 0x2A;
constexpr uint8_t EXTRACT = 0x2B;
constexpr uint8_t FIND = 0x2C;
constexpr uint8_t EXTRACT_RECORD = 0x4C;
constexpr uint8_t FIND_RECORD = 0x4D;
constexpr uint8_t PREAD = 0x54;
constexpr uint8_t PREAD_RECORD = 0x55;
constexpr uint8_t PEXTRACT = 0x56;
constexpr uint8_t PEXTRACT_RECORD = 0x57;
constexpr uint8_t INITFILE = 0x5A;
// The read statements by what they do to a keyed channel.
inline bool locks(uint8_t op) {
  return op == EXTRACT || op == EXTRACT_RECORD || op == PEXTRACT || op == PEXTRACT_RECORD;
}
inline bool finds(uint8_t op) { return op == FIND || op == FIND_RECORD; }
inline bool backwards(uint8_t op) {
  return op == PREAD || op == PREAD_RECORD || op == PEXTRACT || op == PEXTRACT_RECORD;
}
}  // namespace local_stmt
constexpr uint32_t SIZ_TEXT_STREAM = 65000;  // SIZ= that leaves a device a text stream

extern uint8_t g_opt_alloc;     // PRM ALLOC: preformat the index of a new SORT/DIRECT file

// ---- per-operation work values -----------------------------------------------------
// The key work area g_key_work (geometry and key position) and the record
// pointer the index gave, g_record_ptr, are the keyed engine's
// (engines/keyindex/key_tree.h).
extern uint64_t g_target_record;   // record number addressed by the operation

// ---- program images -------------------------------------------------------------------
// The image of a raw transfer (operations 10 and 15), g_prog_xfer and
// g_prog_xfer_len, is the loader's: interpreter/program_file_hooks.h.
// Password state of SAVE/PSAVE: above 0 writes the program's cipher block.
extern uint8_t g_save_password_state;
// ENCRYPT: the source file's saved channel context and the 8-byte key the
// statement derived from its password.
extern ChannelContext* g_encrypt_source;
extern uint8_t g_encrypt_key[8];

// ---- the driver ----------------------------------------------------------------------
// file_local_driver() and file_probe_type() are declared in files/files.h.
// A file the system keeps for itself (a dictionary, a terminal
// configuration) reached through the driver outside any channel: state on
// disk becomes the working channel 1 with a fresh context.
void file_local_select(OpenFileState* state, DeviceEntry* disk);
// Runs the driver's operation op on the working channel: its status.
ErrorFlagWord file_local_run(uint32_t op);
bool file_local_open(int mode);
// With fresh, the header operation 1 of this statement read stands: the
// channel takes it without reading the file again.
bool file_local_check_header(bool fresh);
// The header rules of a classic file (type, lengths, block size, counts).
bool file_header_plausible(const LocalFileHeader& h);
bool file_local_open_header(bool fresh);
bool file_local_create();
// The two halves of a create: the geometry (block size, key geometry, the
// type's fixed values) of a state, and the header and empty structure
// written to g_cur_file. SAVE builds its side file with them.
void file_local_create_geometry(OpenFileState* state);
// Opens the new file of a create, or cuts an existing one back when the
// create goes over it or is INITFILE's (over); false with the status set.
// The fail half closes what the open half made when a later step fails.
bool file_local_create_open(bool& over);
bool file_local_create_fail(bool over);
bool file_local_create_structure();
bool file_local_rename();
bool file_local_reinit();
void file_parse_header(OpenFileState* state, const uint8_t header[LFH_SIZE]);
void file_build_header(const OpenFileState* state, uint8_t out[LFH_SIZE], int kind);
bool file_write_header(int kind);
// Offset rule: kind 1 n blocks, kind 2 byte n; plus the header area unless
// the raw modifier (0x10) is set. Other kinds return n.
uint64_t file_local_offset(uint64_t n, int kind);
// A write of the driver at a byte position of g_cur_file (through the fault
// seam): true when every byte was written, else false with the status of
// the errno translator.
bool file_local_write(uint64_t position, const uint8_t* buffer, uint32_t length);
// Makes sure the I/O buffer holds n bytes: it grows for a read; for a
// write (keep) its contents must stay, so a buffer too small is 0x40000200.
bool file_io_buffer_room(size_t n, bool keep);
// The 41-byte index header padded with zeros to one block at offset B.
bool key_write_index_header();
void file_local_record_io(uint32_t length, uint64_t record, int write);
// Writes out every record write held back (files/held_writes.h): 0, or
// the status of the first failure with the writes still held.
ErrorFlagWord file_local_write_held();
// Gives up every held write (never written): the record cache forgets them.
void file_local_drop_held();
// Makes the I/O buffer hold what one record of the channel needs.
void chan_reserve_io_buffer();
// The type probe reads this many bytes for the pair detector.
constexpr uint32_t ISAM_PROBE_BYTES = 38;

// ---- program files -----------------------------------------------------------------------
uint32_t file_local_save_program();
void prog_encrypt_file();
bool file_local_store_prog_name(OpenFileState* state);
bool file_copy_range(uint64_t from, uint64_t count);
bool file_decipher_range(uint64_t from, uint64_t count);

// ---- record access ------------------------------------------------------------------------
void file_local_read_write(int write);
// SERIAL records without SIZ= (files/serial_file.cc). The locate puts the
// cursor on record target (an append: on the end) and gives its total
// length (0 at the end); place makes the I/O buffer hold the prefixed
// record to write, or room for the one to read, and gives the target and
// the length to transfer. The transfer calls the after-steps.
bool file_serial_locate(uint64_t& target, bool append, uint32_t total_to_write, uint32_t& total);
bool file_serial_place(int write, uint64_t& target, uint32_t& length);
bool file_serial_after_write(uint32_t total);
void file_serial_after_read(uint8_t* record, uint32_t total);
void key_reset_position();

// ---- key geometry --------------------------------------------------------------------------
void key_geometry_init();
void key_geometry();
// The geometry kept in an open-file state's keyed_state words (inline:
// a scan's READ takes the few it needs at every step).
void key_geometry_store(OpenFileState* state, const KeyGeometry& g);
inline KeyGeometry key_geometry_load(const OpenFileState* state) {
  KeyGeometry g;
  g.node_ptr = static_cast<uint8_t>(state->keyed_state[5] >> 24);
  g.rec_ptr = static_cast<uint8_t>(state->keyed_state[5] >> 16);
  g.entry_size = static_cast<uint16_t>(state->keyed_state[5]);
  g.entries = static_cast<uint8_t>(state->keyed_state[6] >> 24);
  g.node_header = static_cast<uint8_t>(state->keyed_state[6] >> 16);
  g.key_rec_size = static_cast<uint16_t>(state->keyed_state[6]);
  g.block_size = static_cast<uint16_t>(state->keyed_state[7]);
  g.index_nodes = state->keyed_state[8];
  return g;
}

// ---- the keyed index (engines/keyindex; the channel side in files/key_*.cc) -------------------
// Points the keyed engine at state (its words, LOCK state and sizes).
void key_select_file(OpenFileState* state);
void key_remove();
void key_step();
// A plain READ in key order that steps to the next entry of the leaf the
// channel stands in, kept unchanged in the caches (files/key_scan.cc):
// true when it answered, false leaving the channel as it was.
bool key_scan_next(OpenFileState* state);
void key_record_index();
void chan_nested_op();
void key_refresh_counts();
bool key_check_index();
// ---- the large format (files/key_big.cc) ------------------------------------------------------
bool key_big_create();
bool key_big_open_header(const uint8_t* block);
void key_big_driver();
// The current file is a keyed file of the large format. Asked several
// times by every keyed operation: inline.
inline bool key_is_large() {
  const OpenFileState* state = g_cur_file;
  return state != nullptr && state->file_type == FILE_SORT &&
         (state->index_type == LIH_TYPE_RECORDS || state->index_type == LIH_TYPE_KEYS);
}
// Operation 11 of a file of the Btrieve access kind: the channel's
// geometry from the open-file state the access method filled, no header
// read.
void file_btrieve_refresh();
