// Requests of file information (25, 34-36) and of file creation and
// maintenance (0-6, 26, 27, 30, 32, 33, 37, 44): each is turned back into
// the statement's or built-in's operands on the value stack and runs the
// shared handler, whose server profile leaves out the kinds QVSERV lacks.
// Nothing here builds a reply field of its own: the answer is the
// handler's result, so a remote FID( says what a local one says.
#include <cstring>
#include <vector>

#include "files/create.h"
#include "files/files.h"
#include "files/io.h"
#include "files/maintain.h"
#include "interpreter/call_level.h"
#include "interpreter/channel_info.h"
#include "interpreter/cursor.h"
#include "interpreter/info_functions.h"
#include "interpreter/token_table.h"
#include "interpreter/server_requests.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_request.h"
#include "engines/wire/wire_reply.h"
#include "server/server.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/value_cell.h"
#include "values/values.h"

namespace {

ValueCell* push_cell() {
  ValueCell* top = g_vstack_top - 1;
  if (top < g_vstack_limit) err_raise(33);
  g_vstack_top = top;
  return top;
}

ValueCell* push_string(const uint8_t* p, size_t n) {
  ValueCell* top = push_cell();
  val_set_int(top, 0);
  val_set_string(top, p, static_cast<uint32_t>(n));
  return top;
}

ValueCell* push_int(int64_t v) {
  ValueCell* top = push_cell();
  val_set_int(top, static_cast<int32_t>(v));
  return top;
}

ValueCell* push_name(const SrvFileRequest& rq) { return push_string(rq.parts->name.p, rq.parts->name.n); }

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The key definitions of MSORT, SISAM and ADDSORT as the statement's
// operands; positions are 0-based on the wire for 4 and 5 (pushed + 1)
// and 1-based for 32 (pushed as sent).
void push_keys(const SrvFileRequest& rq, bool one_based) {
  const uint8_t* k = rq.parts->keydefs.p;
  for (uint32_t i = 0; i < rq.header->key_count; ++i, k += WIRE_KEYDEF_SIZE) {
    size_t name_len = word_at(k + 10);
    if (name_len > WIRE_KEYDEF_NAME) name_len = WIRE_KEYDEF_NAME;
    push_string(k + 12, name_len);
    uint16_t segments = word_at(k + 2);
    if (segments > WIRE_KEYDEF_SEGMENTS) segments = WIRE_KEYDEF_SEGMENTS;
    for (uint16_t s = 0; s < segments; ++s) {
      const uint8_t* seg = k + WIRE_KEYDEF_SEGMENT0 + 8 * s;
      push_int(word_at(seg + 6));
      push_int(word_at(seg) + (one_based ? 0 : 1));
      push_int(word_at(seg + 2));
      push_string(reinterpret_cast<const uint8_t*>(word_at(seg + 4) != 0 ? "D" : "A"), 1);
    }
    push_string(reinterpret_cast<const uint8_t*>(word_at(k) != 0 ? "D" : "U"), 1);
    push_int(segments);
  }
}

void reply_empty() {
  uint8_t frame[8];
  srv_send_reply(frame, wire_put_empty_reply(frame));
}

void reply_string(const ValueCell* cell) {
  const uint32_t n = val_string_len(cell);
  std::vector<uint8_t> frame(4 + n);
  wire_put_data_prefix(frame.data(), n);
  std::memcpy(frame.data() + 4, val_string_bytes(cell), n);
  srv_send_reply(frame.data(), frame.size());
}

// Runs a statement handler with the statement byte the request carries.
void run_statement(uint8_t statement, ValueCell* (*handler)(ValueCell*)) {
  g_stmt_opcode = statement;
  handler(g_vstack_top);
  reply_empty();
}

uint16_t internal_zero(uint16_t channel) { return channel == 0 ? CHAN_INTERNAL : channel; }

}  // namespace

void srv_serve_file_info(const SrvFileRequest& rq) {
  const ServerRequestHeader& h = *rq.header;
  switch (h.code) {
    case DS_REQUEST_IND: {
      // The channel as sent: 0 is channel 0 here, not the internal one.
      const ValueCell* c = bif_ind(push_int(h.channel));
      uint8_t frame[10] = {0, 0, 0, 6};
      const uint16_t high = c->kind == VALUE_DECIMAL ? c->high : 0;
      frame[4] = static_cast<uint8_t>(high >> 8);
      frame[5] = static_cast<uint8_t>(high);
      for (int i = 0; i < 4; ++i) frame[6 + i] = static_cast<uint8_t>(c->low >> (24 - 8 * i));
      srv_send_reply(frame, sizeof frame);
      return;
    }
    case DS_REQUEST_FID: reply_string(bif_fid(push_int(internal_zero(h.channel)))); return;
    case DS_REQUEST_FST:
      push_name(rq);
      reply_string(bif_fst(push_int(h.selector)));
      return;
    case DS_REQUEST_XFD:
      push_int(internal_zero(h.channel));
      reply_string(bif_xfd(push_int(h.selector)));
      return;
    default: err_raise(-1);
  }
}

void srv_serve_file_statement(const SrvFileRequest& rq) {
  const ServerRequestHeader& h = *rq.header;
  switch (h.code) {
    case DS_REQUEST_DIRECT:
      push_name(rq), push_int(h.key_size), push_int(h.count_a), push_int(h.count_b), push_int(0), push_int(0);
      run_statement(TOK_DIRECT, file_create_common);
      return;
    case DS_REQUEST_INDEXED:
    case DS_REQUEST_SERIAL:
      push_name(rq), push_int(h.count_a), push_int(h.count_b), push_int(0), push_int(0);
      run_statement(h.code == DS_REQUEST_INDEXED ? TOK_INDEXED : TOK_SERIAL, verb_create_file);
      return;
    case DS_REQUEST_SORT:
      push_name(rq), push_int(h.key_size), push_int(h.count_a), push_int(0), push_int(0);
      run_statement(TOK_SORT, verb_create_file);
      return;
    case DS_REQUEST_PROGRAM:
      push_name(rq), push_int(h.count_b), push_int(0), push_int(0);
      run_statement(TOK_PROGRAM, verb_create_file);
      return;
    case DS_REQUEST_MSORT:
    case DS_REQUEST_SISAM: {
      const bool sisam = h.code == DS_REQUEST_SISAM;
      push_name(rq);
      push_keys(rq, false);
      // The statement's operands below its keys: sorts, records, record
      // size, disk (none) and the variant (SISAM's bytes 8-9).
      push_int(h.key_count), push_int(h.count_a), push_int(h.count_b), push_int(0), push_int(sisam ? h.channel : 0);
      run_statement(sisam ? TOK_SISAM : TOK_MSORT, verb_msort);
      return;
    }
    case DS_REQUEST_TEXT:
      push_name(rq), push_int(0), push_int(0);
      run_statement(TOK_TEXT, verb_text);
      return;
    case DS_REQUEST_ERASE:
    case DS_REQUEST_INITFILE:
      // ERASE carries no statement byte; INITFILE is told by its own.
      push_name(rq);
      run_statement(h.code == DS_REQUEST_INITFILE ? TOK_INITFILE : 0, verb_erase);
      return;
    case DS_REQUEST_RENAME:
      push_name(rq), push_string(rq.parts->name2.p, rq.parts->name2.n);
      run_statement(TOK_RENAME, verb_rename);
      return;
    case DS_REQUEST_ADDSORT:
      push_name(rq);
      push_keys(rq, true);
      push_int(0);
      run_statement(TOK_ADDSORT, verb_addsort);
      return;
    case DS_REQUEST_REMSORT:
      push_name(rq), push_string(rq.parts->srt.p, rq.parts->srt.n);
      run_statement(TOK_REMSORT, verb_remsort);
      return;
    case DS_REQUEST_DROP:
      push_name(rq);
      run_statement(TOK_DROP, verb_drop);
      return;
    default: err_raise(-1);
  }
}
