// The keyed engine's node images alone: a full node parsed from its block
// and built back, for a classic index (512-byte blocks, 10-byte keys, 2-byte
// links) and the large format (1024-byte blocks, 6-byte links), beside
// the floor any codec pays, a plain copy of the block (memcpy). Every
// search step that does not stop in a node scans its image without parsing;
// a parse is paid once per operation on the node it ends in, and a build
// once per node written. CPU ns per node.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engines/keyindex/key_node.h"

namespace {

constexpr uint32_t KEY = 10;

KeyGeometry shape(int large) {
  return large != 0 ? key_large_geometry(KEY, 100) : key_geometry_compute(KEY, 100, 10000, 512);
}

std::vector<uint8_t> full_block(const KeyGeometry& g) {
  KeyNode node;
  node.parent = 3;
  node.child0 = 4;
  for (uint32_t i = 0; i < g.entries; ++i) {
    KeyEntry e{};
    for (uint32_t k = 0; k < KEY; ++k) e.key[k] = static_cast<uint8_t>('a' + (i * 7 + k) % 26);
    e.record = 1000 + i;
    e.child = 5 + i;
    node.entries.push_back(e);
  }
  std::vector<uint8_t> block(g.block_size);
  key_node_build(g, KEY, node, block.data());
  return block;
}

void BM_NodeParse(benchmark::State& state) {
  KeyGeometry g = shape(static_cast<int>(state.range(0)));
  std::vector<uint8_t> block = full_block(g);
  KeyNode node;
  for (auto _ : state) {
    bool ok = key_node_parse(g, KEY, block.data(), node);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(node.entries.data());
  }
  if (node.count() != g.entries) state.SkipWithError("the node parsed short");
}

void BM_NodeBuild(benchmark::State& state) {
  KeyGeometry g = shape(static_cast<int>(state.range(0)));
  std::vector<uint8_t> block = full_block(g);
  KeyNode node;
  key_node_parse(g, KEY, block.data(), node);
  std::vector<uint8_t> out(g.block_size);
  for (auto _ : state) {
    key_node_build(g, KEY, node, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != block) state.SkipWithError("the node built differs");
}

// Peer: the copy of one block.
void BM_Memcpy(benchmark::State& state) {
  KeyGeometry g = shape(static_cast<int>(state.range(0)));
  std::vector<uint8_t> block = full_block(g);
  std::vector<uint8_t> out(g.block_size);
  for (auto _ : state) {
    std::memcpy(out.data(), block.data(), block.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Argument 0: classic, 1: large.
BENCHMARK(BM_NodeParse)->Arg(0)->Arg(1);
BENCHMARK(BM_NodeBuild)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
