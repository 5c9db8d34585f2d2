/*
 * Checks the conversion between task numbers and ids of two to four characters, then the session's
 * own id and the TSK( function that reports ids. The codec tests need no session. The fixtures
 * build on one another: the first resets the task globals around a test, the next adds a value
 * stack for calling TSK(, and the last adds a temporary working folder where child processes hold
 * byte locks. In those locks the byte offset is the task number, which ties the lock tests back to
 * the codec.
 */
#include "interpreter/task_id.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/device.h"
#include "language/program_store.h"
#include "tests/support/test_temp.h"
#include "values/values.h"

namespace {

// A four-character id fills its field and has no terminator, so the loop stops at the field size
// as well as at a zero byte.
std::string id_text(const char* id) {
  std::string s;
  for (int i = 0; i < TASK_ID_SIZE && id[i] != 0; ++i) s.push_back(id[i]);
  return s;
}

std::string encode(int32_t number) {
  // Zeroed because the two-character form leaves bytes 2 and 3 as they were, and id_text() relies
  // on a zero to find the end.
  char id[TASK_ID_SIZE] = {0, 0, 0, 0};
  if (task_id_from_number(number, id) < 0) return "-";
  return id_text(id);
}

TEST(TaskIdCodec, EncodesEveryFormAtItsEdges) {
  struct Case {
    int32_t number;
    const char* id;  // "-": no id
  };
  // The rows sit on the borders between forms. Two characters count as first * 62 + second, so U0
  // is 62 and MZ is 14 * 62 + 35 = 903. From 2542 on, 41 first letters are combined with three
  // digits (41000 numbers), then with a letter in the fourth, third or second place, and the
  // three-character ids come last, from 9773990.
  const Case cases[] = {
      {-1, "-"},          {0, "T0"},          {10, "TA"},         {35, "TZ"},
      {36, "-"},          {62, "U0"},         {903, "MZ"},        {904, "-"},
      {929, "-"},         {930, "-"},         {2541, "-"},        {2542, "T000"},
      {17541, "M999"},    {17542, "a000"},    {43541, "z999"},    {43542, "T00A"},
      {43594, "T01A"},    {256741, "z99z"},   {256742, "T0A0"},   {1578581, "z9zz"},
      {1578582, "TA00"},  {9773989, "zzzz"},  {9773990, "T00"},   {9931593, "zzz"},
      {9931594, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.number), c.id) << c.number;
}

TEST(TaskIdCodec, DecodesTheAcceptedSubset) {
  struct Case {
    const char* id;
    int32_t number;
  };
  // Decoding takes fewer ids than encoding produces: "zzzz" and "a000" are valid output but give
  // -1, as does a lower-case letter in a later place. MZZ shows the arithmetic for three
  // characters: the start of the range plus 14 * 62 * 62, 35 * 62 and 35.
  const Case cases[] = {
      {"T0", 0},         {"TZ", 35},       {"M999", 17541}, {"T00A", 43542},
      {"T0A0", 256742},  {"TA00", 1578582}, {"T00", 9773990}, {"MZZ", 9773990 + 14 * 3844 + 35 * 62 + 35},
      {"zzzz", -1},      {"a000", -1},      {"Tz", -1},       {"T0a0", -1},
      {"T00a", -1},      {"TAz0", -1},      {"T", -1},        {"", -1},
      {"C0", -1},        {"T!", -1},        {"T0!", -1},
      {"T0A!", 9773990 + 10},  // no four-character form: read as "T0A"
  };
  for (const Case& c : cases) EXPECT_EQ(task_id_to_number(c.id), c.number) << c.id;

  // A four-character field needs no terminator: the fifth byte is never read.
  const char field[5] = {'T', '0', '0', '0', 'X'};
  EXPECT_EQ(task_id_to_number(field), 2542);
}

// Every number round-trips through the codec unless its id uses a character
// that decoding does not accept (a lower-case letter).
TEST(TaskIdCodec, EveryNumberRoundTripsWhereDecodingAcceptsItsId) {
  int64_t encodable = 0;
  int32_t failures = 0;
  // Runs one past the highest number so that the end of the range is covered too, and stops after
  // five failures to keep a broken codec from flooding the log.
  for (int32_t n = 0; n <= TASK_NUMBER_MAX + 1 && failures < 5; ++n) {
    char id[TASK_ID_SIZE] = {0, 0, 0, 0};
    if (task_id_from_number(n, id) < 0) continue;
    ++encodable;
    bool lower = false;
    // Scanning all four bytes is fine for shorter ids, since their zero bytes are not lower-case
    // letters.
    for (char ch : id) lower |= ch >= 'a' && ch <= 'z';
    const int32_t back = task_id_to_number(id);
    if (back != (lower ? -1 : n)) {
      ADD_FAILURE() << n << " -> " << id_text(id) << " -> " << back;
      ++failures;
    }
  }
  // One product per form, 9929592 in all. This catches what the loop skips: a number that wrongly
  // lost its id passes the loop but lowers the count. It agrees with the ranges, as 9931594
  // numbers less the 2002 below 2542 without an id leave the same total.
  EXPECT_EQ(encodable, 15 * 36 + 41 * 1000 + 41 * 100 * 52 + 41 * 10 * 52 * 62 +
                           41 * 52 * 62 * 62 + 41 * 62 * 62);
}

TEST(TaskIdCodec, TaskCodeAndTheBytesEachFormWrites) {
  char id[TASK_ID_SIZE] = {'x', 'x', 'x', 'x'};
  // The return value is a code, not the task number: number 0 gives 19 * 62 = 1178, because the
  // first letter counts from A here, whereas the numbering starts at T.
  EXPECT_EQ(task_id_from_number(0, id), ('T' - 'A') * 62);
  EXPECT_EQ(std::string(id, 4), "T0xx");  // two characters: bytes 2, 3 untouched
  EXPECT_EQ(task_id_from_number(10, id), ('T' - 'A') * 62 + 10);

  // Four and three characters: second | first << 6 | third << 12 | fourth << 18.
  const int32_t t = 'T' - 'A' + 11, zero = 1;
  // In this packing digits count from 1, capitals from 11 and small letters from 37, so 0 can mean
  // "no character". That keeps T000 (268161) apart from T00 (6017), whose fourth field is empty.
  EXPECT_EQ(task_id_from_number(2542, id), zero | t << 6 | zero << 12 | zero << 18);
  EXPECT_EQ(task_id_from_number(9773990, id), zero | t << 6 | zero << 12);
  EXPECT_EQ(std::string(id, 4), std::string("T00\0", 4));
  const int32_t a = 'a' - 'a' + 37;
  EXPECT_EQ(task_id_from_number(17542, id), zero | a << 6 | zero << 12 | zero << 18);

  std::memcpy(id, "qqqq", 4);
  EXPECT_EQ(task_id_from_number(930, id), -1);
  EXPECT_EQ(std::string(id, 4), "qqqq");  // nothing written
}

class TaskSession : public ::testing::Test {
 protected:
  void SetUp() override { task_session_reset(); }
  void TearDown() override { task_session_reset(); }
};

TEST_F(TaskSession, OwnIdFromTheAgreedNumber) {
  EXPECT_EQ(id_text(g_task_id), "T0");
  // Success returns 1 and updates the id, the ordinal and the task code together; a number without
  // an id returns 0 and leaves all three alone.
  EXPECT_EQ(task_set_own_id(1578582), 1);
  EXPECT_EQ(id_text(g_task_id), "TA00");
  EXPECT_EQ(g_task_ordinal, 1578582);
  // Back to a two-character id: no character of the longer one remains.
  EXPECT_EQ(task_set_own_id(62), 1);
  EXPECT_EQ(std::string(g_task_id, 4), std::string("U0\0\0", 4));
  EXPECT_EQ(g_task_ordinal, 62);
  // The code and the ordinal differ: U0 has ordinal 62 but code 20 * 62 = 1240.
  EXPECT_EQ(g_task_no, ('U' - 'A') * 62);

  EXPECT_EQ(task_set_own_id(930), 0);  // no id: nothing changes
  EXPECT_EQ(id_text(g_task_id), "U0");
  EXPECT_EQ(g_task_ordinal, 62);
}

TEST_F(TaskSession, CommandLineIdWinsOverTheAgreedNumber) {
  std::memcpy(g_task_id, "M999", 4);
  g_task_id_given = 1;
  // The 0 passed here would give T0; with the flag set it is ignored and the ordinal is decoded
  // from the given id instead.
  EXPECT_EQ(task_set_own_id(0), 1);
  EXPECT_EQ(id_text(g_task_id), "M999");
  EXPECT_EQ(g_task_ordinal, 17541);

  // Re-encoding normalises: a fourth character outside every form goes.
  std::memcpy(g_task_id, "T0A-", 4);
  EXPECT_EQ(task_set_own_id(0), 1);
  EXPECT_EQ(std::string(g_task_id, 4), std::string("T0A\0", 4));
  EXPECT_EQ(g_task_ordinal, 9773990 + 10);

  std::memcpy(g_task_id, "zz\0\0", 4);
  // Lower-case letters do not decode, so an id given this way is refused.
  EXPECT_EQ(task_set_own_id(0), 0);
}

// ---- TSK( --------------------------------------------------------------------

class TskFunction : public TaskSession {
 protected:
  void SetUp() override {
    TaskSession::SetUp();
    ASSERT_TRUE(val_session_init(1 << 16, 1 << 12, 1 << 10));
  }
  void TearDown() override {
    val_session_free();
    // The table may point at an array local to the test body, which is gone by the time this runs.
    g_device_table = nullptr;
    g_device_count = 0;
    TaskSession::TearDown();
  }

  // Runs TSK(arg) with an unwinding raise: the result text, or the error.
  static std::string tsk(ValueCell arg, int* error) {
    // The argument sits in the one cell below the stack base and the handler puts its result in
    // the same cell, which is why the returned pointer must equal top.
    ValueCell* top = g_vstack_base - 1;
    *top = arg;
    *error = 0;
    try {
      ValueCell* out = bif_tsk(top);
      EXPECT_EQ(out, top);
      EXPECT_EQ(out->kind, VALUE_STRING);
      return std::string(reinterpret_cast<char*>(val_string_bytes(out)), val_string_len(out));
    } catch (const BasicError& e) {
      *error = e.number;
      return "";
    }
  }
  static ValueCell int_cell(int32_t v) {
    ValueCell c{};
    val_set_int(&c, v);
    return c;
  }
};

TEST_F(TskFunction, ArgumentMustBeAnIntegerUpToEight) {
  int error = 0;
  tsk(int_cell(9), &error);
  EXPECT_EQ(error, 41);
  tsk(int_cell(-1), &error);
  EXPECT_EQ(error, 41);
  ValueCell text{};
  val_set_string(&text, "0", 1);
  tsk(text, &error);
  EXPECT_EQ(error, 41);
  // The value is 1.00, a whole number within range, but it is rejected for its kind: TSK( wants an
  // integer cell.
  ValueCell hundredths{VALUE_HUNDREDTHS, 0, 0, 100};
  tsk(hundredths, &error);
  EXPECT_EQ(error, 41);

  EXPECT_EQ(tsk(int_cell(2), &error), "");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(tsk(int_cell(8), &error), "");

  // Guarded: the error is recorded and the handler returns.
  ErrGuard guard;
  ValueCell* top = g_vstack_base - 1;
  *top = int_cell(9);
  // The returned pointer alone does not reveal the failure here; the caller has to ask the guard.
  EXPECT_EQ(bif_tsk(top), top);
  EXPECT_EQ(guard.result(), 41);
}

TEST_F(TskFunction, PrintersAndTerminalsWithTheirOpenState) {
  DeviceEntry devices[4] = {};
  OpenFileState open_state{};
  devices[0].in_use = 1;  // a disk: not listed
  devices[0].device_class = DEVCLASS_DISK;
  std::memcpy(devices[0].name, "D0", 2);
  devices[1].in_use = 1;
  devices[1].device_class = DEVCLASS_PRINTER;
  std::memcpy(devices[1].name, "LPxx", 4);  // a printer shows two zero bytes
  devices[2].in_use = 1;
  devices[2].device_class = DEVCLASS_TERMINAL;
  std::memcpy(devices[2].name, "T0", 2);
  devices[2].open_state = &open_state;
  devices[3].device_class = DEVCLASS_TERMINAL;  // not in use
  g_device_table = devices;
  g_device_count = 4;

  int error = 0;
  // Each listed device takes six bytes: two of its name, then '0' without an open state or '2'
  // with this one, then zeros. The explicit length of 12 is needed because the literal contains
  // zero bytes.
  EXPECT_EQ(tsk(int_cell(0), &error), std::string("LP0\0\0\0T02\0\0\0", 12));
  EXPECT_EQ(error, 0);

  g_device_count = 0;
  EXPECT_EQ(tsk(int_cell(0), &error), "");
}

TEST_F(TskFunction, WorkProgramSizeAndTheOwnId) {
  std::vector<uint8_t> program(PROGRAM_HEADER_SIZE, 0);
  ProgramHeader* h = prog_header(program.data());
  h->name_block_offset = 370;
  // The size is used_end less name_block_offset: 513 bytes need three units of 256, while 512
  // further down fit in two exactly. The result holds that count in four bytes, high byte first,
  // followed by the id without padding.
  h->used_end = 370 + 513;  // three 256-byte units, rounded up
  uint8_t* saved = g_console_program;
  g_console_program = program.data();

  int error = 0;
  EXPECT_EQ(tsk(int_cell(1), &error), std::string("\0\0\0\x03T0", 6));
  ASSERT_EQ(task_set_own_id(9773990), 1);  // "T00": seven bytes
  EXPECT_EQ(tsk(int_cell(1), &error), std::string("\0\0\0\x03T00", 7));
  ASSERT_EQ(task_set_own_id(43542), 1);  // "T00A": eight bytes
  h->used_end = 370 + 512;
  EXPECT_EQ(tsk(int_cell(1), &error), std::string("\0\0\0\x02T00A", 8));
  EXPECT_EQ(error, 0);

  // Without a work program the count is 0, but the id is still reported.
  g_console_program = nullptr;
  EXPECT_EQ(tsk(int_cell(1), &error), std::string("\0\0\0\0T00A", 8));
  g_console_program = saved;
}

// TSK(3) probes the byte locks of "TERMINAL" in the working folder.
class TskRunningTasks : public TskFunction {
 protected:
  void SetUp() override {
    TskFunction::SetUp();
    // Saved before the first assertion, because TearDown() runs even when SetUp() fails and goes
    // back to this path.
    saved_cwd_ = std::filesystem::current_path();
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Closing the release pipes comes first: a holder sits in read() until its pipe closes, so
    // waiting for it before that would hang.
    for (int fd : release_fds_) close(fd);
    for (pid_t pid : holders_) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::filesystem::current_path(saved_cwd_);
    TskFunction::TearDown();
  }

  static void make_terminal_file() {
    // An empty file is enough, since a byte lock may lie beyond the end of a file.
    const int fd = open(TASK_LOCK_FILE, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  // Starts a process that holds a one-byte lock at each number, as a data
  // server holds its task number, until the test ends.
  void hold_in_child(const std::vector<int32_t>& numbers) {
    // The ready pipe carries the child's report to the test; the release pipe carries no data and
    // signals by being closed.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      // A forked child inherits these write ends. Left open, they would keep an earlier holder
      // waiting after the test had closed its own copy.
      for (int fd : release_fds_) close(fd);  // the earlier holders' release ends
      const int fd = open(TASK_LOCK_FILE, O_RDWR);
      char ok = 1;
      for (int32_t n : numbers) {
        // Zeroing the structure matters: open-file-description locks require l_pid to be 0. The
        // descriptor then stays open on purpose, as closing it would drop the locks.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = n;
        fl.l_len = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) ok = 0;
      }
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);  // returns when the test closes its end
      // Leaves without exit handlers or stdio flushing, which would repeat the test process's own
      // cleanup and output in the child.
      _exit(0);
    }
    // Once the parent's copy is closed, a child that dies before reporting shows up as end of file
    // in the read below instead of a hang.
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    holders_.push_back(pid);
    release_fds_.push_back(release[1]);
  }

  testsupport::TempDir tmp_{"tsk3"};
  std::filesystem::path saved_cwd_, dir_;
  std::vector<pid_t> holders_;
  std::vector<int> release_fds_;
};

TEST_F(TskRunningTasks, MissingFileIsError103WithTheOsError) {
  int error = 0;
  // Cleared first, so the ENOENT found below must come from this call.
  g_os_errno = 0;
  tsk(int_cell(3), &error);
  EXPECT_EQ(error, 103);
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(ENOENT));
}

TEST_F(TskRunningTasks, NoServersGivesTheOwnIdAlone) {
  make_terminal_file();
  int error = 0;
  // Ids are padded with spaces to four characters, and the session lists itself although no
  // process holds its number.
  EXPECT_EQ(tsk(int_cell(3), &error), "T0  ");
  EXPECT_EQ(error, 0);
}

TEST_F(TskRunningTasks, ListsHeldNumbersRangeByRangeWithTheOwnIdInPlace) {
  make_terminal_file();
  ASSERT_EQ(task_set_own_id(3000), 1);  // "T458"
  // Two processes hold numbers; 904 has no id and is left out.
  hold_in_child({5, 2542, 9773990, 904});
  // The numbers are out of order and split over two processes, so the expected order must come
  // from the scan. The own number 3000 is not locked, yet T458 must appear between T457 and T459.
  hold_in_child({1000, 5000000, 2999, 3001, 9931593});

  int error = 0;
  // Three-character ids come before the four-character ones although their numbers are higher.
  // 1000 is 16 * 62 + 8 and is listed as b8, even though the codec gives no id to two-character
  // numbers above 903.
  const std::string expected = std::string("T5  ") + "b8  " +  // 0..2541 (1000: 'b', '8')
                               "T00 " + "zzz " +               // 9773990..9931593
                               "T000" + "T457" + "T458" + "T459" + encode(5000000);
  // Guards the expected text itself: if encode() returned "-", the entry would not be four
  // characters wide.
  EXPECT_EQ(encode(5000000).size(), 4u);
  EXPECT_EQ(tsk(int_cell(3), &error), expected);
  EXPECT_EQ(error, 0);
}

}  // namespace
