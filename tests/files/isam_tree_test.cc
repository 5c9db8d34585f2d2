// The indexed engine's keys, entry codec and B-tree: the comparison table,
// node images, a model test beside a std::multimap for every compression
// combination, and the record slots and free lists.
#include <map>
#include <random>

#include "isam_fixture.h"
#include "values/errors.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

std::string Hex(const uint8_t* b, size_t n) {
  std::string out;
  char x[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(x, sizeof x, "%02X", b[i]);
    out += x;
  }
  return out;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// ---- comparison ------------------------------------------------------------------------

TEST(IsamCompare, TypedPartsCompareAsTheirType) {
  // The part's length is taken from a, so a and b must be equally long; compare_len can end the
  // comparison earlier. sign is the expected order of a against b.
  struct Case {
    int type;
    bool msort;
    int compare_len;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    int sign;
  };
  uint8_t one[8];
  uint8_t two[8];
  uint8_t nan[8];
  // memcpy keeps the host's byte order, so the float and double rows carry native values. The NaN
  // rows fix a total order: NaN stands above 1.0 and equals itself, while plain < and > would call
  // NaN and 1.0 equal.
  double d1 = 1.0, d2 = -2.0, dn = std::nan("");
  std::memcpy(one, &d1, 8);
  std::memcpy(two, &d2, 8);
  std::memcpy(nan, &dn, 8);
  float f1 = 0.5f, f2 = 0.25f;
  uint8_t fa[4], fb[4];
  std::memcpy(fa, &f1, 4);
  std::memcpy(fb, &f2, 4);
  const Case cases[] = {
      {0, false, 2, Bytes({0x80, 1}), Bytes({0x7F, 1}), 1},           // unsigned bytes
      {1, false, 2, Bytes({0x80, 0}), Bytes({0x7F, 0}), -1},          // signed 16-bit BE
      {1 | 0x80, false, 2, Bytes({0x80, 0}), Bytes({0x7F, 0}), 1},    // descending
      {2, false, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0, 0, 0, 0}), -1},
      {2 | 0x80, false, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0, 0, 0, 0}), 1},  // -1 after 0
      {3, false, 8, std::vector<uint8_t>(one, one + 8), std::vector<uint8_t>(two, two + 8), 1},
      {3, false, 8, std::vector<uint8_t>(nan, nan + 8), std::vector<uint8_t>(one, one + 8), 1},
      {3, false, 8, std::vector<uint8_t>(nan, nan + 8), std::vector<uint8_t>(nan, nan + 8), 0},
      {4, false, 4, std::vector<uint8_t>(fa, fa + 4), std::vector<uint8_t>(fb, fb + 4), 1},
      // Type 5: all four bytes, signed little-endian: 65536 above 1 and
      // below 131072.
      {5, false, 4, Bytes({0, 0, 1, 0}), Bytes({1, 0, 0, 0}), 1},
      {5, false, 4, Bytes({0, 0, 1, 0}), Bytes({0, 0, 2, 0}), -1},
      {6, false, 4, Bytes({0, 0, 0, 0x80}), Bytes({1, 0, 0, 0}), -1},
      {6, false, 8, Bytes({1, 0, 0, 0, 2, 0, 0, 0}), Bytes({1, 0, 0, 0, 1, 0, 0, 0x80}), 1},
      // The compare length ends inside an element: the rest as unsigned
      // bytes (0x80 above 0x7F although the element is signed).
      {2, false, 3, Bytes({1, 2, 0x80, 0}), Bytes({1, 2, 0x7F, 0}), 1},
      {2, false, 2, Bytes({1, 2, 0x80, 0}), Bytes({1, 2, 0x7F, 0}), 0},
      {7, false, 4, Bytes({'A', 'B', 0, 'X'}), Bytes({'A', 'B', 0, 'Y'}), 0},  // after the zero
      {7, false, 4, Bytes({'A', 0, 0, 0}), Bytes({'A', 'B', 0, 0}), -1},
      // MSORT compares every part as unsigned bytes.
      {2, true, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0, 0, 0, 0}), 1},
      {2 | 0x80, true, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0, 0, 0, 0}), -1},
  };
  int row = 0;
  for (const Case& c : cases) {
    IsamKeyDescriptor d = Key(0, {{0, static_cast<int>(c.a.size()), c.type, 0}});
    int r = isam_compare_key(&d, c.msort, c.a.data(), c.b.data(), c.compare_len);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << "row " << row;
    ++row;
  }
}

TEST(IsamErrors, EngineErrorsBecomeTheirBasicErrors) {
  struct Case {
    int engine;
    int basic;
  };
  // Several engine errors share a BASIC error (100 and 111 both give 11), so the mapping cannot be
  // reversed; g_os_errno keeps the engine's own number.
  const Case cases[] = {{100, 11}, {111, 11}, {103, 17}, {107, 32767}, {110, 2}, {131, 2},
                        {114, 10}, {116, 32}, {255, 58}, {205, 103}, {201, 103}};
  for (const Case& c : cases) {
    g_io_status = 0;
    ErrorFlagWord s = err_from_isam(c.engine);
    EXPECT_EQ(s & ERRF_FAILED, ERRF_FAILED);
    EXPECT_EQ(g_os_errno, static_cast<uint32_t>(c.engine));
    EXPECT_EQ(err_flags_to_basic(g_io_status), c.basic) << c.engine;
  }
}

// ---- codec -------------------------------------------------------------------------------

class IsamTree : public IsamFixture {
 protected:
  // The entry is cleared first, so key bytes beyond the given text are zeros, not pads. A caller
  // who wants pads must write them, and the text must fit IsamEntry::key.
  IsamEntry Entry(const std::string& key, uint32_t ptr, uint32_t dup = 0) {
    IsamEntry e{};
    std::memcpy(e.key, key.data(), key.size());
    e.ptr = ptr;
    e.dup = dup;
    return e;
  }
};

TEST_F(IsamTree, LeadingAndTrailingCompressionOfTheDocumentedPair) {
  // The codec calls take no descriptor. Key length and compression flags come from the index that
  // Build leaves loaded in global state, so Build has to succeed first.
  ASSERT_NE(Build("K", FILE_SISAM, 10, Key(4 | 8, {{0, 6, 0, 0}}), 256), nullptr);
  IsamEntry e[2] = {Entry("ABCD  ", 1), Entry("ABCE  ", 2)};
  uint8_t node[256];
  int used = isam_node_encode(e, 2, 0, node);
  // The first word counts the used bytes, itself included: 2 + 10 + 7 = 19 = 0x13. Each entry
  // opens with the number of leading bytes shared with the entry before and the number of trailing
  // pads dropped. ABCE shares ABC and drops two spaces, so 03 02, the single byte 45 and the
  // pointer remain.
  EXPECT_EQ(Hex(node, static_cast<size_t>(used)), "0013" "0002" "41424344" "00000001" "0302" "45" "00000002");
  std::vector<IsamEntry> back;
  int level = -1;
  ASSERT_EQ(isam_node_decode(node, &back, &level), 0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back[1].key), 6), "ABCE  ");
  EXPECT_EQ(level, 0);
}

TEST_F(IsamTree, DuplicateOnlyRunsAndTheirRepairOnDelete) {
  ASSERT_NE(Build("K", FILE_SISAM, 10, Key(1 | 2 | 4, {{0, 4, 0, 0}}), 256), nullptr);
  IsamEntry e[3] = {Entry("SAME", 1, 0), Entry("SAME", 2, 1), Entry("SAME", 3, 2)};
  uint8_t node[256];
  // The full entry takes 1 + 4 + 2 + 4 bytes and each duplicate a 2-byte counter and a pointer: 2
  // + 11 + 6 + 6 = 25 = 0x19. Bit 31 of a pointer says that the next entry has no key of its own,
  // so the plain 00000003 ends the run.
  int used = isam_node_encode(e, 3, 0, node);
  // One full entry, then two duplicate-only entries announced by bit 7.
  EXPECT_EQ(Hex(node, static_cast<size_t>(used)),
            "0019" "00" "53414D45" "0000" "80000001" "0001" "80000002" "0002" "00000003");
  // Without leading compression the run's first duplicate takes the key
  // when the full entry goes.
  for (int flags : {1 | 2, 1 | 2 | 4}) {
    OpenFileState* s = Build("D" + std::to_string(flags), FILE_SISAM, 10, Key(flags, {{0, 4, 0, 0}}), 256);
    ASSERT_NE(s, nullptr);
    // The records differ in their fifth byte, outside the 4-byte key, so they form one run of
    // duplicates. The first is the full entry, and removing it forces the repair.
    int32_t r1 = Add("SAME1");
    int32_t r2 = Add("SAME2");
    int32_t r3 = Add("SAME3");
    ASSERT_TRUE(r1 > 0 && r2 > 0 && r3 > 0);
    ASSERT_EQ(Remove(static_cast<uint32_t>(r1)), 0);
    uint8_t key[5] = {'S', 'A', 'M', 'E', 0};
    ASSERT_EQ(isam_search(key, 0, 0), 0);
    IsamEntry got;
    ASSERT_EQ(isam_current(&got), 0);
    EXPECT_EQ(got.ptr, static_cast<uint32_t>(r2));
    ASSERT_EQ(isam_next(), 0);
    ASSERT_EQ(isam_current(&got), 0);
    EXPECT_EQ(got.ptr, static_cast<uint32_t>(r3));
    EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
    ClosePair(s);
  }
}

TEST_F(IsamTree, DecodeOfEncodeForEveryFlagCombination) {
  std::mt19937 rng(7);
  for (int flags = 0; flags < 32; ++flags) {
    for (int type : {FILE_SISAM, FILE_MSORT}) {
      SCOPED_TRACE("flags " + std::to_string(flags) + " type " + std::to_string(type));
      // The control is put together by hand instead of by Build, because the loop also covers flag
      // 16, zero padding, which file_isam_build refuses for a SISAM file.
      IsamFileControl fc{};
      fc.file_type = static_cast<uint8_t>(type);
      // The counters below run up to 69999, past the 65535 that two bytes can hold, so the width
      // must be 4.
      fc.counter_width = 4;
      IsamKeyDescriptor d = Key(flags, {{0, 8, 0, 0}});
      isam_derive_sizes(&fc, &d);
      fc.desc[0] = &d;
      // An entry needs at worst 8 key, 4 counter, 4 pointer and 2 compression bytes, 18 together.
      // Thirty entries take 540 bytes and the length word, which fits the node.
      fc.node_size = 1024;
      isam_load(&fc, 0);
      uint8_t pad = (flags & KEY_PAD_ZERO) ? 0 : ' ';
      std::vector<IsamEntry> in;
      std::string prev = "AAAAAAAA";
      for (int i = 0; i < 30; ++i) {
        std::string k = prev;
        // cut runs from 0 to 8: 0 turns the whole key into pads, 8 keeps the previous key.
        // Building on the previous key produces the shared starts, trailing pads and repeats that
        // the compressions work on.
        int cut = static_cast<int>(rng() % 9);
        for (int j = cut; j < 8; ++j) k[static_cast<size_t>(j)] = static_cast<char>(pad);
        if (rng() % 3 == 0) k[static_cast<size_t>(rng() % 8)] = static_cast<char>('A' + rng() % 3);
        if ((flags & KEY_DUPLICATES) == 0 && i > 0 && k == prev) k[0] = static_cast<char>('a' + i % 20);
        IsamEntry e{};
        std::memcpy(e.key, k.data(), 8);
        e.dup = (flags & KEY_DUPLICATES) ? rng() % 70000 : 0;
        // The pointer must stay within 31 bits, because the stored form uses bit 31 to announce a
        // duplicate-only entry.
        e.ptr = rng() & 0x7FFFFFFF;
        in.push_back(e);
        prev = k;
      }
      uint8_t node[1024];
      ASSERT_GT(isam_node_encode(in.data(), static_cast<int>(in.size()), 2, node), 0);
      std::vector<IsamEntry> out;
      int level = 0;
      ASSERT_EQ(isam_node_decode(node, &out, &level), 0);
      EXPECT_EQ(level, 2);
      ASSERT_EQ(out.size(), in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(std::memcmp(out[i].key, in[i].key, 8), 0) << i;
        EXPECT_EQ(out[i].ptr, in[i].ptr);
        EXPECT_EQ(out[i].dup, (flags & KEY_DUPLICATES) ? in[i].dup : 0u);
      }
    }
  }
  // The descriptors loaded above were locals of the loop, so the global state is cleared to keep
  // later tests from reaching them.
  g_isam = {};
}

// ---- splits, roots and appends ----------------------------------------------------------------

TEST_F(IsamTree, AscendingLoadsFillTheirLeavesAndAnEmptiedRootIsAnEmptyLeaf) {
  OpenFileState* s = Build("A", FILE_MSORT, 12, Key(0, {{0, 8, 0, 0}}), 256);
  ASSERT_NE(s, nullptr);
  std::vector<int32_t> slots;
  for (int i = 0; i < 400; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%08d", i);
    slots.push_back(Add(k));
    ASSERT_GT(slots.back(), 0);
  }
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // MSORT entries of 12 bytes in 256-byte nodes: 20 per full leaf.
  bool found = false;
  // 400 entries at 20 per leaf make exactly 20 leaves under one root. If appends split their
  // leaves in halves, the leaves would stay partly empty and the count would be higher.
  for (const std::string& l : isam_test::g_lines) {
    if (l.find("index 0: depth 2, 20 leaves") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << Lines();
  for (int32_t r : slots) ASSERT_EQ(Remove(static_cast<uint32_t>(r)), 0);
  // An empty index answers with -1 and ISAM_END, the same error a walk gives past its last entry.
  EXPECT_EQ(isam_first(), -1);
  EXPECT_EQ(g_isam_error, ISAM_END);
  uint32_t root = static_cast<uint32_t>(g_isam.desc->root);
  std::vector<uint8_t> node = Node("A", root, 256);
  // A length word of 2 counts just itself, so the node holds no entries.
  EXPECT_EQ(Hex(node.data(), 2), "0002");
  EXPECT_EQ(node[254], 0);  // level 0 again
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

TEST_F(IsamTree, MiddleSplitsInBothDirectionsAndARootSplit) {
  OpenFileState* s = Build("M", FILE_MSORT, 12, Key(0, {{0, 8, 0, 0}}), 256);
  ASSERT_NE(s, nullptr);
  // Descending inserts always go before the first entry: each leaf split
  // puts the new entry into the new (lower) node.
  for (int i = 999; i >= 900; --i) {
    // Doubling i leaves a gap after each key. This loop adds 1998 down to 1800, and the next one
    // puts the odd keys 1801 to 1999 into the gaps.
    char k[16];
    std::snprintf(k, sizeof k, "%08d", 2 * i);
    ASSERT_GT(Add(k), 0);
  }
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // Inserts in the middle of full leaves split with the new entry staying.
  for (int i = 0; i < 100; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%08d", 2 * (900 + i) + 1);
    ASSERT_GT(Add(k), 0);
  }
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // The root keeps its node number and is an inner node now.
  std::vector<uint8_t> root = Node("M", 3, 256);
  // The level is the second last byte of a node, here byte 254 of 256; a value above 0 marks an
  // inner node.
  EXPECT_GT(root[254], 0);
  uint8_t key[9] = "00001900";
  ASSERT_EQ(isam_search(key, 0, 0), 0);
  IsamEntry e;
  ASSERT_EQ(isam_current(&e), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.key), 8), "00001900");
  ASSERT_EQ(isam_next(), 0);
  ASSERT_EQ(isam_current(&e), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.key), 8), "00001901");
}

TEST_F(IsamTree, AnIndexWhoseEntriesANodeCannotSplitIsRefused) {
  // A node size that a file made elsewhere may carry: below what the split
  // rule always serves for 144-byte keys.
  OpenFileState* s = Build("S", FILE_SISAM, 150, Key(0, {{0, 10, 0, 0}}), 256);
  ASSERT_NE(s, nullptr);
  // 144 bytes is the longest key a build accepts, and it fits the 150-byte record, so it is the
  // 256-byte node that makes this description fail.
  IsamKeyDescriptor wide = Key(0, {{0, 144, 0, 0}});
  EXPECT_EQ(file_isam_add_description(&wide), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_DESCRIPTION);
  // A refused description must leave no trace: the count stays 1 and the pair still passes its
  // check.
  EXPECT_EQ(Control()->indexes, 1);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

// ---- the model ------------------------------------------------------------------------------

struct ModelConfig {
  int type;
  int flags;
  // Must exceed 4 when typed is set, because the second part takes the remaining key_len - 4
  // bytes.
  int key_len;
  int node;
  int counter;
  bool typed;  // part 0: 4-byte signed big-endian descending, then bytes
  int ops;
};

// The model orders by decoding typed values, never through the engine.
struct ModelLess {
  bool typed;
  bool msort;  // MSORT: the typed part compares as unsigned bytes
  bool operator()(const std::string& a, const std::string& b) const {
    if (typed) {
      auto v = [](const std::string& s) {
        // Each char goes through uint8_t first; a negative char would otherwise be sign-extended
        // and spill ones into the higher bytes.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
                                    static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
                                    static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
                                    static_cast<uint8_t>(s[3]));
      };
      int32_t va = v(a);
      int32_t vb = v(b);
      // Both orders are descending, but as an unsigned value -1 is 0xFFFFFFFF and comes first,
      // while the signed order puts it after 0. For values from -20 to 20, MSORT gives -1 to -20
      // and then 20 to 0.
      if (msort && va != vb) return static_cast<uint32_t>(va) > static_cast<uint32_t>(vb);
      if (va != vb) return va > vb;  // descending
      return a.substr(4) < b.substr(4);
    }
    return a < b;
  }
};

class IsamModel : public IsamTree, public ::testing::WithParamInterface<ModelConfig> {};

TEST_P(IsamModel, RandomOperationsAgreeWithAMultimap) {
  const ModelConfig c = GetParam();
  // The seed depends on the configuration alone, so each parameter set replays the same
  // operations, and the trace prints it when a check fails.
  unsigned seed = static_cast<unsigned>(c.flags * 131 + c.key_len * 7 + c.node + c.type);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  IsamKeyDescriptor key = c.typed ? Key(c.flags, {{0, 4, 2 | 0x80, 0}, {4, c.key_len - 4, 0, 0}})
                                  : Key(c.flags, {{0, c.key_len, 0, 0}});
  OpenFileState* s = Build("MODEL", c.type, c.key_len + 6, key, c.node, c.counter);
  ASSERT_NE(s, nullptr);
  bool dups = (c.flags & KEY_DUPLICATES) != 0;
  // A multimap puts a new equal key after the older ones. The engine must list duplicates in the
  // same insertion order, because the walks below compare slot by slot.
  std::multimap<std::string, uint32_t, ModelLess> model(ModelLess{c.typed, c.type == FILE_MSORT});
  // A second view of the same records, used to pick a slot to remove and to find its key. Each add
  // and remove must update both maps.
  std::map<uint32_t, std::string> by_slot;
  auto random_key = [&]() {
    std::string k(static_cast<size_t>(c.key_len), ' ');
    // fill can be 0, which gives a key of pads alone, or reach the full length. The small alphabet
    // contains a space, so shared starts and trailing pads come up often.
    size_t fill = rng() % (static_cast<size_t>(c.key_len) + 1);
    for (size_t i = 0; i < fill; ++i) k[i] = static_cast<char>("AB C"[rng() % 4]);
    if (c.typed) {
      int32_t v = static_cast<int32_t>(rng() % 41) - 20;
      for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (24 - 8 * i));
    }
    return k;
  };
  for (int op = 0; op < c.ops; ++op) {
    unsigned what = rng() % 10;
    // Of ten draws six add, two remove and two search, so the tree grows on balance. An empty
    // model adds whatever was drawn, since it has no slot to remove.
    if (what < 6 || by_slot.empty()) {
      std::string k = random_key();
      if (!dups && model.count(k) != 0) continue;
      int32_t slot = Add(k + "012345");
      ASSERT_GT(slot, 0) << "op " << op << " error " << g_isam_error;
      model.emplace(k, static_cast<uint32_t>(slot));
      by_slot[static_cast<uint32_t>(slot)] = k;
    } else if (what < 8) {
      auto it = by_slot.begin();
      std::advance(it, static_cast<long>(rng() % by_slot.size()));
      uint32_t slot = it->first;
      ASSERT_EQ(Remove(slot), 0) << "op " << op << " error " << g_isam_error;
      // Several records may share the key, so the model entry is chosen by its slot. The engine
      // likewise has to remove this record's entry and not simply the first duplicate.
      auto range = model.equal_range(it->second);
      for (auto m = range.first; m != range.second; ++m) {
        if (m->second == slot) {
          // The erase invalidates m, so the loop must end here.
          model.erase(m);
          break;
        }
      }
      by_slot.erase(it);
    } else {
      // Searches in modes 0 to 2 on a random key.
      std::string k = random_key();
      int mode = static_cast<int>(rng() % 3);
      // Mode 0 asks for the first entry at or above the key, modes 1 and 2 for the first one above
      // it. The search returns 0 for an exact hit, 2 for a larger key and 1 when nothing follows.
      // upper_bound cannot yield an equal key, so modes 1 and 2 expect 2 or 1.
      auto it = mode == 0 ? model.lower_bound(k) : model.upper_bound(k);
      int r = isam_search(reinterpret_cast<const uint8_t*>(k.data()), 0, mode);
      if (it == model.end()) {
        EXPECT_EQ(r, 1) << "op " << op;
      } else {
        ASSERT_EQ(r, it->first == k ? 0 : 2) << "op " << op;
        IsamEntry e;
        ASSERT_EQ(isam_current(&e), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(e.key), static_cast<size_t>(c.key_len)), it->first);
        EXPECT_EQ(e.ptr, it->second) << "op " << op;
      }
    }
    if (op % 200 == 199 || op + 1 == c.ops) {
      ASSERT_EQ(Check(), ISAM_CHECK_CLEAN) << "op " << op << "\n" << Lines();
      // Walks in both directions give the model's order.
      std::vector<uint32_t> forward;
      if (isam_first() == 0) {
        IsamEntry e;
        do {
          ASSERT_EQ(isam_current(&e), 0);
          forward.push_back(e.ptr);
        } while (isam_next() == 0);
        // The walk must stop because it ran out of entries, not because a node could not be read.
        EXPECT_EQ(g_isam_error, ISAM_END);
      }
      std::vector<uint32_t> expect;
      for (auto& m : model) expect.push_back(m.second);
      // Comparing slots instead of keys also checks the order among equal keys.
      ASSERT_EQ(forward, expect) << "op " << op;
      std::vector<uint32_t> backward;
      if (isam_last() == 0) {
        IsamEntry e;
        do {
          ASSERT_EQ(isam_current(&e), 0);
          backward.push_back(e.ptr);
        } while (isam_previous() == 0);
      }
      std::reverse(backward.begin(), backward.end());
      ASSERT_EQ(backward, expect) << "op " << op;
      // The count covers live records and not the highest slot used, so it must drop with each
      // removal.
      EXPECT_EQ(isam_record_count(), static_cast<int64_t>(by_slot.size()));
    }
  }
}

std::vector<ModelConfig> Configs() {
  std::vector<ModelConfig> out;
  // Flags 0 to 15 cover each mix of duplicates with duplicate, leading and trailing compression.
  // Flag 16, zero padding, is left out because a SISAM build refuses it. The small nodes make
  // splits frequent.
  for (int flags = 0; flags < 16; ++flags) out.push_back({FILE_SISAM, flags, 6, 184, 2, false, 1500});
  // A one-byte key takes just four values, space, A, B and C, so these operations build long runs
  // of duplicates.
  out.push_back({FILE_SISAM, 1 | 2 | 4 | 8, 1, 184, 2, false, 400});
  out.push_back({FILE_SISAM, 1 | 4, 144, 1264, 2, false, 300});
  out.push_back({FILE_SISAM, 0, 144, 1264, 4, false, 300});
  out.push_back({FILE_SISAM, 1 | 2 | 4 | 8, 40, 512, 4, false, 800});
  out.push_back({FILE_SISAM, 1 | 8, 10, 184, 2, true, 600});
  out.push_back({FILE_MSORT, 1, 8, 184, 2, false, 800});
  out.push_back({FILE_MSORT, 1, 20, 512, 4, false, 600});
  // A typed part in an MSORT file exercises the unsigned branch of ModelLess.
  out.push_back({FILE_MSORT, 0, 10, 184, 2, true, 500});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Configs, IsamModel, ::testing::ValuesIn(Configs()));

// ---- record slots ----------------------------------------------------------------------------

TEST_F(IsamTree, RemovedRecordIsZeroedListedAndReused) {
  OpenFileState* s = Build("R", FILE_MSORT, 10, Key(0, {{0, 4, 0, 0}}), 256, 2, 100);
  ASSERT_NE(s, nullptr);
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(Add("K00" + std::to_string(i)), i);
  ASSERT_EQ(Remove(5), 0);
  std::string data = Read("R.dat");
  // A slot is 11 bytes, 10 of record and a terminator. Slot 5 covers offsets 44 to 54, so byte 54
  // is its terminator, cleared with the record. Byte 43 is the terminator of slot 4 and must stay.
  EXPECT_EQ(data[54], '\0');
  EXPECT_EQ(data[43], '\x0A');
  EXPECT_EQ(isam_record_count(), 5);
  // The freed slot is used before the file grows, so the record after this one gets slot 7.
  EXPECT_EQ(Add("K009"), 5);
  for (int i = 7; i <= 100; ++i) ASSERT_EQ(Add("N" + std::to_string(i)), i);
  EXPECT_EQ(Add("OVER"), -1);
  EXPECT_EQ(g_isam_error, ISAM_LIMIT);
  g_io_status = 0;
  err_from_isam(g_isam_error);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 2);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

TEST_F(IsamTree, KeyInfoAndTheDescribeRecord) {
  OpenFileState* s = Build("I", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  IsamKeyDescriptor second = Key(1, {{5, 4, 2 | 0x80, 0}});
  ASSERT_EQ(file_isam_add_description(&second), 0);
  IsamKeyDescriptor out;
  // The filler makes a write visible: asking for number 0 must succeed and leave these bytes as
  // they are.
  std::memset(&out, 0x5A, sizeof out);
  EXPECT_EQ(file_isam_keyinfo(Control(), &out, 0), 0);
  EXPECT_EQ(out.flags, 0x5A5A);  // nothing copied
  EXPECT_EQ(file_isam_keyinfo(Control(), &out, -1), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_ARGUMENT);
  // file_isam_keyinfo counts from 1: number 2 is the second description, kept in desc[1], and 3 is
  // one past the end.
  EXPECT_EQ(file_isam_keyinfo(Control(), &out, 3), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_INDEX);
  ASSERT_EQ(file_isam_keyinfo(Control(), &out, 2), 0);
  EXPECT_EQ(out.key_len, 4);
  uint8_t rec[512];
  s->access_kind = ACCESS_LOCAL;
  int n = file_isam_os_fid_info(s, rec);
  // The record has 44 bytes of header, then 39 fixed bytes for each index and 8 for each of its
  // parts. The second index starts at 44 + 39 + 8 = 91, which the offsets below rely on.
  ASSERT_EQ(n, 44 + 39 + 8 + 39 + 8);
  EXPECT_EQ(Hex(rec, 17), "010702004E4E59" "0000000000" "0200" "0000" "02");
  EXPECT_EQ(Hex(rec + 44, 3), "050100");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 47), 2), "0 ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 67), 2), "NN");
  // Part starts are written counting from 1: start 0 with length 5 shows as 01 05, and start 5
  // with length 4 in the second index as 06 04. The byte after them is the letter A for the
  // ascending part and D for the descending one.
  EXPECT_EQ(Hex(rec + 83, 8), "0000010541000000");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 91 + 23), 2), "YY");
  EXPECT_EQ(Hex(rec + 91 + 39, 8), "0000060444000000");
  // Reopened, both descriptions come back from the chain.
  ClosePair(s);
  ASSERT_NE(Reopen("I", 3), nullptr);
  EXPECT_EQ(Control()->indexes, 2);
  EXPECT_EQ(Control()->desc[1]->part[0].type, 2 | 0x80);
  EXPECT_EQ(Control()->desc[1]->flags & KEY_DUPLICATES, KEY_DUPLICATES);
  EXPECT_EQ(Control()->desc[2]->parts, 0);
}

TEST_F(IsamTree, DescriptionsSpanNodesAndRemovalCutsFromTheRightOne) {
  // A 256-byte node holds the first description and two of 16 parts (87
  // bytes each); the next ones go to a second node.
  OpenFileState* s = Build("C", FILE_SISAM, 40, Key(0, {{0, 2, 0, 0}}), 256);
  ASSERT_NE(s, nullptr);
  // Sixteen one-byte parts side by side, the first at base. The four calls below use 2 to 5, so
  // the first start later tells which description is which.
  auto wide = [](int base) {
    IsamKeyDescriptor d{};
    d.parts = 16;
    for (int i = 0; i < 16; ++i) d.part[i] = IsamKeyPart{static_cast<int16_t>(base + i), 1, 0, 0};
    return d;
  };
  for (int k = 0; k < 4; ++k) {
    IsamKeyDescriptor d = wide(k + 2);
    ASSERT_EQ(file_isam_add_description(&d), 0) << k << " " << g_isam_error;
  }
  ASSERT_GT(Add("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 0);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // Numbers count from 0 here: desc[0] is the key given to Build and desc[3] the one starting at
  // 4. Once it is gone, the description starting at 5 moves down into its place.
  ASSERT_EQ(file_isam_remove_description(3), 0);  // lies in the second node
  EXPECT_EQ(Control()->indexes, 4);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // Closing and reopening reads the shortened chain back from disk, so the checks below do not
  // rest on the copy in memory.
  ClosePair(s);
  ASSERT_NE(Reopen("C", 3), nullptr);
  ASSERT_EQ(Control()->indexes, 4);
  EXPECT_EQ(Control()->desc[3]->part[0].start, 5);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

}  // namespace

namespace {

TEST(IsamBuildKey, PartsByPositionStringAndField) {
  struct Case {
    int type;  // file type
    IsamKeyDescriptor key;
    std::string record;
    std::string expect;  // empty: error 255
  };
  // The literals are joined at run time because a hex escape takes in every hex digit after it,
  // and B is one. Fields end at 8A: AAA is field 1, BBBB field 2 and CC field 3.
  const std::string fields = std::string("AAA\x8A") + "BBBB\x8A" + "CC\x8A" + "tail";
  // The last number of a part is its field, with 0 for a part placed by its position in the
  // record. {1, 5, 0, 2} reads BBBB from offset 1, which leaves BBB, and fills the other two of
  // its five bytes with zeros.
  const Case cases[] = {
      {FILE_SISAM, Key(0, {{2, 3, 0, 0}, {0, 2, 0x80, 0}}), "abcdef", "cdeab"},
      // A string part stops at its first 0: the rest of the part is 0.
      {FILE_SISAM, Key(0, {{0, 6, 7, 0}}), std::string("AB\0CDE", 6), std::string("AB\0\0\0\0", 6)},
      // MSORT parts by field number: bytes from the start in the field,
      // never past its end; a field beyond the start gives zeros.
      {FILE_MSORT, Key(0, {{1, 5, 0, 2}}), fields, std::string("BBB\0\0", 5)},
      {FILE_MSORT, Key(0, {{0, 2, 0, 1}, {5, 2, 0, 3}}), fields, std::string("AA\0\0", 4)},
      {FILE_MSORT, Key(0, {{0, 2, 0, 4}}), fields, ""},  // the tail is not terminated
  };
  int row = 0;
  for (const Case& c : cases) {
    IsamFileControl fc{};
    fc.file_type = static_cast<uint8_t>(c.type);
    fc.counter_width = 2;
    fc.terminator = 0x8A;
    fc.rec_len = static_cast<uint16_t>(c.record.size());
    IsamKeyDescriptor d = c.key;
    // The sizes are derived before isam_load, so that the index is loaded with its key and entry
    // lengths in place.
    isam_derive_sizes(&fc, &d);
    fc.desc[0] = &d;
    fc.node_size = 512;
    isam_load(&fc, 0);
    uint8_t key[ISAM_SAVED_KEY + 1];
    int rc = file_isam_build_key(reinterpret_cast<const uint8_t*>(c.record.data()),
                                 static_cast<uint32_t>(c.record.size()), key);
    if (c.expect.empty()) {
      EXPECT_EQ(rc, -1) << row;
      EXPECT_EQ(g_isam_error, ISAM_NO_FIELD) << row;
    } else {
      ASSERT_EQ(rc, 0) << row;
      // The string is made with an explicit length so that zero bytes inside the key take part in
      // the comparison.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), c.expect.size()), c.expect) << row;
      EXPECT_EQ(key[c.expect.size()], 0) << row;
    }
    ++row;
  }
  g_isam = {};
}

}  // namespace

namespace {

// Keys and pointers of a node of the pair "N" (184-byte nodes).
std::string Keys(IsamFixture* t, uint32_t node, int* level) {
  (void)t;
  // The size must equal the node size the pair was built with. The text below takes four key bytes
  // per entry, so the helper suits 4-byte keys.
  std::vector<uint8_t> img(184);
  EXPECT_EQ(isam_node_read(node, img.data()), 0);
  std::vector<IsamEntry> e;
  EXPECT_EQ(isam_node_decode(img.data(), &e, level), 0);
  std::string out;
  for (const IsamEntry& x : e) out += std::string(reinterpret_cast<const char*>(x.key), 4) + ":" + std::to_string(x.ptr) + " ";
  return out;
}

std::string Range(int from, int to, int first_slot) {
  std::string out;
  // Keys go up by 2 while slots go up by 1: Range(24, 40, 13) gives K024:13, K026:14 and so on to
  // K040:21.
  for (int k = from, s = first_slot; k <= to; k += 2, ++s) {
    char b[16];
    std::snprintf(b, sizeof b, "K%03d:%d ", k, s);
    out += b;
  }
  return out;
}

TEST_F(IsamTree, NodeImagesAroundAMiddleSplitAndARootSplit) {
  // MSORT entries of 8 bytes (4-byte key, pointer): 21 fit a 184-byte
  // node; its middle byte is 92.
  OpenFileState* s = Build("N", FILE_MSORT, 8, Key(0, {{0, 4, 0, 0}}), 184);
  ASSERT_NE(s, nullptr);
  // The 21 keys K000 to K040 take slots 1 to 21 and fill the root leaf, so the next insert has to
  // split it.
  for (int k = 0; k <= 40; k += 2) {
    char b[8];
    std::snprintf(b, sizeof b, "K%03d", k);
    ASSERT_GT(Add(b), 0);
  }
  int level = -1;
  EXPECT_EQ(Keys(this, 3, &level), Range(0, 40, 1));
  EXPECT_EQ(level, 0);
  // K001 goes in before the middle: the entries up to the first whose
  // pointer lies beyond byte 92 (K022) and the new one move to a new node;
  // the root keeps its number one level up over both halves, the larger
  // under the same separator.
  ASSERT_EQ(Add("K001"), 22);
  EXPECT_EQ(Keys(this, 3, &level), "K022:4 K022:5 ");
  EXPECT_EQ(level, 1);
  // Entry i starts at byte 2 + 8 * i, and its pointer follows 4 bytes later. K022 is entry 11 with
  // its pointer at 94, the first beyond 92, so it is the last old entry to move.
  EXPECT_EQ(Keys(this, 4, &level), "K000:1 K001:22 " + Range(2, 22, 2));
  EXPECT_EQ(Keys(this, 5, &level), Range(24, 40, 13));
  // Fill node 5 to 21 entries by appends, then K063 beyond its middle:
  // the entries up to the last whose pointer lies at or before byte 92
  // move to a new node 6, the new entry stays.
  int slot = 23;
  // Twelve keys, K042 to K064, join the nine in node 5 and fill it again. They take slots 23 to
  // 34, so slot is 35 afterwards.
  for (int k = 42; k <= 64; k += 2) {
    char b[8];
    std::snprintf(b, sizeof b, "K%03d", k);
    ASSERT_EQ(Add(b), slot++);
  }
  EXPECT_EQ(Keys(this, 5, &level), Range(24, 40, 13) + Range(42, 64, 23));
  ASSERT_EQ(Add("K063"), slot);
  // K044 is entry 10 of node 5, with its pointer at 2 + 80 + 4 = 86, while the pointer of K046
  // lies at 94. Eleven entries therefore move, and K046 onward stays.
  EXPECT_EQ(Keys(this, 6, &level), Range(24, 40, 13) + Range(42, 44, 23));
  EXPECT_EQ(Keys(this, 5, &level), Range(46, 62, 25) + "K063:" + std::to_string(slot) + " K064:34 ");
  // The parent got (K044, 6) before the old node's entry.
  EXPECT_EQ(Keys(this, 3, &level), "K022:4 K044:6 K022:5 ");
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

}  // namespace
