// Data-name fetch and assignment through dict_fetch_dataname and
// dict_eval_dataname (and FMD(, FMT(, PR3( and TFF( beside theirs), with the reference cells as the decoder leaves them
// (binding bytes stored), beside the floor: the same conversion alone on
// the same bytes (a 20-byte copy, the long NUM( and STR(, DTN().
//
// Fields: a 20-byte text of class 1, a binary amount (storage type 3,
// length 5, scale 3), a 4-byte type-5 date and a type-2 date. The table
// at the end divides each data-name time by its floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench/support/dict_disk.h"
#include "bench/support/timing_reporter.h"
#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "interpreter/option_clauses.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "values/date.h"
#include "values/math.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

// The offset counts from 0 here; put_attr stores it counted from 1. A scale of 3 goes with two
// decimals and 1 with none, so it is one more than the decimals; 0 is used for the texts.
struct Field {
  uint8_t number, length, scale, storage;
  uint16_t offset;
};
// clang-format off
const Field TEXT  = {1, 20, 0, 0, 0};
const Field AMT   = {2, 5, 3, 3, 20};
const Field DATE5 = {3, 4, 0, 0, 25};
const Field DATE2 = {4, 6, 0, 0, 29};
// Each offset is the sum of the lengths before it. This last field ends at 35 + 4 = 39, which
// BENCH_RECORD must equal, so a new or resized field changes both.
const Field PACK  = {5, 4, 1, 6, 35};
// clang-format on
constexpr uint32_t BENCH_RECORD = 39;

// Number of the format BENCH, known once setup() has run; push_ref and the floors reach the record
// through it.
uint8_t g_block = 0;

// Packs a field into the 13-byte attribute entry. For AMT byte 1 is 3 << 1 | 3 << 4 = 0x36, and
// the offset 20 is stored as 21, high byte first, in bytes 11 and 12. A storage type above 7 would
// run into the scale bits.
void put_attr(uint8_t* a, const Field& f, uint8_t type_code, uint8_t justify) {
  std::memset(a, 0, 13);
  a[0] = f.length;
  a[1] = static_cast<uint8_t>(f.storage << 1 | f.scale << 4);
  a[2] = static_cast<uint8_t>(type_code | justify << 3);
  a[11] = static_cast<uint8_t>((f.offset + 1) >> 8);
  a[12] = static_cast<uint8_t>(f.offset + 1);
}

// A session with one format of the four fields, built in memory.
void setup() {
  // Each benchmark calls setup() itself, and the library may enter a benchmark function several
  // times to find its iteration count, so the format is built on the first call and kept for the
  // whole process.
  static bool done = false;
  if (done) return;
  done = true;
  val_session_init(1 << 20, 64 * 1024, 4096);
  date_session_reset();
  dict_session_reset();
  dict_format_table_init();
  dict_alloc_format();
  FormatBlock* b = g_cur_format;
  b->count = 5;
  b->attr_width = 13;
  b->name_width = 20;
  b->sec[FSEC_ATTRIBUTES] = static_cast<uint8_t*>(mem_alloc(5 * 13));
  b->sec_len[FSEC_ATTRIBUTES] = 5 * 13;
  // The entry of field number k starts at 13 * (k - 1), so the order here has to follow
  // Field::number. The type codes 5 and 2 are those of the two date fields.
  put_attr(b->sec[FSEC_ATTRIBUTES], TEXT, 0, 1);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 13, AMT, 0, 0);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 26, DATE5, 5, 0);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 39, DATE2, 2, 0);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 52, PACK, 0, 0);
  b->sec[FSEC_NAMES] = static_cast<uint8_t*>(mem_alloc(5 * 20));
  b->sec_len[FSEC_NAMES] = 100;
  // Names are blank-padded to 20 bytes. Entries 3 and 4 stay blank, because the date fields are
  // reached by number and never by name here; PACK is the fifth, at 4 * 20 = 80.
  std::memset(b->sec[FSEC_NAMES], ' ', 100);
  std::memcpy(b->sec[FSEC_NAMES], "TEXT", 4);
  std::memcpy(b->sec[FSEC_NAMES] + 20, "AMT", 3);
  std::memcpy(b->sec[FSEC_NAMES] + 80, "PACK", 4);
  b->sec[0] = static_cast<uint8_t*>(mem_alloc(BENCH_RECORD));
  b->sec_len[0] = BENCH_RECORD;
  std::memset(b->sec[0], ' ', BENCH_RECORD);
  std::memcpy(b->sec[0] + PACK.offset, "\x01\x23\x45\x67", 4);
  // The last two bytes, 0x04D2, are 1234, which with scale 3 reads as 12.34, the amount that the
  // assignment and the FMT( floor use as well.
  std::memcpy(b->sec[0] + AMT.offset, "\0\0\0\x04\xD2", 5);
  // 0x8EAD is 36525, a day count from 1899-12-31, so 2000-01-01.
  std::memcpy(b->sec[0] + DATE5.offset, "\0\0\x8E\xAD", 4);
  std::memcpy(b->sec[0] + DATE2.offset, "A50612", 6);
  std::memcpy(b->name, "BENCH   ", 8);
  b->state[0] = 2;
  b->users = 1;
  // Taken from the block itself, so that the references built later point at this format whatever
  // number it was given.
  g_block = b->number;
}

// Builds the two reference cells just below the stack base, the format at top[1] and the data name
// at top[0]. The stack grows downwards, and starting from the base each time keeps it from
// creeping down over the iterations.
ValueCell* push_ref(const Field& f, uint16_t flags) {
  ValueCell* top = g_vstack_base - 2;
  dict_make_format_ref(&top[1], 1, g_block, static_cast<uint16_t>(FREF_DATANAME | flags));
  dict_make_dataname_ref(&top[0], f.number, f.scale, f.storage, f.length, f.offset);
  g_vstack_top = top;
  return top;
}

void fetch_ours(benchmark::State& state, const Field& f) {
  setup();
  for (auto _ : state) {
    ValueCell* r = dict_fetch_dataname(push_ref(f, 0));
    benchmark::DoNotOptimize(r->low);
    // Empties the string area after each pass, or the texts would pile up over the iterations. The
    // result is read before this, as its bytes may lie in that area.
    g_strarea_top = g_strarea_base;
  }
}

// Times one assignment to a field. The operands lie as value, data-name reference, format
// reference from the top of the stack upwards, the last two with FREF_TARGET set.
void assign_ours(benchmark::State& state, const Field& f, const char* text, bool number) {
  setup();
  ValueCell value;
  if (number) {
    // Parsed before the loop, so that the time holds the assignment and not the reading of the
    // number.
    num_parse_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text)), &value);
  }
  for (auto _ : state) {
    // One cell below the two references, where the value goes.
    ValueCell* top = push_ref(f, FREF_TARGET) - 1;
    // A number is a finished cell and is just copied. A text is set anew in every pass, because
    // the string area is emptied at the end of the one before.
    if (number) *top = value;
    else val_set_string(top, text, static_cast<uint32_t>(std::strlen(text)));
    // push_ref left the stack top at the data-name reference; it is lowered again to take in the
    // value.
    g_vstack_top = top;
    ValueCell* r = dict_eval_dataname(top);
    benchmark::DoNotOptimize(r);
    g_strarea_top = g_strarea_base;
  }
}

// Floors: the conversion alone on the same bytes.
void copy_floor(benchmark::State& state, const Field& f) {
  setup();
  // Looked up before the loop, so that the floor holds the bare conversion and no format lookup.
  const uint8_t* rec = dict_format_by_number(g_block)->sec[0];
  for (auto _ : state) {
    // No handler runs here, so one cell below the base is enough and g_vstack_top can stay as it
    // is.
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, rec + f.offset, f.length);
    benchmark::DoNotOptimize(c->low);
    g_strarea_top = g_strarea_base;
  }
}

// The long NUM( of `storage` and `scale` on the field's bytes.
void num_floor(benchmark::State& state, const Field& f, int storage, int scale) {
  setup();
  const uint8_t* rec = dict_format_by_number(g_block)->sec[0];
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 3;
    val_set_string(&top[2], rec + f.offset, f.length);
    val_set_int(&top[1], storage);
    // The scale goes in as hundredths, written straight into the cell: scale 3 is the number 0.03.
    // Every member is set, since the cell still holds what an earlier pass left there.
    top[0].kind = VALUE_HUNDREDTHS;
    top[0].exponent = 0;
    top[0].high = 0;
    top[0].low = static_cast<uint32_t>(scale);
    g_vstack_top = top;
    ValueCell* r = num_from_field(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// The long STR( of `storage`, the field's length and `scale`.
void str_floor(benchmark::State& state, const Field& f, const char* text, int storage, int scale) {
  setup();
  ValueCell value;
  num_parse_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text)), &value);
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 3;
    top[2] = value;
    val_set_int(&top[1], storage);
    top[0].kind = VALUE_HUNDREDTHS;
    top[0].exponent = 0;
    top[0].high = 0;
    // Length and scale share one argument, the length before the decimal point and the scale
    // behind it: 5 * 100 + 3 = 503 hundredths, that is 5.03.
    top[0].low = static_cast<uint32_t>(f.length * 100 + scale);
    g_vstack_top = top;
    ValueCell* r = num_format_core(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// DTN( of the external date text: what a date assignment checks.
void dtn_floor(benchmark::State& state, const char* text, const char* mask) {
  setup();
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    // Both texts are set inside the loop, as the string area they need is emptied after each pass;
    // the date is pushed first and the mask on top of it.
    val_set_string(&top[1], text, static_cast<uint32_t>(std::strlen(text)));
    val_set_string(&top[0], mask, static_cast<uint32_t>(std::strlen(mask)));
    g_vstack_top = top;
    ValueCell* r = bif_dtn(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// NTD( of a day number: what a date fetch produces at most.
void ntd_floor(benchmark::State& state, const char* mask) {
  setup();
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    // The same day number that the type-5 date assignment uses, here turned into text by the mask.
    val_set_int(&top[1], 732000);
    val_set_string(&top[0], mask, static_cast<uint32_t>(std::strlen(mask)));
    g_vstack_top = top;
    ValueCell* r = bif_ntd(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// main() finds the times by name, so each pair needs the same stem with the endings _ours and
// _floor; the capture label in the middle plays no part once Name() is given.
BENCHMARK_CAPTURE(fetch_ours, text, TEXT)->Name("fetch_text_ours");
BENCHMARK_CAPTURE(copy_floor, text, TEXT)->Name("fetch_text_floor");
BENCHMARK_CAPTURE(fetch_ours, amount, AMT)->Name("fetch_amount_ours");
BENCHMARK_CAPTURE(num_floor, amount, AMT, 3, 3)->Name("fetch_amount_floor");
BENCHMARK_CAPTURE(fetch_ours, date5, DATE5)->Name("fetch_date5_ours");
// The type-5 date is a 4-byte binary whole number, hence storage type 3 and scale 1.
BENCHMARK_CAPTURE(num_floor, date5, DATE5, 3, 1)->Name("fetch_date5_floor");
BENCHMARK_CAPTURE(fetch_ours, date2, DATE2)->Name("fetch_date2_ours");
BENCHMARK_CAPTURE(ntd_floor, date2, "YYYYMMDD")->Name("fetch_date2_floor");
BENCHMARK_CAPTURE(assign_ours, text, TEXT, "CUSTOMER NAME", false)->Name("assign_text_ours");
// The floor of a text assignment is again the copy of the full 20 bytes, although the text
// assigned is shorter: the field is 20 bytes wide.
BENCHMARK_CAPTURE(copy_floor, text2, TEXT)->Name("assign_text_floor");
BENCHMARK_CAPTURE(assign_ours, amount, AMT, "12.34", true)->Name("assign_amount_ours");
BENCHMARK_CAPTURE(str_floor, amount, AMT, "12.34", 3, 3)->Name("assign_amount_floor");
BENCHMARK_CAPTURE(assign_ours, date5, DATE5, "732000", true)->Name("assign_date5_ours");
// The assignment is given day 732000, but the field counts from 1899-12-31, which is day 693597.
// The number left to convert is 732000 - 693597 = 38403.
BENCHMARK_CAPTURE(str_floor, date5, DATE5, "38403", 3, 1)->Name("assign_date5_floor");
BENCHMARK_CAPTURE(assign_ours, date2, DATE2, "20050612", false)->Name("assign_date2_ours");
BENCHMARK_CAPTURE(dtn_floor, date2, "20050612", "YYYYMMDD")->Name("assign_date2_floor");

// ---- include cycles, DESC_TBL, LETFMT and LETFMD ------------------------
// A QKDBD of one format of 30 data names with a language table, its
// sections chained over 128-byte records, on a disk in a temporary folder.

DeviceEntry g_disk[1];
// Empty until disk_setup() has run; main() takes that as the sign that there is nothing on disk to
// remove.
std::string g_folder;
std::string g_sqlite_path;
std::vector<dictfix::Record> g_records;  // the format's records, in key order

// The dictionary source in text form: BIG with FIELD01 to FIELD30 of 4 bytes each, its language
// section, and QKSV, whose single byte disk_setup() fills in. BIG has to come first, because the
// records are later taken from formats[0].
std::string big_table() {
  std::string t = "file direct 128\nformat BIG\n  language L\n";
  for (int i = 1; i <= 30; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "  name FIELD%02d length=4\n", i);
    t += line;
  }
  t += "  section 5 0200" + std::string(120, '4') + "\nend\n";
  return t + "format QKSV\n  name LANGUAGE-SUFFIX length=1\nend\n";
}

void disk_setup() {
  // Runs once like setup(), which it calls first because the format statements need the session. A
  // run that selects none of the disk benchmarks never gets here and writes nothing to disk.
  static bool done = false;
  if (done) return;
  done = true;
  setup();
  dictfix::Dictionary dict;
  g_folder = bench_dictionary_disk(&g_disk[0], big_table(), &dict);
  g_records = dictfix::format_records(dict.formats[0], dict.record_size);
  g_fmt_refresh_wait = 0;
  // QKSV chooses language '1' (section '5').
  dictfix::format_statement("#QKSV", 0, 0);
  g_stmt_opcode = 0;
  // The number of the QKSV block is not known here, so the table is searched for the blank-padded
  // 8-byte name. Its first record byte is LANGUAGE-SUFFIX.
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* q = g_format_table[i];
    if (std::memcmp(q->name, "QKSV    ", 8) == 0) q->sec[FSEC_RECORD_GLOBAL][0] = '1';
  }
  // The same records in SQLite, by the same keys.
  g_sqlite_path = g_folder + "/peer.db";
  sqlite3* db;
  sqlite3_open(g_sqlite_path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO kv VALUES(?,?)", -1, &ins, nullptr);
  // One prepared INSERT serves all records. SQLite refuses new bindings on a statement that has
  // been stepped until it is reset, so the reset has to end each round.
  for (const dictfix::Record& r : g_records) {
    sqlite3_bind_blob(ins, 1, r.key.data(), static_cast<int>(r.key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, r.data.data(), static_cast<int>(r.data.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  // The statement is finalized before the close, since sqlite3_close leaves a connection open
  // while it still has statements.
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

// Looks the block number up by name at each call instead of keeping it, as BIG can get a new block
// with every include. Zero is taken to mean that BIG is not included.
uint8_t big_block() { return bench_format_block("BIG     "); }

void include_cycle(benchmark::State& state) {
  disk_setup();
  for (auto _ : state) {
    dictfix::format_statement("#BIG", 0, 0);
    // Needs the block number that the statement above has just given BIG, so big_block() is called
    // between the two in every pass and its lookup is part of the time.
    dictfix::format_statement("#BIG", 3, big_block());
    g_stmt_opcode = 0;
    g_strarea_top = g_strarea_base;
  }
}

// Keyed reads of QKDBD: the main record and, joined, each of `letters`.
void read_records(const char* letters) {
  dict_file_access(1);
  // Letter F, the 8-byte format name, then the section letter and a '1'. Bytes 9 and 10 are not
  // set yet when the main record is asked for, so that request must use the shorter key length.
  uint8_t key[QKDBD_KEY_LEN];
  key[0] = 'F';
  std::memcpy(key + 1, "BIG     ", 8);
  dict_request_key(key, QKDBD_NAME_KEY_LEN);
  dict_file_access(3);
  // Each letter is one request; only byte 9 of the key changes between them.
  for (const char* l = letters; *l != 0; ++l) {
    key[9] = static_cast<uint8_t>(*l);
    key[10] = '1';
    dict_request_key(key, QKDBD_KEY_LEN);
    dict_file_access(3);
    uint32_t n;
    benchmark::DoNotOptimize(dict_record_data(&n));
  }
  dict_file_access(2);
}

void include_floor(benchmark::State& state) {
  disk_setup();
  // The main record and four sections, so five keyed requests between one pair of opening and
  // closing calls.
  for (auto _ : state) read_records("AIN5");
}

// SQLite: open, the same records by key through a prepared statement
// (every part of each section), close.
void include_sqlite(benchmark::State& state) {
  disk_setup();
  for (auto _ : state) {
    sqlite3* db;
    // Opened and closed inside the loop, because the dictionary's reads do the same; the statement
    // belongs to the connection and so has to be prepared anew as well.
    sqlite3_open_v2(g_sqlite_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q;
    sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k=?", -1, &q, nullptr);
    for (const dictfix::Record& r : g_records) {
      // SQLITE_STATIC spares a copy: g_records is not changed after disk_setup(), so the key bytes
      // outlast the step.
      sqlite3_bind_blob(q, 1, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
      // The blob pointer is valid only until the reset below, so it is used at once.
      if (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(q, 0));
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

void desc_tbl(benchmark::State& state) {
  disk_setup();
  // An include cycle may have run before and left BIG without a block; including it here keeps
  // that first load out of the timed loop.
  if (big_block() == 0) dictfix::format_statement("#BIG", 0, 0);
  for (auto _ : state) {
    // The option reaches the statement through these globals, since format_statement has no
    // argument for it.
    std::memcpy(g_opt_opt, "DESC_TBL", 8);
    g_opt_opt_len = 9;
    g_opt_opt_given = 1;
    dictfix::format_statement("#BIG", 0, 0);
    g_stmt_opcode = 0;
    g_strarea_top = g_strarea_base;
  }
}

void desc_tbl_floor(benchmark::State& state) {
  disk_setup();
  // Section 5 is the language section that suffix '1' in QKSV selects, so only it and the main
  // record are read.
  for (auto _ : state) read_records("5");
}

// Runs LETFMT when convert is true, otherwise LETFMD. The target is given as text such as
// "#BENCH.AMT", so format and field are found by name in every pass, which the floor with its
// ready references does not do.
void let_format(benchmark::State& state, bool convert, const char* name, const char* text) {
  setup();
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    val_set_string(&top[1], name, static_cast<uint32_t>(std::strlen(name)));
    val_set_string(&top[0], text, static_cast<uint32_t>(std::strlen(text)));
    g_vstack_top = top;
    benchmark::DoNotOptimize(convert ? verb_letfmt(top) : verb_letfmd(top));
    g_strarea_top = g_strarea_base;
  }
}

BENCHMARK(include_cycle)->Name("include_ours");
BENCHMARK(include_floor)->Name("include_floor");
BENCHMARK(include_sqlite)->Name("include_sqlite");
BENCHMARK(desc_tbl)->Name("desc_tbl_ours");
BENCHMARK(desc_tbl_floor)->Name("desc_tbl_floor");
BENCHMARK_CAPTURE(let_format, letfmt, true, "#BENCH.AMT", "12.34")->Name("letfmt_ours");
BENCHMARK_CAPTURE(let_format, letfmd, false, "#BENCH.TEXT", "CUSTOMER NAME")->Name("letfmd_ours");
// The floors of LETFMT and LETFMD are the plain data-name assignments of the same values,
// registered a second time under names that main() can pair.
BENCHMARK_CAPTURE(assign_ours, let_amount, AMT, "12.34", true)->Name("letfmt_floor");
BENCHMARK_CAPTURE(assign_ours, let_text, TEXT, "CUSTOMER NAME", false)->Name("letfmd_floor");

// ---- FMD(, FMT(, PR3( and TFF( -------------------------------------------

// Runs a built-in on string and integer arguments pushed first to last.
// The length of a text argument is known before the timing starts, as the
// floors' lengths are.
struct BArg {
  // Takes the length from the array type and drops the closing zero byte: "XO" is an array of 3
  // and gives n = 2.
  template <size_t N>
  BArg(const char (&text)[N], int32_t) : s(text), n(N - 1), i(0) {}
  // Keeps the string's pointer without copying, so the string must outlive the call; g_tagged
  // does.
  BArg(const std::string& text, int32_t) : s(text.data()), n(static_cast<uint32_t>(text.size())), i(0) {}
  // A null s marks an integer argument. The unused second parameter of the text forms lets every
  // argument be written as a pair, such as {"XO", 0} or {nullptr, 2}.
  BArg(std::nullptr_t, int32_t value) : s(nullptr), n(0), i(value) {}
  const char* s;
  uint32_t n;
  int32_t i;
};
// Pushes from the stack base downwards, so the first argument ends up highest and the handler gets
// the address of the last one. With three arguments that is g_vstack_base - 3. The stack is
// rebuilt on each call, so nothing has to be popped afterwards.
ValueCell* call(ValueHandler h, std::initializer_list<BArg> args) {
  ValueCell* top = g_vstack_base;
  for (const BArg& a : args) {
    --top;
    if (a.s != nullptr) {
      val_set_string(top, a.s, a.n);
    } else {
      val_set_int(top, a.i);
    }
  }
  g_vstack_top = top;
  return h(top);
}

void fmd_ours(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    // Asks for the field by its number, 5. The floor is the ordinary fetch of the same field, so
    // the ratio shows what the built-in adds to it.
    benchmark::DoNotOptimize(call(bif_fmd, {{"#BENCH", 0}, {nullptr, PACK.number}, {nullptr, 0}})->low);
    g_strarea_top = g_strarea_base;
  }
}

void fmt_ours(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        call(bif_fmt, {{"#BENCH.AMT", 0}, {nullptr, 0}, {nullptr, 0}, {"###,##0.00-", 0}})->low);
    g_strarea_top = g_strarea_base;
  }
}

// STR( with the same mask on the number the fetch gives.
void fmt_floor(benchmark::State& state) {
  setup();
  ValueCell amount;
  // The same value that the AMT bytes hold, parsed before the loop so that only the mask
  // formatting is timed.
  num_parse_text(reinterpret_cast<const uint8_t*>("12.34"), 5, &amount);
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    top[1] = amount;
    val_set_string(&top[0], "###,##0.00-", 11);
    g_vstack_top = top;
    benchmark::DoNotOptimize(bif_str(top)->low);
    g_strarea_top = g_strarea_base;
  }
}

// A FieldDescriptorPair of a 4-byte item and field f's attribute entry.
std::string pr_pair(const Field& f, uint8_t kind) {
  // The length 6 is spelled out because the literal contains zero bytes; without it the string
  // would end after the first byte.
  std::string p = std::string("\x04\0\0\x14\x01\x0D", 6);
  uint8_t a[13];
  put_attr(a, f, kind, 0);
  // Replaces the 1 in the literal with the field's own number, 2 for AMT. With the 13-byte
  // attribute entry behind it the pair is 19 bytes long.
  p[4] = static_cast<char>(f.number);
  return p + std::string(reinterpret_cast<const char*>(a), 13);
}

void pr3_ours(benchmark::State& state, const Field& f, uint8_t kind) {
  setup();
  const std::string pair = pr_pair(f, kind);
  // A copy made before the loop, with its length given because the binary fields contain zero
  // bytes.
  const std::string record(reinterpret_cast<const char*>(dict_format_by_number(g_block)->sec[0]), BENCH_RECORD);
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 4;
    val_set_string(&top[3], pair.data(), static_cast<uint32_t>(pair.size()));
    val_set_string(&top[2], record.data(), static_cast<uint32_t>(record.size()));
    val_set_string(&top[1], "", 0);
    val_set_string(&top[0], "", 0);
    g_vstack_top = top;
    benchmark::DoNotOptimize(bif_pr3_handler(top)->low);
    g_strarea_top = g_strarea_base;
  }
}

// Kind 5: DEC( of the 4 bytes, plus the day of 1899-12-31, then NTD(.
void pr3_date5_floor(benchmark::State& state) {
  setup();
  const uint8_t* rec = dict_format_by_number(g_block)->sec[0];
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    val_set_string(&top[1], rec + DATE5.offset, DATE5.length);
    // DEC( takes one argument, so the stack top points at the bytes alone. Its result stays in
    // top[1], which leaves top[0] free for the number to add.
    g_vstack_top = &top[1];
    bif_dec(&top[1]);
    // The field counts days from 1899-12-31, which is day 693597 for NTD(. The bytes stored by
    // setup() give 36525 + 693597 = 730122.
    val_set_int(&top[0], 693597);
    expr_op_add(&top[0]);
    // The sum has gone into top[1], so the addend's cell can be reused for the mask.
    val_set_string(&top[0], "MMDDYY", 6);
    g_vstack_top = top;
    benchmark::DoNotOptimize(bif_ntd(top)->low);
    g_strarea_top = g_strarea_base;
  }
}

// Kind 2: the decade letter widened, then date_reorder_fields.
void pr3_date2_floor(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    ValueCell* c = g_vstack_base - 1;
    // The date starts out already widened, A50612 to 20050612, so the floor times the reordering
    // and the text copy alone.
    val_set_string(c, "20050612", 8);
    date_reorder_fields(c, 2, 0);
    benchmark::DoNotOptimize(c->low);
    g_strarea_top = g_strarea_base;
  }
}

BENCHMARK(fmd_ours)->Name("fmd_packed_ours");
BENCHMARK_CAPTURE(fetch_ours, packed, PACK)->Name("fmd_packed_floor");
BENCHMARK(fmt_ours)->Name("fmt_mask_ours");
BENCHMARK(fmt_floor)->Name("fmt_mask_floor");
BENCHMARK_CAPTURE(pr3_ours, amount, AMT, 0)->Name("pr3_amount_ours");
BENCHMARK_CAPTURE(num_floor, pr3_amount, AMT, 3, 3)->Name("pr3_amount_floor");
BENCHMARK_CAPTURE(pr3_ours, date5, DATE5, 5)->Name("pr3_date5_ours");
BENCHMARK(pr3_date5_floor)->Name("pr3_date5_floor");
BENCHMARK_CAPTURE(pr3_ours, date2, DATE2, 2)->Name("pr3_date2_ours");
BENCHMARK(pr3_date2_floor)->Name("pr3_date2_floor");

// TFF( "XO" and "XI" of a 20-field record (ten texts of 10 bytes, ten
// amounts of 8 characters with 2 decimals), format TWENTY.
constexpr int TAGGED_FIELDS = 20;
// Number of the format TWENTY and also the sign that it is built: 0 makes twenty_setup() do its
// work.
uint8_t g_twenty = 0;
// The tagged text that XO gives for TWENTY, kept outside the string area as the input for XI.
std::string g_tagged;

void twenty_setup() {
  setup();
  if (g_twenty != 0) return;
  dict_alloc_format();
  FormatBlock* b = g_cur_format;
  b->count = TAGGED_FIELDS;
  b->attr_width = 13;
  b->name_width = 20;
  b->sec[FSEC_ATTRIBUTES] = static_cast<uint8_t*>(mem_alloc(TAGGED_FIELDS * 13));
  b->sec_len[FSEC_ATTRIBUTES] = TAGGED_FIELDS * 13;
  b->sec[FSEC_NAMES] = static_cast<uint8_t*>(mem_alloc(TAGGED_FIELDS * 20));
  b->sec_len[FSEC_NAMES] = TAGGED_FIELDS * 20;
  std::memset(b->sec[FSEC_NAMES], ' ', TAGGED_FIELDS * 20);
  // 100 + 80 = 180 bytes; the running offset in the loop below ends at exactly this value.
  const uint32_t record = 10 * 10 + 10 * 8;
  b->sec[0] = static_cast<uint8_t*>(mem_alloc(record));
  b->sec_len[0] = record;
  uint16_t at = 0;
  for (int i = 0; i < TAGGED_FIELDS; ++i) {
    const bool text = i % 2 == 0;
    // Texts and amounts take turns, so the offsets run 0, 10, 18, 28 and so on, and the last
    // amount starts at 172. Scale 3 gives the amounts their two decimals.
    const Field f = {static_cast<uint8_t>(i + 1), static_cast<uint8_t>(text ? 10 : 8),
                     static_cast<uint8_t>(text ? 0 : 3), 0, at};
    put_attr(b->sec[FSEC_ATTRIBUTES] + 13 * i, f, 0, 0);
    char name[24];
    std::snprintf(name, sizeof name, "%s%02d", text ? "NAME" : "AMOUNT", i + 1);
    // Copied without the closing zero byte, so the rest of the 20 bytes stays blank; the names run
    // from NAME01, AMOUNT02 to AMOUNT20.
    std::memcpy(b->sec[FSEC_NAMES] + 20 * i, name, std::strlen(name));
    if (text) {
      std::memcpy(b->sec[0] + at, "CUSTOMER  ", 10);
    } else {
      std::memcpy(b->sec[0] + at, "  123.45", 8);
    }
    at = static_cast<uint16_t>(at + f.length);
  }
  std::memcpy(b->name, "TWENTY  ", 8);
  b->state[0] = 2;
  b->users = 1;
  g_twenty = b->number;
  const ValueCell* text = call(bif_tff, {{"#TWENTY", 0}, {"XO", 0}, {nullptr, 2}});
  // The bytes are copied out before the string area is emptied on the next line.
  g_tagged.assign(reinterpret_cast<const char*>(val_string_bytes(text)), val_string_len(text));
  g_strarea_top = g_strarea_base;
}

void xo_ours(benchmark::State& state) {
  twenty_setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(bif_tff, {{"#TWENTY", 0}, {"XO", 0}, {nullptr, 2}})->low);
    g_strarea_top = g_strarea_base;
  }
}

// The 20 field-to-text conversions alone (a trimmed copy of each text; the
// long NUM( and STR( with the same 30-character mask for each amount) and
// the same text built with plain appends.
void xo_floor(benchmark::State& state) {
  twenty_setup();
  const FormatBlock* b = dict_format_by_number(g_twenty);
  std::string mask(28, '#');
  mask += "0.00";
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < TAGGED_FIELDS; ++i) {
      const uint8_t* a = b->sec[FSEC_ATTRIBUTES] + 13 * i;
      // The stored offset counts from 1, so 1 is taken off: NAME03 has 19 in its entry and starts
      // at byte 18.
      const uint8_t* field = b->sec[0] + (a[11] << 8 | a[12]) - 1;
      std::string name(reinterpret_cast<const char*>(b->sec[FSEC_NAMES] + 20 * i), 20);
      // For a name of blanks only, find_last_not_of gives npos, which plus 1 is 0, so the whole
      // name is erased.
      name.erase(name.find_last_not_of(' ') + 1);
      std::string value;
      // Byte 1 holds storage type and scale. It is zero for the texts, while an amount has 3 << 4
      // = 0x30 there.
      if (a[1] == 0) {
        value.assign(reinterpret_cast<const char*>(field), a[0]);
      } else {
        ValueCell* top = g_vstack_base - 3;
        val_set_string(&top[2], field, a[0]);
        val_set_int(&top[1], 0);
        top[0].kind = VALUE_HUNDREDTHS;
        top[0].exponent = 0;
        top[0].high = 0;
        top[0].low = 3;
        g_vstack_top = top;
        ValueCell* n = num_from_field(top);
        // The number from NUM( stays on the stack as the first argument of STR(; the mask goes
        // into the cell below it.
        ValueCell* m = n - 1;
        val_set_string(m, mask.data(), static_cast<uint32_t>(mask.size()));
        g_vstack_top = m;
        ValueCell* r = bif_str(m);
        value.assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
      }
      const size_t first = value.find_first_not_of(' ');
      // Trims blanks on both sides: "CUSTOMER  " has first 0 and last 7 and keeps 8 characters. A
      // value of blanks alone becomes empty.
      value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(' ') - first + 1);
      out += "<" + name + ">" + value + "</" + name + ">";
      // Can be done after each field, because value and out hold their own copies of the bytes.
      g_strarea_top = g_strarea_base;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void xi_ours(benchmark::State& state) {
  twenty_setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(bif_tff, {{"#TWENTY", 0}, {g_tagged, 0}, {"XI", 0}, {nullptr, 3}})->low);
    g_strarea_top = g_strarea_base;
  }
}

// A plain scan of the same text into 20 name and value spans, each name
// looked up in the names table, and the 20 assignments in state 7.
void xi_floor(benchmark::State& state) {
  twenty_setup();
  FormatBlock* b = dict_format_by_number(g_twenty);
  for (auto _ : state) {
    // Each round handles one field. For "<NAME01>CUSTOMER</NAME01>" gt is 7, close is 16 and at
    // moves on to 25. Skipping past the closing tag matters, as its '<' would otherwise be taken
    // for the next field.
    for (size_t at = 0; (at = g_tagged.find('<', at)) != std::string::npos;) {
      const size_t gt = g_tagged.find('>', at);
      std::string name = g_tagged.substr(at + 1, gt - at - 1);
      const size_t close = g_tagged.find("</", gt);
      const std::string value = g_tagged.substr(gt + 1, close - gt - 1);
      at = g_tagged.find('>', close) + 1;
      // The names table holds 20-byte blank-padded entries, so the name is brought to the same
      // width before the lookup.
      name.resize(20, ' ');
      const int n = dict_find_dataname_quietly(b, name.c_str());
      ValueCell* c = g_vstack_base - 3;
      dict_make_format_ref(&c[2], 0, g_twenty, FREF_TARGET | FREF_DIRECT | FREF_DATANAME | FREF_FROM_ATTR);
      // Only the number differs from field to field; length 1 and offset 0 are the same for all
      // 20, so the real layout has to come from the attribute entry.
      dict_make_dataname_ref(&c[1], static_cast<uint8_t>(n), 0, 0, 1, 0);
      val_set_string(&c[0], value.data(), static_cast<uint32_t>(value.size()));
      g_vstack_top = c;
      // Set for the one assignment and put back to 0 at once, so that the benchmarks that follow
      // do not run in this state.
      g_dict_state = 7;
      dict_eval_dataname(c);
      g_dict_state = 0;
      g_strarea_top = g_strarea_base;
    }
  }
}

BENCHMARK(xo_ours)->Name("tff_xo_ours");
BENCHMARK(xo_floor)->Name("tff_xo_floor");
BENCHMARK(xi_ours)->Name("tff_xi_ours");
BENCHMARK(xi_floor)->Name("tff_xi_floor");

// Stems of the names registered above, to which main() adds _ours and _floor. A benchmark renamed
// in one place only drops out of the table without a message.
const char* const PAIRS[] = {"fetch_text", "fetch_amount", "fetch_date5", "fetch_date2",
                             "assign_text", "assign_amount", "assign_date5", "assign_date2"};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ndata name / floor (time per operation; goal: fetch within 2, assignment within 3):\n");
  for (const char* pair : PAIRS) {
    const double ours = reporter.time(std::string(pair) + "_ours");
    const double floor = reporter.time(std::string(pair) + "_floor");
    // Skips a pair that lacks a time, for instance when a filter left one half out, and keeps the
    // division below from a zero floor.
    if (ours <= 0 || floor <= 0) continue;
    std::printf("  %-14s %8.1f ns vs %8.1f ns   ratio %.2f\n", pair, ours, floor, ours / floor);
  }
  std::printf("\nformats (goal: include within 1.5 of its floor and faster than SQLite, DESC_TBL within 1.5 of\n"
              "its floor, LETFMT and LETFMD within 2 of the compiled LET):\n");
  for (const char* pair : {"include", "desc_tbl", "letfmt", "letfmd"}) {
    const double ours = reporter.time(std::string(pair) + "_ours");
    const double floor = reporter.time(std::string(pair) + "_floor");
    if (ours <= 0 || floor <= 0) continue;
    std::printf("  %-14s %8.1f ns vs %8.1f ns   ratio %.2f\n", pair, ours, floor, ours / floor);
  }
  std::printf("\ndata-name built-ins (goal: FMD( and FMT( within 2 of their floors, TFF( \"XO\" and \"XI\"\n"
              "within 1.5):\n");
  for (const char* pair : {"fmd_packed", "fmt_mask", "pr3_amount", "pr3_date5", "pr3_date2", "tff_xo", "tff_xi"}) {
    const double ours = reporter.time(std::string(pair) + "_ours");
    const double floor = reporter.time(std::string(pair) + "_floor");
    if (ours <= 0 || floor <= 0) continue;
    std::printf("  %-14s %8.1f ns vs %8.1f ns   ratio %.2f\n", pair, ours, floor, ours / floor);
  }
  // Handled apart from the pairs, as its name has no _floor ending. A ratio below 1 means that the
  // include is faster than SQLite.
  const double sql = reporter.time("include_sqlite");
  if (sql > 0 && reporter.time("include_ours") > 0) {
    std::printf("  include vs SQLite %8.1f ns vs %8.1f ns   ratio %.2f\n", reporter.time("include_ours"), sql,
                reporter.time("include_ours") / sql);
  }
  if (!g_folder.empty()) {
    // The folder also holds the SQLite file, so one command removes both; the quotes keep a path
    // with blanks in one piece.
    const std::string cmd = "rm -rf '" + g_folder + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cannot remove %s\n", g_folder.c_str());
  }
  benchmark::Shutdown();
  // The goals are only printed: a ratio that misses its goal does not change the exit code.
  return 0;
}
