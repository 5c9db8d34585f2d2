// The records, keys and operation order every engine of the SISAM pair
// benchmark runs, and the interface the engines share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace sisam_bench {

constexpr uint32_t REC = 200;
constexpr uint32_t K1 = 10;  // unique, at 0
constexpr uint32_t K2 = 8;   // text with duplicates, at 10
constexpr uint32_t K3 = 4;   // big-endian number with duplicates, at 18
constexpr uint32_t KEY_AT[3] = {0, 10, 18};
constexpr uint32_t KEY_LEN[3] = {K1, K2, K3};

struct Workload {
  std::vector<std::string> records;   // insert order
  std::vector<size_t> reads;          // another order
  std::vector<std::string> rewrites;  // the same records with a new text key
  std::vector<std::string> updates;   // the rewrites with new bytes outside every key
};

inline std::string make_record(uint64_t id, uint64_t i) {
  char k[16];
  std::string r(REC, ' ');
  std::snprintf(k, sizeof k, "%010llu", static_cast<unsigned long long>(id));
  std::memcpy(&r[0], k, K1);
  std::snprintf(k, sizeof k, "G%07u", static_cast<unsigned>(i % 1000));
  std::memcpy(&r[10], k, K2);
  uint32_t n = static_cast<uint32_t>(i % 5000);
  r[18] = static_cast<char>(n >> 24);
  r[19] = static_cast<char>(n >> 16);
  r[20] = static_cast<char>(n >> 8);
  r[21] = static_cast<char>(n);
  for (uint32_t b = 22; b < REC; ++b) r[b] = static_cast<char>('a' + (i * 31 + b) % 26);
  return r;
}

inline Workload make_workload(size_t n) {
  Workload w;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i * 7 + 3;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t i = 0; i < n; ++i) w.records.push_back(make_record(ids[i], i));
  w.reads.resize(n);
  for (size_t i = 0; i < n; ++i) w.reads[i] = i;
  std::shuffle(w.reads.begin(), w.reads.end(), rng);
  for (size_t i = 0; i < n; ++i) {
    std::string r = w.records[i];
    char k[16];
    std::snprintf(k, sizeof k, "H%07u", static_cast<unsigned>((i * 13) % 1000));
    std::memcpy(&r[10], k, K2);
    w.rewrites.push_back(r);
    for (uint32_t b = 22; b < 40; ++b) r[b] = static_cast<char>('A' + (i + b) % 26);
    w.updates.push_back(r);
  }
  return w;
}

// The operations every engine runs. Reads compare or at least find the
// record; a secondary read returns one record of the given key.
struct Engine {
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // Makes a fresh store in dir (durable: every commit synced first).
  virtual bool open(const std::string& dir) = 0;
  // Opens the store another process made, for the multi-process mix.
  virtual bool attach(const std::string& dir) { return open(dir); }
  virtual bool insert(const std::string& r) = 0;
  virtual bool read_primary(const std::string& r) = 0;
  virtual bool read_text(const std::string& r) = 0;
  virtual bool read_number(const std::string& r) = 0;
  virtual uint64_t scan(int index) = 0;
  // Changes the text key (old_r's primary key names the record).
  virtual bool rewrite(const std::string& old_r, const std::string& new_r) = 0;
  // Reads the record for update and writes it back with other bytes
  // outside every key, as one operation (EXTRACT then WRITE for ours).
  virtual bool update(const std::string& new_r) = 0;
  virtual bool remove(const std::string& r) = 0;
  virtual void close() = 0;
  // Depth and fill of each index, when the engine can tell.
  virtual std::string shape() { return ""; }
  bool durable_ = false;
};

inline int64_t record_number(const std::string& r) {
  auto b = [&](int i) { return static_cast<int64_t>(static_cast<uint8_t>(r[static_cast<size_t>(i)])); };
  return b(18) << 24 | b(19) << 16 | b(20) << 8 | b(21);
}

}  // namespace sisam_bench
