/*
 * Exercises the variable heap through its public calls and its raw block layout: binding names to
 * slots, storing strings and numbers, resolving references from the value stack, and growing,
 * freeing, clearing and compacting blocks. Names lead to slots, slots hold block offsets into the
 * partition, and a reference pushed on the stack is resolved through its slot to a value. Blocks
 * may move on an allocation or compaction, so offsets are fetched again from the slot after one.
 * Requests go to var_alloc through the shared g_var_alloc words, which have to be set before the
 * call. Randomised tests keep a plain C++ model beside the heap and compare the two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/var_store.h"
#include "values/values.h"

namespace {

// Shared fixture: a fresh session for each test, with helpers that bind names, build references on
// the value stack and read results back. VarFields and VarModel derive from it, so a change here
// reaches their tests too.
class VarStore : public ::testing::Test {
 protected:
  void SetUp() override { Init(64 * 1024); }
  // The heap state is reset before the session is freed, the reverse of the order in which Init
  // sets them up.
  void TearDown() override {
    var_heap_reset();
    val_session_free();
  }
  // SetUp calls this with 64 KB, and tests that need a tight partition call it again with a
  // smaller size. Slots and offsets obtained before such a call must not be used after it. The
  // control stack works in ctl_, so the vector is sized before its pointer is handed over and must
  // not be resized afterwards.
  void Init(uint32_t partition) {
    val_session_init(partition, 4096, 0);
    ctl_.assign(4096, 0);
    exec_ctl_init(ctl_.data(), 4096);
    g_err_guard = 0;
    g_stmt_opcode = 0;
    g_in_called_program = 0;
    var_heap_init(4);
  }
  // Walks the heap: blocks tile it, the free total matches, the string
  // area sits above the tail.
  void CheckHeap() {
    uint32_t free = 0;
    uint32_t b = g_heap_base;
    while (b < g_heap_tail) {
      uint32_t size = var_block_size(b);
      // These assertions also protect the walk itself: a block of size 0 would keep b in place and
      // the loop would never end. A failed ASSERT leaves only this helper, so the long tests wrap
      // the call in ASSERT_NO_FATAL_FAILURE to stop at the first bad step.
      ASSERT_GE(size, 8u) << "block at " << b;
      ASSERT_EQ(size % 4, 0u);
      if (var_block_type(b) == VAR_FREE) free += size;
      b += size;
    }
    ASSERT_EQ(b, g_heap_tail);
    ASSERT_EQ(free, g_heap_free);
    // The 20 bytes match the part of a string block that precedes its text: capacity 32 makes a
    // block of 52. The adoption test depends on this gap.
    ASSERT_GE(g_strarea_base, g_heap_tail + 20);
  }
  uint16_t Bind(const std::string& name, uint16_t flags = 0) {
    return var_bind_name(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), flags, 0);
  }
  int32_t Search(const std::string& name, int mode) {
    return var_name_search(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), mode);
  }
  void Store(uint16_t slot, const std::string& s) {
    var_store_string(slot, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  // The value stack grows downwards, so the newest cell has the lowest address and
  // g_vstack_base[-1] is the first one pushed. The returned cell has to be set before anything
  // reads it.
  ValueCell* Push() { return --g_vstack_top; }
  void PushInt(int32_t v) { val_set_int(Push(), v); }
  void PushRef(uint16_t slot, uint16_t flags) { var_make_ref(Push(), flags, slot); }
  // Resolves the reference on top and returns the result cell.
  ValueCell Resolve() {
    // Resolving may consume several cells, subscripts included, so the new top is taken from the
    // return value. For a string, the returned copy holds an offset and not the text; read it
    // before an allocation or compaction can move the bytes.
    g_vstack_top = var_resolve_ref(g_vstack_top);
    return *g_vstack_top;
  }
  std::string Text(const ValueCell& c) {
    EXPECT_EQ(c.kind, VALUE_STRING);
    return std::string(reinterpret_cast<const char*>(val_string_bytes(&c)), val_string_len(&c));
  }
  std::string ReadString(uint16_t slot) {
    // Emptying the stack first drops whatever cells a test still had there, so this must not be
    // called while live stack values matter.
    g_vstack_top = g_vstack_base;
    PushRef(slot, REF_STRING);
    return Text(Resolve());
  }
  // Gives the number of the error raised by f, or -1 when f returns normally. The cast to 16
  // unsigned bits keeps the two apart: a raised -1 would come back as 65535.
  int Raised(const std::function<void()>& f) {
    try {
      f();
    } catch (const BasicError& e) {
      return static_cast<uint16_t>(e.number);
    }
    return -1;
  }
  std::vector<uint8_t> ctl_;
};

TEST_F(VarStore, SessionStartLaysOutSystemSlots) {
  CheckHeap();
  EXPECT_EQ(var_level_slot_count(), static_cast<uint32_t>(VAR_FIRST_PROGRAM_SLOT));
  EXPECT_EQ(var_level_free_head(), 0u);
  // 268 bytes are a 12-byte header and 64 entries of 4 bytes, which is why the highest slot is 63.
  // The trimming test uses the same arithmetic.
  EXPECT_EQ(var_block_size(g_var_slots), 268u);
  EXPECT_EQ(var_highest_slot(), 63u);
  EXPECT_EQ(var_block_size(g_var_names), 160u);
  EXPECT_EQ(var_block_type(var_slot_entry(2)), VAR_STRING);
  EXPECT_EQ(var_block_size(var_slot_entry(2)), 52u);  // capacity 32
  uint32_t cgv = var_slot_entry(3);
  EXPECT_EQ(var_block_type(cgv), VAR_STR_ARRAY);
  EXPECT_EQ(var_u32(cgv + VA_COUNT), 2u);
  EXPECT_EQ(var_block_type(var_slot_entry(6)), VAR_NUM_ARRAY);
  EXPECT_EQ(var_block_size(var_slot_entry(6)), 56u + 160u);
  const uint32_t fsm = var_slot_entry(VAR_FSM_SLOT);  // _FSM$: two elements
  EXPECT_EQ(var_block_type(fsm), VAR_STR_ARRAY);
  EXPECT_EQ(var_u32(fsm + VA_COUNT), 2u);
  // The first two calls pin a step exactly: up to 4996 the threshold is 0, and from 4997 it is
  // 512. The remaining calls each sample one size and do not fix where the other steps lie.
  EXPECT_EQ(var_gc_threshold_for(4996), 0u);
  EXPECT_EQ(var_gc_threshold_for(4997), 512u);
  EXPECT_EQ(var_gc_threshold_for(24000), 4096u);
  EXPECT_EQ(var_gc_threshold_for(40000), 10000u);
  EXPECT_EQ(var_gc_threshold_for(60000), 20000u);
  EXPECT_EQ(var_gc_threshold_for(100000), 50000u);
}

TEST_F(VarStore, NameTableStaysSortedAndGrows) {
  std::map<std::string, uint16_t> model;
  // Enough names to outgrow the 128-byte area several times.
  for (int i = 0; i < 60; ++i) {
    // Since 37 and 61 share no factor, the 60 names are distinct and arrive out of order: V0, V37,
    // V13, V50 and so on. Insertion therefore happens in the middle of the sorted table as well as
    // at its ends.
    std::string name = "V" + std::to_string((i * 37) % 61);
    if (model.count(name)) continue;
    model[name] = Bind(name);
  }
  CheckHeap();
  for (auto& [name, slot] : model) EXPECT_EQ(Search(name, 0), slot) << name;
  EXPECT_EQ(Search("V", 0), 0);
  EXPECT_EQ(Search("V0", 2), -1);  // present at position 0
  // Prefixes sort first.
  EXPECT_LT(Search("V1", 1), Search("V10", 1));
  // Removing names keeps the others findable.
  int removed = 0;
  // Every second name in sorted order goes, so 30 of the 60 are taken from between names that
  // stay. The iterator has to come from erase, because the erased one is no longer valid.
  for (auto it = model.begin(); it != model.end();) {
    if (removed++ % 2 == 0) {
      EXPECT_EQ(var_name_remove(it->second), 1);
      EXPECT_EQ(Search(it->first, 0), 0);
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [name, slot] : model) EXPECT_EQ(Search(name, 0), slot) << name;
  // The numbers behind these names are still 0. Mode 3 keeps them, whereas mode 2 would collect
  // them as unreferenced defaults, so the mode matters to the lookups that follow.
  var_compact(3);
  CheckHeap();
  for (auto& [name, slot] : model) EXPECT_EQ(Search(name, 0), slot) << name;
}

TEST_F(VarStore, StringGrowsInPlaceIntoFollowingFreeBlock) {
  uint16_t a = Bind("A$", REF_STRING);
  uint16_t b = Bind("B$", REF_STRING);
  uint16_t c = Bind("C$", REF_STRING);
  uint32_t block = var_slot_entry(a);
  // Free C$ then B$, whose blocks follow A$'s: B$'s free block takes C$'s in.
  g_var_alloc_release = 0;
  for (uint16_t slot : {c, b}) {
    g_var_alloc_mode = VAR_FREE_BLOCK;
    g_var_alloc_block = var_slot_entry(slot);
    var_alloc();
  }
  // Two string blocks of 52 bytes each are now free. Growing A$ to capacity 96 needs 96 + 20 = 116
  // bytes; its own 52 and the free 104 make 156, which leaves the 40 bytes expected below.
  EXPECT_EQ(g_heap_free, 104u);
  Store(a, std::string(40, 'x'));
  EXPECT_EQ(var_slot_entry(a), block);  // grew in place to capacity 96
  EXPECT_EQ(var_u32(block + VS_CAP), 96u);
  EXPECT_EQ(g_heap_free, 40u);  // the remainder stays a free block
  CheckHeap();
  CheckHeap();
  Store(a, std::string(500, 'y'));  // too big for the free block: moves
  EXPECT_NE(var_slot_entry(a), block);
  EXPECT_EQ(ReadString(a), std::string(500, 'y'));
  CheckHeap();
}

TEST_F(VarStore, ModelOfCreateResizeFreeAndCompaction) {
  // The seed changes on each run, so it is both printed and traced; putting the reported number in
  // its place repeats a failing run.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("var store model seed %u\n", seed);
  std::mt19937 rng(seed);
  // A small partition, so that creates and growth run into compaction.
  Init(24 * 1024);
  std::map<uint16_t, std::string> model;
  std::map<uint16_t, std::string> names;
  int next_name = 0;
  for (int step = 0; step < 3000; ++step) {
    int op = rng() % 10;
    // Of the ten values of op, 0 to 2 create, 3 to 6 store, 7 and 8 free, and 9 compacts. With 40
    // strings alive, 0 to 2 fall through to a store, and with none alive a string is created
    // whatever op is, so the other branches can rely on a non-empty model.
    if ((op < 3 && model.size() < 40) || model.empty()) {
      std::string name = "S" + std::to_string(next_name++) + "$";
      uint16_t slot = Bind(name, REF_STRING);
      ASSERT_NE(slot, 0);
      // A slot handed out while the model still holds it would mean that two variables share
      // storage.
      ASSERT_EQ(model.count(slot), 0u);
      model[slot] = "";
      names[slot] = name;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      uint16_t slot = it->first;
      if (op < 7) {
        std::string v(rng() % 300, static_cast<char>('a' + rng() % 26));
        Store(slot, v);
        it->second = v;
      } else if (op < 9) {
        // The request reads the block offset from the slot, so the slot must still be valid here.
        // Freeing the block does not remove the name, hence the separate var_name_remove. The
        // release word is shared and stays set until changed, so it is put back to 0 for later
        // requests.
        g_var_alloc_mode = VAR_FREE_BLOCK;
        g_var_alloc_release = 1;
        g_var_alloc_block = var_slot_entry(slot);
        var_alloc();
        g_var_alloc_release = 0;
        var_name_remove(slot);
        names.erase(slot);
        model.erase(it);
      } else {
        // Compaction with live strings on the value stack.
        g_vstack_top = g_vstack_base;
        std::vector<std::string> live;
        // Each reference is replaced by its resolved value, so string k ends up in the cell at
        // g_vstack_base[-1 - k]. Compaction may move the text, and reading the cells afterwards
        // shows whether they were adjusted with it.
        for (int k = 0; k < 3 && k < static_cast<int>(model.size()); ++k) {
          auto jt = model.begin();
          std::advance(jt, rng() % model.size());
          PushRef(jt->first, REF_STRING);
          g_vstack_top = var_resolve_ref(g_vstack_top);
          live.push_back(jt->second);
        }
        var_compact(rng() % 2 ? 2 : 3);
        for (size_t k = 0; k < live.size(); ++k) {
          EXPECT_EQ(Text(g_vstack_base[-1 - static_cast<int>(k)]), live[k]);
        }
        g_vstack_top = g_vstack_base;
        // Mode 2 collects empty strings that nothing refers to.
        for (auto jt = model.begin(); jt != model.end();) {
          // The model asks the name table which empty strings went instead of predicting it. A
          // non-empty string that disappeared stays in the model and makes the final comparison
          // fail.
          if (jt->second.empty() && Search(names[jt->first], 0) == 0) {
            names.erase(jt->first);
            jt = model.erase(jt);
          } else {
            ++jt;
          }
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckHeap()) << "step " << step;
  }
  for (auto& [slot, v] : model) {
    EXPECT_EQ(Search(names[slot], 0), slot);
    EXPECT_EQ(ReadString(slot), v) << names[slot];
  }
}

TEST_F(VarStore, CollectionKeepsForVariableAndReferencedOnes) {
  uint16_t i = Bind("I");
  uint16_t j = Bind("J");
  uint16_t k = Bind("K");
  uint16_t s = Bind("S$", REF_STRING);
  uint16_t t = Bind("T$", REF_STRING);
  Store(t, "kept");
  uint32_t f = exec_push_control_frame(CTL_FOR);
  ASSERT_NE(f, 0u);
  ctl_set_u16(f + CTL_FOR_SLOT, i);
  PushRef(k, 0);
  uint32_t chain_before = var_level_free_head();
  EXPECT_EQ(chain_before, 0u);
  var_compact(2);
  CheckHeap();
  EXPECT_EQ(Search("I", 0), i);  // FOR control variable at 0 survives
  EXPECT_EQ(Search("J", 0), 0);  // zero and unreferenced: collected
  EXPECT_EQ(Search("K", 0), k);  // a reference cell on the stack holds it
  EXPECT_EQ(Search("S$", 0), 0);
  EXPECT_EQ(Search("T$", 0), t);
  EXPECT_EQ(ReadString(t), "kept");
  // The freed slots come back lowest first.
  EXPECT_EQ(var_level_free_head(), std::min(j, s));
  g_vstack_top = g_vstack_base;
  exec_pop_control_frame();
  var_compact(2);
  EXPECT_EQ(Search("K", 0), 0);
  EXPECT_EQ(Search("I", 0), 0);
  // Trailing free slots are dropped from the level's count.
  EXPECT_EQ(var_level_slot_count(), static_cast<uint32_t>(t) + 1);
  CheckHeap();
}

TEST_F(VarStore, ResolveArraysWithLowerBounds) {
  uint16_t a = Bind("A", REF_SUBS_MASK);
  // A(2:4, -1:0, 5:7): 3 x 2 x 3 elements.
  uint32_t b = var_create_array(a, false, 18, 2);
  // The last argument gives the first dimension's lower bound, 2, while the other bounds are
  // written by hand below. Extents are upper minus lower bound, so 2:4 is stored as 2. The
  // multipliers are the element counts of the dimensions behind: 2 * 3 = 6 for the first and 3 for
  // the second.
  ASSERT_NE(b, 0u);
  var_set_u32(b + VA_DIMS, 3);
  var_set_u32(b + VA_EXT1, 2);
  var_set_u32(b + VA_LB2, static_cast<uint32_t>(-1));
  var_set_u32(b + VA_EXT2, 1);
  var_set_u32(b + VA_LB3, 5);
  var_set_u32(b + VA_EXT3, 2);
  var_set_u32(b + VA_MUL1, 6);
  var_set_u32(b + VA_MUL2, 3);
  for (int e = 0; e < 18; ++e) {
    val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + b + VA_DATA + 8 * e), 100 + e);
  }
  // Subscripts are pushed first to last with the reference on top, and the reference carries their
  // number in the bits from 7 up. All four cells are consumed and one result is left, which the
  // stack check after the first access confirms.
  auto at = [&](int s1, int s2, int s3) {
    g_vstack_top = g_vstack_base;
    PushInt(s1);
    PushInt(s2);
    PushInt(s3);
    PushRef(a, 3 << 7);
    return Resolve();
  };
  ValueCell c = at(3, 0, 6);  // (1*6 + 1*3 + 1) = 10
  EXPECT_EQ(val_int(&c), 110);
  EXPECT_EQ(g_vstack_top, g_vstack_base - 1);
  EXPECT_EQ(Raised([&] { at(1, 0, 6); }), 42);  // one below the lower bound
  EXPECT_EQ(Raised([&] { at(3, 1, 6); }), 42);  // above the extent
  EXPECT_EQ(Raised([&] { at(3, -2, 6); }), 42);
  EXPECT_EQ(Raised([&] {
              g_vstack_top = g_vstack_base;
              PushInt(3);
              // A decimal in place of an integer subscript gives 41, the error for an unusable
              // value, and not 42, which stands for a subscript outside the bounds or a wrong
              // number of them.
              val_set_decimal(Push(), 5, -1);
              PushInt(6);
              PushRef(a, 3 << 7);
              Resolve();
            }),
            41);
  // Wrong number of subscripts, undimensioned array.
  EXPECT_EQ(Raised([&] {
              g_vstack_top = g_vstack_base;
              PushInt(3);
              PushRef(a, 1 << 7);
              Resolve();
            }),
            42);
  // Binding an array name gives it no storage until it is dimensioned, so the access fails with 47
  // before bounds could matter.
  uint16_t u = Bind("U", REF_SUBS_MASK);
  EXPECT_EQ(Raised([&] {
              g_vstack_top = g_vstack_base;
              PushInt(0);
              PushRef(u, 1 << 7);
              Resolve();
            }),
            47);
}

TEST_F(VarStore, SubstringEdges) {
  uint16_t s = Bind("S$", REF_STRING);
  Store(s, "HELLO");
  struct Case {
    int form;
    int p, n;
    int err;
    const char* text;
  };
  // Positions count from 1 in the five characters of HELLO. Position 6 is just past the end and
  // yields an empty string, while 7 raises 47. With a length, 5,2 would need character 6 and
  // raises 47, yet 9,0 is accepted because nothing is read. Positions below 1 raise 41. An err of
  // -1 marks a case that succeeds.
  const Case cases[] = {
      {1, 1, 0, -1, "HELLO"}, {1, 6, 0, -1, ""},  {1, 7, 0, 47, nullptr}, {1, 0, 0, 41, nullptr},
      {2, 2, 3, -1, "ELL"},   {2, 5, 1, -1, "O"}, {2, 5, 2, 47, nullptr}, {2, 9, 0, -1, ""},
      {2, -1, 1, 41, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.form) + " " + std::to_string(c.p) + "," + std::to_string(c.n));
    auto run = [&] {
      g_vstack_top = g_vstack_base;
      PushInt(c.p);
      if (c.form == 2) PushInt(c.n);
      PushRef(s, REF_STRING | (c.form << 5));
      return Resolve();
    };
    if (c.err >= 0) {
      EXPECT_EQ(Raised([&] { run(); }), c.err);
    } else {
      EXPECT_EQ(Text(run()), c.text);
    }
  }
  // Under IF with IF47 an out-of-range substring is empty.
  g_stmt_opcode = 0x58;
  // Position 7 raised 47 in the table above, so the empty result comes from these two settings
  // alone. Init does not reset g_prm_if47, so it has to be cleared before the test ends or later
  // tests would run with it.
  g_prm_if47 = 1;
  g_vstack_top = g_vstack_base;
  PushInt(7);
  PushRef(s, REF_STRING | (1 << 5));
  EXPECT_EQ(Text(Resolve()), "");
  g_prm_if47 = 0;
  g_stmt_opcode = 0;
}

TEST_F(VarStore, GuardedErrorsLeaveOneCell) {
  uint16_t s = Bind("S$", REF_STRING);
  Store(s, "AB");
  // Under the guard the error is recorded and not thrown, so var_resolve_ref returns normally. It
  // must still leave the stack balanced: the position and the reference go in, and exactly one
  // cell remains for the caller to drop.
  ErrGuard guard;
  g_vstack_top = g_vstack_base;
  PushInt(9);
  PushRef(s, REF_STRING | (1 << 5));
  g_vstack_top = var_resolve_ref(g_vstack_top);
  EXPECT_EQ(guard.result(), 47);
  EXPECT_EQ(g_vstack_top, g_vstack_base - 1);
}

TEST_F(VarStore, InsertAndDeleteArrayElements) {
  uint16_t a = Bind("A$", REF_STRING | REF_SUBS_MASK);
  ASSERT_NE(var_create_array(a, true, 3), 0u);
  // Creating an element sets its capacity only, so the text and its length are written afterwards.
  // The index travels in a shared word and has to be set before each create.
  auto set = [&](int i, const std::string& v) {
    uint32_t arr = var_slot_entry(a);
    g_var_alloc_index = i;
    uint32_t e = var_create_block(a, VAR_ELEMENT, static_cast<uint32_t>(v.size()));
    (void)arr;
    std::memcpy(g_partition_base + e + VS_TEXT, v.data(), v.size());
    var_set_u32(e + VS_LEN, static_cast<uint32_t>(v.size()));
  };
  auto get = [&](int i) {
    g_vstack_top = g_vstack_base;
    PushInt(i);
    PushRef(a, REF_STRING | (1 << 7));
    return Text(Resolve());
  };
  set(0, "zero");
  set(1, "one");
  set(2, "two");
  g_var_alloc_mode = VAR_INSERT;
  g_var_alloc_block = var_slot_entry(a);
  // Twenty elements go in before index 1: the count rises from 3 to 23, zero stays at 0, and one
  // and two move to 21 and 22. The delete then removes 21 from index 0, that is zero and the
  // twenty empty ones, leaving one and two at 0 and 1.
  g_var_alloc_dims = 20;  // more than the spare elements: rebuilt
  g_var_alloc_index = 1;
  var_alloc();
  CheckHeap();
  EXPECT_EQ(var_u32(var_slot_entry(a) + VA_COUNT), 23u);
  EXPECT_EQ(get(0), "zero");
  EXPECT_EQ(get(1), "");
  EXPECT_EQ(get(21), "one");
  EXPECT_EQ(get(22), "two");
  g_var_alloc_mode = VAR_DELETE;
  // The block is read from the slot again because the insert rebuilt the array, which may have
  // moved it.
  g_var_alloc_block = var_slot_entry(a);
  g_var_alloc_dims = 21;
  g_var_alloc_index = 0;
  var_alloc();
  EXPECT_EQ(var_u32(var_slot_entry(a) + VA_COUNT), 2u);
  EXPECT_EQ(get(0), "one");
  EXPECT_EQ(get(1), "two");
  // Each element block records its own index, so shifting the offsets in the array is not enough.
  // The block of one must change from 21 to 0.
  EXPECT_EQ(var_u16(var_u32(var_slot_entry(a) + VA_DATA) + VB_SLOT), 0);  // renumbered
  var_compact(3);  // spare trimmed to 16
  CheckHeap();
  EXPECT_EQ(var_u32(var_slot_entry(a) + VA_SPARE), 16u);
  EXPECT_EQ(get(1), "two");
}

TEST_F(VarStore, ExhaustedPartitionRaises33AndReleasesTheSlot) {
  Init(8 * 1024);
  uint16_t s = Bind("S$", REF_STRING);
  EXPECT_EQ(Raised([&] { Store(s, std::string(6000, 'z')); }), 33);
  uint32_t before = var_level_slot_count();
  uint16_t t = var_new_slot();
  // The slot is taken before the create fails. It returns to the free chain but remains in the
  // level's count, so the count is one higher than before and the chain starts at t.
  EXPECT_EQ(Raised([&] { var_create_block(t, VAR_STRING, 6000); }), 33);
  EXPECT_EQ(var_level_free_head(), t);  // the failed create gave the slot back
  EXPECT_EQ(var_level_slot_count(), before + 1);
  CheckHeap();
}

// A number made between statements takes a short road when the tail has
// room; the heap, the string area, the allocator's words and every byte
// of the variables must end as the full create leaves them, through
// frees, a string area in use and the compactions of a nearly full
// partition (free-memory figures a program reads come from them).
TEST_F(VarStore, ANumberMadeByEitherRoadLeavesTheSameHeap) {
  // Beside the heap bytes this holds the allocator's own result words, so a difference that later
  // requests would see is caught even when the blocks look the same.
  struct Snapshot {
    uint32_t tail, free, str_base, str_top, need, block, slot_count;
    std::vector<uint8_t> bytes;
    bool operator==(const Snapshot&) const = default;
  };
  // Both runs start from a fresh 8 KB partition and depend on the step number alone, with no
  // random input. Snapshots with the same index are therefore directly comparable.
  auto run = [&](bool full_road) {
    Init(8 * 1024);
    std::vector<Snapshot> seen;
    std::vector<uint16_t> live;
    for (int step = 0; step < 900; ++step) {
      if (step % 7 == 3) {
        // A string value left in the work area between two makes.
        g_vstack_top = g_vstack_base;
        // The text stays in the string area although no cell refers to it once the stack is
        // emptied. A make must then cope with an area in use under an empty stack.
        val_set_string(Push(), "WORK", 4);
        g_vstack_top = g_vstack_base;
      }
      if (live.size() > 40) {
        // Free one made earlier, as the return of a level does.
        const uint16_t s = live[static_cast<size_t>(step) % live.size()];
        live.erase(std::find(live.begin(), live.end(), s));
        g_var_alloc_mode = VAR_FREE_BLOCK;
        g_var_alloc_block = var_slot_entry(s);
        g_var_alloc_release = 1;
        var_alloc();
        g_var_alloc_release = 0;
      }
      const uint16_t slot = var_level_free_head() != 0 ? var_level_free_head() : var_new_slot();
      // The entry of a free slot holds the next free slot, so the chain head is advanced before
      // the entry is cleared on the next line. In the other order the rest of the chain would be
      // lost.
      if (slot == var_level_free_head()) var_set_level_free_head(var_slot_entry(slot));
      var_set_slot_entry(slot, 0);
      const uint8_t int_flag = step % 5 == 0 ? 1 : 0;
      uint32_t b = 0;
      if (full_road) {
        g_var_alloc_mode = VAR_CREATE;
        g_var_alloc_type = VAR_NUMBER;
        g_var_alloc_name = slot;
        g_var_alloc_dims = 0;
        g_var_alloc_int_flag = int_flag;
        g_var_alloc_block_size = 0;
        g_var_alloc_string_mark = 0;
        var_alloc();
        b = g_var_alloc_block;
      } else {
        b = var_create_block(slot, VAR_NUMBER, 0, int_flag);
      }
      EXPECT_NE(b, 0u) << step;
      live.push_back(slot);
      seen.push_back({g_heap_tail, g_heap_free, g_strarea_base, g_strarea_top, g_var_alloc_need, g_var_alloc_block,
                      var_level_slot_count(),
                      std::vector<uint8_t>(g_partition_base + g_heap_base, g_partition_base + g_heap_tail)});
      CheckHeap();
    }
    return seen;
  };
  const std::vector<Snapshot> full = run(true);
  const std::vector<Snapshot> short_road = run(false);
  ASSERT_EQ(full.size(), short_road.size());
  bool compacted = false;
  for (size_t i = 0; i < full.size(); ++i) {
    EXPECT_TRUE(full[i] == short_road[i]) << "step " << i;
    // A tail lower than after the previous make is taken as the sign of a compaction. Without the
    // check below, the comparison could pass while never reaching the nearly full partition it is
    // meant to cover.
    if (i > 0 && full[i].tail < full[i - 1].tail) compacted = true;
  }
  EXPECT_TRUE(compacted);  // the partition filled and the full road compacted
}

}  // namespace

namespace {

class VarFields : public VarStore {};

TEST_F(VarFields, StringReadAsNumericFieldAndAlias) {
  uint16_t s = Bind("R$", REF_STRING);
  Store(s, std::string("\x01\x00\xFF\xFE" "12", 6));
  // Three subscripts on a string slot, without the string flag, ask for a numeric field: position,
  // length and conversion code. Bytes 01 00 under code 1 give 256. FF FE gives -2 under code 1 and
  // 65534 under code 2. Code 3 puts FF before 01, making FF01, which is -255. Code 0 reads the
  // characters 12 as a number.
  auto field = [&](int p, int n, int code) {
    g_vstack_top = g_vstack_base;
    PushInt(p);
    PushInt(n);
    PushInt(code);
    PushRef(s, 3 << 7);
    return Resolve();
  };
  ValueCell c = field(1, 2, 1);
  EXPECT_EQ(val_int(&c), 256);
  c = field(3, 2, 1);
  EXPECT_EQ(val_int(&c), -2);
  c = field(3, 2, 2);  // unsigned
  EXPECT_EQ(val_int(&c), 65534);
  c = field(1, 1, 3);  // 0xFF put in front
  EXPECT_EQ(val_int(&c), -255);
  c = field(5, 2, 0);  // numeric text
  EXPECT_EQ(val_int(&c), 12);
  // Two bytes from position 6 would end at 7, one past the six stored.
  EXPECT_EQ(Raised([&] { field(6, 2, 1); }), 47);
  // A field alias: a numeric variable viewing bytes 1-2 of R$ as binary.
  uint16_t a = var_new_slot();
  uint32_t b = var_create_block(a, VAR_ALIAS, 0);
  ASSERT_NE(b, 0u);
  // The alias names its target by slot and keeps no bytes of its own. The window is checked when
  // it is resolved, so moving it to position 6 is accepted here and raises 47 only on the next
  // read.
  var_set_u16(b + VAL_TARGET, s);
  g_partition_base[b + VAL_CONV] = 1;
  var_set_u32(b + VAL_POS, 1);
  var_set_u32(b + VAL_LEN, 2);
  g_vstack_top = g_vstack_base;
  PushRef(a, 0);
  c = Resolve();
  EXPECT_EQ(val_int(&c), 256);
  var_set_u32(b + VAL_POS, 6);  // the window passes the string's end
  g_vstack_top = g_vstack_base;
  PushRef(a, 0);
  EXPECT_EQ(Raised([&] { Resolve(); }), 47);
}

}  // namespace

namespace {

class VarModel : public VarStore {
 protected:
  // An offset of 0 means the element has no block yet, so one is created. A block that is too
  // small is resized, which may move it; its offset is then read again through the array's slot.
  // Text that fits is simply overwritten.
  void SetElement(uint16_t arr_slot, uint32_t i, const std::string& v) {
    uint32_t arr = var_slot_entry(arr_slot);
    uint32_t e = var_u32(arr + VA_DATA + 4 * i);
    auto len = static_cast<uint32_t>(v.size());
    if (e == 0) {
      g_var_alloc_index = i;
      e = var_create_block(arr_slot, VAR_ELEMENT, len);
    } else if (var_u32(e + VS_CAP) < len) {
      g_var_alloc_mode = VAR_RESIZE;
      g_var_alloc_type = VAR_ELEMENT;
      g_var_alloc_block = e;
      g_var_alloc_dims = len;
      var_alloc();
      e = var_u32(var_slot_entry(arr_slot) + VA_DATA + 4 * i);
    }
    std::memcpy(g_partition_base + e + VS_TEXT, v.data(), len);
    var_set_u32(e + VS_LEN, len);
  }
  std::string Element(uint16_t arr_slot, int32_t i) {
    g_vstack_top = g_vstack_base;
    PushInt(i);
    PushRef(arr_slot, REF_STRING | (1 << 7));
    return Text(Resolve());
  }
  // Without an index this reads a scalar; with one it pushes a single subscript first. The default
  // of -1 works as the marker because the arrays in this suite start at 0.
  int32_t Number(uint16_t slot, int32_t i = -1) {
    g_vstack_top = g_vstack_base;
    if (i >= 0) PushInt(i);
    PushRef(slot, i >= 0 ? (1 << 7) : 0);
    ValueCell c = Resolve();
    EXPECT_EQ(c.kind, VALUE_INT);
    return val_int(&c);
  }
  void SetNumber(uint32_t cell_offset, int32_t v) {
    val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + cell_offset), v);
  }
  void InsertDelete(uint16_t slot, bool insert, uint32_t pos, uint32_t n) {
    g_var_alloc_mode = insert ? VAR_INSERT : VAR_DELETE;
    g_var_alloc_block = var_slot_entry(slot);
    g_var_alloc_index = pos;
    g_var_alloc_dims = n;
    var_alloc();
  }
};

// Numbers, string arrays and numeric arrays beside a model: element
// growth, insertion and deletion move blocks; compaction slides them.
TEST_F(VarModel, ArraysAndNumbersBesideAModel) {
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("array model seed %u\n", seed);
  std::mt19937 rng(seed);
  Init(48 * 1024);
  uint16_t sa = Bind("SA$", REF_STRING | REF_SUBS_MASK);
  uint16_t na = Bind("NA", REF_SUBS_MASK);
  ASSERT_NE(var_create_array(sa, true, 4), 0u);
  ASSERT_NE(var_create_array(na, false, 4), 0u);
  std::vector<std::string> strings(4);
  std::vector<int32_t> numbers(4, 0);
  std::map<uint16_t, int32_t> scalars;
  auto text = [&](size_t n) { return std::string(n, static_cast<char>('A' + rng() % 26)); };
  for (int step = 0; step < 2000; ++step) {
    // Branches whose size limit is reached fall through to a later one that shrinks: with 60 or
    // more strings op 3 deletes elements, with 80 or more numbers op 5 does, and with 50 scalars
    // ops 8 and 9 free one. The model therefore stays bounded over the 2000 steps.
    int op = rng() % 12;
    if (op < 3 && !strings.empty()) {
      uint32_t i = rng() % strings.size();
      std::string v = text(1 + rng() % 120);
      SetElement(sa, i, v);
      strings[i] = v;
    } else if (op < 4 && strings.size() < 60) {
      uint32_t pos = rng() % (strings.size() + 1), n = 1 + rng() % 20;
      InsertDelete(sa, true, pos, n);
      strings.insert(strings.begin() + pos, n, "");
    } else if (op < 5 && strings.size() > 1) {
      uint32_t pos = rng() % strings.size(), n = 1 + rng() % (strings.size() - pos);
      // At least one element is left in the array. With four elements, pos 0 and n 4, the delete
      // takes three.
      if (n == strings.size()) --n;
      InsertDelete(sa, false, pos, n);
      strings.erase(strings.begin() + pos, strings.begin() + pos + n);
    } else if (op < 6 && numbers.size() < 80) {
      uint32_t pos = rng() % (numbers.size() + 1), n = 1 + rng() % 30;
      InsertDelete(na, true, pos, n);
      numbers.insert(numbers.begin() + pos, n, 0);
    } else if (op < 7 && numbers.size() > 1) {
      uint32_t pos = rng() % numbers.size(), n = 1 + rng() % (numbers.size() - pos);
      if (n == numbers.size()) --n;
      InsertDelete(na, false, pos, n);
      numbers.erase(numbers.begin() + pos, numbers.begin() + pos + n);
    } else if (op < 8) {
      uint32_t i = rng() % numbers.size();
      int32_t v = static_cast<int32_t>(rng());
      // The address is worked out from the slot on each write, since the steps in between may have
      // moved the array.
      SetNumber(var_slot_entry(na) + VA_DATA + 8 * i, v);
      numbers[i] = v;
    } else if (op < 10 && scalars.size() < 50) {
      std::string name = "N" + std::to_string(step);
      uint16_t slot = Bind(name);
      ASSERT_NE(slot, 0);
      int32_t v = 1 + static_cast<int32_t>(rng() % 100000);
      SetNumber(var_slot_entry(slot) + VN_CELL, v);
      scalars[slot] = v;
    } else if (op < 11 && !scalars.empty()) {
      auto it = scalars.begin();
      std::advance(it, rng() % scalars.size());
      g_var_alloc_mode = VAR_FREE_BLOCK;
      g_var_alloc_release = 1;
      g_var_alloc_block = var_slot_entry(it->first);
      var_alloc();
      g_var_alloc_release = 0;
      var_name_remove(it->first);
      scalars.erase(it);
    } else {
      // Only modes 1 and 3 are used here. The model has no way to forget a variable that
      // compaction removed, so the collecting mode 2 would not fit it.
      var_compact(rng() % 2 ? 1 : 3);
    }
    ASSERT_NO_FATAL_FAILURE(CheckHeap()) << "step " << step;
    // The heap's structure is checked after each step, but values are compared only every 50 steps
    // and after the last, because that reads every element through the value stack.
    if (step % 50 == 0 || step == 1999) {
      ASSERT_EQ(var_u32(var_slot_entry(sa) + VA_COUNT), strings.size());
      for (size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(Element(sa, static_cast<int32_t>(i)), strings[i]) << i;
      for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(Number(na, static_cast<int32_t>(i)), numbers[i]) << i;
      for (auto& [slot, v] : scalars) ASSERT_EQ(Number(slot), v);
    }
  }
}

}  // namespace

namespace {

TEST_F(VarStore, NewStringAdoptsTheValueInPlace) {
  uint16_t s = var_new_slot();
  g_vstack_top = g_vstack_base;
  // Adoption needs the text at the very start of the string area, so the area is emptied first and
  // the assertion below confirms where the text landed.
  g_strarea_top = g_strarea_base;
  ValueCell value;
  val_set_string(&value, "adopted text", 12);
  ASSERT_EQ(value.low, g_strarea_base);
  g_var_alloc_mode = VAR_CREATE;
  g_var_alloc_type = VAR_STRING;
  g_var_alloc_name = s;
  g_var_alloc_dims = 12;
  g_var_alloc_string_mark = value.low;
  var_alloc();
  EXPECT_EQ(g_var_alloc_adopted, 1);
  uint32_t b = var_slot_entry(s);
  // The new block is laid so that its text begins where the value already was, with its header in
  // the gap kept between the heap tail and the string area. The area's base then moves up to leave
  // the same 20 bytes above the new tail.
  EXPECT_EQ(b + VS_TEXT, value.low);  // the bytes were not copied
  EXPECT_EQ(std::memcmp(g_partition_base + b + VS_TEXT, "adopted text", 12), 0);
  EXPECT_EQ(g_strarea_base, g_heap_tail + 20);
  // With a string cell on the stack nothing is adopted: the area moves up
  // and the cell follows it.
  g_var_alloc_string_mark = 0;
  ValueCell* live = g_vstack_base - 1;
  val_set_string(live, "live", 4);
  // Lowering the top to this cell is what makes it a live value; beyond the top it would not count
  // as being on the stack.
  g_vstack_top = live;
  uint16_t t = var_new_slot();
  g_var_alloc_string_mark = live->low;
  var_create_block(t, VAR_STRING, 4);
  g_var_alloc_mode = VAR_CREATE;
  g_var_alloc_type = VAR_STRING;
  g_var_alloc_name = t;
  g_var_alloc_dims = 4;
  g_var_alloc_string_mark = live->low;
  var_alloc();
  EXPECT_EQ(g_var_alloc_adopted, 0);
  EXPECT_EQ(Text(*live), "live");
  EXPECT_GE(live->low, g_heap_tail + 20);
  CheckHeap();
}

// The deciding point is storage and not content: DIMMED has only zero elements and is kept, while
// ARR was bound but never dimensioned and loses its name.
TEST_F(VarStore, CollectionDropsUndimensionedArrayNames) {
  uint16_t a = Bind("ARR", REF_SUBS_MASK);
  uint16_t b = Bind("DIMMED", REF_SUBS_MASK);
  ASSERT_NE(var_create_array(b, false, 3), 0u);
  EXPECT_EQ(var_slot_entry(a), 0u);  // bound, no storage
  var_compact(2);
  EXPECT_EQ(Search("ARR", 0), 0);
  EXPECT_EQ(Search("DIMMED", 0), b);
  // System arrays stay even while empty.
  EXPECT_NE(var_slot_entry(6), 0u);
  CheckHeap();
}

}  // namespace

namespace {

TEST_F(VarStore, ClearModeResetsToDefaults) {
  uint16_t s = Bind("C$", REF_STRING);
  Store(s, "text");
  uint16_t n = Bind("CN");
  val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(n) + VN_CELL), 12);
  uint16_t a = Bind("CA", REF_SUBS_MASK);
  var_create_array(a, false, 10);
  // The three kinds clear differently: the string becomes empty, the number 0, and the array loses
  // its dimensions while its slot still leads to a block.
  for (uint16_t slot : {s, n, a}) {
    g_var_alloc_mode = VAR_CLEAR;
    g_var_alloc_block = var_slot_entry(slot);
    var_alloc();
  }
  EXPECT_EQ(ReadString(s), "");
  g_vstack_top = g_vstack_base;
  PushRef(n, 0);
  ValueCell c = Resolve();
  EXPECT_EQ(val_int(&c), 0);
  EXPECT_EQ(var_u32(var_slot_entry(a) + VA_DIMS), 0u);  // undimensioned
  CheckHeap();
  // The tables cannot be cleared: 65535, seen as -1 under the guard.
  ErrGuard guard;
  g_var_alloc_mode = VAR_CLEAR;
  g_var_alloc_block = g_var_slots;
  var_alloc();
  EXPECT_EQ(guard.result(), -1);
}

TEST_F(VarStore, TrimmingCompactionGivesBackTableSpace) {
  std::vector<uint16_t> slots;
  for (int i = 0; i < 200; ++i) slots.push_back(Bind("NAME" + std::to_string(i)));
  EXPECT_GE(var_highest_slot(), 208u);
  uint32_t names_before = var_block_size(g_var_names);
  // Values that are not defaults keep the first ten alive.
  for (int i = 0; i < 10; ++i) {
    // The values start at 1 because a 0 in the first variable would count as a default and be
    // collected with the other 190.
    val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(slots[i]) + VN_CELL), i + 1);
  }
  var_compact(2);
  CheckHeap();
  uint32_t used = var_level_slot_count();
  EXPECT_EQ(used, static_cast<uint32_t>(slots[9]) + 1);  // trailing free slots dropped
  // Adding 256 and rounding down to a multiple of 256 leaves at least one spare entry. With 30
  // slots in use, 120 + 256 = 376 becomes 256, or 268 with the header; with exactly 64, 256 + 256
  // stays 512, or 524 in all.
  EXPECT_EQ(var_block_size(g_var_slots), ((used * 4 + 256) & ~255u) + 12);
  EXPECT_LT(var_block_size(g_var_names), names_before);
  EXPECT_LE(var_u32(g_var_names + VAR_NT_FREE), 128u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Search("NAME" + std::to_string(i), 0), slots[i]);
  // Names bound after the trim grow the tables again.
  for (int i = 0; i < 100; ++i) Bind("LATER" + std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_NE(Search("LATER" + std::to_string(i), 0), 0);
  CheckHeap();
}

TEST_F(VarStore, SavedSlotBlockFailsQuietly) {
  Init(8 * 1024);
  uint16_t slot = var_new_slot();
  uint32_t count = var_level_slot_count();
  g_var_alloc_mode = VAR_CREATE;
  g_var_alloc_type = VAR_SAVED_SLOTS;
  g_var_alloc_name = slot;
  // 4000 slots of 2 bytes and the 12-byte header come to 8012 bytes, which cannot fit in 8192
  // beside the system blocks. Unlike a failed string create, which raises 33, this type reports
  // failure through the mode and block words, so its caller must test them.
  g_var_alloc_dims = 4000;  // more than the partition holds
  var_alloc();
  EXPECT_EQ(g_var_alloc_mode, VAR_RELEASE);  // left for the caller to test
  EXPECT_EQ(g_var_alloc_block, 0u);
  EXPECT_EQ(var_level_slot_count(), count);
  g_var_alloc_dims = 6;
  // Only the mode and the size are set again: the failed request replaced the mode with
  // VAR_RELEASE, while the type and the slot are still in their words.
  g_var_alloc_mode = VAR_CREATE;
  var_alloc();
  uint32_t b = g_var_alloc_block;
  ASSERT_NE(b, 0u);
  EXPECT_EQ(var_block_size(b), 24u);  // 12 + 6 slots of 2 bytes
  EXPECT_EQ(var_u32(b + 8), 6u);
}

}  // namespace

namespace {

// A level's return frees its number and string blocks: the last block of
// the heap gives the tail back only while nothing can point above it, and
// any other block becomes a free block as before.
TEST(VarStoreLevelFree, TheLastBlockGivesTheTailBackOnlyWhenNothingPointsAboveIt) {
  struct Case {
    const char* what;
    bool last;        // free the heap's last block (else the one before it)
    bool work_text;   // a string left in the work area
    bool stack_cell;  // a value left on the stack
    bool gives_back;
  };
  const Case cases[] = {
      {"last block, all quiet", true, false, false, true},
      {"last block, text in the work area", true, true, false, false},
      {"last block, a value on the stack", true, false, true, false},
      {"a block before the last", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> ctl(4096, 0);
    val_session_init(64 * 1024, 4096, 0);
    exec_ctl_init(ctl.data(), 4096);
    g_err_guard = 0;
    g_in_called_program = 0;
    var_heap_init(4);
    const auto bind = [](const char* n, uint16_t flags) {
      return var_bind_name(reinterpret_cast<const uint8_t*>(n), 2, flags, 0);
    };
    const uint16_t x = bind("X$", REF_STRING);
    const uint16_t y = bind("Y", 0);
    const uint32_t xb = var_slot_entry(x), yb = var_slot_entry(y);
    // The cases rely on this layout: the block of Y is the last in the heap and that of X$ lies
    // directly before it. A change in how blocks are placed would make the choice of slot below
    // meaningless.
    ASSERT_EQ(yb + var_block_size(yb), g_heap_tail);
    ASSERT_EQ(xb + var_block_size(xb), yb);
    const uint32_t tail = g_heap_tail, free_before = g_heap_free;
    const uint16_t slot = c.last ? y : x;
    const uint32_t block = c.last ? yb : xb;
    const uint32_t size = var_block_size(block);
    g_vstack_top = g_vstack_base;
    // Either flag puts text in the string area. For work_text the stack is emptied again, leaving
    // text without a cell; for stack_cell the cell stays as well.
    if (c.work_text || c.stack_cell) val_set_string(--g_vstack_top, "WORK", 4);
    if (!c.stack_cell) g_vstack_top = g_vstack_base;

    var_free_level_block(slot);

    EXPECT_EQ(var_slot_entry(slot), 0u);
    if (c.gives_back) {
      EXPECT_EQ(g_heap_tail, block);
      // The bytes given back leave the heap altogether, so they are not added to the free total.
      // In the other cases the block stays inside the heap and its whole size is added.
      EXPECT_EQ(g_heap_free, free_before);
      EXPECT_EQ(g_strarea_base, g_heap_tail + 20);
      EXPECT_EQ(g_strarea_top, g_strarea_base);
    } else {
      EXPECT_EQ(g_heap_tail, tail);
      EXPECT_EQ(var_block_type(block), VAR_FREE);
      EXPECT_EQ(g_heap_free, free_before + size);
    }
    // The heap still tiles, and a number made next starts at zero.
    g_vstack_top = g_vstack_base;
    uint32_t b = g_heap_base, free = 0;
    while (b < g_heap_tail) {
      if (var_block_type(b) == VAR_FREE) free += var_block_size(b);
      b += var_block_size(b);
    }
    EXPECT_EQ(b, g_heap_tail);
    EXPECT_EQ(free, g_heap_free);
    // The new number may be placed over bytes that were just freed or held text, so reading 0
    // shows that the create clears its cell.
    const uint16_t z = bind("Z", 0);
    g_vstack_top = g_vstack_base;
    var_make_ref(--g_vstack_top, 0, z);
    const ValueCell* v = var_resolve_ref(g_vstack_top);
    EXPECT_EQ(val_int(v), 0);
    g_vstack_top = g_vstack_base;
    var_heap_reset();
    val_session_free();
  }
}

}  // namespace
