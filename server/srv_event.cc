// The server's event reporting: syslog under the source name
// "SilverfallowServer", and a file sink named by SVEVENTLOG for tests and
// hosts without a syslog daemon.
//
// One line per event: "id=0x4000000D cat=N" and, where the event has them,
// its string and its raw data in hex (at most SRV_EVENT_DATA_MAX bytes).
// Request 46 carries the client's program password: its eight bytes are
// never written anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/server_requests.h"
#include "engines/wire/wire_format.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"

uint32_t g_srv_event_groups = 0;

namespace {

constexpr off_t SINK_MAX_BYTES = 8 * 1024 * 1024;  // the sink stops growing here

bool s_registered = false;
int s_sink = -1;

struct EventRow {
  uint32_t id;
  uint32_t groups;
  bool error;
};
// clang-format off
constexpr EventRow EVENTS[] = {
    {SRV_EVENT_START,        7, false},
    {SRV_EVENT_END,          7, false},
    {SRV_EVENT_REQUEST,      SRV_GROUP_DEBUG, false},
    {SRV_EVENT_REPLY,        SRV_GROUP_DEBUG, false},
    {SRV_EVENT_WAIT,         SRV_GROUP_DEBUG, false},
    {SRV_EVENT_FAILURE,      7, true},
    {SRV_EVENT_NO_TERMINAL,  7, true},
    {SRV_EVENT_IPL_FILE,     7, false},
    {SRV_EVENT_IPL_BUILT_IN, 7, true},
    {SRV_EVENT_SERVED,       SRV_GROUP_TRANSACTION, false},
};
// clang-format on

const EventRow* event_row(uint32_t id) {
  for (const EventRow& row : EVENTS) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

void append_hex(std::string* out, const uint8_t* p, size_t n) {
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out->push_back(DIGITS[p[i] >> 4]);
    out->push_back(DIGITS[p[i] & 15]);
  }
}

void sink_write(const std::string& line) {
  if (s_sink < 0) return;
  struct stat st {};
  if (fstat(s_sink, &st) != 0 || st.st_size >= SINK_MAX_BYTES) return;
  const std::string text = line + "\n";
  // One write per line with O_APPEND: lines of several processes never mix.
  if (write(s_sink, text.data(), text.size()) < 0) return;
}

}  // namespace

uint32_t srv_event_groups_from(const char* text) {
  if (text == nullptr) return 0;
  static const struct {
    const char* name;
    uint32_t mask;
  } GROUPS[] = {{"NONE", 0}, {"NORMAL", 1}, {"TRANSACTION", 2}, {"DEBUG", 4}, {"ADMIN", 7}};
  for (const auto& g : GROUPS) {
    if (std::strcmp(text, g.name) == 0) return g.mask;
  }
  return 0;
}

bool srv_event_source(int action) {
  if (action == 2) {
    if (s_registered) closelog();
    if (s_sink >= 0) close(s_sink);
    s_sink = -1;
    s_registered = false;
    return true;
  }
  if (g_srv_event_groups == 0 || !g_srv_settings.event_source) return false;
  if (s_registered) return true;
  openlog("SilverfallowServer", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  const char* sink = std::getenv("SVEVENTLOG");
  if (sink != nullptr && sink[0] != 0) {
    s_sink = open(sink, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  s_registered = true;
  return true;
}

int srv_request_name(unsigned code, const char** name) {
  const WireRequestInfo* info = wire_request_info(code);
  if (info == nullptr || info->name == nullptr) return 0;
  *name = info->name;
  return 1;
}

void srv_report_event(uint32_t id, size_t length, const uint8_t* data, unsigned code) {
  if (!s_registered) return;
  const EventRow* row = event_row(id);
  if (row == nullptr || (row->groups & g_srv_event_groups) == 0) return;
  char head[64];
  std::snprintf(head, sizeof head, "id=0x%08X cat=%u", id, (g_srv_task_number + 1) & 0xFFFF);
  std::string line = head;
  if (id == SRV_EVENT_SERVED) {
    const char* name = nullptr;
    if (srv_request_name(code, &name) == 0) return;
    line += ' ';
    line += name;
  } else if (id == SRV_EVENT_REQUEST || id == SRV_EVENT_REPLY) {
    line += ' ';
    line += std::to_string(length);
    line += " data=";
    size_t shown = length < SRV_EVENT_DATA_MAX ? length : SRV_EVENT_DATA_MAX;
    // The password of request 46 follows its header: leave it out.
    if (id == SRV_EVENT_REQUEST && length >= RQ_CODE + 2 &&
        mem_load_be_word(data + RQ_CODE) == DS_REQUEST_PASSWORD && shown > WIRE_HEADER_SIZE) {
      shown = WIRE_HEADER_SIZE;
    }
    append_hex(&line, data, shown);
  }
  syslog(row->error ? LOG_ERR : LOG_INFO, "%s", line.c_str());
  sink_write(line);
}
