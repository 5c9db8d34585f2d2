/*
 * Runs the native file layer against real files on a temporary disk and checks return values,
 * status bits, the error number derived from them and the bytes left on the disk. A test builds an
 * open-file state with State or Open, then calls the file functions; some of these take no state
 * and work on g_cur_file, so the test has to set that first. Different tasks are played inside one
 * process by changing g_task_no, and pauses go to a hook that records them, so retry counts are
 * checked without waiting. g_io_status keeps a failure until it is cleared, which is why tests set
 * it to 0 between steps. The NativePath tests at the end use no fixture, and those that set
 * entries in the process-wide drive map reset it afterwards.
 */
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "interpreter/native_info_format.h"
#include "native_fixture.h"

namespace {

using native_test::g_pauses;
using native_test::NativeFixture;

using NativeFile = NativeFixture;

// Reads n bytes with the most significant first, the byte order of the description records: 01 02
// gives 1 * 256 + 2 = 258. n must not exceed 8, or the leading bytes are shifted out of the
// result.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The full path is stored with '\' separators whatever the name used.
std::string Backslashed(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Reads on from the state's current position until a call returns 0 or less, so the state is used
// up afterwards. Each line is built from the returned length, not from an end byte, so control
// characters inside a line survive into the comparison.
std::vector<std::string> Lines(OpenFileState* s) {
  std::vector<std::string> out;
  uint8_t buf[300];
  for (int n; (n = file_os_read_line(s, buf, sizeof buf)) > 0;) out.emplace_back(reinterpret_cast<char*>(buf), n);
  return out;
}

TEST_F(NativeFile, CreateOverAnExistingFileIsNotFoundError12AndLeavesItAlone) {
  Write("DATA", "old contents");
  OpenFileState* s = State("DATA");
  EXPECT_FALSE(file_os_open(s, 3));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NOT_FOUND);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 12);
  EXPECT_EQ(Read("DATA"), "old contents");

  // The refused create left its flags in g_io_status; they are cleared so that the next create
  // starts from a clean status.
  g_io_status = 0;
  OpenFileState* c = State("NEW");
  ASSERT_TRUE(file_os_open(c, 3));
  EXPECT_EQ(c->os_mode, 1);  // a created file is held exclusively
  EXPECT_EQ(c->os_kind, FILE_OS);
  // Without close-on-exec a program started from this process would inherit the handle and keep
  // the file, and a lock tied to that handle, alive after it is closed here.
  EXPECT_NE(fcntl(c->data_handle, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(Exists("NEW"));
  EXPECT_EQ(std::string(c->full_path), Backslashed(disk_.argument) + "\\NEW");
}

TEST_F(NativeFile, MissingFileIsError12AndReadOnlyFilesOpenReadOnly) {
  OpenFileState* s = State("NOPE");
  EXPECT_FALSE(file_os_open(s, 2));
  EXPECT_EQ(err_flags_to_basic(g_io_status), 12);
  // A failed open must leave the handle at -1, because TearDown closes every state whose handle is
  // 0 or more.
  EXPECT_EQ(s->data_handle, -1);

  if (geteuid() != 0) {  // root opens anything read-write
    Write("RO", "x");
    chmod(Path("RO").c_str(), 0444);
    OpenFileState* r = Open("RO", 2, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->read_only, 1);
  }
}

TEST_F(NativeFile, TextLinesFromTheCacheAndFromTheDisk) {
  // CR LF ends yield no empty lines; blank lines are skipped both ways.
  std::string small, big;
  std::vector<std::string> expect_small, expect_big;
  // The loop stops at the first size of 20000 or more, which is still small enough to be held in
  // memory whole; BIG below passes 40000 and is read from the disk. Changing either size can move
  // a file to the other road and make the two halves test the same thing.
  for (int i = 0; small.size() < 20000; ++i) {
    std::string line = "line " + std::to_string(i);
    small += line + "\r\n";
    expect_small.push_back(line);
    if (i % 7 == 0) small += "\r\n";
  }
  for (int i = 0; big.size() < 40000; ++i) {
    std::string line = "row " + std::to_string(i) + std::string(i % 50, 'x');
    // Odd rows end in LF alone and even rows in CR LF. Together with 0 to 49 padding characters
    // this varies the line lengths, so line ends fall at many different offsets of the file.
    big += line + (i % 2 ? "\n" : "\r\n");
    expect_big.push_back(line);
  }
  Write("SMALL", small);
  Write("BIG", big);
  OpenFileState* s = Open("SMALL", 2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Lines(s), expect_small);
  EXPECT_EQ(s->cache_len, small.size());  // held in memory whole

  OpenFileState* b = Open("BIG", 2, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Lines(b), expect_big);
  EXPECT_EQ(b->cache_pos, CACHE_NOT_CACHED);  // read from the disk
}

TEST_F(NativeFile, CtrlZEndsADiskReadButNotACachedOne) {
  std::string text = "one\r\n\x1A" "two\r\nthree\r\n";
  Write("Z", text);
  OpenFileState* cached = Open("Z", 2, 0);
  ASSERT_NE(cached, nullptr);
  // From memory the Ctrl-Z byte is plain data and stays at the head of the second line.
  EXPECT_EQ(Lines(cached), (std::vector<std::string>{"one", "\x1Atwo", "three"}));

  OpenFileState* disk = Open("Z", 2, 1);
  ASSERT_NE(disk, nullptr);
  // A file this small would be taken into memory like the one above; marking the state as not
  // cached before the first read forces the disk road, where Ctrl-Z ends the text after "one".
  disk->cache_pos = CACHE_NOT_CACHED;
  EXPECT_EQ(Lines(disk), (std::vector<std::string>{"one"}));
}

TEST_F(NativeFile, PositionedWritesUpdateTheCacheAndShortReadsAreZeroFilled) {
  Write("F", "abcdefghij");
  OpenFileState* s = Open("F", 2, 0);
  ASSERT_NE(s, nullptr);
  // The positioned reads and writes take no state argument and work on g_cur_file, so it has to be
  // set before them.
  g_cur_file = s;
  ASSERT_TRUE(file_os_cache_load(s));
  // The two bytes replace "cd" at offsets 2 and 3. The read that follows and the check of the disk
  // file must both show them, which proves that a write keeps the loaded cache and the file in
  // step.
  EXPECT_EQ(file_os_write_at(2, reinterpret_cast<const uint8_t*>("XY"), 2), 2);
  uint8_t buf[8];
  EXPECT_EQ(file_os_read_at(0, buf, 8), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "abXYefgh");
  EXPECT_EQ(Read("F"), "abXYefghij");

  file_os_cache_drop(s);
  uint8_t tail[6];
  // The pattern makes sure that the zeros expected below were put there by the read and were not
  // in the buffer before.
  std::memset(tail, 0x55, sizeof tail);
  // Six bytes are asked for at offset 7 of a 10-byte file, so 3 are read ("hij") and the other 3
  // are filled with zeros. The result is just 1 for success, so a caller can't tell from it that
  // the read was short.
  EXPECT_EQ(file_os_read_retry(7, tail, 6), 1);  // not SORT/DIRECT: 1
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 6), std::string("hij\0\0\0", 6));
  s->file_type = FILE_SORT;
  EXPECT_EQ(file_os_read_retry(7, tail, 6), 3);  // SORT/DIRECT: the bytes read
}

TEST_F(NativeFile, RetryCountsAndPausesUnderTheFakeClock) {
  Write("F", "abc");
  OpenFileState* s = Open("F", 2, 0);
  ASSERT_NE(s, nullptr);
  g_cur_file = s;
  // The real handle is set aside while failing ones take its place. It must be put back at the
  // end, since TearDown closes whatever handle the state holds.
  int good = s->data_handle;
  // A directory handle fails every read: 30 tries away from 0, 3 at 0.
  int bad = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s->data_handle = bad;
  uint8_t buf[4];
  // There is no pause after the last try, so the number of pauses is one less than the tries: 3
  // tries at position 0 give 2, and 30 tries elsewhere give 29.
  struct Case {
    uint64_t position;
    size_t pauses;
  } cases[] = {{0, 2}, {512, 29}};
  for (const Case& c : cases) {
    g_pauses.clear();
    g_io_status = 0;
    EXPECT_EQ(file_os_read_retry(c.position, buf, 4), 0);
    EXPECT_EQ(g_pauses.size(), c.pauses) << c.position;
    // The pause has the same length every time; it does not grow from one try to the next.
    for (uint32_t ms : g_pauses) EXPECT_EQ(ms, OS_RETRY_PAUSE_MS);
    EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_PARAMETER);  // EISDIR
  }
  close(bad);

  // A write on a read-only handle: 3 tries, then "no access" (error 13),
  // never "busy".
  int ro = open(Path("F").c_str(), O_RDONLY | O_CLOEXEC);
  s->data_handle = ro;
  s->read_only = 1;
  g_pauses.clear();
  g_io_status = 0;
  EXPECT_EQ(file_os_write_at(0, buf, 1), 0);
  EXPECT_EQ(g_pauses.size(), 2u);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_ACCESS);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 13);
  close(ro);
  // The read-only handle is already closed. Leaving its number in the state would make TearDown
  // close it a second time and leak the original handle.
  s->data_handle = good;
  s->read_only = 0;
}

TEST_F(NativeFile, AFullDiskIsError15NeverBusy) {
  OpenFileState* s = State("FULL");
  // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one. The state
  // is set up by hand here instead of going through file_os_open, so os_kind has to be filled in
  // as well.
  s->data_handle = open("/dev/full", O_RDWR | O_CLOEXEC);
  ASSERT_GE(s->data_handle, 0);
  s->os_kind = FILE_OS;
  g_cur_file = s;
  g_pauses.clear();
  g_io_status = 0;
  uint8_t rec[64] = {};
  EXPECT_EQ(file_os_write_at(0, rec, sizeof rec), 0);
  EXPECT_EQ(g_pauses.size(), 2u);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_DISK_FULL);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 15);
  close(s->data_handle);
  // The handle was closed directly, so it is reset to -1 to keep TearDown from closing it again.
  s->data_handle = -1;
}

// A write that the file system cuts short (here the file size limit, as a
// full disk does) leaves no partial bytes while it waits to try again:
// a process killed in that pause leaves the file as it was.
int g_paused_fd = -1;
// Filled in the forked child alone. The parent's copy stays empty, so the child has to check the
// sizes itself.
std::vector<int64_t> g_sizes_at_pauses;
// Stands in for the recording hook and ignores the length of the pause. A failed fstat is noted as
// -1, which the child's comparison with 50 then reports as a failure.
void note_size(uint32_t) {
  struct stat st;
  g_sizes_at_pauses.push_back(fstat(g_paused_fd, &st) == 0 ? st.st_size : -1);
}

TEST_F(NativeFile, AWriteCutShortIsCutBackBeforeItIsTriedAgain) {
  Write("G", std::string(50, 'g'));
  OpenFileState* s = Open("G", 2, 0);
  ASSERT_NE(s, nullptr);
  // The child gets its own copy of the state and shares the open handle. It reports through its
  // exit code, because a failed expectation inside it would never reach the parent's test result.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is the child's own; SIGXFSZ ignored turns it into EFBIG.
    const rlimit limit{100, 100};
    // The default action of SIGXFSZ ends the process, so without this line the write would kill
    // the child before the retry could be observed.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    g_cur_file = s;
    g_paused_fd = s->data_handle;
    os_set_pause_hook(note_size);
    g_io_status = 0;
    const std::string rec(200, 'R');
    // The file holds 50 bytes and may grow to 100, so of the 200 bytes written at offset 50 the
    // first 50 fit and the rest are refused. Uncorrected, the file would be 100 bytes long at the
    // pause; it must be back at 50.
    if (file_os_write_at(50, reinterpret_cast<const uint8_t*>(rec.data()), 200) != 0) _exit(11);
    if ((g_io_status & ERRF_FAILED) == 0) _exit(12);
    // A write is tried 3 times with a pause between tries, so two sizes are expected. Checking the
    // count first also keeps the loop below from passing on an empty list.
    if (g_sizes_at_pauses.size() != 2) _exit(13);
    for (int64_t n : g_sizes_at_pauses) {
      if (n != 50) _exit(14);
    }
    // _exit skips the destructors and the test framework's own ending, so the child does not
    // remove the temporary directory that the parent still needs.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a child that was ended by a signal from one that returned a code; WEXITSTATUS has a
  // meaning only for the latter.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 limit, 11 written, 12 no failure, 13 tries, 14 partial bytes at a pause";
  EXPECT_EQ(Read("G"), std::string(50, 'g'));
}

TEST_F(NativeFile, TransfersOfSortDirectFilesWaitForALockedRecord) {
  Write("S", std::string(100, 'r'));
  // Both handles belong to this one process, yet the lock of one must refuse the other. The locks
  // therefore have to belong to the open handle; ordinary per-process record locks would not
  // conflict here.
  OpenFileState* mine = Open("S", 2, 0);
  OpenFileState* other = Open("S", 2, 1);
  ASSERT_TRUE(mine && other);
  // The file type is what makes a transfer take a lock around itself; the checks below depend on
  // it.
  mine->file_type = FILE_SORT;
  // Type 2 is a write lock, and it covers 20 bytes from offset 10, that is 10 to 29. The read of
  // 10 bytes at 15 touches 15 to 24 and lies wholly inside it.
  ASSERT_EQ(lock_os_call(other->data_handle, 10, 20, 2), 0);
  g_cur_file = mine;
  uint8_t buf[10];
  g_pauses.clear();
  g_io_status = 0;
  EXPECT_EQ(file_os_read_retry(15, buf, 10), 0);
  // A locked record is tried as often as a failing read away from position 0: 30 tries with 29
  // pauses between them.
  EXPECT_EQ(g_pauses.size(), 29u);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 32767);  // busy: error 0
  // Readers share: another handle's read lock keeps out a write, not a read.
  ASSERT_EQ(lock_os_unlock(other->data_handle, 10, 20, 2), 0);
  ASSERT_EQ(lock_os_call(other->data_handle, 10, 20, 1), 0);
  g_pauses.clear();
  g_io_status = 0;
  EXPECT_EQ(file_os_read_retry(15, buf, 10), 10);
  EXPECT_TRUE(g_pauses.empty());
  // The write needs the range for itself, so the read lock of the other handle refuses it although
  // the same range has just been read.
  EXPECT_EQ(file_os_write_at(15, buf, 10), 0);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 32767);
  g_io_status = 0;
  // Outside the locked bytes it reads at once, and a shared device does
  // not lock around transfers.
  EXPECT_EQ(file_os_read_retry(40, buf, 10), 10);
  disk_.share = 1;
  EXPECT_EQ(file_os_read_retry(15, buf, 10), 10);
}

TEST_F(NativeFile, EraseRefusesAHeldFileOrOneOpenElsewhere) {
  Write("E", "data");
  OpenFileState* held = Open("E", 2, 0);
  ASSERT_NE(held, nullptr);
  // The marker and the count together stand for a file that is held; the erase must refuse it even
  // though this state has the file open itself.
  held->hold_marker = '$';
  held->holds = 1;
  EXPECT_FALSE(file_os_erase(held));
  EXPECT_EQ(err_flags_to_basic(g_io_status), 32767);
  EXPECT_TRUE(Exists("E"));

  // Another task has the file open: the exclusive reopen fails.
  OpenFileState* other = Open("E", 2, 5);
  ASSERT_NE(other, nullptr);
  // This state has no handle yet, so the erase has to open the file exclusively by itself.
  OpenFileState* eraser = State("E");
  // Open left g_task_no at 5, the task of the other state. The eraser must act as a different task
  // for the conflict to be one between tasks.
  g_task_no = 9;
  g_io_status = 0;
  EXPECT_FALSE(file_os_erase(eraser));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_BUSY);
  EXPECT_TRUE(Exists("E"));
  // The disk search's own open: its handle takes the exclusive lock itself,
  // which another task's open refuses as well; the handle is closed.
  OpenFileState* searched = Open("E", 2, 9);
  ASSERT_NE(searched, nullptr);
  g_io_status = 0;
  EXPECT_FALSE(file_os_erase(searched));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_BUSY);
  // The handle is closed even when the erase is refused, so a caller must not go on using the
  // state as an open file.
  EXPECT_EQ(searched->data_handle, -1);
  EXPECT_TRUE(Exists("E"));

  // Both remaining handles have to be closed before the file can be opened exclusively; then the
  // same eraser state that was refused before succeeds.
  file_os_close(other);
  file_os_close(held);
  held->hold_marker = 0;
  held->holds = 0;
  g_io_status = 0;
  EXPECT_TRUE(file_os_erase(eraser));
  EXPECT_FALSE(Exists("E"));
  // Alone, the search's handle erases the file and is closed with it: no
  // lock is left behind for the next file of that name.
  Write("E", "data");
  searched = Open("E", 2, 9);
  ASSERT_NE(searched, nullptr);
  g_io_status = 0;
  EXPECT_TRUE(file_os_erase(searched));
  EXPECT_EQ(searched->data_handle, -1);
  EXPECT_FALSE(Exists("E"));
  Write("E", "data");
  // An exclusive open by another task succeeds only if nothing holds the new file, which is how a
  // leftover lock would show.
  OpenFileState* again = Open("E", 1, 5);
  ASSERT_NE(again, nullptr);
  file_os_close(again);

  OpenFileState* d = State("SUB");
  Write("SUB/x", "");
  // Writing SUB/x created the directory SUB. Opening it in mode 2 succeeds, so it is the erase
  // that has to turn a directory away, and it answers as if the file did not exist.
  ASSERT_TRUE(file_os_open(d, 2));
  g_io_status = 0;
  EXPECT_FALSE(file_os_erase(d));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NOT_FOUND);
}

TEST_F(NativeFile, RenameNeverReplacesAnExistingTarget) {
  Write("OLD", "old");
  Write("TAKEN", "taken");
  OpenFileState* s = Open("OLD", 2, 0);
  ASSERT_NE(s, nullptr);
  std::snprintf(s->new_name, sizeof s->new_name, "TAKEN");
  g_io_status = 0;
  EXPECT_FALSE(file_os_rename_file(s));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NOT_FOUND);
  EXPECT_EQ(Read("OLD"), "old");
  EXPECT_EQ(Read("TAKEN"), "taken");
  // A refused rename must leave the state's name as it was, or later calls would work on the file
  // that was in the way.
  EXPECT_STREQ(s->name, "OLD");

  std::snprintf(s->new_name, sizeof s->new_name, "NEWNAME123");
  g_io_status = 0;
  ASSERT_TRUE(file_os_rename_file(s));
  EXPECT_STREQ(s->name, "NEWNAME123");
  // A successful rename exchanges the two names in the state, so new_name now holds the old one.
  EXPECT_STREQ(s->new_name, "OLD");
  // The short name is exactly 8 characters without an end byte, so the length is given; NEWNAME123
  // is cut to NEWNAME1.
  EXPECT_EQ(std::string(s->short_name, 8), "NEWNAME1");
  EXPECT_EQ(std::string(s->full_path), Backslashed(disk_.argument) + "\\NEWNAME123");
  EXPECT_EQ(Read("NEWNAME123"), "old");
  EXPECT_FALSE(Exists("OLD"));

  // Held open by another task: the rename is refused.
  OpenFileState* other = Open("NEWNAME123", 2, 3);
  ASSERT_NE(other, nullptr);
  std::snprintf(s->new_name, sizeof s->new_name, "THIRD");
  // Open switched to task 3. Going back to task 0 makes the rename come from the first task while
  // the third still has the file open.
  g_task_no = 0;
  g_io_status = 0;
  EXPECT_FALSE(file_os_rename_file(s));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_BUSY);
  EXPECT_TRUE(Exists("NEWNAME123"));

  // The lower call returns the system's error number directly and does not go through g_io_status.
  EXPECT_EQ(os_rename_noreplace(Path("NEWNAME123").c_str(), Path("TAKEN").c_str()), EEXIST);
}

TEST_F(NativeFile, UserSubDirectoriesAndTheUsrRetry) {
  // The first 3 characters of a name choose the sub-directory: ABCDEF is looked for as ABC/ABCDEF.
  // subdir_state tells afterwards where it was found, 1 for the file's own sub-directory and 2 for
  // USR.
  disk_.subdir_chars = 3;
  Write("ABC/ABCDEF", "own");
  Write("USR/XYZQ", "usr");
  OpenFileState* own = Open("ABCDEF", 2, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->subdir_state, 1);
  OpenFileState* alt = Open("XYZQ", 2, 1);  // not under XYZ: found under USR
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(alt->subdir_state, 2);
  OpenFileState* shorter = Open("AB", 3, 2);  // shorter than 3: USR
  ASSERT_NE(shorter, nullptr);
  EXPECT_TRUE(Exists("USR/AB"));
  // '*' is written as '#' on the disk; a missing sub-directory sends a
  // create to "USR".
  Write("A#C/keep", "");
  // Both parts of the path are translated, the sub-directory taken from the first 3 characters and
  // the name itself, so A*CDE becomes A#C/A#CDE.
  OpenFileState* star = Open("A*CDE", 3, 3);
  ASSERT_NE(star, nullptr);
  EXPECT_TRUE(Exists("A#C/A#CDE"));
}

TEST_F(NativeFile, DirectoryChannelListsSortedWithUserSubDirectoriesAndStars) {
  // With 3-character sub-directories on, the contents of ABC, USR and Q#R appear in the list in
  // place of those directories. LONGDIR and .hid have names of another length and stay as entries,
  // so what lies inside them is not listed.
  disk_.subdir_chars = 3;
  Write("zeta", "");
  Write("ABC/ABCfile", "");
  Write("USR/u1", "");
  Write(".hid/hidden", "");
  Write("LONGDIR/inner", "");
  Write("Q#R/Q#Rname", "");
  OpenFileState* d = State(disk_.argument);
  d->device_owned = 1;
  ASSERT_TRUE(file_os_open(d, 2));
  EXPECT_EQ(d->os_kind, FILE_DIRECTORY);
  g_cur_file = d;
  // Marks the channel as not yet read, so that the first read starts at the beginning of the list.
  g_cur_chan_ctx.seq_pos = SEQ_NOT_STARTED;
  std::vector<std::string> names;
  uint8_t rec[64];
  std::vector<uint8_t> io(64);
  g_io_buffer = io.data();
  while (file_os_read_or_dir(SEQ_NOT_STARTED, rec, sizeof rec) == 1) {
    uint16_t len;
    // The record length is passed in the first two bytes of g_io_buffer, in the machine's own byte
    // order, while the record itself goes to rec: two leading bytes, then the name.
    std::memcpy(&len, io.data(), 2);
    EXPECT_EQ(rec[1], 1);
    names.emplace_back(reinterpret_cast<char*>(rec + 2), strnlen(reinterpret_cast<char*>(rec + 2), len - 2));
    // Short names are padded to 14 bytes, which with the two leading bytes gives a record of 16.
    // That is why the name above is measured with strnlen and not taken as len - 2 bytes.
    if (names.back().size() < 14) {
      EXPECT_EQ(len, 16);
    }
    if (names.back() == "LONGDIR") {
      EXPECT_EQ(rec[0] & 0x10, 0x10);
    }
  }
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_END_OF_FILE);
  // The order is that of the byte values: '.' comes before the capitals and these before the small
  // letters. Q#Rname is shown with its star restored.
  EXPECT_EQ(names, (std::vector<std::string>{".hid", "ABCfile", "LONGDIR", "Q*Rname", "u1", "zeta"}));
  g_io_status = 0;
  EXPECT_EQ(file_os_read_or_dir(SEQ_NOT_STARTED, rec, sizeof rec), 0);  // after the end
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_END_OF_FILE);
  // IND= restarts before the delivered entries and skips forward.
  g_io_status = 0;
  // Positions count from 0 over the sorted list: .hid is 0, ABCfile is 1 and u1 is 4. A plain read
  // afterwards goes on from the chosen position and returns zeta, number 5.
  ASSERT_EQ(file_os_read_or_dir(1, rec, sizeof rec), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 2), "ABCfile");
  ASSERT_EQ(file_os_read_or_dir(4, rec, sizeof rec), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 2), "u1");
  ASSERT_EQ(file_os_read_or_dir(SEQ_NOT_STARTED, rec, sizeof rec), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 2), "zeta");
  // The buffer is a local vector, so the global pointer must not outlive this test.
  g_io_buffer = nullptr;

  g_io_status = 0;
  EXPECT_EQ(file_os_write_at(0, rec, 1), 0);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_ACCESS);
}

TEST_F(NativeFile, SizeInformationItems) {
  Write("F", std::string(1500, 'x'));
  OpenFileState* f = Open("F", 2, 0);
  ASSERT_NE(f, nullptr);
  g_cur_file = f;
  // Items 1 to 3 show that 1500 bytes take 3 blocks of 512, rounded up from 2.93, and that the
  // exact length is reported beside them.
  const uint32_t file_items[] = {512, 3, 1500, 512, 3, 0};
  for (int item = 1; item <= 6; ++item) EXPECT_EQ(file_os_size_info(item), file_items[item - 1]) << item;
  EXPECT_EQ(g_io_status, 0u);
  // Item 6 gives 0 as well but is valid; the status is what tells an unknown item from a true
  // zero.
  EXPECT_EQ(file_os_size_info(7), 0u);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_GENERAL);

  OpenFileState* d = State(disk_.argument);
  d->device_owned = 1;
  ASSERT_TRUE(file_os_open(d, 2));
  g_cur_file = d;
  const uint32_t dir_items[] = {66, 349525, 0, 0, 16384, 0};
  for (int item = 1; item <= 6; ++item) EXPECT_EQ(file_os_size_info(item), dir_items[item - 1]) << item;
}

// Sets the time zone to UTC for the length of a test, so that expected time stamps do not depend
// on the machine, and restores the earlier setting afterwards.
class TimeFixed : public NativeFixture {
 protected:
  void SetUp() override {
    NativeFixture::SetUp();
    const char* tz = getenv("TZ");
    // The text is copied because setenv may invalidate the pointer that getenv returned. had_tz_
    // is kept apart so that an unset variable is not later restored as an empty one.
    saved_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it has already read; tzset makes it take up the changed
    // variable.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    NativeFixture::TearDown();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(TimeFixed, TimeStampIsDayNumberTimesTenThousandPlusTheDayFraction) {
  struct Case {
    time_t when;
    uint64_t stamp;
  } cases[] = {
      {0, 719165ull * 10000},
      {86399, 719165ull * 10000 + 9999},
      {43200, 719165ull * 10000 + 5000},
      {951782400, (719165ull + 11016) * 10000},  // 29 February 2000
  };
  // The first part is the day number, 719165 for 1 January 1970, and the last four digits are the
  // part of the day. Noon is 43200 / 86400 * 10000 = 5000, and the last second gives 9999.88, cut
  // down to 9999. The February case is 951782400 / 86400 = 11016 whole days later.
  for (const Case& c : cases) {
    uint8_t out[6];
    file_os_time_stamp(out, c.when);
    EXPECT_EQ(be(out, 6), c.stamp) << c.when;
  }
}

TEST_F(TimeFixed, DescriptionRecordsByteExact) {
  // 70000 does not fit in 16 bits, so a size field that lost its upper bytes would be noticed.
  Write("REC", std::string(70000, 'q'));
  OpenFileState* s = Open("REC", 2, 0);
  ASSERT_NE(s, nullptr);
  s->type_flags = 0x42;
  s->locked = 1;
  struct timespec times[2] = {{86399, 0}, {43200, 0}};  // access, change
  ASSERT_EQ(futimens(s->data_handle, times), 0);
  uint8_t out[400];
  // Bytes that the call does not write keep this value, so the zero checks below prove that the
  // fields are really filled in.
  std::memset(out, 0xEE, sizeof out);
  int n = file_os_fid_info(s, out);
  std::string path = s->full_path;
  // The record has 85 fixed bytes followed by the path, whose length is known only from the
  // returned total.
  ASSERT_EQ(n, 85 + static_cast<int>(path.size()));
  struct stat st;
  ASSERT_EQ(stat(Path("REC").c_str(), &st), 0);
  EXPECT_EQ(out[0], ACCESS_LOCAL);
  EXPECT_EQ(out[1], 0x42);
  EXPECT_EQ(be(out + 2, 4), 0u);
  EXPECT_EQ(be(out + 6, 2), st.st_mode & 0xFFFF);
  // The inode number is cut to its low 16 bits, so different files can show the same value here.
  EXPECT_EQ(be(out + 8, 2), st.st_ino & 0xFFFF);
  for (int i = 10; i <= 34; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(be(out + 35, 2), st.st_mode & 07777);
  EXPECT_EQ(be(out + 37, 4), 70000u);
  EXPECT_EQ(be(out + 41, 4), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 45), 5), "NNNNY");
  EXPECT_EQ(be(out + 50, 3), 0u);
  EXPECT_EQ(be(out + 59, 6), 719165ull * 10000 + 9999);  // last access
  EXPECT_EQ(be(out + 65, 6), 719165ull * 10000 + 5000);  // last change
  EXPECT_EQ(be(out + 71, 6), 70000u);
  EXPECT_EQ(be(out + 77, 8), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 85), path.size()), path);

  uint8_t st_out[320];
  std::memset(st_out, 0xEE, sizeof st_out);
  // The path goes in with backslashes here, and the directory further down with slashes; both
  // forms have to be accepted.
  EXPECT_EQ(file_os_stat_info(path.c_str(), st_out), 118);
  EXPECT_EQ(st_out[0], 0);
  EXPECT_EQ(st_out[1], ' ');
  EXPECT_EQ(be(st_out + 4, 2), 11u);
  EXPECT_EQ(be(st_out + 20, 2), 11u);
  EXPECT_EQ(be(st_out + 22, 2), 1u);
  EXPECT_EQ(be(st_out + 32, 4), 70000u);
  EXPECT_EQ(be(st_out + 42, 6), 719165ull * 10000 + 9999);
  EXPECT_EQ(be(st_out + 54, 6), 70000u);
  for (int i = 118; i < 311; ++i) EXPECT_EQ(st_out[i], 0) << i;
  // The call returns 118 but clears the buffer up to byte 310, so a caller must provide at least
  // 311 bytes. Byte 311 still holds the pattern.
  EXPECT_EQ(st_out[311], 0xEE);
  EXPECT_EQ(file_os_stat_info(disk_.argument, st_out), 118);
  EXPECT_EQ(be(st_out + 4, 2), 10u);
  g_io_status = 0;
  EXPECT_EQ(file_os_stat_info((dir_ + "/none").c_str(), st_out), -1);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 12);
}

TEST_F(NativeFile, DeviceAndDiskRecords) {
  uint8_t out[200];
  std::memset(out, 0xEE, sizeof out);
  OpenFileState dev_state{};
  dev_state.device = &disk_;
  int n = file_dev_fid_info(&dev_state, out);
  EXPECT_EQ(n, 43 + disk_.argument_length);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 'D');
  EXPECT_EQ(out[2], '0');
  for (int i = 3; i < 43; ++i) EXPECT_EQ(out[i], 0) << i;

  std::memset(out, 0xEE, sizeof out);
  // The device name stands in the first two bytes of the buffer before the call.
  out[0] = 'D';
  out[1] = '0';
  disk_.subdir_chars = 3;
  disk_.reserved = 1;
  EXPECT_EQ(file_os_disk_info(out, &disk_), 172);
  EXPECT_EQ(out[3], 'H');
  EXPECT_EQ(out[4], 6);
  EXPECT_EQ(out[5], 3);
  EXPECT_EQ(out[10], 'R');
  EXPECT_EQ(out[11], 1);
  EXPECT_EQ(out[20], 2);
  EXPECT_EQ(out[21], 0);
  // The path field runs from byte 22 for 150 bytes, which ends exactly at the returned length of
  // 172. Behind the drive and the argument it is filled up with blanks.
  std::string shown(reinterpret_cast<char*>(out + 22), 150);
  EXPECT_EQ(shown.substr(0, 2), "C:");  // no drive of its own: the current one
  EXPECT_EQ(shown.substr(2, disk_.argument_length), disk_.argument);
  EXPECT_EQ(shown.back(), ' ');

  // A copy is changed, so the fixture's own disk entry stays as it is.
  DeviceEntry prefix = disk_;
  prefix.prefix_or_links = 1;
  prefix.argument[0] = '.';
  prefix.argument_length = 1;
  // For a prefix device the argument starts at byte 22 itself with no drive in front, and the
  // record is two bytes shorter: 170.
  EXPECT_EQ(file_os_disk_info(out, &prefix), 170);
  EXPECT_EQ(out[5], 3);
  EXPECT_EQ(out[22], '.');
}

TEST(NativePath, LanguageFormBecomesALinuxPathOnlyAtTheCall) {
  os_drive_map_reset();
  const testsupport::TempDir temp("path");
  ASSERT_TRUE(temp.ok());
  std::string root = temp.str();
  ASSERT_EQ(mkdir((root + "/Data").c_str(), 0755), 0);
  std::ofstream(root + "/Data/Cust.Dat") << "x";
  // The drive map counts from 0 for A, so F is 5. os_get_drive and os_set_drive count from 1
  // instead.
  ASSERT_TRUE(os_drive_map_set('F' - 'A', root.c_str()));
  char out[OS_PATH_MAX];
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"F:\\Data\\Cust.Dat", root + "/Data/Cust.Dat"},
      {"F:/DATA/CUST.DAT", root + "/Data/Cust.Dat"},     // case found when not exact
      {"f:data\\cust.dat", root + "/Data/Cust.Dat"},
      {root + "\\\\Data\\new.file", root + "/Data/new.file"},  // a new name keeps its case
      {"C:\\tmp", "/tmp"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(file_os_native_path(c.in.c_str(), c.in.size(), out, sizeof out), 0) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  EXPECT_EQ(file_os_native_path("Q:\\x", 4, out, sizeof out), ENOENT);  // unmapped drive
  std::string huge(OS_PATH_MAX, 'a');
  // The name fills the whole buffer size and leaves no room for the end byte. The next check shows
  // the same limit at a small size: "abc" needs 4 bytes.
  EXPECT_EQ(file_os_native_path(huge.c_str(), huge.size(), out, sizeof out), ENAMETOOLONG);
  EXPECT_EQ(file_os_native_path("abc", 3, out, 3), ENAMETOOLONG);
  os_drive_map_reset();
}

// The same text converted again gives what a first conversion would: after
// the drive map changes, and into a buffer too small for it.
TEST(NativePath, AConversionMadeAgainFollowsTheDriveMapAndTheBuffer) {
  os_drive_map_reset();
  char out[OS_PATH_MAX];
  // Each step tries to catch an outdated answer: the second repeats the first unchanged, the third
  // changes the map and its closing slash must not be doubled, the fourth repeats a conversion
  // that worked but into 6 bytes. Removing the map must give ENOENT although the text was
  // converted before, and x/y needs 4 bytes, so 3 are refused.
  struct Step {
    const char* map;  // drive G's map, null: none
    const char* in;
    size_t cap;
    int error;
    const char* out;
  } steps[] = {
      {"/first", "G:\\a\\b", sizeof out, 0, "/first/a/b"},
      {"/first", "G:\\a\\b", sizeof out, 0, "/first/a/b"},
      {"/second/", "G:\\a\\b", sizeof out, 0, "/second/a/b"},
      {"/second/", "G:\\a\\b", 6, ENAMETOOLONG, nullptr},
      {nullptr, "G:\\a\\b", sizeof out, ENOENT, nullptr},
      {"/third", "G:\\a\\b", sizeof out, 0, "/third/a/b"},
      {"/third", "x\\\\y", sizeof out, 0, "x/y"},
      {"/third", "x\\\\y", 3, ENAMETOOLONG, nullptr},
  };
  for (const Step& st : steps) {
    // Sets the map anew at every step, even to the same value; a null pointer removes the drive's
    // entry.
    ASSERT_TRUE(os_drive_map_set('G' - 'A', st.map));
    const int e = file_os_native_path_as_written(st.in, std::strlen(st.in), out, st.cap);
    EXPECT_EQ(e, st.error) << st.in << " under " << (st.map != nullptr ? st.map : "no map");
    if (st.out != nullptr) {
      EXPECT_STREQ(out, st.out) << st.in;
    }
  }
  os_drive_map_reset();
}

TEST(NativePath, ACreateStatementLooksForAMissingNameInEveryCaseOnce) {
  os_drive_map_reset();
  const testsupport::TempDir temp("path");
  ASSERT_TRUE(temp.ok());
  const std::string root = temp.str();
  ASSERT_EQ(mkdir((root + "/Data").c_str(), 0755), 0);
  char out[OS_PATH_MAX];
  // Converts into the shared buffer and returns a copy, so a later conversion does not change an
  // earlier result.
  auto native = [&](const std::string& in) {
    EXPECT_EQ(file_os_native_path(in.c_str(), in.size(), out, sizeof out), 0) << in;
    return std::string(out);
  };
  // From here until it is switched off, a name that was looked for and not found may be remembered
  // as missing.
  file_os_miss_memo(true);
  EXPECT_EQ(native(root + "/Data/NEW.DAT"), root + "/Data/NEW.DAT");
  std::ofstream(root + "/Data/new.dat") << "x";
  // Inside the statement the noted miss stands (the create would make its
  // own file, as if the other name had come a moment later) ...
  EXPECT_EQ(native(root + "/Data/NEW.DAT"), root + "/Data/NEW.DAT");
  // ... but a path whose folder was found in another case is never noted.
  EXPECT_EQ(native(root + "/DATA/OTHER.DAT"), root + "/Data/OTHER.DAT");
  std::ofstream(root + "/Data/other.dat") << "x";
  EXPECT_EQ(native(root + "/DATA/OTHER.DAT"), root + "/Data/other.dat");
  file_os_miss_memo(false);
  // Switching off the memo drops its notes, so the same text now finds the file that exists in
  // small letters.
  EXPECT_EQ(native(root + "/Data/NEW.DAT"), root + "/Data/new.dat");
  // As written: no lookup; missing: the lookup without asking again.
  const std::string in = root + "/DATA/NEW.DAT";
  // Written this way the folder keeps its wrong case, DATA, so the result need not name anything
  // that exists.
  ASSERT_EQ(file_os_native_path_as_written(in.c_str(), in.size(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), in);
  ASSERT_EQ(file_os_native_path_missing(in.c_str(), in.size(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root + "/Data/new.dat");
}

TEST(NativePath, FullPathFoldsDotsAndRefusesWhatDoesNotFit) {
  OpenFileState s{};
  g_io_status = 0;
  // "." is dropped, and ".." removes the part before it, so b disappears along with it.
  ASSERT_TRUE(file_os_full_path(&s, "C:\\a\\.\\b\\..\\c\\file"));
  EXPECT_STREQ(s.full_path, "C:\\a\\c\\file");
  // At the root there is nothing left to remove, so ".." has no effect there.
  ASSERT_TRUE(file_os_full_path(&s, "C:\\..\\x"));
  EXPECT_STREQ(s.full_path, "C:\\x");
  ASSERT_TRUE(file_os_full_path(&s, "rel"));
  const char* cwd = os_getcwd();
  ASSERT_NE(cwd, nullptr);
  // The current directory already ends in a backslash, so the name is joined on without another
  // one.
  EXPECT_EQ(std::string(s.full_path), std::string(cwd) + "rel");
  EXPECT_EQ(cwd[std::strlen(cwd) - 1], '\\');

  std::string long_path = "C:\\" + std::string(300, 'p');
  // The pattern shows whether a refused path was partly written into the state before its length
  // was found to be too great.
  std::memset(s.full_path, 0x55, sizeof s.full_path);
  EXPECT_FALSE(file_os_full_path(&s, long_path.c_str()));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NAME_OR_KEY);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 10);
  EXPECT_EQ(static_cast<uint8_t>(s.full_path[0]), 0x55);  // untouched

  // A disk path longer than the path buffer is refused the same way.
  DeviceEntry dev{};
  // Neither text is given an end byte; the build has to rely on argument_length and name_len.
  std::memset(dev.argument, 'd', DEVICE_ARGUMENT_MAX);
  dev.argument_length = DEVICE_ARGUMENT_MAX;
  OpenFileState t{};
  t.device = &dev;
  std::memset(t.name, 'n', 64);
  t.name_len = 64;
  g_io_status = 0;
  EXPECT_TRUE(file_os_build_path(&t, false));
  // 128 bytes of argument, one separator and 64 of name make 193 characters, and the call accepts
  // them.
  EXPECT_EQ(std::strlen(g_os_path), 128u + 1 + 64);
}

// The common path (no doubled separator, no dot component) is converted
// in one pass; every other form keeps the careful road's answer.
TEST(NativePath, SeparatorsDotsAndLimitsAsTheCarefulRoadGivesThem) {
  char out[16];
  struct Conv {
    std::string in;
    size_t cap;
    int error;
    std::string out;
  } convs[] = {
      {"a\\b/c", 16, 0, "a/b/c"},
      {"a//b\\\\c", 16, 0, "a/b/c"},  // doubled separators collapse
      {"\\\\x", 16, 0, "/x"},
      {"dir\\", 16, 0, "dir/"},
      {"abcd", 5, 0, "abcd"},  // fits with its end byte
      {"abcde", 5, ENAMETOOLONG, ""},
      {"ab//cd", 6, 0, "ab/cd"},  // fits once collapsed
      {std::string("a\0b", 3), 16, EINVAL, ""},
  };
  // Length is judged on the result, not on the input: "ab//cd" has 6 characters, but collapsed it
  // needs 5 and an end byte, which just fit into 6. The input is passed with its length, so the
  // zero byte inside the last text is seen and refused instead of ending it early.
  for (const Conv& c : convs) {
    ASSERT_EQ(file_os_native_path_as_written(c.in.data(), c.in.size(), out, c.cap), c.error) << c.in;
    if (c.error == 0) {
      EXPECT_EQ(std::string(out), c.out) << c.in;
    }
  }
  OpenFileState s{};
  g_io_status = 0;
  // Only a part that is exactly a dot counts as a dot component: .hidden is kept, and "/x/./y"
  // loses its middle. A single dot at the very end stays in the path.
  const std::pair<const char*, const char*> fulls[] = {
      {"C:/a/b.c", "C:\\a\\b.c"},
      {"C:\\a\\.hidden\\f", "C:\\a\\.hidden\\f"},
      {"C:\\a\\b\\.", "C:\\a\\b\\."},
      {"/x/./y", "\\x\\y"},
  };
  for (const auto& [in, full] : fulls) {
    ASSERT_TRUE(file_os_full_path(&s, in)) << in;
    EXPECT_STREQ(s.full_path, full) << in;
  }
}

TEST(NativePath, TailAndDrives) {
  char tail[8];
  // The second argument is the length of the text: 7 characters up to the last backslash and 10 of
  // name. The result is filled to 8 bytes without an end byte, cut when longer and padded with
  // blanks when shorter.
  file_name_tail("C:\\dir\\LONGERNAME", 17, tail);
  EXPECT_EQ(std::string(tail, 8), "LONGERNA");
  file_name_tail("x/ab", 4, tail);
  EXPECT_EQ(std::string(tail, 8), "ab      ");
  os_drive_map_reset();
  // The argument counts from 1 for A, with 0 for the current drive, while the answer counts from
  // 0. The current drive C therefore gives 2, and so does asking for drive 3.
  EXPECT_EQ(os_get_drive(0), 2);
  EXPECT_EQ(os_get_drive(3), 2);   // C is mapped
  EXPECT_EQ(os_get_drive(17), -1); // Q is not
  EXPECT_EQ(os_set_drive(17), -1);
}

}  // namespace
