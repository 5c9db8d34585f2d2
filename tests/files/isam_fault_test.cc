// Damaged pairs (one table of damage -> engine error -> BASIC error), fault
// loops that cut each engine operation short after every write, the
// checker's entry point on a path, and two processes taking turns on one
// pair.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <random>

#include "isam_fixture.h"
#include "values/errors.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

class IsamDamage : public IsamFixture {
 public:
  void Patch(const std::string& rel, size_t at, std::initializer_list<int> bytes) {
    int fd = open(Path(rel).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b;
    for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
    close(fd);
  }
  void Cut(const std::string& rel, off_t size) { ASSERT_EQ(truncate(Path(rel).c_str(), size), 0); }
  // Where the fixture pair's parts lie, read from its bytes.
  uint32_t FreeRecordHead() {
    std::vector<uint8_t> h = Node("P", 1, 184);
    return get_be32(h.data() + IH_FREE_RECORDS);
  }
  uint32_t FirstChild() {
    std::vector<uint8_t> root = Node("P", 3, 184);
    return get_be32(root.data() + 2 + 5);
  }
  size_t At(uint32_t node, size_t offset) { return (node - 1) * 184u + offset; }
};

struct DamageCase {
  const char* what;
  std::function<void(IsamDamage*)> damage;
  int stage;   // 0 the open refuses the header, 1 an operation fails, 2 not a pair
  std::function<int(IsamDamage*)> operation;
  int error;   // engine error
  int basic;   // BASIC error through err_from_isam and err_flags_to_basic
};

int SearchFirst(IsamDamage*) { return isam_first(); }

TEST_F(IsamDamage, DamagedPairsGiveTheirErrors) {
  constexpr int N = 184;  // node size of every pair below
  auto search = [](IsamDamage*) {
    uint8_t key[8] = "K0100";
    return isam_search(key, 0, 0) < 0 ? -1 : 0;
  };
  const DamageCase cases[] = {
      {"short header", [](IsamDamage* t) { t->Cut("P", 100); }, 2, nullptr, 0, 0},
      {"unknown magic", [](IsamDamage* t) { t->Patch("P", 0, {0x12, 0x34}); }, 2, nullptr, 0, 0},
      {"hidden MSORT magic", [](IsamDamage* t) { t->Patch("P", 0, {0xD4, 0xD6}); }, 2, nullptr, 0, 0},
      {"17 indexes", [](IsamDamage* t) { t->Patch("P", IH_INDEXES, {0, 17}); }, 0, nullptr, ISAM_BAD_FILE, 103},
      {"record length 65001", [](IsamDamage* t) { t->Patch("P", IH_RECLEN, {0xFD, 0xE9}); }, 0, nullptr,
       ISAM_BAD_DESCRIPTION, 17},
      {"part type 9", [](IsamDamage* t) { t->Patch("P", N + 6 + 11, {9}); }, 0, nullptr, ISAM_BAD_DESCRIPTION, 17},
      {"key of 145 bytes", [](IsamDamage* t) { t->Patch("P", N + 6 + 7, {0, 145}); }, 0, nullptr,
       ISAM_BAD_DESCRIPTION, 17},
      {"description past its node", [](IsamDamage* t) { t->Patch("P", N + 6, {0, 200}); }, 0, nullptr,
       ISAM_BAD_FILE, 103},
      {"short node", [](IsamDamage* t) { t->Cut("P", static_cast<off_t>(t->At(t->FirstChild(), 20))); }, 1, search,
       ISAM_BAD_FILE, 103},
      {"short record", [](IsamDamage* t) { t->Cut("P.dat", 5); }, 1,
       [](IsamDamage*) {
         uint8_t rec[20];
         return isam_record_read(rec, 1);
       },
       ISAM_BAD_FILE, 103},
      {"child level not one less", [](IsamDamage* t) { t->Patch("P", t->At(t->FirstChild(), N - 2), {3}); }, 1,
       search, ISAM_BAD_NODE, 103},
      {"level over 100", [](IsamDamage* t) { t->Patch("P", 3 * N - 2, {120}); }, 1, search, ISAM_BAD_NODE, 103},
      {"duplicate-only entry in a unique leaf",
       [](IsamDamage* t) { t->Patch("P", t->At(t->FirstChild(), 2 + 5), {0x80}); }, 1, SearchFirst, ISAM_BAD_NODE,
       103},
      {"entry past the used length", [](IsamDamage* t) { t->Patch("P", t->At(t->FirstChild(), 0), {0, 5}); }, 1,
       SearchFirst, ISAM_BAD_NODE, 103},
      {"record 0", [](IsamDamage*) {}, 1,
       [](IsamDamage*) {
         uint8_t rec[20];
         return isam_record_read(rec, 0);
       },
       ISAM_BAD_NODE, 103},
      {"free-record list node of 7 bytes", [](IsamDamage* t) { t->Patch("P", t->At(t->FreeRecordHead(), 1), {7}); }, 1,
       [](IsamDamage*) { return static_cast<int>(isam_record_count()); }, ISAM_BAD_LIST, 103},
      {"free-record list cycle",
       [](IsamDamage* t) {
         uint32_t head = t->FreeRecordHead();
         t->Patch("P", t->At(head, 2), {0, 0, 0, static_cast<int>(head)});
       },
       1,
       [](IsamDamage*) { return static_cast<int>(isam_record_count()); }, ISAM_BAD_LIST, 103},
      {"free-record entry beyond the records",
       [](IsamDamage* t) { t->Patch("P", t->At(t->FreeRecordHead(), 6), {0, 0, 9, 9}); }, 1,
       [](IsamDamage*) { return static_cast<int32_t>(isam_slot_alloc()); }, ISAM_BAD_LIST, 103},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pair per row: SISAM, unique 5-byte key, one removed record
    // on the free-record list (node 5), two levels of nodes 3 and 4 after
    // enough records.
    ASSERT_EQ(std::system(("rm -f '" + dir_ + "/P' '" + dir_ + "/P.dat'").c_str()), 0);
    OpenFileState* s = Build("P", FILE_SISAM, 20, Key(2, {{0, 5, 0, 0}}), N);
    ASSERT_NE(s, nullptr);
    for (int i = 100; i < 130; ++i) ASSERT_GT(Add("K0" + std::to_string(i)), 0);
    ASSERT_EQ(Remove(1), 0);
    ASSERT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
    ClosePair(s);
    std::vector<uint8_t> free_list = Node("P", FreeRecordHead(), N);
    ASSERT_EQ(free_list[N - 3], MARK_FREE_RECORDS.a);
    std::vector<uint8_t> root = Node("P", 3, N);
    ASSERT_EQ(root[N - 2], 1) << "the fixture's root is a leaf";
    c.damage(this);
    g_isam_error = 0;
    OpenFileState* o = State("P");
    Select(o);
    g_io_op = CHAN_OP_OPEN;
    ASSERT_TRUE(file_local_open(2)) << std::hex << g_io_status;
    if (c.stage == 2) {
      EXPECT_NE(o->file_type, FILE_SISAM);
      file_os_close(o);
      continue;
    }
    ASSERT_EQ(o->file_type, FILE_SISAM);
    int rc = file_isam_open_header();
    if (c.stage == 0) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0) << g_isam_error;
      EXPECT_LT(c.operation(this), 0);
    }
    EXPECT_EQ(g_isam_error, c.error);
    g_io_status = 0;
    err_from_isam(g_isam_error);
    EXPECT_EQ(err_flags_to_basic(g_io_status), c.basic);
    // The checker calls it damage too (when the header opens at all and
    // the file was damaged).
    if (rc == 0 && std::string(c.what) != "record 0") {
      EXPECT_EQ(Check(), ISAM_CHECK_DAMAGE) << Lines();
    }
    file_isam_close();
    file_isam_os_close(o);
  }
}

// ---- crash loops ----------------------------------------------------------------------------

class IsamCrash : public IsamFixture {
 protected:
  // Runs op on a fresh pair (built by setup) with every write from the
  // k-th on failing, for k = 0, 1, ... until op succeeds; after each cut,
  // the pair is reopened from disk and checked. Returns the checker's
  // lines of every round.
  std::vector<std::string> Loop(const std::function<void()>& setup, const std::function<int()>& op,
                                const std::vector<std::string>& keep) {
    std::vector<std::string> all;
    for (int k = 0; k < 200; ++k) {
      SCOPED_TRACE("cut at write " + std::to_string(k));
      std::string name = "C" + std::to_string(k);
      name_ = name;
      setup();
      FailAt(LOCAL_FAULT_WRITE, EIO, k);
      int rc = op();
      NoFaults();
      ClosePair(pair_);
      EXPECT_NE(Reopen(name, 0), nullptr);
      IsamCheckResult r = Check();
      for (const std::string& l : isam_test::g_lines) all.push_back(l);
      EXPECT_NE(r, ISAM_CHECK_DAMAGE) << Lines();
      // Every completed key is still found.
      for (const std::string& kept : keep) {
        uint8_t key[ISAM_SAVED_KEY + 1] = {};
        std::memset(key, ' ', 5);  // keys are the records' first 5 bytes
        std::memcpy(key, kept.data(), kept.size());
        EXPECT_EQ(isam_search(key, 0, 0), 0) << kept;
      }
      if (rc == 0) {
        EXPECT_EQ(r, ISAM_CHECK_CLEAN) << Lines();
        return all;
      }
      file_isam_close();
    }
    ADD_FAILURE() << "the operation never succeeded";
    return all;
  }
  void Fresh(int count, int step, int first = 100) {
    pair_ = Build(name_, FILE_SISAM, 20, Key(1 | 2 | 4, {{0, 5, 0, 0}}), 184);
    ASSERT_NE(pair_, nullptr);
    for (int i = 0; i < count; ++i) ASSERT_GT(Add("K" + std::to_string(first + i * step)), 0);
  }
  // The smallest n for which op, after setup(n) on a scratch pair, does
  // what happened() looks for.
  int Find(const std::function<void(int)>& setup, const std::function<int()>& op,
           const std::function<bool()>& happened) {
    for (int n = 1; n < 200; ++n) {
      name_ = "F" + std::to_string(n);
      setup(n);
      EXPECT_EQ(op(), 0);
      bool yes = happened();
      ClosePair(pair_);
      if (yes) return n;
    }
    ADD_FAILURE() << "the case was never reached";
    return 1;
  }
  // The fewest ascending records after which one more goes to a new leaf
  // under a root that has room for it.
  int LastLeafFull() {
    uint32_t before = 0;
    return Find(
        [&](int k) {
          Fresh(k, 1);
          before = HighNode();
        },
        [&] { return Add("K999") > 0 ? 0 : -1; }, [&] { return RootLevel() == 1 && HighNode() == before + 1; });
  }
  uint32_t HighNode() { return get_be32(Node(name_, 1, 184).data() + IH_HIGH_NODE); }
  int RootLevel() { return Node(name_, 3, 184)[182]; }
  static bool Has(const std::vector<std::string>& lines, const char* text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string name_;
  OpenFileState* pair_ = nullptr;
};

std::vector<std::string> Keys(int count, int step, int first = 100) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("K" + std::to_string(first + i * step));
  return out;
}

TEST_F(IsamCrash, InsertIntoAFreeListSlot) {
  Loop([&] {
         Fresh(5, 2);
         ASSERT_EQ(Remove(3), 0);
       },
       [&] { return Add("K105") > 0 ? 0 : -1; }, {"K100", "K102", "K106", "K108"});
}

TEST_F(IsamCrash, SplitInTheMiddleNamesItsDoubledEntries) {
  // 184-byte nodes of 10-byte entries hold 17: the 18th in the middle
  // splits the root leaf, and later ones split a leaf under a parent.
  auto lines = Loop([&] { Fresh(40, 2); }, [&] { return Add("K121") > 0 ? 0 : -1; }, Keys(40, 2));
  EXPECT_TRUE(Has(lines, "doubled by a split cut short"));
}

TEST_F(IsamCrash, RootSplit) {
  // The fewest records after which a middle insert splits the root leaf.
  int n = Find([&](int k) { Fresh(k, 2); }, [&] { return Add("K105") > 0 ? 0 : -1; },
               [&] { return RootLevel() == 1; });
  Loop(
      [&] {
        Fresh(n, 2);
        ASSERT_EQ(RootLevel(), 0);
      },
      [&] { return Add("K105") > 0 ? 0 : -1; }, Keys(n, 2));
  EXPECT_EQ(RootLevel(), 1);
}

TEST_F(IsamCrash, AppendToANewLeafAtTheEnd) {
  uint32_t before = 0;
  int n = LastLeafFull();
  Loop(
      [&] {
        Fresh(n, 1);
        before = HighNode();
      },
      [&] { return Add("K999") > 0 ? 0 : -1; }, Keys(n, 1));
  EXPECT_EQ(HighNode(), before + 1);
}

TEST_F(IsamCrash, DeleteThatReleasesANode) {
  // The record alone in the last leaf goes: its leaf is unlinked, then
  // released onto the free-node list.
  int n = LastLeafFull();
  Loop(
      [&] {
        Fresh(n, 1);
        ASSERT_EQ(Add("K999"), n + 1);
      },
      [&] { return Remove(static_cast<uint32_t>(n + 1)); }, Keys(n, 1));
  // The released leaf went onto the free-node list and came straight back
  // as the free-record list node that takes the record's slot.
  EXPECT_EQ(get_be32(Node(name_, 1, 184).data() + IH_FREE_RECORDS), HighNode());
  EXPECT_EQ(get_be32(Node(name_, 1, 184).data() + IH_FREE_NODES), 0u);
}

TEST_F(IsamCrash, RemovingAnIndexFreesItsTreeAfterItsDescription) {
  Loop(
      [&] {
        Fresh(40, 1);
        IsamKeyDescriptor second = Key(1, {{1, 4, 0, 0}});
        ASSERT_EQ(file_isam_add_description(&second), 0);
        // Fill the second index through the same records.
        IsamFileControl* fc = Control();
        isam_load(fc, 1);
        std::vector<uint8_t> rec(20);
        for (uint32_t r = 1; r <= 40; ++r) {
          isam_load(fc, 0);
          ASSERT_EQ(isam_record_read(rec.data(), r), 0);
          isam_load(fc, 1);
          uint8_t key[ISAM_SAVED_KEY + 1];
          ASSERT_EQ(file_isam_build_key(rec.data(), 20, key), 0);
          ASSERT_EQ(isam_insert(key, r, -1), 0);
        }
        isam_load(fc, 0);
      },
      [&] { return file_isam_remove_description(1); }, Keys(40, 1));
}

// ---- the checker on a path --------------------------------------------------------------------

TEST_F(IsamDamage, CheckerEntryPointReadsAPairByItsPath) {
  OpenFileState* s = Build("P", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 184);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_GT(Add("K" + std::to_string(1000 + i)), 0);
  ClosePair(s);
  isam_test::g_lines.clear();
  EXPECT_EQ(isam_check_pair(Path("P").c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN) << Lines();
  EXPECT_NE(Lines().find("depth 2"), std::string::npos) << Lines();
  // By its data file too.
  EXPECT_EQ(isam_check_pair(Path("P.dat").c_str(), nullptr, nullptr), ISAM_CHECK_CLEAN);
  // The checker tool sends both names of the pair to this checker, and
  // anything else to the checker of single files.
  EXPECT_TRUE(isam_names_pair(Path("P").c_str()));
  EXPECT_TRUE(isam_names_pair(Path("P.dat").c_str()));
  EXPECT_FALSE(isam_names_pair(Path("NONE").c_str()));
  // A key changed in a leaf: out of order, and no longer the record's key.
  std::vector<uint8_t> root = Node("P", 3, 184);
  uint32_t leaf = get_be32(root.data() + 2 + 5);
  Patch("P", (leaf - 1) * 184 + 2, {'Z'});
  isam_test::g_lines.clear();
  EXPECT_EQ(isam_check_pair(Path("P").c_str(), isam_test::collect, nullptr), ISAM_CHECK_DAMAGE);
  EXPECT_EQ(isam_check_pair(Path("P.dat").c_str(), nullptr, nullptr), ISAM_CHECK_DAMAGE);
}

// ---- the rebuild --------------------------------------------------------------------------------

// Every leftover a change cut short may leave is a leak, never damage, and
// the rebuild clears them all: afterwards each live record is in every
// index exactly once and a record whose unique key another holds is gone.
TEST_F(IsamDamage, RebuildClearsWhatChangesCutShortLeave) {
  OpenFileState* s = Build("R", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 184);
  ASSERT_NE(s, nullptr);
  IsamFileControl* fc = Control();
  IsamKeyDescriptor by_tail = Key(KEY_DUPLICATES, {{5, 3, 0, 0}});
  ASSERT_EQ(file_isam_add_index(fc, &by_tail), 0) << g_isam_error;
  std::vector<int32_t> slot;
  for (int i = 0; i < 40; ++i) slot.push_back(Add("K0" + std::to_string(100 + i) + "T" + std::to_string(i % 4)));
  ASSERT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  isam_load(fc, 0);
  auto put_key = [&](int index, const char* key, uint32_t rec) {
    isam_load(fc, index);
    uint8_t k[ISAM_SAVED_KEY + 1] = {};
    std::memcpy(k, key, std::strlen(key));
    ASSERT_EQ(isam_insert(k, rec, -1), 0);
    isam_load(fc, 0);
  };
  auto put_record = [&](const std::string& text, uint32_t rec, bool live = true) {
    std::string r = text;
    r.resize(20, ' ');
    ASSERT_EQ(isam_record_write(reinterpret_cast<const uint8_t*>(r.data()), rec, 0, live), 0);
  };
  // A rewrite cut short: K0105 became K0905, under both keys.
  put_key(0, "K0905", static_cast<uint32_t>(slot[5]));
  put_record("K0905T1", static_cast<uint32_t>(slot[5]));
  // A write cut short before its keys (the record still deleted), and the
  // same record in a second slot.
  int32_t orphan = isam_slot_alloc();
  ASSERT_GT(orphan, 0);
  put_record("K0950T2", static_cast<uint32_t>(orphan), false);
  int32_t twin = isam_slot_alloc();
  ASSERT_GT(twin, 0);
  put_record("K0110T2X", static_cast<uint32_t>(twin), false);
  // A slot taken and a node allocated, neither linked.
  ASSERT_GT(isam_slot_alloc(), 0);
  ASSERT_GT(isam_node_alloc(), 0);
  // A slot freed under its entries.
  ASSERT_EQ(isam_slot_release(static_cast<uint32_t>(slot[7])), 0);
  EXPECT_EQ(Check(), ISAM_CHECK_LEAK) << Lines();
  for (const char* leak : {"not live", "does not hold", "free but on no list",
                           "reached from no root"}) {
    EXPECT_NE(Lines().find(leak), std::string::npos) << leak << "\n" << Lines();
  }
  ClosePair(s);

  // Busy while the pair is open elsewhere (another handle holds its
  // header lock shared), then rebuilt.
  OpenFileState* other = Reopen("R", 0, 2);
  ASSERT_NE(other, nullptr);
  isam_test::g_lines.clear();
  EXPECT_EQ(isam_rebuild_pair(Path("R").c_str(), isam_test::collect, nullptr), -2);
  EXPECT_NE(Lines().find("busy"), std::string::npos) << Lines();
  ClosePair(other);
  isam_test::g_lines.clear();
  EXPECT_EQ(isam_rebuild_pair(Path("R.dat").c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN) << Lines();
  EXPECT_EQ(isam_check_pair(Path("R").c_str(), nullptr, nullptr), ISAM_CHECK_CLEAN);

  // The content: the live records, each under its own keys once.
  std::set<std::string> want;
  for (int i = 0; i < 40; ++i) {
    if (i != 7) want.insert(i == 5 ? "K0905" : "K0" + std::to_string(100 + i));
  }
  ASSERT_NE(Reopen("R"), nullptr);
  fc = Control();
  for (int index = 0; index < 2; ++index) {
    std::multiset<std::string> got;
    uint8_t rec[20];
    for (int mode = 0; file_isam_read(fc, fc->desc[index], 0, nullptr, mode, false, rec) == 0; mode = 2) {
      got.insert(std::string(reinterpret_cast<char*>(rec), 5));
    }
    EXPECT_EQ(g_isam_error, ISAM_END);
    EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end())) << "index " << index;
  }
}

// ---- two processes take turns ---------------------------------------------------------------

TEST_F(IsamDamage, TwoProcessesTakingTurnsAgreeWithTheMergedModel) {
  OpenFileState* s = Build("T", FILE_SISAM, 20, Key(1 | 2 | 4 | 8, {{0, 6, 0, 0}}), 184);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  constexpr int TURNS = 12;
  // One side's turn: random changes, the counter bumped after each, then
  // the changes sent over; the other side applies them to its model.
  struct Change {
    char add;
    char key[6];
    uint32_t slot;
  };
  auto run = [&](bool child, uint16_t task) -> int {
    int in = child ? to_child[0] : to_parent[0];
    int out = child ? to_parent[1] : to_child[1];
    if (Reopen("T", task, 1) == nullptr) return 10;
    std::mt19937 rng(child ? 11 : 22);
    std::multimap<std::string, uint32_t> model;
    // Both sides see the merged model and a clean pair after every turn:
    // the side whose turn it was checks before it passes the turn on, the
    // other right after it takes the turn over.
    auto verify = [&](int turn) -> int {
      isam_load(Control(), 0);
      if (Check() != ISAM_CHECK_CLEAN) {
        std::fprintf(stderr, "%s", Lines().c_str());
        return 18;
      }
      std::multimap<std::string, uint32_t> seen;
      if (isam_first() == 0) {
        IsamEntry e;
        do {
          if (isam_current(&e) != 0) return 19;
          seen.emplace(std::string(reinterpret_cast<char*>(e.key), 6), e.ptr);
        } while (isam_next() == 0);
      }
      if (seen != model) {
        std::fprintf(stderr, "turn %d: %zu entries seen, %zu in the model\n", turn, seen.size(), model.size());
        for (auto& m : seen) std::fprintf(stderr, " seen [%s] %u\n", m.first.c_str(), m.second);
        for (auto& m : model) std::fprintf(stderr, " model [%s] %u\n", m.first.c_str(), m.second);
        return 20;
      }
      return 0;
    };
    for (int turn = 0; turn < TURNS; ++turn) {
      bool mine = (turn % 2 == 1) == child;
      if (!mine) {
        uint32_t n = 0;
        if (read(in, &n, sizeof n) != sizeof n) return 11;
        for (uint32_t i = 0; i < n; ++i) {
          Change c;
          if (read(in, &c, sizeof c) != sizeof c) return 12;
          std::string k(c.key, 6);
          if (c.add) {
            model.emplace(k, c.slot);
          } else {
            for (auto it = model.begin(); it != model.end(); ++it) {
              if (it->second == c.slot) {
                model.erase(it);
                break;
              }
            }
          }
        }
        if (int v = verify(turn); v != 0) return v;
      } else {
        // Each change is one update bracket: the working state loaded,
        // the change made, the counter at 41 bumped.
        std::vector<Change> done;
        for (int i = 0; i < 25; ++i) {
          isam_load(Control(), 0);
          Change c{};
          if (rng() % 3 != 0 || model.empty()) {
            std::string k(6, ' ');
            for (size_t j = 0; j < rng() % 7; ++j) k[j] = static_cast<char>("AB"[rng() % 2]);
            int32_t slot = Add(k);
            if (slot <= 0) return 13;
            model.emplace(k, static_cast<uint32_t>(slot));
            c = Change{1, {}, static_cast<uint32_t>(slot)};
            std::memcpy(c.key, k.data(), 6);
          } else {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            if (Remove(it->second) != 0) return 14;
            c = Change{0, {}, it->second};
            model.erase(it);
          }
          uint32_t counter = 0;
          if (isam_header_get(IH_COUNTER, &counter) != 0 || isam_header_put(IH_COUNTER, counter + 1) != 0) return 15;
          done.push_back(c);
        }
        if (int v = verify(turn); v != 0) return v;
        uint32_t n = static_cast<uint32_t>(done.size());
        if (write(out, &n, sizeof n) != sizeof n) return 16;
        for (const Change& c : done) {
          if (write(out, &c, sizeof c) != sizeof c) return 17;
        }
      }
    }
    return 0;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    _exit(run(true, 2));
  }
  close(to_child[0]);
  close(to_parent[1]);
  int mine = run(false, 1);
  close(to_child[1]);  // a parent that stopped early ends the child's wait
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
