// The reference cells of the data dictionary: the value cell kinds that
// the operand decoder pushes for a format or a data name and that LET, the
// fetches and the dictionary's statements read. A pure cell layout, so the
// decoder and the assignment can tell and mark them without the dictionary.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Reference kinds the dictionary adds to the value cell kinds.
constexpr uint8_t VALUE_FORMAT_REF = 0xF0;
constexpr uint8_t VALUE_DATANAME_REF = 0xF8;

// ---- reference cells ----------------------------------------------------------
// VALUE_FORMAT_REF, as bytes of the 8-byte cell:
//   OFFSET SIZE DESCRIPTION
//        0    1 0xF0
//        1    1 program slot of the format name (global ordinal, 0 none)
//        2    1 block number, 0 = not yet bound
//        3    1 not used
//        4    2 flag word (host order), FREF_* below
//        6    2 not used
// VALUE_DATANAME_REF:
//        0    1 0xF8
//        1    1 data-name number, 1-based
//        2    1 scale (decimal places + 1; 0 text)
//        3    1 storage type 0-15
//        4    2 length of one occurrence (host order)
//        6    2 offset of the field in the record, 0-based (host order)
constexpr uint16_t FREF_TARGET = 0x1;       // target of an assignment
constexpr uint16_t FREF_DATANAME = 0x2;     // a data-name cell lies on top
constexpr uint16_t FREF_OCCURRENCE = 0x4;   // an occurrence cell lies beneath
constexpr uint16_t FREF_DIRECT = 0x8;       // block number given, no program slot
constexpr uint16_t FREF_SQL = 0x10;         // convert for an external SQL row
constexpr uint16_t FREF_FROM_ATTR = 0x20;   // fill the data-name cell from the attribute
constexpr uint16_t FREF_AS_STRING = 0x40;   // with FREF_CONVERT: a number becomes text
constexpr uint16_t FREF_CONVERT = 0x80;     // result-type request of the fetch
constexpr uint16_t FREF_LOCAL = 0x100;
constexpr uint16_t FREF_LINK = 0x200;

inline uint8_t dict_ref_slot(const ValueCell* c) { return reinterpret_cast<const uint8_t*>(c)[1]; }
inline uint8_t dict_ref_block(const ValueCell* c) { return reinterpret_cast<const uint8_t*>(c)[2]; }
inline uint16_t dict_ref_flags(const ValueCell* c) { return static_cast<uint16_t>(c->low & 0xFFFF); }
inline void dict_ref_set_block(ValueCell* c, uint8_t block) { reinterpret_cast<uint8_t*>(c)[2] = block; }
inline void dict_ref_set_flags(ValueCell* c, uint16_t flags) { c->low = (c->low & 0xFFFF0000u) | flags; }
inline void dict_make_format_ref(ValueCell* c, uint8_t slot, uint8_t block, uint16_t flags) {
  c->kind = VALUE_FORMAT_REF;
  c->exponent = static_cast<int8_t>(slot);
  c->high = 0;
  c->low = flags;
  dict_ref_set_block(c, block);
}
inline uint8_t dict_dn_number(const ValueCell* c) { return reinterpret_cast<const uint8_t*>(c)[1]; }
inline uint8_t dict_dn_scale(const ValueCell* c) { return reinterpret_cast<const uint8_t*>(c)[2]; }
inline uint8_t dict_dn_storage(const ValueCell* c) { return reinterpret_cast<const uint8_t*>(c)[3]; }
inline uint16_t dict_dn_length(const ValueCell* c) { return static_cast<uint16_t>(c->low & 0xFFFF); }
inline uint16_t dict_dn_offset(const ValueCell* c) { return static_cast<uint16_t>(c->low >> 16); }
inline void dict_make_dataname_ref(ValueCell* c, uint8_t number, uint8_t scale, uint8_t storage,
                                   uint16_t length, uint16_t offset) {
  c->kind = VALUE_DATANAME_REF;
  c->exponent = static_cast<int8_t>(number);
  c->high = static_cast<uint16_t>(scale | storage << 8);
  c->low = length | static_cast<uint32_t>(offset) << 16;
}
