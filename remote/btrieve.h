// Record-manager access: the BTRCALL binding's calls, their retry, the one
// translator of record-manager statuses, the path a file is opened under,
// and the per-channel state of the access method.
//
// The channel's working context points (btr_block) at a BtrChannel: the
// 128-byte position block the record manager owns, followed by the access
// method's own fields. It is allocated at open and freed at close.
#pragma once

#include <cstdint>

#include "files/files.h"

// The entry: status = BTRCALL(operation, position block, data buffer,
// data length, key buffer, key buffer length, key number).
using BtrCallEntry = int (*)(uint16_t op, void* pos_block, void* data, uint32_t* data_len, void* key,
                             uint8_t key_len, int8_t key_num);
extern void* g_btrcall;  // bound at start-up (terminal/host), null when not

constexpr int BTR_POS_BLOCK = 128;
constexpr int BTR_PATH_BUFFER = 256;  // the key buffer of open and create
constexpr int BTR_KEY_DESC = 184;     // one key description
constexpr int BTR_RETRIES = 150;      // calls of a busy retry, 100 ms apart
constexpr int BTR_RETRY_PAUSE_MS = 100;

struct BtrChannel {
  uint8_t pos_block[BTR_POS_BLOCK];
  int32_t key_no;        // the key number in use
  uint16_t removed_key;  // key of the last REMOVE | 0x8000, then step bits
  uint8_t key_no_set;    // positioned on the key in use
  uint8_t before_first;
  uint8_t by_index;      // positioned by IND=
  uint8_t held;          // the record read last is locked (EXTRACT)
};
inline BtrChannel* btr_channel() { return static_cast<BtrChannel*>(g_cur_chan_ctx.btr_block); }

// The pause between busy retries: waits through sys_pump_messages by
// default; tests put a clock of their own here.
extern void (*g_btrieve_pause)(int ms);
// The path file_btrieve_build_path built last (language form), and the
// path of an open in progress, which the status-85 sniff reads.
extern char g_btr_path[BTR_PATH_BUFFER];
extern const char* g_btr_open_path;

// One call: the data length word widened and written back (low 16 bits).
int file_btrieve_btrcall(uint16_t op, void* pos_block, void* data, uint16_t* len_word, void* key, uint8_t key_len,
                         int key_no);
// One operation with the channel's arguments (position block, I/O buffer
// from its third byte with the length in its first word, the current key
// as a 144-byte key buffer, the key number), retried while busy.
int file_btrieve_call_retry(int op);
void file_btrieve_status_to_flags(int status);
// The language path of a state's file into g_btr_path: 1, or 0 with
// 0x40000008. alt_usr takes "\USR" in place of the sub-directory.
int file_btrieve_build_path(OpenFileState* state, bool alt_usr = false);
// kind 1 open exclusive (-4), 2 open shared (-1), 3 create (key number arg).
int file_btrieve_open_file(OpenFileState* state, int kind, int arg);
int file_btrieve_os_rename(OpenFileState* state);
void file_btrieve_reset();

// The operation wrappers: 1 on status 0, else the status translated and 0.
int file_btrieve_close_file();
int file_btrieve_insert(uint32_t length);
int file_btrieve_update(uint32_t length);
int file_btrieve_delete();
int file_btrieve_get(int op, bool lock, uint32_t length);
int file_btrieve_get_key(int op);
int file_btrieve_stat();
int file_btrieve_get_position();
int file_btrieve_get_direct(uint32_t length, bool lock);
int file_btrieve_unlock();
int file_btrieve_create_index(uint32_t length);
int file_btrieve_drop_index_op(int key_no);

// Shared by the access method's files: the channel's block and
// descriptions freed; the file closed in the record manager and the
// channel's locks let go; the file-level operations.
void btr_free_channel();
void btr_close_channel();
void file_btrieve_create();
void file_btrieve_initfile();
void file_btrieve_add_index();
void file_btrieve_drop_index();
void file_btrieve_erase_or_rename(bool to_new_name);
void btr_release_node(uint16_t bits);

// The I/O buffer's data length word and data area.
uint16_t btr_io_len();
void btr_set_io_len(uint16_t length);
inline uint8_t* btr_io_data() { return g_io_buffer + 2; }
