// QVSERV as a process: start and socket adoption, framing on the wire, the
// session's ends, task numbers, events and request 71, each on real
// processes over loopback TCP.
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <fstream>

#include "tests/server/server_fixture.h"
#include "tests/support/proc_syscall.h"

namespace server_test {
namespace {

int sockopt(int fd, int level, int name) {
  int value = -1;
  socklen_t n = sizeof value;
  getsockopt(fd, level, name, &value, &n);
  return value;
}

Bytes logon_frame(uint16_t sequence, uint8_t level = 0) {
  ServerRequestHeader h = code(DS_REQUEST_LOGON);
  h.selector = level;
  return ServerFixture::frame(h, {}, sequence);
}

Bytes task_frame(uint32_t proposal, uint16_t sequence) {
  ServerRequestHeader h = code(DS_REQUEST_TASK_NUMBER);
  h.data_len = proposal;
  return ServerFixture::frame(h, {}, sequence);
}

uint32_t value_of(const Bytes& reply) { return reply.size() == 8 ? mem_load_be_dword(reply.data() + 4) : 0xFFFFFFFF; }

using Process = ServerFixture;

TEST_F(Process, WithoutAUsableSocketHandleTheSocketErrorBoxEndsWithExitCode1) {
  Spawned& none = start({}, {}, true, false);
  EXPECT_NE(read_all(none.err).find("Socket Error"), std::string::npos);
  int status = wait_exit(none);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  Spawned& pipe_end = start({}, {}, false);
  EXPECT_NE(read_all(pipe_end.err).find("Socket Error"), std::string::npos);
  status = wait_exit(pipe_end);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Process, TheAdoptedSocketCarriesKeepAliveUserTimeOutAndNoDelay) {
  keep_server_end_ = true;
  Spawned& s = start({});
  const Bytes logon = logon_frame(1);
  ASSERT_TRUE(peer_write_all(s.client, logon.data(), logon.size()));
  ASSERT_EQ(read_exact(s.client, 32).size(), 32u);
  EXPECT_EQ(sockopt(s.server_end, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(s.server_end, IPPROTO_TCP, TCP_KEEPIDLE), 300);
  EXPECT_EQ(sockopt(s.server_end, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(sockopt(s.server_end, IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(sockopt(s.server_end, IPPROTO_TCP, TCP_USER_TIMEOUT), 420000);
  EXPECT_EQ(sockopt(s.server_end, IPPROTO_TCP, TCP_NODELAY), 1);

  write_file("cfg/QVI.INI", "[QVSERV]\nKeepIdle=60\nUserTimeout=90\n");
  Spawned& t = start({});
  ASSERT_TRUE(peer_write_all(t.client, logon.data(), logon.size()));
  ASSERT_EQ(read_exact(t.client, 32).size(), 32u);
  EXPECT_EQ(sockopt(t.server_end, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(sockopt(t.server_end, IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
}

TEST_F(Process, AnIplFailureEndsSilentlyWithExitCode1) {
  write_file("IPLSERV.TXT", "CNF 1,1,1,20\nPTN 1,20000\nDEV D0,1,,6,,,,\nDEV T0,5,,,,,,tty\nIPL 1,2,T0\nEND\n");
  Spawned& s = start({});
  EXPECT_EQ(read_all(s.err), "");
  const int status = wait_exit(s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Process, LogOnAnswersTheVersionLevelAndSeedThenRefusesAClientWithoutASection) {
  HarnessClient client;
  attach(&client, start({}));
  Bytes reply;
  ASSERT_EQ(client.logon(&reply), NET_RECV_COMPLETE);
  WireLogonReply logon;
  ASSERT_TRUE(wire_parse_logon(reply.data(), reply.size(), &logon));
  EXPECT_FALSE(logon.refused);
  EXPECT_STREQ(logon.version, "8.7.0");
  EXPECT_EQ(logon.os, 'W');
  EXPECT_EQ(logon.level, 3);
  EXPECT_EQ(logon.list, nullptr);

  write_file("TCBSERV.TXT", "[10.9.9.9]\nC:\\DATA\n");
  Spawned& s = start({"ELGROUP=NORMAL"});
  const Bytes f = logon_frame(1);
  ASSERT_TRUE(peer_write_all(s.client, f.data(), f.size()));
  const Bytes refusal = read_exact(s.client, 32);
  ASSERT_EQ(refusal.size(), 32u);
  EXPECT_EQ(std::string(refusal.begin() + 4, refusal.begin() + 14), "NOTALLOWED");
  EXPECT_EQ(WEXITSTATUS(wait_exit(s)), 0);
  EXPECT_NE(events().find("id=0x40000002"), std::string::npos);
}

TEST_F(Process, SyncRequestsAreEchoedWholeOrSplit) {
  Spawned& s = start({});
  uint8_t sync[WIRE_SYNC_SIZE];
  wire_put_sync(sync, WIRE_SYNCREQ, 7);
  ASSERT_TRUE(peer_write_all(s.client, sync, sizeof sync));
  Bytes echo = read_exact(s.client, 9);
  ASSERT_EQ(echo.size(), 9u);
  EXPECT_TRUE(wire_is_sync(echo.data(), WIRE_SYNCACK));
  EXPECT_EQ(wire_sync_count(echo.data()), 7);
  // The rest of a record goes once the server has read its first part.
  wire_put_sync(sync, WIRE_SYNCREQ, 300);
  ASSERT_TRUE(peer_write_all(s.client, sync, 5));
  ASSERT_TRUE(peer_wait_read(s.client, hang_ms()));
  ASSERT_TRUE(peer_write_all(s.client, sync + 5, 4));
  echo = read_exact(s.client, 9);
  ASSERT_EQ(echo.size(), 9u);
  EXPECT_TRUE(wire_is_sync(echo.data(), WIRE_SYNCACK));
  EXPECT_EQ(wire_sync_count(echo.data()), 300);
}

TEST_F(Process, ARequestFollowedByASyncRequestIsDroppedAndServedOnTheResend) {
  Spawned& s = start({"ELGROUP=TRANSACTION"});
  Bytes both = logon_frame(1);
  uint8_t sync[WIRE_SYNC_SIZE];
  wire_put_sync(sync, WIRE_SYNCREQ, 1);
  both.insert(both.end(), sync, sync + sizeof sync);
  ASSERT_TRUE(peer_write_all(s.client, both.data(), both.size()));
  const Bytes echo = read_exact(s.client, 9);
  ASSERT_EQ(echo.size(), 9u);
  EXPECT_TRUE(wire_is_sync(echo.data(), WIRE_SYNCACK));
  const Bytes again = logon_frame(1);
  ASSERT_TRUE(peer_write_all(s.client, again.data(), again.size()));
  EXPECT_EQ(read_exact(s.client, 32).size(), 32u);
}

TEST_F(Process, ARepeatedSequenceGetsTheStoredReplyWithoutASecondRun) {
  Spawned& s = start({"ELGROUP=TRANSACTION"});
  const Bytes logon = logon_frame(1);
  ASSERT_TRUE(peer_write_all(s.client, logon.data(), logon.size()));
  ASSERT_EQ(read_exact(s.client, 32).size(), 32u);
  // A READ of a channel that is not open: error 14, and one served event.
  const Bytes read = frame(code(DS_REQUEST_READ, 5), {}, 2);
  ASSERT_TRUE(peer_write_all(s.client, read.data(), read.size()));
  const Bytes first = read_exact(s.client, 6);
  ASSERT_TRUE(peer_write_all(s.client, read.data(), read.size()));
  const Bytes second = read_exact(s.client, 6);
  EXPECT_EQ(hex_of(first.data(), first.size()), "0200000e0002");
  EXPECT_EQ(first, second);
  // The next request is served: the session went on.
  const Bytes task = task_frame(3, 3);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  EXPECT_EQ(value_of(read_exact(s.client, 8)), 3u);
  EXPECT_EQ(count(events(), " READ\n"), 1u);
}

TEST_F(Process, AFirstRequestWithSequenceZeroEndsTheSession) {
  Spawned& s = start({"ELGROUP=NORMAL"});
  const Bytes logon = logon_frame(0);
  ASSERT_TRUE(peer_write_all(s.client, logon.data(), logon.size()));
  EXPECT_EQ(read_exact(s.client, 1).size(), 0u);
  EXPECT_EQ(WEXITSTATUS(wait_exit(s)), 0);
  EXPECT_NE(events().find("id=0x40000006"), std::string::npos);
}

TEST_F(Process, AnOversizedRequestIsSkippedWholeAndAnsweredWith32) {
  Spawned& s = start({});
  // The announced total (200000) exceeds the maximum; its bytes hold what
  // would be a valid request if they were read as one.
  Bytes big(200000, 0);
  wire_put24(big.data() + RQ_TOTAL, static_cast<uint32_t>(big.size()));
  be16_put(big.data() + RQ_SEQUENCE, 1);
  const Bytes inner = task_frame(7, 9);
  std::copy(inner.begin(), inner.end(), big.begin() + 100);
  ASSERT_TRUE(peer_write_all(s.client, big.data(), big.size()));
  EXPECT_EQ(hex_of(read_exact(s.client, 6).data(), 4), "02000020");
  const Bytes task = task_frame(4, 2);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  EXPECT_EQ(value_of(read_exact(s.client, 8)), 4u);
}

TEST_F(Process, MalformedRequestsAreAnsweredWith32AndTheNextIsServed) {
  Spawned& s = start({});
  // A short header (total 10), then a name length past the total.
  Bytes short_header(10, 0);
  wire_put24(short_header.data() + RQ_TOTAL, 10);
  short_header[RQ_SEQUENCE + 1] = 1;
  Bytes lying = frame(code(DS_REQUEST_ERASE), {}, 2);
  lying[RQ_NAME_LEN] = 40;
  for (const Bytes& bad : {short_header, lying}) {
    ASSERT_TRUE(peer_write_all(s.client, bad.data(), bad.size()));
    EXPECT_EQ(hex_of(read_exact(s.client, 6).data(), 6).substr(0, 8), "02000020");
  }
  const Bytes task = task_frame(2, 3);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  EXPECT_EQ(value_of(read_exact(s.client, 8)), 2u);
}

TEST_F(Process, ShortRepliesStayPlainAndTheEmptyReplyIsNeverScrambled) {
  Spawned& s = start({});
  const Bytes logon = logon_frame(1, WIRE_CLIENT_LEVEL);
  ASSERT_TRUE(peer_write_all(s.client, logon.data(), logon.size()));
  const Bytes reply = read_exact(s.client, 32);
  ASSERT_EQ(reply.size(), 32u);
  const uint8_t seed = reply[LOGON_SEED];
  // An error reply of 6 bytes with trailing zeros goes out uncompressed.
  const Bytes read = frame(code(DS_REQUEST_READ, 5), {}, 2);
  ASSERT_TRUE(peer_write_all(s.client, read.data(), read.size()));
  EXPECT_EQ(read_exact(s.client, 6)[0], REPLY_ERROR);
  // A scrambled request 46: its empty reply is 4 clear bytes.
  uint8_t table[CRYPT_KEY_TABLE_SIZE];
  wire_key_table(seed, table);
  WireRequestParts parts;
  const uint8_t password[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  parts.fixed = {password, 8};
  Bytes pw = frame(code(DS_REQUEST_PASSWORD), parts, 3);
  const size_t n = wire_pack(pw.data(), pw.size(), WIRE_REQUEST, 0, table, 3);
  ASSERT_TRUE(peer_write_all(s.client, pw.data(), n));
  EXPECT_EQ(hex_of(read_exact(s.client, 4).data(), 4), "00000000");
}

TEST_F(Process, UnknownCodesEndTheSessionAfterAnErrorReplyGoesOn) {
  Spawned& s = start({"ELGROUP=NORMAL"});
  // Request 69 on a channel the session has not opened: its selection's
  // error, and the session goes on.
  ServerRequestHeader read = code(DS_REQUEST_DLINK_IO);
  read.count_b = 5;  // READ RECORD
  const Bytes f = frame(read, {}, static_cast<uint16_t>(DS_REQUEST_DLINK_IO + 1));
  ASSERT_TRUE(peer_write_all(s.client, f.data(), f.size()));
  EXPECT_EQ(hex_of(read_exact(s.client, 6).data(), 4), "0200000e");
  Bytes unknown = frame(code(DS_REQUEST_LIST), {}, 100);
  be16_put(unknown.data() + RQ_CODE, 80);
  ASSERT_TRUE(peer_write_all(s.client, unknown.data(), unknown.size()));
  EXPECT_EQ(read_exact(s.client, 1).size(), 0u);
  EXPECT_EQ(WEXITSTATUS(wait_exit(s)), 0);
  EXPECT_NE(events().find("id=0x40000006"), std::string::npos);
}

TEST_F(Process, ListGetsNoReplyAndTheNextRequestIsServed) {
  Spawned& s = start({"ELGROUP=TRANSACTION"});
  const Bytes list = frame(code(DS_REQUEST_LIST), {}, 1);
  const Bytes task = task_frame(6, 2);
  ASSERT_TRUE(peer_write_all(s.client, list.data(), list.size()));
  // One request is outstanding at a time: bytes that arrive with another
  // request are dropped (the client's resynchronisation sends them again),
  // so the next one goes once the LIST has been served.
  ASSERT_TRUE(testsupport::wait_until([&] { return events().find(" LIST\n") != std::string::npos; }));
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  EXPECT_EQ(value_of(read_exact(s.client, 8)), 6u);
}

// The server sleeps in its wait for bytes (a receive or a poll).
bool waiting_for_bytes(pid_t pid) {
  const long number = testsupport::process_syscall(pid);
  return number == SYS_recvfrom || number == SYS_ppoll;
}

// No SIGTERM of the process is pending: its handler has run.
bool no_sigterm_pending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ull << (SIGTERM - 1);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) return false;
    }
  }
  return true;
}

// A quit that finds the server asleep in its wait, nothing of a request
// held, ends the wait and the session through RELEASE (no failure event).
TEST_F(Process, SigtermWhileWaitingReleasesAtOnce) {
  Spawned& s = start({"ELGROUP=NORMAL"});
  const Bytes task = task_frame(1, 1);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  ASSERT_EQ(read_exact(s.client, 8).size(), 8u);
  ASSERT_TRUE(testsupport::wait_until([&] { return waiting_for_bytes(s.pid); }));
  kill(s.pid, SIGTERM);
  const int status = wait_exit(s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(events().find("id=0x40000006"), std::string::npos) << events();
}

// A quit that comes once the server holds part of the next request waits
// for that request: it is served and answered, then the session ends.
TEST_F(Process, SigtermWithPartOfARequestReceivedServesItFirst) {
  keep_server_end_ = true;
  Spawned& s = start({"ELGROUP=NORMAL"});
  Bytes task = task_frame(3, 1);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  ASSERT_EQ(value_of(read_exact(s.client, 8)), 3u);
  task = task_frame(4, 2);
  const size_t part = task.size() / 2;
  ASSERT_TRUE(peer_write_all(s.client, task.data(), part));
  // Taken from the socket by the server (our copy of its end shows
  // nothing queued) and the server asleep again for the rest.
  ASSERT_TRUE(testsupport::wait_until([&] {
    int queued = -1;
    return ioctl(s.server_end, FIONREAD, &queued) == 0 && queued == 0 && waiting_for_bytes(s.pid);
  }));
  kill(s.pid, SIGTERM);
  ASSERT_TRUE(testsupport::wait_until([&] { return no_sigterm_pending(s.pid) && waiting_for_bytes(s.pid); }));
  ASSERT_TRUE(peer_write_all(s.client, task.data() + part, task.size() - part));
  EXPECT_EQ(value_of(read_exact(s.client, 8)), 4u);
  const int status = wait_exit(s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(events().find("id=0x40000006"), std::string::npos) << events();
}

// ---- task numbers ------------------------------------------------------------------
TEST_F(Process, TaskNumbersAreHeldBytesOfTerminal) {
  Spawned& a = start({});
  Spawned& b = start({});
  Bytes f = task_frame(5, 1);
  ASSERT_TRUE(peer_write_all(a.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(a.client, 8)), 5u);
  EXPECT_TRUE(fs::exists(dir_ / "TERMINAL"));  // created when missing
  ASSERT_TRUE(peer_write_all(b.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(b.client, 8)), 6u);
  // A second request 61 frees the byte held before.
  f = task_frame(20, 2);
  ASSERT_TRUE(peer_write_all(a.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(a.client, 8)), 20u);
  Spawned& c = start({});
  f = task_frame(5, 1);
  ASSERT_TRUE(peer_write_all(c.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(c.client, 8)), 5u);
  // An ended session frees its byte.
  kill(c.pid, SIGKILL);
  wait_exit(c);
  Spawned& d = start({});
  ASSERT_TRUE(peer_write_all(d.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(d.client, 8)), 5u);
}

TEST_F(Process, ACommandLineTaskIdTriesOnlyTheProposalFirst) {
  Spawned& holder = start({});
  Bytes f = task_frame(5, 1);
  ASSERT_TRUE(peer_write_all(holder.client, f.data(), f.size()));
  ASSERT_EQ(value_of(read_exact(holder.client, 8)), 5u);
  Spawned& given = start({}, {"T5"});
  ASSERT_TRUE(peer_write_all(given.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(given.client, 8)), 0u);
  f = task_frame(5, 2);
  ASSERT_TRUE(peer_write_all(given.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(given.client, 8)), 6u);
}

// ---- events ------------------------------------------------------------------------
TEST_F(Process, EventsFollowTheGroupsAndNeverCarryThePassword) {
  Spawned& s = start({"ELGROUP=DEBUG"});
  WireRequestParts parts;
  const uint8_t password[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17, 0x28};
  parts.fixed = {password, 8};
  const Bytes pw = frame(code(DS_REQUEST_PASSWORD), parts, 1);
  ASSERT_TRUE(peer_write_all(s.client, pw.data(), pw.size()));
  ASSERT_EQ(read_exact(s.client, 4).size(), 4u);
  const Bytes read = frame(code(DS_REQUEST_READ, 5), {}, 2);
  ASSERT_TRUE(peer_write_all(s.client, read.data(), read.size()));
  ASSERT_EQ(read_exact(s.client, 6).size(), 6u);
  const Bytes release = frame(code(DS_REQUEST_RELEASE), {}, 3);
  ASSERT_TRUE(peer_write_all(s.client, release.data(), release.size()));
  wait_exit(s);
  const std::string log = events();
  EXPECT_EQ(count(log, "id=0x40000005"), 3u);
  EXPECT_EQ(count(log, "id=0x40000003"), 3u);
  EXPECT_EQ(count(log, "id=0x40000004"), 2u);
  EXPECT_EQ(count(log, "id=0x4000000D"), 0u);
  EXPECT_EQ(log.find("a1b2c3d4"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "events.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Process, TransactionWritesOneServedEventWithTheTaskCategory) {
  Spawned& s = start({"ELGROUP=TRANSACTION"});
  const Bytes task = task_frame(9, 1);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  ASSERT_EQ(value_of(read_exact(s.client, 8)), 9u);
  const Bytes read = frame(code(DS_REQUEST_READ_RECORD, 5), {}, 2);
  ASSERT_TRUE(peer_write_all(s.client, read.data(), read.size()));
  ASSERT_EQ(read_exact(s.client, 6).size(), 6u);
  // The served event follows the reply: one more exchange orders them.
  const Bytes again = task_frame(9, 3);
  ASSERT_TRUE(peer_write_all(s.client, again.data(), again.size()));
  ASSERT_EQ(read_exact(s.client, 8).size(), 8u);
  const std::string log = events();
  EXPECT_EQ(count(log, "READ RECORD"), 1u);
  EXPECT_NE(log.find("id=0x4000000D cat=10 READ RECORD"), std::string::npos) << log;
  EXPECT_EQ(count(log, "id=0x40000003"), 0u);
}

TEST_F(Process, NoGroupLowerCaseOrTheSettingOffWriteNothing) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"ELGROUP=debug"},
        std::vector<std::string>{"ELGROUP=ADMIN", "SETTING_OFF"}}) {
    if (env.size() == 2) write_file("cfg/QVI.INI", "[QVSERV]\nEventSource=0\n");
    Spawned& s = start({env.empty() ? std::string("X=1") : env[0]});
    // A second exchange: anything the first would have written (its served
    // event follows its reply) is written by then.
    for (uint16_t sequence : {1, 2}) {
      const Bytes task = task_frame(1, sequence);
      ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
      ASSERT_EQ(read_exact(s.client, 8).size(), 8u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "events.log"));
  }
}

// ---- request 71 --------------------------------------------------------------------
TEST_F(Process, Request71EndsOnlyARegisteredSessionOfTheSameClient) {
  Spawned& victim = start({});
  Spawned& killer = start({});
  // Each session registers itself at log-on.
  for (Spawned* s : {&victim, &killer}) {
    const Bytes logon = logon_frame(1);
    ASSERT_TRUE(peer_write_all(s->client, logon.data(), logon.size()));
    ASSERT_EQ(read_exact(s->client, 32).size(), 32u);
  }
  // One more exchange with the victim: its registration is written by then.
  Bytes f = frame(code(DS_REQUEST_PROCESS_ID), {}, 2);
  ASSERT_TRUE(peer_write_all(victim.client, f.data(), f.size()));
  ASSERT_EQ(value_of(read_exact(victim.client, 8)), static_cast<uint32_t>(victim.pid));
  // Zero only answers the server's own pid.
  ASSERT_TRUE(peer_write_all(killer.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(killer.client, 8)), static_cast<uint32_t>(killer.pid));
  // A process that is no registered session is left alone (it lives
  // until the test ends it).
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    for (;;) pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{other};
  ServerRequestHeader h = code(DS_REQUEST_PROCESS_ID);
  h.data_len = static_cast<uint32_t>(other);
  f = frame(h, {}, 3);
  ASSERT_TRUE(peer_write_all(killer.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(killer.client, 8)), static_cast<uint32_t>(killer.pid));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
  // A registered session of the same client address is ended.
  h.data_len = static_cast<uint32_t>(victim.pid);
  f = frame(h, {}, 4);
  ASSERT_TRUE(peer_write_all(killer.client, f.data(), f.size()));
  EXPECT_EQ(value_of(read_exact(killer.client, 8)), static_cast<uint32_t>(killer.pid));
  const int status = wait_exit(victim);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// A client process killed with SIGKILL: its server sees the connection
// close, ends (event 0x40000006) and frees its task number.
TEST_F(Process, ADeadClientsSessionEndsAndFreesItsTaskNumber) {
  Spawned& s = start({"ELGROUP=NORMAL"});
  const Bytes task = task_frame(12, 1);
  ASSERT_TRUE(peer_write_all(s.client, task.data(), task.size()));
  ASSERT_EQ(value_of(read_exact(s.client, 8)), 12u);
  const pid_t client = fork();
  if (client == 0) {
    pause();
    _exit(0);
  }
  ::close(s.client);  // only the child holds the connection now
  s.client = -1;
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  const int status = wait_exit(s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(events().find("id=0x40000006"), std::string::npos);
  Spawned& next = start({});
  ASSERT_TRUE(peer_write_all(next.client, task.data(), task.size()));
  EXPECT_EQ(value_of(read_exact(next.client, 8)), 12u);
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// TSK(3) of a local session in the server folder lists the numbers the
// servers hold, and no longer one whose session has ended.
TEST_F(Process, Tsk3ShowsTheNumbersServersHold) {
  Spawned& a = start({});
  Spawned& b = start({});
  Bytes f = task_frame(5, 1);
  ASSERT_TRUE(peer_write_all(a.client, f.data(), f.size()));
  ASSERT_EQ(value_of(read_exact(a.client, 8)), 5u);
  ASSERT_TRUE(peer_write_all(b.client, f.data(), f.size()));
  ASSERT_EQ(value_of(read_exact(b.client, 8)), 6u);
  auto tsk3 = [this] { return basic("PRINT TSK(3)\n"); };
  std::string shown = tsk3();
  EXPECT_NE(shown.find("T5"), std::string::npos) << shown;
  EXPECT_NE(shown.find("T6"), std::string::npos) << shown;
  kill(b.pid, SIGKILL);
  wait_exit(b);
  shown = tsk3();
  EXPECT_NE(shown.find("T5"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("T6"), std::string::npos) << shown;
}

}  // namespace
}  // namespace server_test
