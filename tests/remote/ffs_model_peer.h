// A foreign file server that keeps its rows: one table of text rows (a
// 6-character code, key 0, and an 8-character note, key 1), ordered per
// key, served over one end of a socket pair in a thread of its own. It
// answers the read requests by its position in the order of the key asked
// for, as a server over an SQL table does, and the writes and removes by
// key 0. Tests drive the channel driver against it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/ffs_format.h"

namespace ffs_model {

constexpr size_t CODE = 6, NOTE = 8, ROW = CODE + NOTE;

class ModelPeer {
 public:
  std::map<std::string, std::string> rows;  // code -> note
  std::string log;                          // the requests served: code and key

  ModelPeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    client_ = fds[0];
    server_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelPeer() {
    if (server_ >= 0) shutdown(server_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (server_ >= 0) close(server_);
  }
  // The client's end; the driver's device owns it from then on.
  int take_client() {
    const int fd = client_;
    client_ = -1;
    return fd;
  }

 private:
  int client_ = -1, server_ = -1;
  std::thread thread_;
  std::optional<std::string> at_;  // the server's position: key of the last row answered
  int at_key_ = 0;

  static std::string key_of(int k, const std::string& code, const std::string& note) {
    return k == 0 ? code : note;
  }
  // The rows in the order of key k: (key, code).
  std::vector<std::pair<std::string, std::string>> order(int k) const {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& [code, note] : rows) v.emplace_back(key_of(k, code, note), code);
    std::sort(v.begin(), v.end());
    return v;
  }
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(server_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void answer(uint32_t status, const std::string& body = {}) {
    std::vector<uint8_t> out(FFS_REPLY_HEADER + body.size());
    ffs_put_reply_header(out.data(), {static_cast<uint16_t>(out.size()), status, 0});
    std::memcpy(out.data() + FFS_REPLY_HEADER, body.data(), body.size());
    (void)!::send(server_, out.data(), out.size(), MSG_NOSIGNAL);
  }
  // A row in the wire form: the code whole, the note cut at its last
  // non-blank with the terminator.
  std::string wire(const std::string& code) const {
    std::string note = rows.at(code);
    size_t used = note.find_last_not_of(' ');
    used = used == std::string::npos ? 0 : used + 1;
    std::string w = code + note.substr(0, used);
    if (used < NOTE) w.push_back(static_cast<char>(FFS_FIELD_END));
    return w;
  }
  void answer_row(int k, const std::pair<std::string, std::string>* row) {
    if (row == nullptr) {
      answer(0x40000400);
      return;
    }
    at_ = row->first;
    at_key_ = k;
    answer(0, wire(row->second));
  }
  void serve() {
    std::vector<uint8_t> in(70000);
    for (;;) {
      if (!read_exact(in.data(), 2)) return;
      const size_t len = mem_load_be_word(in.data());
      const size_t wire_len = len < FFS_MIN_FRAME ? FFS_MIN_FRAME : len;
      if (len < 4 || !read_exact(in.data() + 2, wire_len - 2)) return;
      uint16_t code = mem_load_be_word(in.data() + FFS_RQ_CODE);
      if (code >= FFS_LOCK_OFFSET) code = static_cast<uint16_t>(code - FFS_LOCK_OFFSET);
      if (code >= 55 && code <= 63) code = static_cast<uint16_t>(code - FFS_KEY_FN_OFFSET);
      const int k = len >= FFS_RQ_KEY ? static_cast<int>(mem_load_be_dword(in.data() + FFS_RQ_KEY_NO)) : 0;
      const std::string key = len > FFS_RQ_KEY ? std::string(reinterpret_cast<char*>(in.data()) + FFS_RQ_KEY,
                                                             len - FFS_RQ_KEY)
                                               : std::string();
      const std::string data = len > FFS_RQ_PAYLOAD ? std::string(reinterpret_cast<char*>(in.data()) + FFS_RQ_PAYLOAD,
                                                                  len - FFS_RQ_PAYLOAD)
                                                    : std::string();
      log += " " + std::to_string(mem_load_be_word(in.data() + FFS_RQ_CODE)) + ":" + std::to_string(k) + "[" +
             (len > FFS_RQ_KEY ? key : std::string()) + "]";
      const auto v = order(k);
      auto first_after = [&](const std::string& x) -> const std::pair<std::string, std::string>* {
        for (const auto& r : v) {
          if (r.first > x) return &r;
        }
        return nullptr;
      };
      auto last_before = [&](const std::string& x) -> const std::pair<std::string, std::string>* {
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& r : v) {
          if (r.first < x) found = &r;
        }
        return found;
      };
      auto at_least = [&](const std::string& x) -> const std::pair<std::string, std::string>* {
        for (const auto& r : v) {
          if (r.first >= x) return &r;
        }
        return nullptr;
      };
      switch (code) {
        case FFS_READ_KEY: {
          // No row at or after the key: not found (there is no other row
          // to answer with).
          const auto* row = at_least(key);
          if (row == nullptr) {
            answer(0x40000100);
          } else {
            answer_row(k, row);
          }
          break;
        }
        case FFS_READ_NEXT: answer_row(k, at_ ? first_after(*at_) : v.empty() ? nullptr : &v.front()); break;
        case FFS_READ_PREVIOUS: answer_row(k, at_ ? last_before(*at_) : nullptr); break;
        case FFS_READ_AFTER:
        case FFS_READ_AFTER_MISS: answer_row(k, first_after(key)); break;
        case FFS_READ_BEFORE: answer_row(k, last_before(key)); break;
        case FFS_READ_BEFORE_MISS: answer_row(k, at_ ? last_before(*at_) : nullptr); break;
        case FFS_READ_FIRST: answer_row(k, v.empty() ? nullptr : &v.front()); break;
        case FFS_READ_LAST: answer_row(k, v.empty() ? nullptr : &v.back()); break;
        case FFS_READ_UPDATE: {
          const auto it = rows.find(key.substr(0, CODE));
          if (it == rows.end()) {
            answer(0x40000100);
          } else {
            answer(0, wire(it->first));
          }
          break;
        }
        case FFS_WRITE_NEW:
        case FFS_REWRITE: {
          std::string row = data;
          const size_t end = row.find(static_cast<char>(FFS_FIELD_END));
          if (end != std::string::npos) row = row.substr(0, end);
          row.resize(ROW, ' ');
          const std::string c = row.substr(0, CODE);
          if (code == FFS_WRITE_NEW && rows.count(c) != 0) {
            answer(0x40000100);
          } else {
            rows[c] = row.substr(CODE);
            answer(0);
          }
          break;
        }
        case FFS_REMOVE: answer(rows.erase(data.substr(0, CODE)) != 0 ? 0 : 0x40000100); break;
        default: answer(0); break;
      }
    }
  }
};

}  // namespace ffs_model
