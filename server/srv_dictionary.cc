// Requests 66 (FORMAT INCLUDE), 67 (LINK INCLUDE) and 68 (PRINTER MNEMONIC
// TABLE): a client whose QKDBD lies on this server's disks asks for a
// definition, and the server loads it with the shared dictionary code in
// the server profile, sends the loaded record, and lets its own inclusion
// go again, so that it keeps none between requests.
//
// Every length copied into a fixed place here was bounded by
// srv_request_check before the request ran (names, folder, table names).
// Reply bytes the record leaves undefined are zero, never buffer contents.
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "interpreter/option_clauses.h"
#include "engines/wire/wire_format.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

ValueCell* (*g_srv_format_statement)(ValueCell* top) = verb_format_srv;

namespace {

constexpr size_t FORMAT_REPLY_SURPLUS = 14;  // the length counts 122 over the sections
constexpr size_t LINK_REPLY_SURPLUS = 23;    // and 116 over the texts and tables
constexpr uint8_t CLIENT_GLOBAL = 0x01, CLIENT_LOCAL = 0x04, CLIENT_LINK = 0x10;
constexpr int FORMAT_INCLUDE = 0, FORMAT_DELETE = 3;
constexpr size_t DEVICE_KEY_LEN = 7;
constexpr size_t TABLE_NAME_LEN = 6;
constexpr size_t TABLE_NAME_AT = 7;  // in the device record's data (byte 20 with its key and length)

ValueCell* push() {
  ValueCell* top = g_vstack_top - 1;
  if (top < g_vstack_limit) err_raise(33);
  g_vstack_top = top;
  return top;
}

void take_folder(const uint8_t* p, size_t n) {
  std::memset(g_srv_dict_folder, 0, sizeof g_srv_dict_folder);
  std::memcpy(g_srv_dict_folder, p, n < DICT_SERVER_FOLDER_MAX ? n : DICT_SERVER_FOLDER_MAX);
}

void take_block(const WireRequestParts& parts) {
  WireDictBlock w;
  wire_get_dict_block(parts.fixed.p, &w);
  DictServerRequest& q = g_srv_dict_request;
  std::memset(&q, 0, sizeof q);
  q.language = w.head[0];
  q.client_flags = w.head[1];
  q.first_attr = w.head[2];
  q.local = w.head[3];
  q.link = w.head[4];
  q.state = w.head[5];
  q.reload = w.head[6];
  q.name_len = static_cast<uint8_t>(w.name_len < sizeof q.name ? w.name_len : sizeof q.name);
  std::memcpy(q.name, w.name, sizeof q.name);
  q.stamp_day = static_cast<int32_t>(w.values[0]);
  q.stamp_millionths = static_cast<int32_t>(w.values[1]);
  q.mode = w.values[2];
  take_folder(parts.name.p, parts.name.n);
}

// One FORMAT statement of the server on the requested format: INCLUDE by
// name, DELETE by block number; the state returns to 0.
void format_statement(int op, uint16_t variant_flags, uint8_t block) {
  const DictServerRequest& q = g_srv_dict_request;
  ValueCell* saved = g_vstack_top;
  val_set_int(push(), op);
  ValueCell* top = push();
  dict_make_format_ref(top, 0, block, static_cast<uint16_t>(FREF_DIRECT | variant_flags));
  if (op == FORMAT_INCLUDE) {
    top = push();
    val_set_string(top, q.name, q.name_len);
  }
  g_srv_format_statement(top);
  g_vstack_top = saved;
  g_dict_state = 0;
}

uint16_t asked_flags() {
  const DictServerRequest& q = g_srv_dict_request;
  return q.local ? FREF_LOCAL : q.link ? FREF_LINK : 0;
}

// The further variants of a changed format that the client holds, in the
// order '#', '%', '&'.
std::vector<uint16_t> other_variants() {
  const DictServerRequest& q = g_srv_dict_request;
  std::vector<uint16_t> out;
  if ((q.client_flags & CLIENT_GLOBAL) && (q.local || q.link)) out.push_back(0);
  if ((q.client_flags & CLIENT_LOCAL) && !(q.local && !q.link)) out.push_back(FREF_LOCAL);
  if ((q.client_flags & CLIENT_LINK) && !(q.link && !q.local)) out.push_back(FREF_LINK);
  return out;
}

void send_record(const std::string& record, size_t surplus) {
  std::vector<uint8_t> frame(WIRE_PREFIX_SIZE + record.size() + surplus, 0);
  wire_put_data_prefix(frame.data(), static_cast<uint32_t>(record.size() + surplus));
  std::memcpy(frame.data() + WIRE_PREFIX_SIZE, record.data(), record.size());
  srv_send_reply(frame.data(), frame.size());
}

}  // namespace

// The FORMAT family on a data server: the shared statement under the
// profile (no OPT=, the request's load mode, FORMATDEFAULT refused).
ValueCell* verb_format_srv(ValueCell* top) { return verb_format(top); }

void srv_serve_format_include(const WireRequestParts& parts) {
  take_block(parts);
  const DictServerRequest& q = g_srv_dict_request;
  const uint8_t state = q.state;
  g_dict_state = state;
  format_statement(FORMAT_INCLUDE, asked_flags(), 0);
  FormatBlock* b = g_cur_format;
  if (b == nullptr) err_raise(161);
  const uint8_t number = b->number;
  std::vector<uint16_t> others;
  if (b->users & FUSE_REPLACING) others = other_variants();
  for (uint16_t flags : others) {
    g_dict_state = state;
    format_statement(FORMAT_INCLUDE, flags, 0);
  }
  g_srv_dict_request.reload = 0;
  b = dict_format_by_number(number);
  if (b == nullptr) err_raise(161);
  send_record(dict_format_definition_record(b), FORMAT_REPLY_SURPLUS);
  // The inclusions go after the reply; an error here is the server's own
  // and is logged, never answered: the client has its answer already.
  try {
    b->users = static_cast<uint8_t>(b->users & ~FUSE_REPLACING);
    const uint8_t delete_state = state == 4 ? 5 : 0;
    g_dict_state = delete_state;
    format_statement(FORMAT_DELETE, asked_flags(), number);
    for (uint16_t flags : others) {
      g_dict_state = delete_state;
      format_statement(FORMAT_DELETE, flags, number);
    }
  } catch (const BasicError& e) {
    srv_report_event(SRV_EVENT_FAILURE, 0, nullptr, static_cast<unsigned>(e.number));
    g_dict_state = 0;
  }
  dict_server_request_clear();
}

void srv_serve_link_include(const WireRequestParts& parts) {
  take_block(parts);
  const DictServerRequest& q = g_srv_dict_request;
  ValueCell* saved = g_vstack_top;
  ValueCell* name = push();
  val_set_string(name, q.name, q.name_len);
  g_dict_state = 4;
  dict_logical_file_open_close_srv(name);
  LogicalFileEntry* e = g_cur_logical_file;
  if (e == nullptr) err_raise(171);
  send_record(dict_link_definition_record(e), LINK_REPLY_SURPLUS);
  ValueCell* number = push();
  val_set_int(number, e->number);
  g_dict_state = 5;
  try {
    dict_logical_file_open_close_srv(number);
  } catch (const BasicError& err) {
    srv_report_event(SRV_EVENT_FAILURE, 0, nullptr, static_cast<unsigned>(err.number));
  }
  g_dict_state = 0;
  g_vstack_top = saved;
  dict_server_request_clear();
}

void srv_serve_printer_table(const ServerRequestHeader& h, const WireRequestParts& parts) {
  take_folder(parts.name2.p, parts.name2.n);
  dict_file_access(1);
  if (g_io_status != 0) err_raise_from_flags(12);
  uint8_t key[QKDBD_KEY_LEN] = {0xFF, 0xFF, 'p', ' ', ' ', ' ', ' ', ' ', ' ', '1', '1'};
  if (h.options == 0) {
    uint8_t device[DEVICE_KEY_LEN] = {0x00, 0x06, ' ', ' ', ' ', ' ', ' '};
    std::memcpy(device + 2, parts.name.p, parts.name.n);
    dict_request_key(device, DEVICE_KEY_LEN);
    dict_file_access(3);
    if (g_io_status != 0) {
      dict_file_access(2);
      err_raise_from_flags(12);
    }
    uint32_t n = 0;
    const uint8_t* data = dict_record_data(&n);
    if (n >= TABLE_NAME_AT + TABLE_NAME_LEN) std::memcpy(key + 3, data + TABLE_NAME_AT, TABLE_NAME_LEN);
  } else {
    std::memcpy(key + 3, parts.name.p, parts.name.n);
  }
  dict_request_key(key, QKDBD_KEY_LEN);
  dict_file_access(3);
  const ErrorFlagWord status = g_io_status;
  std::vector<uint8_t> frame;
  if (status == 0) {
    uint32_t n = 0;
    const uint8_t* data = dict_record_data(&n);
    frame.assign(WIRE_PREFIX_SIZE + QKDBD_KEY_LEN + 2 + n, 0);
    wire_put_data_prefix(frame.data(), static_cast<uint32_t>(QKDBD_KEY_LEN + 2 + n));
    std::memcpy(frame.data() + WIRE_PREFIX_SIZE, key, QKDBD_KEY_LEN);
    const uint16_t len16 = static_cast<uint16_t>(n);
    std::memcpy(frame.data() + WIRE_PREFIX_SIZE + QKDBD_KEY_LEN, &len16, 2);
    std::memcpy(frame.data() + WIRE_PREFIX_SIZE + QKDBD_KEY_LEN + 2, data, n);
  }
  dict_file_access(2);
  if (status != 0) {
    g_io_status = status;
    err_raise_from_flags(12);
  }
  srv_send_reply(frame.data(), frame.size());
}
