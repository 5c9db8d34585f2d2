// The native file layer and the lock layer: every local file type reaches
// Linux through these routines.
//
// Names keep their language form ('\' or '/' separators, an optional drive
// letter) in every state field and record; they become Linux paths only at
// the system call (file_os_native_path). Failures never raise: they OR an
// ErrorFlagWord into g_io_status (errno through file_os_errno_to_status,
// the one errno translator of the file layer) and return false, 0 or -1.
// Routines without a state argument work on g_cur_file.
//
// Every descriptor is opened close-on-exec. Sharing modes are emulated with
// the file lock of the lock layer: mode 1 (exclusive) holds the exclusive
// range, mode 2 (shared) the task's own byte (see files/lock_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "files/files.h"

// ---- session state -------------------------------------------------------------
constexpr size_t OS_PATH_MAX = 4096;       // a language path or a Linux path
constexpr uint32_t CACHE_MAX_FILE = 32767; // files up to this size are cached whole
constexpr uint32_t CACHE_NOT_CACHED = 0xFFFFFFFF;  // cache_pos: too large or failed
constexpr uint64_t SEQ_NOT_STARTED = 0x7FFFFFFFFFFFFFFF;
constexpr uint32_t OS_RETRY_PAUSE_MS = 500;

// The disk path built before every open, create, erase or directory scan
// (language form); valid until the next build.
extern char g_os_path[OS_PATH_MAX];
extern uint8_t g_txn_open_mark;  // transaction-log mark copied into logging_file
extern uint8_t g_opt_readonly;   // PRM READONLY session

// Drive map: a drive letter of a language path names a Linux directory.
// Drive C maps to "/" until the configuration says otherwise; the current
// drive starts as C.
bool os_drive_map_set(int drive_index, const char* directory);  // 0 = A
const char* os_drive_map_get(int drive_index);
void os_drive_map_reset();

// ---- names at the system call ---------------------------------------------------
// Language path -> Linux path: '\' and '/' both separate; "X:" maps through
// the drive map (an unmapped drive gives ENOENT); a relative path stays
// relative to the process's current directory. Exact case is tried first;
// a component that does not exist as written is looked up without regard
// to case in its directory (the first match in name order). Returns 0, or
// the errno (ENAMETOOLONG when out cannot hold the result, ENOENT for an
// unmapped drive).
int file_os_native_path(const char* path, size_t length, char* out, size_t cap);
// The same conversion with every component as written (no case lookup):
// for a caller whose own system call tells whether the name is there.
int file_os_native_path_as_written(const char* path, size_t length, char* out, size_t cap);
// The conversion for a path the caller has just found missing as written:
// its case is looked up without asking again whether it exists so.
int file_os_native_path_missing(const char* path, size_t length, char* out, size_t cap);
// While on (one create statement), a name found in no case in its folder
// is not looked for again there; on and off both forget what was noted.
void file_os_miss_memo(bool on);
// The disk path of a state into g_os_path: device path, '\', the user
// sub-directory (or "USR" when alt_usr or when the name is shorter than
// the sub-directory length), the name with '*' written as '#'. False (and
// 0x40000008) when the result does not fit.
bool file_os_build_path(OpenFileState* state, bool alt_usr);
// Set by the data server: the guard's answer on a built path. A refused
// path fails the build with status 0x2 (error 13) for an absolute name,
// 0x800 (12) otherwise; a path whose folder is not there fails it with
// 0x800, as the OS would.
enum FilePathVerdict : int { FILE_PATH_ALLOWED = 0, FILE_PATH_REFUSED = 1, FILE_PATH_MISSING = 2 };
extern FilePathVerdict (*g_file_path_guard)(const char* path, const OpenFileState* state);
// True when the device uses sub-directories, the state is not a directory
// and not already on "USR": the caller may retry once with alt_usr.
bool file_path_can_try_alt_usr(const OpenFileState* state);
// The last path component cut or blank-padded to 8 characters.
void file_name_tail(const char* path, size_t length, char out[OFS_SHORT_NAME]);
// Stores the absolute form of a built path as the state's full_path:
// prefixed by the current directory when relative, "\.\" removed, "\..\"
// removing the previous component. False (0x40000008) when it does not fit.
bool file_os_full_path(OpenFileState* state, const char* path);

// ---- the layer -------------------------------------------------------------------
int file_os_phase(int phase);
// Status bits for the current errno; stores it in g_os_errno.
ErrorFlagWord file_os_errno_to_status();
bool file_os_open(OpenFileState* state, int mode);  // 1 excl, 2 shared, 3/4 create
// Opens shared for a read of the file's headers: the read use lock is held
// as well (lock_file_open_shared) when the open leaves it with a file.
bool file_os_open_to_read(OpenFileState* state);
// Whether the live listing of the state's folder (on state->device) says
// that the name is not there, so that an open of it would only fail with
// "not found" (errno and g_os_errno are then ENOENT, the status is not
// touched). False whenever the listing cannot tell, and then the open
// decides: no live listing, a device with user sub-directories (the open
// would look under "USR" too), a path that cannot be built.
bool file_os_known_missing(OpenFileState* state);
int file_os_close(OpenFileState* state);
void file_isam_os_close(OpenFileState* state);
int64_t file_os_read_at(uint64_t position, uint8_t* buffer, uint32_t length);
// A transfer of a SORT/DIRECT file locks its bytes for its duration (a
// read lock for a read), unless the locks the handle holds already keep
// every other writer of those bytes out (TransferCover, lock_file.cc).
int64_t file_os_read_retry(uint64_t position, uint8_t* buffer, uint32_t length);
int file_os_read_or_dir(uint64_t position, uint8_t* buffer, uint32_t length);
int64_t file_os_write_at(uint64_t position, const uint8_t* buffer, uint32_t length);
bool file_os_rewind();
// Appends length bytes at the end of the file in one step (other processes
// appending at once never overwrite each other); returns the old end, or -1
// with errno. Positioned writes of the handle are unaffected.
int64_t file_os_append(int handle, const uint8_t* buffer, uint32_t length);
int64_t file_os_size(OpenFileState* state);  // -1 on failure
bool file_os_truncate(OpenFileState* state);
void file_os_flush();
bool file_os_erase(OpenFileState* state);
bool file_os_rename(OpenFileState* state);
bool file_os_rename_file(OpenFileState* state);
// Puts the file of `from` in the place of the file of `onto` with one
// rename that replaces it: `from` synced first, `onto` closed and proved
// unused by any other process (busy otherwise, and nothing changes).
// False with the status set.
bool file_os_replace_file(OpenFileState* from, OpenFileState* onto);
// Loads the small-file cache of a state (no-op when already loaded or known
// too large); false when the file is not cached.
bool file_os_cache_load(OpenFileState* state);
void file_os_cache_drop(OpenFileState* state);
// Renames without ever replacing an existing target (EEXIST). 0 or errno.
int os_rename_noreplace(const char* from, const char* to);
int os_chdir(const char* path, size_t length);

// ---- fault seam (tests) ----------------------------------------------------------------
// Places where a test may make the next system call fail: the hook returns
// an errno to inject, or 0 to let the call run. Every write of a file
// through file_os_write_at, every sync and every rename of the file layer
// passes it (the local drivers, SAVE, and what later formats write), so
// crash loops can stop a process at any of them.
enum LocalFaultPoint {
  LOCAL_FAULT_CREATE = 1,   // creating a file (create, the SAVE side file)
  LOCAL_FAULT_WRITE = 2,    // any write through file_os_write_at
  LOCAL_FAULT_SYNC = 3,     // a sync of the file layer (SAVE's side file, the end of use)
  LOCAL_FAULT_RENAME = 4,   // a rename of the file layer (RENAME, SAVE putting its side file in place)
  LOCAL_FAULT_UNNAMED = 5,  // SAVE opening its unnamed side file (EOPNOTSUPP: the named road)
};
using LocalFaultHook = int (*)(LocalFaultPoint point);
// A hook's answer at LOCAL_FAULT_SYNC: the sync reports success without
// reaching the disk (benchmarks measure the path without its syncs).
constexpr int FAULT_SKIP_SYNC = -1;
LocalFaultHook file_local_set_fault_hook(LocalFaultHook hook);  // returns the old one
// The hook's errno for point (0 when none is installed or it says go on).
int file_local_fault(LocalFaultPoint point);
// A plan over the writes that follow (counted from 1 when it is set):
// cut the next write short (half its bytes reach the file, then ENOSPC),
// fail every write from the k-th on (EIO), end the process with SIGKILL
// at the k-th write, before it reaches the file, or cut the k-th write
// short and fail every later one (a process that dies inside a write).
enum FaultPlanMode {
  FAULT_PLAN_NONE = 0,
  FAULT_PLAN_CUT_NEXT = 1,
  FAULT_PLAN_FAIL_FROM = 2,
  FAULT_PLAN_KILL_AT = 3,
  FAULT_PLAN_CUT_AT = 4
};
void file_fault_plan(FaultPlanMode mode, uint32_t k);
// Writes seen since the plan was set.
uint32_t file_fault_writes();
// Power loss at the kill of FAULT_PLAN_KILL_AT: the files named in the
// comma-separated list (last path components) lose every write since
// their last sync, as a machine losing its page cache would (the seam
// keeps the bytes each write replaced). Null or "" turns it off.
void file_fault_power_loss(const char* names);
// For file_os_write_at, before a write reaches the file.
void file_fault_note_write(int fd, uint64_t position, uint32_t length);
// Run between the two halves of every positioned write when set, with
// the write's locks held: the write stays half done for as long as the
// hook takes (tests of what other processes may see meanwhile).
extern void (*g_write_split_hook)();
// For file_os_write_at: the bytes of a write of length to let through
// (length, fewer, or -1 with errno set to fail it).
int64_t file_os_fault_write(uint32_t length);
// The syncs (of data and size: fdatasync; never of a folder) and renames of
// the file layer, through the seam: 0 or errno.
// (os_rename_noreplace passes it too.)
int os_fsync(int fd);
int os_rename_replacing(const char* from, const char* to);

// ---- counters (benchmarks) ------------------------------------------------------------
// Calls of the native layer (opens, closes, positioned reads and writes,
// erases, renames, truncations and syncs), and lock and
// unlock calls of the lock layer, since the process started.
extern uint64_t g_stat_native_calls;
extern uint64_t g_stat_lock_calls;
// System calls of the keyed files' roads, counted where each is made: the
// positioned reads and writes, the byte-range lock calls, the syncs, and
// the calls that map a keyed file and follow its growth. A native call
// that became a store into a mapping, or a lock request the process
// already held, counts none.
extern uint64_t g_stat_os_calls;
// Keyed files left uncached because their change folder is missing, full
// or closed to this process.
extern uint64_t g_stat_uncached_files;

// ---- directory channels ------------------------------------------------------------
bool file_os_dir_start(OpenFileState* state);
// Next entry record of the current directory channel into buffer; the
// length goes to the I/O buffer's length word. 1, or 0 with a status.
int file_os_dir_read(uint64_t index, uint8_t* buffer, uint32_t length);

// ---- description records -------------------------------------------------------------
void file_os_time_stamp(uint8_t out[6], time_t when);
int file_os_drive_info(const char* path, uint8_t* out);

// ---- locks --------------------------------------------------------------------------
// LockRequest states and commands.
constexpr int16_t LOCK_SHARED = 1;
constexpr int16_t LOCK_EXCLUSIVE = 2;
constexpr int16_t LOCK_RELEASE = 3;        // also the "free" answer of a test
constexpr int16_t LOCK_DOWNGRADE = 127;
constexpr int16_t LOCK_HELD = -1;          // the "held elsewhere" answer of a test
constexpr int LOCK_CMD_TEST = 5;
constexpr int LOCK_CMD_TRY = 6;
constexpr int LOCK_CMD_WAIT = 7;
constexpr uint32_t LOCK_WAIT_PAUSE_MS = 200;
constexpr int32_t LOCK_UNLIMITED_TRIES = 1500;

struct LockRequest {
  int16_t state;
  uint64_t offset;
  uint32_t length;  // 0 = nothing to do
};

// A 32-byte pooled node per record lock of a channel.
struct RecordLockNode {
  RecordLockNode* next;
  RecordLockNode* previous;
  uint16_t owner;       // channel; 0xFFFF while free
  uint16_t mode;        // lock mode bits 1, 2, 4 of the operations that took it
  uint64_t position;    // key of the node
  uint64_t region;      // where the region is locked
  const OpenFileState* file;  // the file whose list holds it; null while free
};

// A record-lock routine pair, chosen by file type.
struct RecordLockOps {
  bool (*take)(int wait);
  bool (*release)();
};
const RecordLockOps* lock_pair_for_type(int file_type);
// Releases bits of the node g_cur_lock_node on a channel of the record
// manager, which keeps its own lock list and record locks; set by that
// access method when it opens a file.
extern void (*g_lock_release_foreign)(uint16_t bits);
bool lock_isam_record_take(int wait);
bool lock_isam_record_release();

extern int32_t g_task_no;           // the task code (interpreter/task_id.h)
extern uint8_t g_waitlock;          // PRM WAITLOCK= seconds (0..60, default 15)
extern int32_t g_lock_wait_count;   // -1 unlimited, else seconds in force
extern uint8_t g_keep_use_lock;     // the logging hook keeps the use lock
// Set while a transaction runs: the record tokens it takes are held on a
// second description of their file (files/lock_file.cc).
extern uint8_t g_txn_records_apart;
extern RecordLockNode* g_lock_free_list;
// Processes pending window and terminal events between polls of a wait.
void sys_pump_messages();

// One lock or unlock on a handle without waiting: 0, or 1 with errno set
// (EAGAIN for a conflict, whatever the kernel said). Overlapping requests
// on one handle are counted: a byte stays locked while any request covers
// it, at the strongest type any of them asks for.
// The lock types of these calls.
constexpr int HOLD_NONE = 0;   // unlock
constexpr int HOLD_READ = 1;   // shared
constexpr int HOLD_WRITE = 2;  // exclusive
int lock_os_call(int handle, uint64_t offset, uint64_t length, int type);
int lock_os_unlock(int handle, uint64_t offset, uint64_t length, int type);
// Forgets the counts of a handle that is being closed, and closes the
// second description that held record tokens beside it.
void lock_os_forget(int handle);
void lock_forget_apart(int data_handle);
// Does the handle hold a request over exactly this range?
bool lock_os_holds(int handle, uint64_t offset, uint64_t length);
// Is any other handle holding a lock that conflicts with type over the
// range? 1 yes, 0 no, -1 error.
int lock_os_probe(int handle, uint64_t offset, uint64_t length, int type);
// The waiting lock call: state 1 read, 2 write, 3 release; command 5 test,
// 6 one try, 7 wait. 0, or -1 with errno (EAGAIN held, EINTR ESCAPE or a
// counted wait ran out, EDEADLK an unlimited wait ran out).
int lock_os_wait(int handle, int command, LockRequest* request);
// The wait for a lock held one operation at a time (a file's use byte):
// tries again within microseconds for the first pause of lock_os_wait,
// then waits as it does. 0, or -1 with errno as lock_os_wait.
int lock_os_wait_brief(int handle, uint64_t offset, uint64_t length, int type);
int lock_os_region(OpenFileState* state, int command, LockRequest* request);
bool lock_file_mode(int type);
// The shared file lock and the read use lock of a freshly opened file in
// one call when both are free (else one by one, as lock_file_mode(2)).
bool lock_file_open_shared(OpenFileState* state);
bool lock_file_use(int type);
bool lock_file_set(int kind);
bool file_hold(OpenFileState* state);
bool file_unhold();
bool lock_record_region(int wait);
bool lock_record_unregion();
// A write of the record at region, under this operation's update use
// lock, needs no region lock of its own: no process holds one in its
// bucket (the change segment's counts), and none can take one before the
// use lock goes, since a region is only taken inside a data operation.
bool lock_record_region_needless(OpenFileState* state, uint64_t region);
// The transfer lock of a range of the data handle, without waiting: a
// write lock for a write (a read lock on a read-only handle), a read lock
// for a read.
bool lock_os_range(OpenFileState* state, uint64_t offset, uint32_t length, bool write = true);
bool lock_os_unrange(OpenFileState* state, uint64_t offset, uint32_t length, bool write = true);

// What keeps other handles from writing the bytes that the reads of a
// SORT/DIRECT file in a TransferCover's scope read, besides a transfer
// lock of their own.
enum TransferCoverKind : uint8_t {
  TRANSFER_UNCOVERED = 0,
  // Index bytes: the index header and blocks, and the large format's
  // directory pages and record numbers. Only data operations under the
  // update use lock write them, so they are covered while the handle
  // holds the use lock in either mode.
  TRANSFER_INDEX = 1,
  // The bytes of a record whose record lock the handle holds: every write
  // of a record takes the record's lock first.
  TRANSFER_HELD_RECORD = 2,
};
extern TransferCoverKind g_transfer_cover;
// Sets the cover of the reads in its scope; the one before comes back at
// its end (also when an error is raised).
struct TransferCover {
  explicit TransferCover(TransferCoverKind kind) : saved(g_transfer_cover) { g_transfer_cover = kind; }
  ~TransferCover() { g_transfer_cover = saved; }
  TransferCover(const TransferCover&) = delete;
  TransferCover& operator=(const TransferCover&) = delete;
  TransferCoverKind saved;
};
// The lock a transfer of the state needs: 0 none, 1 read, 2 write.
int lock_transfer_type(const OpenFileState* state, bool write);

struct LockLookup {
  RecordLockNode* node;
  int code;  // 0 held by another channel, 1 own, 2 free (node is the candidate)
};
LockLookup lock_lookup(uint64_t position);
RecordLockNode* lock_add_current();
void lock_release_node(uint16_t bits);
void lock_release_checked(uint16_t mode);
void lock_release_channel(uint16_t bits);
void lock_apply_all();
void lock_unapply_all();
bool lock_pool_refill();
// Clears the lock layer's session state (tests, session reset).
void lock_session_reset();
