// svsqlgate's reading of requests: frame sizes and markers, the length
// checks of every code, the log-in request, and the client's open payloads
// turned into the mapper's, with the key descriptions an open answers.
// Every byte comes from the network: each length is checked against the
// frame before the bytes behind it are read.
#include <cstring>

#include "remote/ffs_format.h"
#include "remote/sql_mapper.h"
#include "remote/sqlgate.h"

namespace {

constexpr ErrorFlagWord MALFORMED = ERRF_FAILED | ERRF_GENERAL;
constexpr size_t DESC_WIDTH = 13;  // the dictionary's field descriptor

// A length byte and a name within [at, n): false past the end.
bool take_name(const uint8_t* p, size_t n, size_t* at, std::string* out) {
  if (*at >= n) return false;
  const size_t len = p[*at];
  if (n - *at - 1 < len) return false;
  out->assign(reinterpret_cast<const char*>(p + *at + 1), len);
  *at += 1 + len;
  return true;
}

// The base code of a read (the lock and key-function offsets removed), or
// -1 when code is no read.
int read_base(int code) {
  if (code >= FFS_LOCK_OFFSET) code -= FFS_LOCK_OFFSET;
  if (code >= FFS_KEY_FN_OFFSET && code < 100) code -= FFS_KEY_FN_OFFSET;
  return (code >= FFS_READ_KEY && code <= FFS_READ_LAST) || code == FFS_READ_UPDATE ? code : -1;
}

// Key descriptions of a mapper payload (codes 0 and 14): the blob, or the
// key fields' key 0 when none came. False when the payload is cut.
bool mapper_keys(const std::string& payload, std::string* out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t n = payload.size();
  size_t at = 0;
  std::string name;
  if (!take_name(p, n, &at, &name) || !take_name(p, n, &at, &name) || n - at < 11) return false;
  const size_t count = p[at], nw = p[at + 1], dw = p[at + 2];
  const uint64_t occ = mem_load_be_dword(p + at + 3), keys = mem_load_be_dword(p + at + 7);
  at += 11;
  const uint64_t before = static_cast<uint64_t>(count) * nw + occ + static_cast<uint64_t>(count) * dw;
  if (dw < DESC_WIDTH || before + keys > n - at) return false;
  const uint8_t* descs = p + at + count * nw + occ;
  const uint8_t* blob = descs + count * dw;
  out->clear();
  if (keys == 0) {
    *out += std::string("\xFF\xFF\x00", 3);
    int segs = 0;
    for (size_t f = 0; f < count && segs < 16; ++f) {
      if ((descs[f * dw + 4] & 0x40) == 0) continue;
      const char seg[5] = {static_cast<char>(f + 1), 0, 0, 0, 0};
      out->append(seg, 5);
      ++segs;
    }
    out->push_back('\0');
    return true;
  }
  // The descending option is bit 0 in the compiled layout, bit 7 on the
  // wire (what the client tests).
  for (size_t k = 0; k < keys;) {
    if (keys - k < 3 || blob[k] != 0xFF || blob[k + 1] != 0xFF) return false;
    out->append(reinterpret_cast<const char*>(blob + k), 3);
    k += 3;
    while (k < keys && blob[k] != 0) {
      if (keys - k < 5) return false;
      const char seg[5] = {static_cast<char>(blob[k]), 0, static_cast<char>((blob[k + 2] & 1) != 0 ? 0x80 : 0),
                           static_cast<char>(blob[k + 3]), static_cast<char>(blob[k + 4])};
      out->append(seg, 5);
      k += 5;
    }
    if (k >= keys) return false;
    out->push_back('\0');
    ++k;
  }
  return true;
}

}  // namespace

long sqlgate_frame_size(const uint8_t* p, size_t n) {
  const size_t look = n < FFS_MARKER_SIZE ? n : FFS_MARKER_SIZE;
  if (look > 0 && std::memcmp(p, FFS_PLEASESYNC, look) == 0) {
    return look == FFS_MARKER_SIZE ? SQLGATE_MARKER : 0;
  }
  if (n < 2) return 0;
  const size_t len = mem_load_be_word(p);
  if (len < 4) return -1;
  return static_cast<long>(len < FFS_MIN_FRAME ? FFS_MIN_FRAME : len);
}

ErrorFlagWord sqlgate_request_check(const uint8_t* f, size_t n) {
  if (n < 4) return MALFORMED;
  const int code = mem_load_be_word(f + FFS_RQ_CODE);
  if (code == FFS_GET_CTC) return 0;
  if (n < 6) return MALFORMED;
  const int base = read_base(code);
  if (base >= 0) return n >= 10 ? 0 : MALFORMED;
  switch (code) {
    case FFS_READ_POSITION:
      return n >= 10 + FFS_POSITION_TEXT ? 0 : MALFORMED;
    case FFS_POSITION_OF_KEY:
      return n >= 10 ? 0 : MALFORMED;
    case FFS_SET_CTC:
      return n >= 8 ? 0 : MALFORMED;
    case FFS_ERASE:
    case FFS_INITFILE:
      return n >= 7 ? 0 : MALFORMED;
    case FFS_RENAME: {
      if (n < 8) return MALFORMED;
      const size_t a = mem_load_be_word(f + 6);
      if (n - 8 < a + 2) return MALFORMED;
      const size_t b = mem_load_be_word(f + 8 + a);
      return n - 10 - a >= b ? 0 : MALFORMED;
    }
    case FFS_OPEN_FIRST: {
      size_t at = 6;
      std::string name;
      return take_name(f, n, &at, &name) ? 0 : MALFORMED;
    }
    case FFS_OPEN_AGAIN:
    case FFS_OPEN_TEXT: {
      SqlgateOpen o;
      return sqlgate_open_payload(code, f + 6, n - 6, code == FFS_OPEN_TEXT, &o);
    }
    case FFS_OPEN_CREATE: {
      // A table's whole format, or a text-linked channel's key fields.
      SqlgateOpen o;
      return sqlgate_open_payload(code, f + 6, n - 6, false, &o) == 0 ? 0
                                                                      : sqlgate_open_payload(code, f + 6, n - 6, true, &o);
    }
    case FFS_LOGIN: {
      SqlgateLogin l;
      return sqlgate_login_parse(f, n, 0, &l) ? 0 : MALFORMED;
    }
    case FFS_CLOSE:
    case FFS_WRITE_NEW:
    case FFS_REWRITE:
    case FFS_REMOVE:
    case FFS_UNLOCK:
    case FFS_REMOVE_FAILED:
    case FFS_LOCK:
    case FFS_END:
    case FFS_TEXT_NEXT:
    case FFS_TEXT_LAST:
    case FFS_TEXT_MORE:
    case FFS_WRITE_NEW + FFS_MORE_OFFSET:
    case FFS_REWRITE + FFS_MORE_OFFSET:
      return 0;
    default:
      return MALFORMED;
  }
}

SqlgateLogin::~SqlgateLogin() {
  if (!password.empty()) explicit_bzero(password.data(), password.size());
}

void sqlgate_unscramble_password(uint8_t* p, size_t n, int bits) {
  if (n == 0 || n > 255) return;
  const size_t total = n * 8;
  const size_t shift = static_cast<size_t>(bits < 0 ? 0 : bits) % total;
  uint8_t copy[255];
  for (size_t i = 0; i < n; ++i) copy[i] = static_cast<uint8_t>(~p[i]);
  // Rotating right by shift undoes the left rotation: bit j of the result
  // is bit (j - shift) of the rotated string.
  const size_t bytes = shift / 8;
  const unsigned rest = static_cast<unsigned>(shift % 8);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t a = copy[(i + n - bytes) % n];
    const uint8_t b = copy[(i + 2 * n - bytes - 1) % n];
    p[i] = rest == 0 ? a : static_cast<uint8_t>(a >> rest | b << (8 - rest));
  }
  explicit_bzero(copy, sizeof copy);
}

int sqlgate_login_parse(const uint8_t* f, size_t n, int rotation, SqlgateLogin* out) {
  if (n < 7 || mem_load_be_word(f + FFS_RQ_CODE) != FFS_LOGIN) return 0;
  out->option = f[5];
  size_t at = 6;
  std::string text, host;
  if (!take_name(f, n, &at, &text) || !take_name(f, n, &at, &host) || !take_name(f, n, &at, &out->database)) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    return 0;
  }
  const int ok = n - at >= 6;
  if (ok) {
    out->waitlock = f[at];
    out->connection = mem_load_be_dword(f + at + 1);
    out->numeric_nulls = f[at + 5];
  }
  const size_t slash = text.find('/');
  out->user = text.substr(0, slash);
  if (slash != std::string::npos) {
    out->password = text.substr(slash + 1);
    sqlgate_unscramble_password(reinterpret_cast<uint8_t*>(out->password.data()), out->password.size(), rotation);
  }
  explicit_bzero(text.data(), text.size());
  return ok;
}

std::string sqlgate_credentials(const std::string& user, const std::string& password) {
  // Braces only where a value would otherwise end or open an attribute:
  // some drivers (psqlODBC) take braces around a plain value literally.
  auto braced = [](const std::string& v) {
    if (v.find_first_of(";{}") == std::string::npos) return v;
    std::string out = "{";
    for (const char c : v) {
      out.push_back(c);
      if (c == '}') out.push_back('}');
    }
    return out + "}";
  };
  std::string a = braced(user), b = braced(password);
  std::string out = ";UID=" + a + ";PWD=" + b;
  explicit_bzero(b.data(), b.size());
  return out;
}

ErrorFlagWord sqlgate_open_payload(int code, const uint8_t* p, size_t n, bool text, SqlgateOpen* out) {
  size_t at = 0;
  std::string first;
  if (!take_name(p, n, &at, &first) || first.empty()) return MALFORMED;
  if (code == FFS_OPEN_TEXT || (code == FFS_OPEN_CREATE && text)) {
    // The physical name, a byte of widths, the key fields' count, their
    // names and their descriptors: the key column holds the key fields and
    // one byte more.
    if (n - at < 2) return MALFORMED;
    const size_t count = p[at + 1];
    const size_t rest = n - at - 2;
    if (count == 0 || rest % count != 0 || rest / count < DESC_WIDTH) return MALFORMED;
    const size_t nw = rest / count - DESC_WIDTH;
    const uint8_t* descs = p + at + 2 + count * nw;
    size_t key_len = 1;
    for (size_t i = 0; i < count; ++i) key_len += descs[i * DESC_WIDTH];
    if (key_len > 255) return MALFORMED;
    // 14 makes the text table alone, as a main table's create makes it
    // beside the main table.
    out->mapper_code = code == FFS_OPEN_CREATE ? SQL_CREATE_TEXT : FFS_OPEN_TEXT;
    out->name = first;
    out->payload.assign(1, static_cast<char>(first.size()));
    out->payload += first;
    out->payload.push_back(static_cast<char>(key_len >> 8));
    out->payload.push_back(static_cast<char>(key_len));
    return 0;
  }
  std::string second;
  if (!take_name(p, n, &at, &second) || n - at < 3 + 11) return MALFORMED;
  out->mapper_code = code;
  out->name = first;
  out->full_width = p[at] != 0;
  out->payload.assign(reinterpret_cast<const char*>(p), at);
  out->payload.append(reinterpret_cast<const char*>(p + at + 3), n - at - 3);
  std::string keys;
  return mapper_keys(out->payload, &keys) ? 0 : MALFORMED;
}

std::string sqlgate_key_reply(const SqlgateOpen& open) {
  if (open.mapper_code == FFS_OPEN_TEXT || open.mapper_code == SQL_CREATE_TEXT) {
    // The key column, and the segment a text-linked client drops.
    return std::string("\xFF\xFF\x00\x01\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00", 14);
  }
  std::string out;
  return mapper_keys(open.payload, &out) ? out : std::string();
}
