// qkdbd_tool: the tests' dictionary fixture tool over the text form of
// dictionary/text/dict_text.h (vellumdd makes, lists and checks
// dictionaries for users; this tool adds what tests need: a replacement
// under a held lock, and the records framed for the fuzz target).
//
//   qkdbd_tool build TABLE FOLDER
//   qkdbd_tool replace TABLE FOLDER [--no-lock] [--stamp-now]
//                      [--locked-mark FILE] [--hold-while FILE]
//                                       --stamp-now: every format's change
//                                       stamp is the current local time;
//                                       --locked-mark: FILE is made once the
//                                       change is written under the lock and
//                                       removed when the tool is done;
//                                       --hold-while: the lock is kept after
//                                       the change while FILE exists (a
//                                       hang deadline of minutes, scaled by
//                                       VELLUM_TEST_TIMEOUT_SCALE, ends it)
//   qkdbd_tool frame TABLE OUT          the records framed for the fuzz
//                                       target dictionary_load
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/dictionary/qkdbd_writer.h"
#include "tests/support/test_deadline.h"

namespace {

// The change stamp of a definition changed now: "MM/DD/YY", eight blanks
// and "HH:MI:SS" in local time, as the session's clock reads it.
void stamp_now(dictfix::Dictionary* d) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%m/%d/%y        %H:%M:%S", &local);
  for (dictfix::Format& f : d->formats) f.stamp = text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "build") != 0 && std::strcmp(argv[1], "replace") != 0 &&
                    std::strcmp(argv[1], "frame") != 0)) {
    std::fprintf(stderr, "usage: %s build|replace|frame TABLE FOLDER|OUT [--no-lock] [--stamp-now] [--locked-mark FILE] [--hold-while FILE]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  dictfix::Dictionary d;
  std::string error;
  if (!dictfix::parse_table(text.str(), &d, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
    return 2;
  }
  if (std::strcmp(argv[1], "frame") == 0) {
    std::ofstream out(argv[3], std::ios::binary);
    for (const dictfix::Record& r : dictfix::dictionary_records(d)) {
      out << static_cast<char>(r.key.size()) << r.key << static_cast<char>(r.data.size() >> 8)
          << static_cast<char>(r.data.size() & 0xFF) << r.data;
    }
    return out ? 0 : 1;
  }
  bool lock = true;
  const char* locked_mark = nullptr;
  const char* hold_while = nullptr;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-lock") == 0) lock = false;
    else if (std::strcmp(argv[i], "--stamp-now") == 0) stamp_now(&d);
    else if (std::strcmp(argv[i], "--locked-mark") == 0 && i + 1 < argc) locked_mark = argv[++i];
    else if (std::strcmp(argv[i], "--hold-while") == 0 && i + 1 < argc) hold_while = argv[++i];
  }
  // Runs with the lock held, the change written.
  auto while_held = [&] {
    if (locked_mark != nullptr) std::ofstream(locked_mark).put('\n');
    if (hold_while != nullptr) {
      testsupport::wait_until([&] { return access(hold_while, F_OK) != 0; }, testsupport::hang_deadline(),
                              std::chrono::milliseconds(20));
    }
  };
  error = std::strcmp(argv[1], "build") == 0 ? dictfix::write_dictionary(argv[3], d)
                                             : dictfix::replace_formats(argv[3], d, lock, while_held);
  if (locked_mark != nullptr) std::remove(locked_mark);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
