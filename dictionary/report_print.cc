// The console report of the last format-reference check: the entries of
// the report list grouped by statement number, then the total.
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/device_hooks.h"
#include "dictionary/dictionary.h"
#include "files/files.h"
#include "interpreter/program_cursor.h"
#include "interpreter/sysvalues.h"
#include "values/errors.h"

namespace {

// The byte that starts a mnemonic in output text.
constexpr uint8_t kMnemonicLead = 0x1B;

// One line and the line-feed mnemonic through the current channel's
// driver; false when the driver refused it.
bool write_line(const std::string& text) {
  const std::string line = text + std::string(1, static_cast<char>(kMnemonicLead)) + "LF";
  if (buf_io_reserve(static_cast<uint32_t>(line.size()) + 2) != 0) return false;
  const uint16_t n = static_cast<uint16_t>(line.size());
  std::memcpy(g_io_buffer, &n, 2);
  std::memcpy(g_io_buffer + 2, line.data(), line.size());
  return chan_driver_call(CHAN_OP_WRITE) == 0;
}

// Channel 0 and paging for the report, put back however it ends.
class ReportScope {
 public:
  ReportScope() : previous_(chan_select(0)) { dict_console_paging(true); }
  ~ReportScope() {
    if (!g_debug_program_running) dict_console_paging(false);
    chan_select(previous_);
  }
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

 private:
  uint32_t previous_;
};

}  // namespace

void dict_report_bad_refs() {
  if (!g_console_mode || g_program_list == nullptr) return;
  const uint32_t used = dict_report_length();
  const bool overflow = used + 2 <= g_program_list_cap && g_program_list[used] == 0xFF && g_program_list[used + 1] == 0xFF;
  if (used == 0 && !overflow) return;
  ReportScope scope;
  if (!write_line("Invalid format/data name references:")) return;
  uint32_t printed = 0;
  long last_line = -1;
  for (uint32_t at = 0; at < used;) {
    const uint8_t* e = g_program_list + at;
    const uint16_t line = static_cast<uint16_t>(e[0] << 8 | e[1]);
    const uint16_t error = static_cast<uint16_t>(e[2] << 8 | e[3]);
    char text[48];
    if (line != last_line) {
      std::snprintf(text, sizeof text, "    Statement number %05u", static_cast<unsigned>(line));
      if (!write_line(text)) return;
      last_line = line;
    }
    std::snprintf(text, sizeof text, "        Error condition %u detected for ", static_cast<unsigned>(error));
    if (!write_line(text + std::string(reinterpret_cast<const char*>(e + 5), e[4]))) return;
    ++printed;
    at += 5u + e[4];
  }
  if (overflow && !write_line("  *** Error buffer capacity exceeded ***")) return;
  char total[64];
  std::snprintf(total, sizeof total, "Total number of errors detected:   %u", static_cast<unsigned>(printed));
  write_line(total);
}
