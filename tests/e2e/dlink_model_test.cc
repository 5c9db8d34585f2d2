// A DLINK channel on an 'I' file with a primary key and two secondary keys
// (the city, the name) beside a model: a map of records and the keys they
// derive. Batches of random WRITEs (new records, updates moving no, one or
// both secondary fields), REMOVEs, keyed reads by each key and the key
// functions KEY(, PKY(, FKY( and LKY( in the order of each key run in one
// vellum session each; every answer is the model's, and after each batch
// the DLINK check finds the sort file holding exactly the derived keys.
// The same runs on a file without a primary key, its records addressed by
// number (IND=) and their six digits standing for the primary key.
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/dictionary/qkdbd_writer.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

const char* const TABLE = R"(file direct 256
format CUST
  name ID length=6 uncounted
  name NAME length=10
  name CITY length=8
end
link CUSTR
  data CUSTDAT
  sort CUSTSRT
  format CUST
  type I
  layout 0 ID; KEY 1 CITY; KEY 2 NAME
  key 0 E1$(1,6)
  key 1 E1$(17,8)
  key 2 E1$(7,10)
end
)";

const char* const NUMBERED_TABLE = R"(file direct 256
format CUSTN
  name NAME length=10
  name CITY length=8
end
link CUSTR
  data CUSTDAT
  sort CUSTSRT
  format CUSTN
  type I
  layout KEY 1 CITY; KEY 2 NAME
  key 1 E1$(11,8)
  key 2 E1$(1,10)
end
)";
constexpr int NUMBERED_RECORDS = 20;

const char* const CITIES[] = {"PARIS   ", "OSLO    ", "ROME    ", "LYON    "};
const char* const NAMES[] = {"SMITH     ", "JONES     ", "BROWN     ", "ADAMS     ", "MOORE     "};

// The records by id; the order of key k is the sorted set of its keys as
// the channel answers them: the id for key 0, value + id otherwise.
// A numbered record is the name and the city alone, its id its number.
struct Model {
  bool numbered = false;
  std::map<std::string, std::string> records;
  std::string value(int k, const std::string& r) const {
    const size_t at = numbered ? 0 : 6;
    return k == 1 ? r.substr(at + 10, 8) : r.substr(at, 10);
  }
  std::set<std::string> order(int k) const {
    std::set<std::string> out;
    for (const auto& [id, r] : records) out.insert(k == 0 ? id : value(k, r) + id);
    return out;
  }
};

class DlinkModel : public E2e {
 protected:
  std::mt19937 rng_{20261215};
  Model model_;
  std::vector<std::string> program_;
  std::vector<std::string> expected_;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  static std::string id_of(int i) {
    char b[8];
    std::snprintf(b, sizeof b, "%06d", i);
    return b;
  }
  size_t next_no_ = 10;
  void line(const std::string& code) {
    program_.push_back(std::to_string(next_no_) + " " + code);
    next_no_ += 10;
  }
  // A statement that prints what it found (its ERR= line, @E, prints the
  // error instead), and the model's answer.
  void expect(std::string code, const std::string& answer) {
    const size_t n = next_no_;
    for (size_t at; (at = code.find("@E")) != std::string::npos;) code.replace(at, 2, std::to_string(n + 5));
    line(code + "; GOTO " + std::to_string(n + 10));
    program_.push_back(std::to_string(n + 5) + " PRINT \"ERR \",STR(ERR)");
    expected_.push_back(answer);
  }

  // The statement's way to a record: its primary key, or its number.
  std::string where(const std::string& id) const {
    return model_.numbered ? "IND=" + std::to_string(std::stoi(id)) : "KEY=\"" + id + "\"";
  }
  int ids() const { return model_.numbered ? NUMBERED_RECORDS - 1 : 15; }

  void write_one() {
    const std::string id = id_of(1 + pick(ids()));
    const std::string head = model_.numbered ? "" : id;
    std::string rec;
    const auto it = model_.records.find(id);
    if (it == model_.records.end() || pick(4) == 0) {
      rec = head + NAMES[pick(5)] + CITIES[pick(4)];
    } else {
      // An update that moves none, one or both secondary fields.
      rec = it->second;
      const int what = pick(4);
      if (what & 1) rec.replace(head.size(), 10, NAMES[pick(5)]);
      if (what & 2) rec.replace(head.size() + 10, 8, CITIES[pick(4)]);
    }
    model_.records[id] = rec;
    const std::string at = model_.numbered ? where(id) + "," : "";
    expect("WRITE RECORD (1," + at + "ERR=@E)\"" + rec + "\"; PRINT \"W\"", "W");
  }
  // A numbered record cannot go: REMOVE leaves the format's default record
  // in its place, without keys.
  void remove_one() {
    const std::string id = id_of(1 + pick(ids()));
    const bool there = model_.records.erase(id) != 0;
    expect("REMOVE (1," + where(id) + ",ERR=@E); PRINT \"R\"", there || model_.numbered ? "R" : "ERR 11");
  }
  // A keyed read by key k of a record (or of a missing id by key 0), then
  // the key functions around it in the order of k.
  void read_one() {
    // Records by number have no key 0: they are read by number, and their
    // key functions walk the secondary keys.
    const int k = model_.numbered ? 1 + pick(2) : pick(3);
    if (model_.records.empty() || (k == 0 && pick(5) == 0)) {
      if (model_.numbered) return;
      const std::string id = id_of(16 + pick(5));
      expect("READ RECORD (1,SRT=\"0\",KEY=\"" + id + "\",ERR=@E)A$; PRINT A$", "ERR 11");
      return;
    }
    auto it = model_.records.begin();
    std::advance(it, pick(static_cast<int>(model_.records.size())));
    const std::string& r = it->second;
    if (model_.numbered && pick(3) == 0) {
      expect("READ RECORD (1,SRT=\"0\"," + where(it->first) + ",ERR=@E)A$; PRINT A$", r);
      return;
    }
    const std::string key = k == 0 ? it->first : model_.value(k, r) + it->first;
    const std::string given = k == 0 ? "\"" + key + "\"" : "$0" + std::to_string(k) + "$+\"" + key + "\"";
    expect("READ RECORD (1,SRT=\"" + std::to_string(k) + "\",KEY=" + given + ",ERR=@E)A$; PRINT A$", r);
    const std::set<std::string> order = model_.order(k);
    const auto at = order.find(key);
    // A secondary key answers with its number first.
    const std::string cut = k == 0 ? "" : "(2)";
    const auto next = std::next(at);
    expect("K$=KEY(1,ERR=@E); PRINT K$" + cut, next == order.end() ? "ERR 2" : *next);
    expect("K$=PKY(1,ERR=@E); PRINT K$" + cut, at == order.begin() ? "ERR 2" : *std::prev(at));
    expect("K$=FKY(1,ERR=@E); PRINT K$" + cut, *order.begin());
    expect("K$=LKY(1,ERR=@E); PRINT K$" + cut, *order.rbegin());
  }

  // Runs one batch as a program and compares its answers with the model's.
  void run_batch(int ops) {
    program_.clear();
    expected_.clear();
    next_no_ = 10;
    line("OPEN (1,OPT=\"DLINK\")\"CUSTR\"");
    line("PRINT \"BEGIN\"");
    for (int i = 0; i < ops; ++i) {
      const int what = pick(10);
      if (what < 5) {
        write_one();
      } else if (what < 7) {
        remove_one();
      } else {
        read_one();
      }
    }
    line("PRINT \"DONE\"; END");
    std::string text;
    for (const std::string& l : program_) text += l + "\n";
    text += "RUN\n";
    const Session run = vellum(text, {}, 120);
    std::istringstream out(run.output);
    std::vector<std::string> got;
    bool begun = false;
    for (std::string l; std::getline(out, l);) {
      const size_t start = l.find_first_not_of('>');
      l = start == std::string::npos ? "" : l.substr(start);
      if (l == "BEGIN") {
        begun = true;
      } else if (l == "DONE") {
        break;
      } else if (begun) {
        got.push_back(l);
      }
    }
    ASSERT_EQ(got.size(), expected_.size()) << run.output;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected_[i]) << "answer " << i << "\n" << text;
  }

  int dlink_check(std::string* report) {
    const std::string out = (root_ / "check.txt").string();
    const std::string cmd = std::string("'") + VELLUMCK_PATH + "' --dlink '" + (root_ / "client").string() +
                            "' CUSTR > '" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    *report = read(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  void run_model(const char* table, const std::string& files) {
    client("", "DEV D0,1,0,,0,1,0,.\n");
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(table, &d, &error)) << error;
    ASSERT_EQ(dictfix::write_dictionary((root_ / "client").string(), d), "");
    const Session setup = vellum(files);
    ASSERT_EQ(setup.output.find("ERROR"), std::string::npos) << setup.output;
    for (int batch = 0; batch < 6; ++batch) {
      run_batch(40);
      if (HasFailure()) return;
      std::string report;
      EXPECT_EQ(dlink_check(&report), 0) << "batch " << batch << "\n" << report;
      // Every slot of a numbered file is a record; those removed or never
      // written derive no keys.
      std::ostringstream counts;
      counts << (model_.numbered ? NUMBERED_RECORDS : static_cast<int>(model_.records.size())) << " records, "
             << 2 * model_.records.size() << " derived keys, " << 2 * model_.records.size() << " sort-file keys";
      EXPECT_NE(report.find(counts.str()), std::string::npos) << report;
    }
  }
};

TEST_F(DlinkModel, EveryAnswerIsTheModelsAndTheSortFileHoldsTheDerivedKeys) {
  run_model(TABLE, "DIRECT \"CUSTDAT\",6,100,24\nSORT \"CUSTSRT\",17,100\n");
}

TEST_F(DlinkModel, RecordsByNumberToo) {
  model_.numbered = true;
  run_model(NUMBERED_TABLE, "INDEXED \"CUSTDAT\"," + std::to_string(NUMBERED_RECORDS) + ",18\nSORT \"CUSTSRT\",17,100\n");
}

}  // namespace
}  // namespace e2e
