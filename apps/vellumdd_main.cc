// vellumdd: makes, lists and checks dictionary files QKDBD from their text
// form (dictionary/text/dict_text.h).
//
//   vellumdd make DEFINITION [FOLDER]   writes FOLDER/QKDBD (a new file)
//                                       from the definition ("-": standard
//                                       input)
//   vellumdd list [FOLDER]              prints FOLDER/QKDBD as a definition
//                                       that makes the same file again
//   vellumdd check [FOLDER]             checks FOLDER/QKDBD as sessions read
//                                       it and prints what it finds
//
// FOLDER is the current folder unless given. Exit status: 0 done (check:
// sound), 1 a definition that does not parse, a file that cannot be
// written, or (check) problems found, 2 a file that cannot be read, 64
// usage; -h and --help print the usage, --version the version.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dictionary/text/dict_text.h"
#include "platform/os_usage.h"

namespace {

const OsUsage USAGE = {
    "vellumdd", "make DEFINITION [FOLDER]\nlist [FOLDER]\ncheck [FOLDER]",
    "Makes, lists and checks the dictionary file QKDBD of FOLDER (default: the current folder).\n"
    "  make DEFINITION  writes a new FOLDER/QKDBD from the definition (\"-\": standard input)\n"
    "  list             prints FOLDER/QKDBD as a definition that makes the same file again\n"
    "  check            checks FOLDER/QKDBD as sessions read it\n"
    "  -h, --help       this text;  --version  the version\n"
    "Exit status: 0 done (check: sound), 1 a definition that does not parse, a file that\n"
    "cannot be written or problems found, 2 a file that cannot be read, 64 usage.\n"};

int make(const char* definition, const std::string& folder) {
  std::stringstream text;
  if (std::strcmp(definition, "-") == 0) {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(definition, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "vellumdd: cannot read %s\n", definition);
      return 2;
    }
    text << in.rdbuf();
  }
  DictText d;
  std::string error;
  if (!dict_text_parse(text.str(), &d, &error)) {
    std::fprintf(stderr, "vellumdd: %s: %s\n", definition, error.c_str());
    return 1;
  }
  error = dict_text_write(folder, d);
  if (!error.empty()) {
    std::fprintf(stderr, "vellumdd: %s/QKDBD: %s\n", folder.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int read_file(const std::string& folder, DictText* kind, std::vector<DictTextRecord>* records) {
  const std::string error = dict_text_read(folder, kind, records);
  if (error.empty()) return 0;
  std::fprintf(stderr, "vellumdd: %s/QKDBD: %s\n", folder.c_str(), error.c_str());
  return 2;
}

int list(const std::string& folder) {
  DictText kind;
  std::vector<DictTextRecord> records;
  if (int rc = read_file(folder, &kind, &records); rc != 0) return rc;
  const std::string text = dict_text_print(dict_text_decode(kind, records));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int check(const std::string& folder) {
  DictText kind;
  std::vector<DictTextRecord> records;
  if (int rc = read_file(folder, &kind, &records); rc != 0) return rc;
  const DictText d = dict_text_decode(kind, records);
  const std::vector<std::string> problems = dict_text_check(kind, records);
  std::printf("%s/QKDBD: %zu records, %zu formats, %zu logical files\n", folder.c_str(), records.size(),
              d.formats.size(), d.links.size());
  for (const std::string& p : problems) std::printf("  %s\n", p.c_str());
  if (problems.empty()) {
    std::printf("  sound\n");
  } else {
    std::printf("  %zu problems\n", problems.size());
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  if (argc < 2) return os_usage_refuse(USAGE, "no command given");
  const std::string command = argv[1];
  if (const int rc = os_usage_operands(USAGE, 1, argc, argv); rc >= 0) return rc;
  if (command == "make" && (argc == 3 || argc == 4)) return make(argv[2], argc == 4 ? argv[3] : ".");
  if (command == "list" && argc <= 3) return list(argc == 3 ? argv[2] : ".");
  if (command == "check" && argc <= 3) return check(argc == 3 ? argv[2] : ".");
  if (command == "make" || command == "list" || command == "check") {
    return os_usage_refuse(USAGE, "wrong arguments for %s", argv[1]);
  }
  return os_usage_refuse(USAGE, "unknown command %s", argv[1]);
}
