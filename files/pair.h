// Keyed file pairs on the native layer: a new pair created on disk, and
// the checker and the rebuild of a pair named by a path, opened under its
// locks and handed to the engine (engines/isam/isam.h).
#pragma once

#include "files/files.h"
#include "engines/isam/isam.h"

// The engine's variants are the channel's file types: a pair's type passes
// between the two unchanged.
static_assert(ISAM_TYPE_MSORT == FILE_MSORT && ISAM_TYPE_SISAM == FILE_SISAM &&
                  ISAM_TYPE_COBOL_DATA == FILE_COBOL_DATA && ISAM_TYPE_COBOL_PAIR == FILE_COBOL_PAIR,
              "the pair engine's variants must be the channel's file types");

// Engine or OS error -> status word (the engine error is also kept as the
// last OS error). Bits already set in g_io_status stay for OS errors.
ErrorFlagWord err_from_isam(int error);

// ---- the pair layer (pair_os.cc, pair_lock.cc) ------------------------------------
extern uint8_t g_isam_pair_naming;   // 'R' (".dat" partner) or 'Q' (no extension)
extern uint8_t g_isam_os_append;     // the text driver's append mode for write_at
constexpr int ISAM_NAME_TAIL_MAX = 64;

int file_isam_os_data_name(const char* path, char* out, bool dat);
int file_isam_os_index_name(const char* path, char* out);
int file_isam_os_base_name(const char* path, char* out);
// Open check of the local open: >0 when the state is now an open pair
// (its file type), 0 when not a pair; a failure status is left in
// g_io_status for the caller to fail on. The first head_cap bytes of the
// file (at least ISAM_HEADER_READ) go to head in one read (*head_len the
// count read, -1 none), so that the open's header checks need not read
// them again.
int file_isam_os_open_check(uint8_t* head, uint32_t head_cap, int64_t* head_len);
// True when the state's open file can be no member of a pair: the search
// running has read its folders' reports, and the live listing of the
// file's folder holds none of the names a partner takes (the file's name
// with ".idx" or ".dat" for its extension, or without its extension).
// False whenever that is not known.
bool file_isam_os_no_partner(const OpenFileState* state);
bool file_isam_os_open_partner(OpenFileState* state);
bool file_isam_os_open_partner_variant(OpenFileState* state, int variant);
// mode 3 create both files, mode 1 open the existing pair exclusively.
bool file_isam_os_open(OpenFileState* state, int mode);
bool file_isam_os_erase();
bool file_isam_os_rename(OpenFileState* state);
void file_isam_os_reset_position();

int lock_isam_file(int command);
// Takes a pair's use byte (type 1 shared, 2 exclusive) on handle, waiting
// in the kernel while another handle holds it, within the bound of the
// waiting lock call (pair_wait.cc): 0, or -1 with errno.
int pair_wait_use_byte(int handle, uint64_t byte, int type);
int lock_isam_record(int command);
bool lock_isam_file_mode(int mode);
// No other process holds the current pair's use lock exclusively (one
// probe; nothing is taken). False also when the probe fails.
bool lock_isam_use_idle();
// Before UNLOCK gives the whole record range back: every record the file's
// list holds gets its own lock (one taken while the pair was LOCKed has
// none). False when one could not be had.
bool lock_isam_records_apply();
// Gives up the pair's change segment (files/change_segment.h) at its close
// or when its index file is replaced.
void pair_segment_detach(OpenFileState* state);

// ---- the engine's host, creation, check ----------------------------------------------
// Points the engine's host (engines/isam/isam.h) at the channel layer: the
// pair layer's transfers on g_cur_file and the channel's words. Done at
// start-up and again wherever a pair is built, recognised or checked.
void file_isam_host_install();
// Creates the pair of g_cur_file (its file type 6 or 7 and name set), holds
// it, and opens the engine's view of it into g_isam: 0, or -1 with the
// engine error (an OS error of the create below 100). Nothing is created
// when the engine refuses the sizes or the key.
int file_isam_build(uint16_t rec_len, const IsamKeyDescriptor* first, uint32_t max_records,
                    uint16_t node_size, int16_t min_rec_len, uint8_t counter_width);

// Checks the pair that path (a Linux path) names, by its index file or its
// data file, holding the pair's use lock shared while it reads (writers
// hold it exclusively). Every finding goes to the sink as one line
// ("damage: ...", "leak: ...", or the depth and leaf fill of each index).
// Damage outranks leaks.
IsamCheckResult isam_check_pair(const char* path, IsamReportSink sink, void* context);
// Whether path names a pair (its index file or its data file), so that a
// tool can choose the pair checker before the checker of single files.
bool isam_names_pair(const char* path);
// The rebuild of the pair that path names, under its exclusive header
// lock (refused while it is open elsewhere): the indexes dropped
// and refilled from the live records, a record whose unique key an
// earlier one holds removed, unreached nodes and unlisted slots given
// back. Findings go to the sink; the result is the checker's afterwards,
// or -1 when the pair could not be opened (-2: busy).
int isam_rebuild_pair(const char* path, IsamReportSink sink, void* context);
