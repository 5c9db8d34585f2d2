// DlinkKeyCode: the compiled key expressions of a DLINK logical file
// (table T1 once its state byte is 1).
//
//   OFFSET SIZE DESCRIPTION
//        0    1 1 (compiled); a definition not yet compiled has 0
//        1    2 extent (BE16): the highest record position a field
//               reference reaches
//        3      per key: its entry length L (BE16, counting these two
//               bytes), the key number, then its operations
//      end    2 00 00
//
// Operations (postfix over the value stack):
//   1 FIELD   BE16 offset, BE16 length  the record bytes
//   2 NEXT    -                         append the top string to the key
//   3 LITERAL BE16 n, n bytes           a string
//   4 CELL    n, n bytes (n = 8)        a value cell: kind, exponent, high
//                                       word, low word (host order here;
//                                       big-endian on the wire)
//   5 CVT(  6 NOT(  7 XOR(  8 IOR(  9 NUM( long form  10 STR(  11 add
//
// DlinkKeyDefinition (T1 before compilation): 0, the key count n, n
// entries {key number, text offset BE16 (1-based, from the end of the
// entries), text length (0: a BE16 length follows and the entry is 10
// bytes), 4 bytes not read}, then the texts.
#pragma once

#include <cstdint>
#include <string>

constexpr uint8_t DK_OP_FIELD = 1;
constexpr uint8_t DK_OP_NEXT_PART = 2;
constexpr uint8_t DK_OP_LITERAL = 3;
constexpr uint8_t DK_OP_CELL = 4;
constexpr uint8_t DK_OP_CVT = 5;
constexpr uint8_t DK_OP_NOT = 6;
constexpr uint8_t DK_OP_XOR = 7;
constexpr uint8_t DK_OP_IOR = 8;
constexpr uint8_t DK_OP_NUM = 9;
constexpr uint8_t DK_OP_STR = 10;
constexpr uint8_t DK_OP_ADD = 11;
constexpr uint8_t DK_CELL_SIZE = 8;
constexpr uint32_t DK_HEADER = 3;
constexpr uint32_t DK_ENTRY = 8;
constexpr uint32_t DK_ENTRY_WIDE = 10;
constexpr int DK_WHOLE_RECORD = 255;  // the key number of whole-record access

// Compiles T1 of the current logical file: 0 (also when compiled
// already), 173 for a definition outside the rules, 0xFFFE without memory.
int dict_dlink_compile_keys();
// Builds key k of the record with the code: k >= 0 the key numbered k, k <
// 0 the (-k)-th secondary key in table order. A secondary key's number is
// its first byte. 0; -1 no such key; -2 damaged code or a field past the
// record; -3 a NUM( conversion failed (the session's four reply values
// then say which key and part).
int dict_dlink_build_key(const uint8_t* code, uint32_t code_len, const uint8_t* record, uint32_t rec_len, int k,
                         std::string* out);
// The data server's byte-order rule for the key code of a client of
// protocol level 1 or below, whose cells arrive in the client's own order
// (g_dlink_key_order_rule set per request): a CVT( code above 65535 is
// byte-reversed and sets g_srv_key_byte_order_swapped, after which every
// value cell the code loads has its two words byte-reversed. Higher
// levels send their cells converted, and the rule never applies to them.
extern uint8_t g_dlink_key_order_rule;
extern uint8_t g_srv_key_byte_order_swapped;
// The length of key k as the channel uses it: the sum over its parts of
// the length of each part's last field reference, plus 1 for a secondary
// key's number; 255 (whole records) the primary length + 4; 0 without key k.
uint32_t dict_dlink_key_extent(const uint8_t* code, uint32_t n, int k, uint32_t primary_len);
// Builds key k of the record into the start of the I/O buffer (its length
// in g_io_data_len); a secondary key is followed by the record's identity:
// the primary key, or without one the record number as six digits. 0, 13
// when a key cannot be built, 33 without memory.
int dict_dlink_make_key(const uint8_t* code, uint32_t n, const uint8_t* record, uint32_t rec_len, int k,
                        bool has_primary, uint64_t rec_number);
// The session's four reply values (TCB( 40 to 43): which key and part
// failed, the build's result and the BASIC error.
void dict_dlink_set_reply(int key, int part, int result, int error);
// The code on the data-server wire (dlink_wire.cc): the same layout with
// the value cells' words big-endian. Sound: every key entry and operand
// lies inside the n bytes (no code at all, n 0, is sound). The converters
// rewrite the cells in place, and leave a code that is not sound as it is.
bool dict_dlink_code_sound(const uint8_t* code, uint32_t n);
void chan_dlink_keys_to_wire(uint8_t* code, uint32_t n);
void chan_dlink_keys_from_wire(uint8_t* code, uint32_t n);

// The link record of a DLINK channel on the data server, as the client's
// OPEN sends it:
//   OFFSET SIZE DESCRIPTION
//        0    1 the field separator of the client's statement
//        1    2 m (BE16)
//        3    m the key-field table of the link's format
//    3 + m      the compiled key code (DlinkKeyCode), to the record's end
// The server keeps it in a tracked block behind its length (4 bytes, host
// order), so that every later use stays inside what arrived.
struct DlinkLinkView {
  uint8_t separator;
  const uint8_t* fields;
  uint32_t fields_len;
  const uint8_t* code;
  uint32_t code_len;
};
// Whether the n bytes are a link record whose parts and key code are sound.
bool dict_link_record_sound(const uint8_t* record, uint32_t n);
// A tracked block holding the record behind its length; null without memory.
uint8_t* dict_link_record_keep(const uint8_t* record, uint32_t n);
// The parts of a kept block: false for none, or a record that is not sound.
bool dict_link_record_view(const uint8_t* block, DlinkLinkView* out);
// The record of a kept block (its bytes and length), for the conversions.
uint8_t* dict_link_record_bytes(uint8_t* block, uint32_t* n);
