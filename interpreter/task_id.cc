// Task ids: the codec, the session's own id and TSK( (see task_id.h).
#include "interpreter/task_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "interpreter/channel.h"
#include "interpreter/device.h"
#include "language/program_store.h"
#include "values/errors.h"

TaskId g_task_id = {'T', '0', 0, 0};
uint8_t g_task_id_given = 0;
int32_t g_task_ordinal = 0;
int32_t g_task_no = ('T' - 'A') * 62;

namespace {

constexpr char FIRST_LETTERS[] = "TUVWXYZABEHIJKM";
constexpr int FIRST_UPPER_COUNT = 15;  // indexes 0..14; 15..40 are 'a'..'z'

// Bases of the number ranges, one per form.
constexpr int32_t BASE_LDDD = 2542;
constexpr int32_t BASE_LDDA = 43542;
constexpr int32_t BASE_LDAX = 256742;
constexpr int32_t BASE_LAXX = 1578582;
constexpr int32_t BASE_LXX = 9773990;
constexpr int32_t TWO_CHAR_LAST = TASK_TWO_CHAR_LAST;

// ---- digit writers: each writes value mod base and returns value / base ----
int32_t put_decimal(int32_t v, char* p) {
  *p = static_cast<char>('0' + v % 10);
  return v / 10;
}
char base62_char(int v) {
  if (v < 10) return static_cast<char>('0' + v);
  if (v < 36) return static_cast<char>('A' + v - 10);
  return static_cast<char>('a' + v - 36);
}
int32_t put_base62(int32_t v, char* p) {
  *p = base62_char(v % 62);
  return v / 62;
}
int32_t put_base52(int32_t v, char* p) {
  const int d = v % 52;
  *p = static_cast<char>(d < 26 ? 'A' + d : 'a' + d - 26);
  return v / 52;
}
void put_first(int32_t index, char* p) {
  *p = index < FIRST_UPPER_COUNT ? FIRST_LETTERS[index]
                                 : static_cast<char>('a' + index - FIRST_UPPER_COUNT);
}

// ---- readers of the accepted subset: the value, or -1 -------------------------
int read_first(char c) {
  for (int i = 0; i < FIRST_UPPER_COUNT; ++i)
    if (FIRST_LETTERS[i] == c) return i;
  return -1;
}
int read_decimal(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }
int read_alpha(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' : -1; }
int read_x(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

// Character code of the task code: '0'..'9' 1..10, 'A'..'Z' 11..36,
// 'a'..'z' 37..62, anything else 0.
int32_t code_char(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  if (c >= 'a' && c <= 'z') return c - 'a' + 37;
  return 0;
}

// Sum of the digit values with their weights; -1 when any digit is rejected.
int32_t weighted(const int* values, const int32_t* weights, int n) {
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    if (values[i] < 0) return -1;
    sum += values[i] * weights[i];
  }
  return sum;
}

// ---- TSK( 3: the byte locks of "TERMINAL" --------------------------------------

// Collects the ids of the task numbers whose lock byte another open file
// description holds. The probe asks with F_OFD_GETLK for a write lock over
// a range: that conflicts with any lock on any byte of it held through
// another description (a process's own locks through other descriptors
// included), and takes no lock, so there is nothing to release.
class TaskLockProbe {
 public:
  explicit TaskLockProbe(int fd) : fd_(fd) {}

  // Probes [first, first + count) without the session's own number, which
  // is listed in its place.
  void probe_range(int32_t first, int32_t count) {
    const int32_t own = g_task_ordinal;
    if (own >= first && own < first + count) {
      probe_part(first, own - first);
      append_own();
      probe_part(own + 1, first + count - own - 1);
    } else {
      probe_part(first, count);
    }
  }

  bool overflow() const { return overflow_; }
  const std::string& ids() const { return ids_; }

 private:
  void probe_part(int32_t first, int32_t count) {
    if (count <= 0 || overflow_) return;
    const int32_t first_half = count - count / 2;
    probe_half(first, first_half);
    probe_half(first + first_half, count / 2);
  }

  void probe_half(int32_t first, int32_t count) {
    if (count <= 0 || overflow_ || !range_held(first, count)) return;
    if (count == 1) {
      append_number(first);
    } else {
      probe_part(first, count);
    }
  }

  bool range_held(int32_t first, int32_t count) const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = first;
    fl.l_len = count;
    if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
  }

  // Numbers 930..2541 have no id in the session codec; here they are shown
  // as 'a'.. plus a base-62 digit. A held number that has no id at all is
  // left out: it names no session that could be shown.
  void append_number(int32_t number) {
    char id[TASK_ID_SIZE] = {' ', ' ', ' ', ' '};
    if (number > TWO_CHAR_LAST && number < BASE_LDDD) {
      id[0] = static_cast<char>('a' + (number - (TWO_CHAR_LAST + 1)) / 62);
      id[1] = base62_char(number % 62);
    } else if (task_id_from_number(number, id) < 0) {
      return;
    }
    append(id);
  }

  void append_own() { append(g_task_id); }

  void append(const char* id) {
    if (ids_.size() + TASK_ID_SIZE > STRING_MAX_LEN) {
      overflow_ = true;
      return;
    }
    for (int i = 0; i < TASK_ID_SIZE; ++i) ids_.push_back(id[i] == 0 ? ' ' : id[i]);
  }

  int fd_;
  bool overflow_ = false;
  std::string ids_;
};

// TSK(0): one 6-byte entry per printer and terminal.
std::string tsk_devices() {
  std::string out;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (!d.in_use) continue;
    const bool printer = d.device_class == DEVCLASS_PRINTER;
    if (!printer && d.device_class != DEVCLASS_TERMINAL) continue;
    out.push_back(d.name[0]);
    out.push_back(d.name[1]);
    out.push_back(d.open_state != nullptr ? '2' : '0');
    out.push_back(printer ? '\0' : d.name[2]);
    out.push_back(printer ? '\0' : d.name[3]);
    out.push_back('\0');
  }
  return out;
}

// TSK(1): two zero bytes, the work program's size from its name block to
// its used end in 256-byte units (rounded up, BE16), the session's id
// (two to four characters).
void tsk_program_info(std::string* out) {
  uint32_t size = 0;
  if (g_console_program != nullptr) {
    const ProgramHeader* h = prog_header(g_console_program);
    if (h->used_end > h->name_block_offset) size = h->used_end - h->name_block_offset;
  }
  const uint32_t units = (size + 255) / 256;
  out->assign(2, '\0');
  out->push_back(static_cast<char>(units >> 8));
  out->push_back(static_cast<char>(units));
  for (int i = 0; i < TASK_ID_SIZE; ++i)
    if (i < 2 || g_task_id[i] != 0) out->push_back(g_task_id[i]);
}

// TSK(3). False after a raised (guarded) error.
bool tsk_running_tasks(std::string* out) {
  const int fd = open(TASK_LOCK_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    g_os_errno = static_cast<uint32_t>(errno);
    err_raise(103);
    return false;
  }
  TaskLockProbe probe(fd);
  probe.probe_range(0, BASE_LDDD);
  probe.probe_range(BASE_LXX, TASK_NUMBER_MAX - BASE_LXX + 1);
  probe.probe_range(BASE_LDDD, BASE_LXX - BASE_LDDD);
  close(fd);
  if (probe.overflow()) {
    err_raise(33);
    return false;
  }
  *out = probe.ids();
  return true;
}

}  // namespace

void task_session_reset() {
  std::memset(g_task_id, 0, sizeof g_task_id);
  g_task_id[0] = 'T';
  g_task_id[1] = '0';
  g_task_id_given = 0;
  g_task_ordinal = 0;
  g_task_no = ('T' - 'A') * 62;
}

int32_t task_id_from_number(int32_t number, char* out) {
  if (number < 0 || number > TASK_NUMBER_MAX) return -1;
  if (number <= TWO_CHAR_LAST) {
    const int32_t first = number / 62;
    const int32_t second = number % 62;
    if (first >= FIRST_UPPER_COUNT || second >= 36) return -1;
    put_first(first, out);
    put_base62(second, out + 1);
    return (out[0] - 'A') * 62 + second;
  }
  if (number < BASE_LDDD) return -1;

  int32_t m;
  if (number < BASE_LDDA) {
    m = put_decimal(number - BASE_LDDD, out + 3);
    m = put_decimal(m, out + 2);
    m = put_decimal(m, out + 1);
  } else if (number < BASE_LDAX) {
    m = put_base52(number - BASE_LDDA, out + 3);
    m = put_decimal(m, out + 2);
    m = put_decimal(m, out + 1);
  } else if (number < BASE_LAXX) {
    m = put_base62(number - BASE_LDAX, out + 3);
    m = put_base52(m, out + 2);
    m = put_decimal(m, out + 1);
  } else if (number < BASE_LXX) {
    m = put_base62(number - BASE_LAXX, out + 3);
    m = put_base62(m, out + 2);
    m = put_base52(m, out + 1);
  } else {
    m = put_base62(number - BASE_LXX, out + 2);
    m = put_base62(m, out + 1);
    out[3] = 0;
  }
  put_first(m, out);
  return code_char(out[1]) | code_char(out[0]) << 6 | code_char(out[2]) << 12 |
         code_char(out[3]) << 18;
}

int32_t task_id_to_number(const char* id) {
  int len = 0;
  while (len < TASK_ID_SIZE && id[len] != 0) ++len;
  if (len < 2) return -1;
  const int first = read_first(id[0]);
  if (first < 0) return -1;
  if (len == 2) {
    const int x = read_x(id[1]);
    return x < 0 ? -1 : first * 62 + x;
  }

  const char c1 = id[1], c2 = id[2], c3 = len == 4 ? id[3] : 0;
  if (is_digit(c1) && is_digit(c2) && is_digit(c3)) {
    const int v[] = {read_decimal(c1), read_decimal(c2), read_decimal(c3)};
    const int32_t w[] = {100, 10, 1};
    return BASE_LDDD + first * 1000 + weighted(v, w, 3);
  }
  int32_t sum;
  if (is_digit(c1) && is_digit(c2) && is_letter(c3)) {
    const int v[] = {read_decimal(c1), read_decimal(c2), read_alpha(c3)};
    const int32_t w[] = {520, 52, 1};
    sum = weighted(v, w, 3);
    return sum < 0 ? -1 : BASE_LDDA + first * 5200 + sum;
  }
  if (is_digit(c1) && is_letter(c2) && is_alnum(c3)) {
    const int v[] = {read_decimal(c1), read_alpha(c2), read_x(c3)};
    const int32_t w[] = {3224, 62, 1};
    sum = weighted(v, w, 3);
    return sum < 0 ? -1 : BASE_LDAX + first * 32240 + sum;
  }
  if (is_letter(c1) && is_alnum(c2) && is_alnum(c3)) {
    const int v[] = {read_alpha(c1), read_x(c2), read_x(c3)};
    const int32_t w[] = {3844, 62, 1};
    sum = weighted(v, w, 3);
    return sum < 0 ? -1 : BASE_LAXX + first * 199888 + sum;
  }
  // Anything else is read as three characters; a fourth that fits no
  // four-character form is ignored, and re-encoding drops it.
  const int v[] = {read_x(c1), read_x(c2)};
  const int32_t w[] = {62, 1};
  sum = weighted(v, w, 2);
  return sum < 0 ? -1 : BASE_LXX + first * 3844 + sum;
}

int task_set_own_id(int32_t number) {
  if (!g_task_id_given) {
    // Encoded into a cleared field: a two-character id leaves bytes 2 and 3
    // alone, and they must not keep characters of an earlier, longer id.
    TaskId id = {0, 0, 0, 0};
    const int32_t code = task_id_from_number(number, id);
    if (code < 0) return 0;
    std::memcpy(g_task_id, id, TASK_ID_SIZE);
    g_task_ordinal = number;
    g_task_no = code;
    return 1;
  }
  const int32_t own = task_id_to_number(g_task_id);
  if (own < 0) return 0;
  g_task_no = task_id_from_number(own, g_task_id);
  g_task_ordinal = own;
  return 1;
}

ValueCell* bif_tsk(ValueCell* top) {
  if (top->kind != VALUE_INT || val_int(top) < 0 || val_int(top) > 8) {
    err_raise(41);
    return top;
  }
  std::string result;
  switch (val_int(top)) {
    case 0:
      result = tsk_devices();
      break;
    case 1:
      tsk_program_info(&result);
      break;
    case 3:
      if (!tsk_running_tasks(&result)) return top;
      break;
    default:
      break;
  }
  val_set_string(top, result.data(), static_cast<uint32_t>(result.size()));
  return top;
}
