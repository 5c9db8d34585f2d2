/*
 * Checks the byte-level helpers and the block allocator that hands out zero-filled memory. The
 * helper tests work on local buffers and literals and are independent of each other. The allocator
 * tests share global state: the block list, the budget, the failure counter and the I/O buffer,
 * which is itself a block on that list. The fixture therefore clears this state after each test.
 * Running out of memory shows as a null pointer, or as error 32 from the I/O buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "values/values.h"

namespace {

// The const is cast away just to fit the parameter types; a literal must not be written to, so
// pass it as a searched or source area.
uint8_t* u8(const char* s) { return reinterpret_cast<uint8_t*>(const_cast<char*>(s)); }

TEST(BytePrimitives, SearchesPointOnePastOrOneBelowTheHit) {
  // A backward search that hits the first byte returns the address below it. The "_" gives that
  // address a byte within the same literal.
  const char* s = "_xAyAz";  // the searched area starts after "_"
  uint8_t* p = u8(s) + 1;
  EXPECT_EQ(mem_find_byte('x', p, 5), p + 1);
  EXPECT_EQ(mem_find_byte('A', p, 5), p + 2);
  EXPECT_EQ(mem_find_byte('q', p, 5), nullptr);
  EXPECT_EQ(mem_find_byte('x', p, 0), nullptr);
  // Backward searches take the address of the last byte and the length, so the range here is p to
  // p + 4.
  EXPECT_EQ(mem_rfind_byte('z', p + 4, 5), p + 3);
  EXPECT_EQ(mem_rfind_byte('A', p + 4, 5), p + 2);
  EXPECT_EQ(mem_rfind_byte('x', p + 4, 5), p - 1);
  EXPECT_EQ(mem_rfind_byte('z', p + 3, 4), nullptr);  // z lies outside the range
}

TEST(BytePrimitives, SkipsAndThresholdSearch) {
  uint8_t* blanks = u8("   A");
  // The first other byte is the A at index 3, and the result points one past it. An area holding
  // nothing but the skipped byte gives null, just like an empty one.
  EXPECT_EQ(mem_skip_byte(' ', blanks, 4), blanks + 4);
  EXPECT_EQ(mem_skip_byte(' ', u8("    "), 4), nullptr);
  EXPECT_EQ(mem_skip_byte(' ', blanks, 0), nullptr);
  uint8_t* trailing = u8("AB  ");
  EXPECT_EQ(mem_rskip_byte(' ', trailing + 3, 4), trailing);
  EXPECT_EQ(mem_rskip_byte(' ', u8("    ") + 3, 4), nullptr);

  uint8_t* mixed = u8("\x01\x7F\x80\xFF");
  EXPECT_EQ(mem_find_byte_at_least(0x80, mixed, 4), mixed + 3);  // unsigned
  EXPECT_EQ(mem_find_byte_at_least(0x01, mixed, 4), mixed + 1);
  EXPECT_EQ(mem_find_byte_at_least(0x00, mixed, 0), nullptr);
  uint8_t* low = u8("\x01\x02");
  EXPECT_EQ(mem_find_byte_at_least(0x03, low, 2), nullptr);
}

TEST(BytePrimitives, ComparesAndMismatchIndexes) {
  // Both index columns start at 0 and use -1 for equal areas; rmismatch counts from the last byte.
  // ABC and ABD thus differ at 2 from the front and at 0 from the back.
  struct Case {
    std::string a, b;
    int compare;
    long mismatch, rmismatch, nocase;
  } cases[] = {
      {"", "", 0, -1, -1, -1},
      {"ABC", "ABC", 0, -1, -1, -1},
      {"ABC", "ABD", -1, 2, 0, 2},
      {"XBC", "ABC", 1, 0, 2, 0},
      {"abc", "ABC", 1, 0, 0, -1},
      {"a\x80", "a\x7F", 1, 1, 0, 1},  // unsigned bytes
      {"[", "{", -1, 0, 0, 0},         // only letters fold
      {"0123456789abcdefXhij", "0123456789abcdefYhij", -1, 16, 3, 16},
      {"Q0123456789abcdefghij", "R0123456789abcdefghij", -1, 0, 20, 0},
  };
  for (const Case& c : cases) {
    size_t n = c.a.size();
    EXPECT_EQ(mem_compare(c.a.data(), c.b.data(), n), c.compare) << c.a;
    EXPECT_EQ(mem_mismatch(c.a.data(), c.b.data(), n), c.mismatch) << c.a;
    EXPECT_EQ(mem_rmismatch(c.a.data() + n - 1, c.b.data() + n - 1, n), c.rmismatch) << c.a;
    EXPECT_EQ(mem_mismatch_nocase(c.a.data(), c.b.data(), n), c.nocase) << c.a;
  }
}

// When one text is the start of the other, the shorter is the lower; otherwise the first differing
// byte decides, whatever the lengths. Swapping the operands must flip the sign.
TEST(BytePrimitives, CountedCompare) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"AB", "ABC", -1}, {"AB", "AB", 0}, {"B", "ABC", 1}, {"", "", 0}, {"", "A", -1}, {"\xFF", "A", 1},
  };
  for (const Case& c : cases) {
    auto la = static_cast<uint16_t>(std::strlen(c.a));
    auto lb = static_cast<uint16_t>(std::strlen(c.b));
    EXPECT_EQ(mem_compare_counted(c.a, la, c.b, lb), c.result) << c.a << " " << c.b;
    EXPECT_EQ(mem_compare_counted(c.b, lb, c.a, la), -c.result) << c.a << " " << c.b;
  }
}

TEST(BytePrimitives, CopiesFillsAndStores) {
  uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i);
  // The source comes first and the target second. Copying upward from the lowest byte suits a
  // target below its source, since each byte is read before it is overwritten.
  mem_copy(buf + 2, buf, 7);  // down over an overlap
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{2, 3, 4, 5, 6, 7, 8, 7}));

  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i);
  // Both pointers name the last byte: indexes 0 to 9 move to 3 to 12. Starting at the top keeps
  // the overlap intact, and bytes 0 to 2 and 13 stay as they were.
  mem_copy_backward(buf + 9, buf + 12, 10);  // open a gap of 3 at the front
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 14),
            (std::vector<uint8_t>{0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13}));

  uint8_t dst[8] = {};
  mem_copy_dwords(u8("ABCDEFG"), dst, 7);  // one whole word only
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 8), std::string("ABCD\0\0\0\0", 8));

  mem_fill(0xEE, dst, 8);
  // Seven bytes hold one whole word, so bytes 4 to 6 are left alone, while mem_zero counts single
  // bytes.
  mem_zero_dwords(dst, 7);
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(dst[4], 0xEE);
  mem_zero(dst, 5);
  EXPECT_EQ(dst[4], 0);
  EXPECT_EQ(dst[5], 0xEE);

  uint8_t be[5] = {};
  // The highest byte is stored first, and the returned address is where the next store would go.
  EXPECT_EQ(mem_store_be_dword(be, 0x01020304), be + 4);
  EXPECT_EQ(std::vector<uint8_t>(be, be + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0}));
}

// With an odd number of digits the first one forms a byte of its own, so ABC becomes 0A BC. The
// bytes overwrite the text from its start, and the returned end gives their number.
TEST(BytePrimitives, HexToBytesInPlace) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"ABC", {0x0A, 0xBC}},
      {"", {}},
      {"09AF", {0x09, 0xAF}},
      {"F", {0x0F}},
  };
  for (Case& c : cases) {
    std::string t = c.text;
    uint8_t* p = reinterpret_cast<uint8_t*>(t.data());
    uint8_t* end = mem_hex_to_bytes(p, t.size());
    EXPECT_EQ(std::vector<uint8_t>(p, end), c.bytes) << c.text;
  }
  // Lowercase digits are refused as well.
  for (const char* bad : {"0a", "G0", "1 ", "-1"}) {
    std::string t = bad;
    uint8_t* p = reinterpret_cast<uint8_t*>(t.data());
    try {
      mem_hex_to_bytes(p, t.size());
      ADD_FAILURE() << bad;
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, 26);
    }
    uint8_t* end = nullptr;
    // Without a guard the error is thrown, as above. Under a guard the call returns normally, here
    // with the start address, meaning zero bytes.
    EXPECT_EQ(err_guarded([&] { end = mem_hex_to_bytes(p, t.size()); }), 26);
    EXPECT_EQ(end, p);
    EXPECT_EQ(t, bad);  // nothing decoded
  }
}

// For addition, bit 0 is the carry and bit 1 the signed overflow. Subtraction computes the second
// operand minus the first and sets 0xFF on signed overflow, otherwise 0.
TEST(BytePrimitives, AddAndSubtractFlags) {
  struct Case {
    uint32_t a, b, sum;
    uint8_t add_flags;
    uint32_t diff;  // b - a
    uint8_t sub_flags;
  } cases[] = {
      {1, 2, 3, 0, 1, 0},
      {0x7FFFFFFF, 1, 0x80000000, 2, 0x80000002, 0},     // MAX + 1 overflows; 1 - MAX fits
      {0xFFFFFFFF, 1, 0, 1, 2, 0},                        // -1 + 1: carry only
      {0x80000000, 0x80000000, 0, 3, 0, 0},               // both negative: overflow + carry
      {1, 0x80000000, 0x80000001, 0, 0x7FFFFFFF, 0xFF},   // MIN - 1 overflows
      {0x80000000, 0, 0x80000000, 0, 0x80000000, 0xFF},   // 0 - MIN overflows
  };
  for (const Case& c : cases) {
    // The preset value shows that the flag is written even when the result is 0.
    uint8_t f = 0x55;
    EXPECT_EQ(num_add_flags(c.a, c.b, &f), c.sum);
    EXPECT_EQ(f, c.add_flags) << c.a << "+" << c.b;
    f = 0x55;
    EXPECT_EQ(num_sub_flags(c.a, c.b, &f), c.diff);
    EXPECT_EQ(f, c.sub_flags) << c.b << "-" << c.a;
  }
}

TEST(BytePrimitives, Crc16) {
  EXPECT_EQ(buf_crc16_update("123456789", 9, 0), 0xBB3D);
  // Continuing over two pieces equals one pass.
  EXPECT_EQ(buf_crc16_update("6789", 4, buf_crc16_update("12345", 5, 0)), 0xBB3D);
  EXPECT_EQ(buf_crc16_update("", 0, 0x1234), 0x1234);
}

class Allocator : public ::testing::Test {
 protected:
  void TearDown() override {
    // The failure counter and the budget are global, so a value left set would make allocations in
    // a later test fail.
    mem_fail_nth_alloc(0);
    mem_set_budget(0);
    mem_free_all();
  }
};

TEST_F(Allocator, SizesAreRoundedAndBlocksZeroFilled) {
  struct Case {
    size_t request;
    uint32_t capacity;
  } cases[] = {{0, 16}, {1, 144}, {128, 144}, {129, 272}, {1000, 1040}};
  // Requests round up to a multiple of 128 and gain 16: 129 becomes 256 + 16 = 272, and 0 leaves
  // just the 16.
  for (const Case& c : cases) {
    auto* p = static_cast<uint8_t*>(mem_alloc(c.request));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem_capacity(p), c.capacity) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::vector<uint8_t> zeros(c.capacity, 0);
    EXPECT_EQ(std::memcmp(p, zeros.data(), c.capacity), 0);
    mem_fill(0xAB, p, c.capacity);  // the whole capacity is usable
  }
  EXPECT_EQ(mem_block_count(), 5u);
}

TEST_F(Allocator, ListIsNewestFirstAndFreeUnlinksAnyBlock) {
  void* a = mem_alloc(10);
  void* b = mem_alloc(20);
  void* c = mem_alloc(30);
  // The header sits 12 bytes below the address handed out. Blocks are linked by handle numbers
  // rather than pointers, and 0 ends the list.
  auto header = [](void* p) { return reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(p) - 12); };
  EXPECT_EQ(g_mem_blocks, header(c)->handle);
  EXPECT_EQ(header(c)->next, header(b)->handle);
  EXPECT_EQ(header(a)->next, 0u);

  mem_free(b);  // from the middle
  EXPECT_EQ(header(c)->next, header(a)->handle);
  mem_free(c);  // the head
  EXPECT_EQ(g_mem_blocks, header(a)->handle);
  mem_free(nullptr);
  EXPECT_EQ(mem_block_count(), 1u);
  void* d = mem_alloc(5);  // a freed number is used again
  EXPECT_EQ(mem_block_count(), 2u);
  mem_free(a);
  mem_free(d);
  EXPECT_EQ(g_mem_blocks, 0u);
}

TEST_F(Allocator, FreeAllSweepsEveryBlock) {
  for (int i = 0; i < 300; ++i) ASSERT_NE(mem_alloc(static_cast<size_t>(i) * 7), nullptr);
  // The I/O buffer is the 301st block. The sweep must reset its pointer and capacity too, or they
  // would describe freed memory.
  ASSERT_EQ(buf_io_reserve(100), 0);
  EXPECT_EQ(mem_block_count(), 301u);
  mem_free_all();
  EXPECT_EQ(g_mem_blocks, 0u);
  EXPECT_EQ(mem_block_count(), 0u);
  EXPECT_EQ(g_io_buffer, nullptr);
  EXPECT_EQ(g_io_buffer_cap, 0u);
  EXPECT_NE(mem_alloc(1), nullptr);  // usable again afterwards
}

TEST_F(Allocator, ReallocKeepsContentsAndFailsSafely) {
  auto* p = static_cast<uint8_t*>(mem_alloc(100));
  // The request for 100 gives a capacity of 144, and all of it is filled with nonzero values. That
  // makes the zero at q[144] below recognizable as new memory.
  for (int i = 0; i < 144; ++i) p[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(mem_realloc(p, 144), p);  // within the capacity: the same block
  EXPECT_EQ(mem_block_count(), 1u);

  mem_fail_nth_alloc(1);
  EXPECT_EQ(mem_realloc(p, 145), nullptr);
  EXPECT_EQ(mem_block_count(), 1u);
  EXPECT_EQ(p[143], 144);  // the old block is untouched

  auto* q = static_cast<uint8_t*>(mem_realloc(p, 145));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(mem_capacity(q), 272u);
  EXPECT_EQ(mem_block_count(), 1u);
  for (int i = 0; i < 144; ++i) ASSERT_EQ(q[i], i + 1);
  EXPECT_EQ(q[144], 0);
}

TEST_F(Allocator, ABudgetRefusesWhatWouldPassItAndFreeingGivesItBack) {
  mem_free_all();
  // The budget counts the rounded capacity plus the 12-byte header: 500 needs 528 + 12 = 540, so a
  // second one would reach 1080.
  mem_set_budget(1000);
  void* a = mem_alloc(500);  // 540 host bytes
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mem_alloc(500), nullptr);
  void* small = mem_alloc(100);  // 156 more: still inside
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(mem_realloc(small, 500), nullptr);  // would hold both copies
  mem_free(a);
  void* b = mem_alloc(500);
  EXPECT_NE(b, nullptr);
  mem_free_all();  // the sweep gives every byte back
  // This needs 912 + 12 = 924 bytes, which fits into 1000 only if nothing is still charged. A
  // budget of 0 then lifts the limit.
  EXPECT_NE(mem_alloc(800), nullptr);
  mem_set_budget(0);
  EXPECT_NE(mem_alloc(1 << 20), nullptr);
}

TEST_F(Allocator, FailureInjectionCountsCalls) {
  mem_fail_nth_alloc(3);
  EXPECT_NE(mem_alloc(1), nullptr);
  EXPECT_NE(mem_alloc(1), nullptr);
  EXPECT_EQ(mem_alloc(1), nullptr);
  EXPECT_NE(mem_alloc(1), nullptr);  // one failure only
  EXPECT_EQ(mem_alloc(size_t{1} << 40), nullptr);  // beyond the 32-bit capacity word
}

TEST_F(Allocator, IoBufferGrowsAndKeepsTheOldOneWhenMemoryRunsOut) {
  ASSERT_EQ(buf_io_reserve(10), 0);
  EXPECT_EQ(g_io_buffer_cap, 12u);  // (10 + 5) rounded down to 4
  uint8_t* first = g_io_buffer;
  ASSERT_NE(first, nullptr);

  EXPECT_EQ(buf_io_reserve(7), 0);  // 12 already suffices
  EXPECT_EQ(g_io_buffer, first);

  first[0] = 0x5A;
  mem_fail_nth_alloc(1);
  // The new buffer is obtained before the old one is released, so a failure leaves the pointer,
  // capacity and contents as they were.
  EXPECT_EQ(buf_io_reserve(40000), 32);
  EXPECT_EQ(g_io_buffer, first);
  EXPECT_EQ(g_io_buffer_cap, 12u);
  EXPECT_EQ(first[0], 0x5A);
  EXPECT_EQ(mem_block_count(), 1u);

  ASSERT_EQ(buf_io_reserve(40000), 0);
  EXPECT_EQ(g_io_buffer_cap, 40004u);
  EXPECT_GE(mem_capacity(g_io_buffer), 40004u);
  EXPECT_EQ(mem_block_count(), 1u);  // the old buffer went
}

}  // namespace
