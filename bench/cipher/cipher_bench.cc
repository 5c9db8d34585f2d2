// Throughput of the program cipher's pad XOR (program images, TFF( texts),
// the link scrambler over whole frames, and the task-id codec.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "interpreter/task_id.h"
#include "values/cipher.h"

namespace {

void BM_CipherXorBuffer(benchmark::State& state) {
  uint8_t block[8] = {'S', 'E', 'C', 'R', 'E', 'T', 0, 0};
  // The block is encrypted in place once, outside the timed loop, so the loop measures the XOR
  // over the buffer and not this preparation.
  crypt_des_encrypt_block(block, block);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    crypt_des_xor_buffer(block, buffer.data(), buffer.size(), 3);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherXorBuffer)->Arg(1024)->Arg(65536);

void BM_CipherBlock(benchmark::State& state) {
  uint8_t block[8] = {'p', 'a', 's', 's', 0, 0, 0, 0};
  for (auto _ : state) {
    // Each turn encrypts the result of the turn before, so the calls form a chain and cannot
    // overlap.
    crypt_des_encrypt_block(block, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_CipherBlock);

void BM_RecordScramble(benchmark::State& state) {
  uint8_t table[CRYPT_KEY_TABLE_SIZE];
  for (size_t i = 0; i < sizeof table; ++i) table[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x33);
  uint16_t seq = 0;
  for (auto _ : state) {
    // Only the first call advances seq; the second uses the same number with the last argument
    // changed from 0 to 1. After 65535 the 16-bit counter wraps to 0.
    crypt_record_xor(frame.data(), frame.size(), table, ++seq, 0);
    crypt_record_xor(frame.data(), frame.size(), table, seq, 1);
    benchmark::DoNotOptimize(frame.data());
  }
  // Both calls pass over the whole frame, hence the factor of 2.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_RecordScramble)->Arg(1472)->Arg(65536);

void BM_TaskIdRoundTrip(benchmark::State& state) {
  int32_t n = 0;
  for (auto _ : state) {
    char id[TASK_ID_SIZE] = {0, 0, 0, 0};
    task_id_from_number(n, id);
    benchmark::DoNotOptimize(task_id_to_number(id));
    // Steps through 0, 7919, 15838 and so on; the remainder keeps the number within 0 to
    // TASK_NUMBER_MAX.
    n = (n + 7919) % (TASK_NUMBER_MAX + 1);
  }
}
BENCHMARK(BM_TaskIdRoundTrip);

}  // namespace

BENCHMARK_MAIN();
