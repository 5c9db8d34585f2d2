// Data names: the fetch and the assignment through the reference cells,
// the copy between formats, and the dictionary error routine.
//
// Every field address is checked against the variant's record buffer at
// each fetch and assignment: reference cells may carry binding bytes that
// no load has checked.
#include <cstring>

#include "dictionary/dataname_internal.h"
#include "files/files.h"
#include "files/names.h"
#include "interpreter/cursor.h"
#include "interpreter/token_table.h"
#include "values/errors.h"
#include "values/numtext.h"

// Turns the reference cells on the value stack into a checked byte range of a format's record and
// moves values in and out of it. Fetch and assignment share resolve, which also makes the data
// name current for the conversions and dict_error; fetch_value and assign_one then convert.
// g_dict_state picks the mode, among them 1 for copying formats, 3 for stored bytes, 6 for the
// walk list and 7 for external text. The variant selectors come from the reference's flags and
// must be set before the format and its record are looked up; dict_error clears them too.
uint8_t g_fmt_local = 0;
uint8_t g_fmt_link = 0;
uint8_t g_cur_format_no = 0;
// Number of source formats above the target on the stack in state 1; 0 counts as one. Cleared
// after the copy and by dict_error.
uint16_t g_fmt_copy_count = 0;
// Read position in the walk list of state 6; walk_select moves it past each entry it takes.
const uint8_t* g_dict_walk = nullptr;
// While set, dict_error undoes the refresh with dict_refresh_unwind instead of releasing the
// format.
uint8_t g_fmt_refreshing = 0;
uint8_t g_dict_checking_program = 0;

namespace {

// One resolved data-name reference.
struct FieldRef {
  FormatBlock* block;
  uint8_t* record;     // the variant's record buffer
  uint8_t* field;      // first byte of the field (or of the whole array)
  uint32_t size;       // bytes addressed
  uint32_t count;      // occurrences addressed: 1, or the whole array's
  DnAttr attr;         // from the attribute, with the cell's length/scale/type
  bool pair_form;      // state 6 through the field-pair table
  ValueCell* bottom;   // lowest cell of the reference
  uint16_t flags;
};

void set_selectors(uint16_t flags) {
  g_fmt_local = (flags & FREF_LOCAL) != 0;
  g_fmt_link = (flags & FREF_LINK) != 0;
}

void clear_selectors() { g_fmt_local = g_fmt_link = 0; }

// The variant's record; null (after 169) when it has none.
uint8_t* record_of(FormatBlock* b, uint32_t* len) {
  const int s = FSEC_RECORD_GLOBAL + dict_cur_variant();
  *len = b->sec_len[s];
  return b->sec[s];
}

// State 6: the next entry of the walk list decides the data name. False
// after a raised error.
bool walk_select(FormatBlock* b, ValueCell* dn, ValueCell** occurrence, bool* pair_form, uint32_t* pair_start,
                 uint32_t* pair_len) {
  // The cell's number is at first the position k in the field-pair table; the walk entry then
  // replaces it with the data name's number.
  const uint32_t k = dict_dn_number(dn);
  if (k > b->pair_count || g_dict_walk == nullptr) {
    dict_error(1);
    return false;
  }
  const uint8_t* w = g_dict_walk;
  // Three entry forms: 0, 7 is data name 7; 5, 5, 0, 3 is data name 5 with occurrence 3; 5, 9 is
  // data name 5 with the byte range of pair k. The first and last take 2 bytes, the middle one 4.
  const uint8_t a = w[0], c = w[1];
  if (a == 0) {
    dn->exponent = static_cast<int8_t>(c);
    g_dict_walk += 2;
    return true;
  }
  if (a == c) {
    // Data name a, occurrence from the next two bytes: the caller reads it
    // through the occurrence cell it gets.
    dn->exponent = static_cast<int8_t>(a);
    **occurrence = ValueCell{};
    val_set_int(*occurrence, w[2] << 8 | w[3]);
    g_dict_walk += 4;
    return true;
  }
  const uint8_t* pairs = b->sec[FSEC_FIELD_PAIRS];
  if (pairs == nullptr || k == 0 || 4u * k > b->sec_len[FSEC_FIELD_PAIRS]) {
    dict_error(169);
    return false;
  }
  const uint8_t* e = pairs + 4 * (k - 1);
  *pair_start = static_cast<uint32_t>(e[0] << 8 | e[1]);
  *pair_len = static_cast<uint32_t>(e[2] << 8 | e[3]);
  dn->exponent = static_cast<int8_t>(a);
  *pair_form = true;
  g_dict_walk += 2;
  return true;
}

// Steps 1, 3 and 4 of the fetch, shared by the assignment. False after a
// raised error (only under the guard).
bool resolve(ValueCell* dn, FieldRef* f) {
  // The data-name cell is on top, the format cell after it, and an occurrence cell deepest when
  // the flags announce one.
  ValueCell* fr = dn + 1;
  f->flags = dict_ref_flags(fr);
  ValueCell* occ = (f->flags & FREF_OCCURRENCE) ? fr + 1 : nullptr;
  f->bottom = occ != nullptr ? occ : fr;
  set_selectors(f->flags);
  FormatBlock* b = dict_find_format(fr);
  if (b == nullptr) {
    dict_error(161);
    return false;
  }
  f->block = b;
  f->pair_form = false;
  uint32_t pair_start = 0, pair_len = 0;
  ValueCell walk_occ{};
  if (g_dict_state == 6) {
    ValueCell* o = &walk_occ;
    if (!walk_select(b, dn, &o, &f->pair_form, &pair_start, &pair_len)) return false;
    // Overrides any occurrence on the stack; a 0 in the list changes nothing. f->bottom stays as
    // it was, since this cell is not on the stack.
    if (walk_occ.kind == VALUE_INT && walk_occ.low != 0) occ = &walk_occ;
  }
  const uint32_t n = dict_dn_number(dn);
  const uint8_t* a = dict_attr_of(b, n);
  if (a == nullptr) {
    dict_error(163);
    return false;
  }
  // Set ahead of the later checks, because dict_error takes the data name for its text from these.
  g_dataname_index = n;
  g_cur_dataname = a;
  f->attr = dict_attr_decode(a);
  if ((f->flags & FREF_FROM_ATTR) != 0 || g_dict_state == 6) {
    // Rewrites the cell from the attribute, so the reads below return the format's current layout.
    // Starts count from 1, offsets from 0.
    dict_make_dataname_ref(dn, static_cast<uint8_t>(n), static_cast<uint8_t>(a[1] >> 4),
                           static_cast<uint8_t>(f->attr.storage), static_cast<uint16_t>(f->attr.length),
                           static_cast<uint16_t>(f->attr.start == 0 ? 0 : f->attr.start - 1));
  }
  // The cell's own description wins over the attribute (stored binding bytes).
  f->attr.length = dict_dn_length(dn);
  f->attr.storage = dict_dn_storage(dn) & 15;
  f->attr.scale = dict_dn_scale(dn) & 15;
  if (f->attr.storage != 0 && f->attr.scale == 0) f->attr.scale = 1;
  uint32_t offset = dict_dn_offset(dn);
  if (f->attr.length == 0) {
    dict_error(163);
    return false;
  }
  uint32_t rec_len;
  f->record = record_of(b, &rec_len);
  f->count = 1;
  uint32_t size = static_cast<uint32_t>(f->attr.length);
  // The pair table gives the range directly, with a start counted from 1; the data name's own
  // length and occurrences play no part.
  if (f->pair_form) {
    offset = pair_start == 0 ? 0 : pair_start - 1;
    size = pair_len;
  } else if (f->attr.occurs) {
    const int count = dict_occurrences_of(b, n);
    if (count < 0) {
      dict_error(169);
      return false;
    }
    // Without an occurrence an array is addressed as a whole, which states 3 and 6 allow.
    if (occ == nullptr) {
      if (g_dict_state != 3 && g_dict_state != 6) {
        dict_error(165);
        return false;
      }
      f->count = static_cast<uint32_t>(count);
      size *= static_cast<uint32_t>(count);
    } else {
      const int32_t o = occ->kind == VALUE_INT ? val_int(occ) : 0;
      if (o < 1 || o > count || o >= 32768) {
        dict_error(165);
        return false;
      }
      // Occurrence 3 of a 10-byte field lies 20 bytes after the first.
      offset += static_cast<uint32_t>(o - 1) * size;
    }
  } else if (occ != nullptr && occ != &walk_occ) {
    dict_error(164);
    return false;
  }
  // The last check before raw access: later code copies f->size bytes at f->field without looking
  // at the record length again. The size must also fit one string cell.
  if (f->record == nullptr || offset + size > rec_len || size > STRING_MAX_LEN) {
    dict_error(169);
    return false;
  }
  f->field = f->record + offset;
  f->size = size;
  return true;
}

// State 7 (external text): typed values become their SQL text. With flag
// 0x10 (a mask waits above the cells) a numeric, typed or class 4/5 value
// is handed back for the mask, in state 8: as a number, except the date
// kinds whose text the caller measures (types 2, 6, 7 and a 6-byte type
// 5). Any other value stays text.
void external_text_result(const FieldRef& f, ValueCell* out) {
  const DnAttr& d = f.attr;
  if (d.type_code != 0) dict_convert_sql_text(out, d.type_code);
  const bool typed = (f.flags & FREF_SQL) != 0 && (dict_is_numeric(d) || (d.type_code != 0 && d.type_code != 4) ||
                                                    d.justify == 4 || d.justify == 5);
  if (!typed) return;
  // Tells the caller that the value is meant for the mask; the function leaves this state set on
  // return.
  g_dict_state = 8;
  const bool as_text = d.type_code == 2 || d.type_code == 6 || d.type_code == 7 || (d.type_code == 5 && d.length == 6);
  if (!as_text && out->kind == VALUE_STRING) dict_num_from_field(out, 0, 0);  // text that is no number stays
}

// Step 5 on: the field's bytes in *out, converted for the program.
void fetch_value(const FieldRef& f, ValueCell* out) {
  const DnAttr& d = f.attr;
  // State 3, whole arrays and pair ranges deliver the bytes as stored.
  const bool converted = g_dict_state != 3 && f.count == 1 && !f.pair_form;
  const bool numeric_coded = d.storage > 2 || (d.type_code > 4 && d.type_code != 8);
  // In state 6, flag 0x400 keeps these coded fields in stored form too.
  const bool kept_coded = g_dict_state == 6 && (f.flags & 0x400) != 0 && numeric_coded;
  if (converted && !kept_coded && dict_is_numeric(d)) {
    // A number is read straight from the record; a field that holds no
    // number is fetched as its text.
    ValueCell number;
    if (num_read_field(f.field, f.size, d.storage, d.scale, &number) != 0) {
      val_set_string(out, f.field, f.size);
      return;
    }
    *out = number;
    dict_convert_type_code(d.type_code, out);
    if (g_dict_state == 7) external_text_result(f, out);
    return;
  }
  val_set_string(out, f.field, f.size);
  if (out->kind != VALUE_STRING || !converted || kept_coded) return;
  // Decodes the stored form first, as the SQL text conversion starts from the program's form.
  dict_convert_type_code(d.type_code, out);
  if (g_dict_state == 7) external_text_result(f, out);
}

// Result-type requests of the reference's flag bits 7 and 6.
void apply_result_request(uint16_t flags, ValueCell* v) {
  if ((flags & FREF_CONVERT) == 0) return;
  if ((flags & FREF_AS_STRING) == 0) {
    if (v->kind != VALUE_STRING) return;
    g_vstack_top = v;
    bif_num(v);
  } else if (val_is_number(v)) {
    dict_to_text(v);
  }
}

// Puts text into a text field per the justification class.
void store_text(uint8_t* field, uint32_t size, const uint8_t* text, uint32_t n, int justify) {
  // In a 5-byte field "12" becomes "00012" with class 3, "12000" with class 2, and is led by three
  // blanks with class 1. Text too long keeps its right end in the right-justified classes and its
  // left end in the others.
  const uint8_t fill = (justify == 2 || justify == 3) ? '0' : ' ';
  const bool right = justify == 1 || justify == 3 || justify == 4;
  std::memset(field, fill, size);
  if (n >= size) {
    std::memcpy(field, right ? text + (n - size) : text, size);
  } else {
    std::memcpy(right ? field + (size - n) : field, text, n);
  }
}

// Converts and stores one value into one occurrence (field of d.length).
void assign_one(const DnAttr& d, uint8_t* field, ValueCell* value) {
  // Callers set g_dict_assigning first, since both conversions choose their direction by it.
  // External text becomes the program's value before dict_check_value sees it.
  if (g_dict_state == 7 && d.type_code != 0) value = dict_convert_sql_text(value, d.type_code);
  value = dict_check_value(value);
  if (!dict_is_numeric(d)) {
    // A number for a text field becomes text before the type code applies, because types 2, 6 and
    // 7 convert text and pass numbers through.
    if (val_is_number(value)) dict_to_text(value);
    value = dict_convert_type_code(d.type_code, value);
    if (value->kind != VALUE_STRING) {
      dict_error(167);
      return;
    }
    store_text(field, static_cast<uint32_t>(d.length), val_string_bytes(value), val_string_len(value), d.justify);
    return;
  }
  value = dict_convert_type_code(d.type_code, value);
  if (value->kind == VALUE_STRING) {
    if (!dict_num_from_field(value, 0, 0)) {
      dict_error(166);
      return;
    }
  }
  dict_num_to_field(value, d.storage, d.length, d.scale);
  // Storing exactly d.length bytes keeps the neighbouring fields intact; a result of any other
  // length is refused with 167.
  if (value->kind != VALUE_STRING || val_string_len(value) != static_cast<uint32_t>(d.length)) {
    dict_error(167);
    return;
  }
  std::memcpy(field, val_string_bytes(value), static_cast<size_t>(d.length));
}

void mark_changed(FormatBlock* b) {
  const FormatVariant v = dict_cur_variant();
  // dict_set_format_type works on g_cur_format, so b is made current for the call. A variant in
  // state 1 is left as it is.
  if (b->state[v] != 1) {
    FormatBlock* keep = g_cur_format;
    g_cur_format = b;
    dict_set_format_type(5);
    g_cur_format = keep;
  }
}

// State 1: the target format beneath g_fmt_copy_count source formats.
ValueCell* copy_formats(ValueCell* top) {
  const uint32_t sources = g_fmt_copy_count == 0 ? 1 : g_fmt_copy_count;
  // The sources occupy the cells from top on and the target lies after them, so top + sources
  // reaches it.
  ValueCell* target_cell = top + sources;
  FormatBlock* src[FMT_TABLE_MAX];
  FormatVariant src_v[FMT_TABLE_MAX];
  for (uint32_t i = 0; i < sources; ++i) {
    set_selectors(dict_ref_flags(top + i));
    src_v[i] = dict_cur_variant();
    src[i] = dict_find_format(top + i);
    if (src[i] == nullptr) {
      dict_error(161);
      return target_cell + 1;
    }
  }
  set_selectors(dict_ref_flags(target_cell));
  const FormatVariant tv = dict_cur_variant();
  FormatBlock* target = dict_find_format(target_cell);
  if (target == nullptr) {
    dict_error(161);
    return target_cell + 1;
  }
  if (sources == 1 && src[0] == target) {
    // Copying between variants of one format moves the record as a whole, as far as the shorter
    // one reaches; the same variant needs no copy.
    if (src_v[0] != tv) {
      uint8_t* to = target->sec[FSEC_RECORD_GLOBAL + tv];
      const uint8_t* from = target->sec[FSEC_RECORD_GLOBAL + src_v[0]];
      const uint32_t n = target->sec_len[FSEC_RECORD_GLOBAL + tv] < target->sec_len[FSEC_RECORD_GLOBAL + src_v[0]]
                             ? target->sec_len[FSEC_RECORD_GLOBAL + tv]
                             : target->sec_len[FSEC_RECORD_GLOBAL + src_v[0]];
      if (to != nullptr && from != nullptr) std::memmove(to, from, n);
    }
  } else {
    for (uint32_t n = 1; n <= target->count; ++n) {
      const uint8_t* name = target->sec[FSEC_NAMES] + (n - 1) * target->name_width;
      for (uint32_t i = 0; i < sources; ++i) {
        // Earlier sources win: the search ends at the first that has the name, and a name no
        // source has keeps its value. The target among its own sources is skipped.
        if (src[i] == target) continue;
        const int sn = dict_find_dataname_index(src[i], name, FMT_DATANAME_LEN);
        if (sn == 0) continue;
        dict_copy_dataname(target, src[i], tv == FVAR_LOCAL, src_v[i] == FVAR_LOCAL, tv == FVAR_LINK,
                           src_v[i] == FVAR_LINK, static_cast<int>(n), sn);
        break;
      }
    }
  }
  g_dict_state = 0;
  g_fmt_copy_count = 0;
  clear_selectors();
  return target_cell + 1;
}

// The format of a whole-format reference in its variant; null after 161.
FormatBlock* whole_format(ValueCell* ref, uint8_t** rec, uint32_t* len, uint32_t* start) {
  set_selectors(dict_ref_flags(ref));
  FormatBlock* b = dict_find_format(ref);
  if (b == nullptr) {
    dict_error(161);
    return nullptr;
  }
  *rec = record_of(b, len);
  *start = b->data_start < *len ? b->data_start : *len;
  return b;
}

}  // namespace

ValueCell* dict_fetch_dataname(ValueCell* top) {
  // The stack grows downward, so g_vstack_base bounds it from above; a cell at or past it is no
  // argument.
  if (top == nullptr || top >= g_vstack_base) {
    err_raise(ERR_NOT_AVAILABLE);
    return top;
  }
  if (top->kind == VALUE_FORMAT_REF) {
    const uint16_t flags = dict_ref_flags(top);
    uint8_t* rec;
    uint32_t len, start;
    if (whole_format(top, &rec, &len, &start) == nullptr) return top;
    // An occurrence cell after the format cell is used up too, and the result takes the deepest
    // cell's place.
    ValueCell* out = (flags & FREF_OCCURRENCE) ? top + 1 : top;
    if (rec == nullptr) {
      val_set_string(out, "", 0);
    } else {
      val_set_string(out, rec + start, len - start);
    }
    clear_selectors();
    return out;
  }
  if (top->kind != VALUE_DATANAME_REF || top + 1 >= g_vstack_base || top[1].kind != VALUE_FORMAT_REF) {
    err_raise(ERR_NOT_AVAILABLE);
    return top;
  }
  FieldRef f;
  if (!resolve(top, &f)) return top;
  ValueCell* out = f.bottom;
  ValueCell result{};
  g_vstack_top = top;
  fetch_value(f, &result);
  *out = result;
  // In state 7 the text stands as it is; a value meant for a mask has moved the state to 8 by now
  // and goes through.
  if (g_dict_state != 7) apply_result_request(f.flags, out);
  clear_selectors();
  g_vstack_top = out;
  return out;
}

// The value is on top and its reference after it. After an assignment the returned cell is the one
// past both, so the caller's stack holds neither.
ValueCell* dict_eval_dataname(ValueCell* top) {
  if (g_dict_state == 1) return copy_formats(top);
  ValueCell* ref = top + 1;
  if (ref >= g_vstack_base) {
    err_raise(ERR_NOT_AVAILABLE);
    return top;
  }
  if (ref->kind == VALUE_FORMAT_REF) {
    const uint16_t flags = dict_ref_flags(ref);
    uint8_t* rec;
    uint32_t len, start;
    FormatBlock* b = whole_format(ref, &rec, &len, &start);
    if (b == nullptr) return ref + 1;
    ValueCell* value = top;
    if (val_is_number(value)) dict_to_text(value);
    if (rec != nullptr && value->kind == VALUE_STRING) {
      uint32_t n = val_string_len(value);
      // Longer text is cut at the record's end; shorter text leaves the bytes after it unchanged.
      if (n > len - start) n = len - start;
      std::memmove(rec + start, val_string_bytes(value), n);
      mark_changed(b);
    }
    clear_selectors();
    return ((flags & FREF_OCCURRENCE) ? ref + 1 : ref) + 1;
  }
  if (ref->kind != VALUE_DATANAME_REF) {
    err_raise(ERR_NOT_AVAILABLE);
    return top;
  }
  FieldRef f;
  if (!resolve(ref, &f)) return ref + 1;
  ValueCell* after = f.bottom + 1;
  ValueCell* value = top;
  g_vstack_top = top;
  const DnAttr d = f.attr;
  if (g_dict_state == 3 || f.pair_form) {
    if (val_is_number(value)) dict_to_text(value);
    if (value->kind == VALUE_STRING) {
      store_text(f.field, f.size, val_string_bytes(value), val_string_len(value), 0);
    }
  } else if (f.count > 1) {
    // A whole array: text of the array's length, each slice checked.
    if (val_is_number(value)) dict_num_to_field(value, 0, static_cast<int>(f.size), 0);
    if (value->kind != VALUE_STRING) {
      dict_error(167);
      return after;
    }
    const uint32_t n = val_string_len(value);
    const uint32_t base = value->low;
    for (uint32_t i = 0; i < f.count; ++i) {
      const uint32_t at = i * static_cast<uint32_t>(d.length);
      ValueCell slice;
      slice.kind = VALUE_STRING;
      slice.exponent = 0;
      // Slices are cells pointing into the value's own string, without a copy. For three
      // occurrences of length 4, "ABCDEF" gives "ABCD", "EF" and an empty slice placed at the end.
      slice.high = static_cast<uint16_t>(at >= n ? 0 : (n - at < static_cast<uint32_t>(d.length) ? n - at : d.length));
      slice.low = base + (at >= n ? n : at);
      g_dict_assigning = 1;
      assign_one(d, f.field + at, &slice);
      g_dict_assigning = 0;
    }
  } else {
    g_dict_assigning = 1;
    // In state 6, text for these coded fields is in stored form, so it is read with the field's
    // storage and scale.
    if (g_dict_state == 6 && value->kind == VALUE_STRING &&
        (d.type_code > 4 || d.storage > 2) && d.type_code != 5) {
      if (!dict_num_from_field(value, d.storage, d.scale)) {
        // dict_error also clears g_dict_assigning, which is still set here.
        dict_error(166);
        return after;
      }
    }
    assign_one(d, f.field, value);
    g_dict_assigning = 0;
  }
  mark_changed(f.block);
  clear_selectors();
  return after;
}

void dict_copy_dataname(FormatBlock* target, FormatBlock* source, int target_local, int source_local,
                        int target_link, int source_link, int target_number, int source_number) {
  const uint8_t* ta = dict_attr_of(target, static_cast<uint32_t>(target_number));
  const uint8_t* sa = dict_attr_of(source, static_cast<uint32_t>(source_number));
  if (ta == nullptr || sa == nullptr) return;
  const DnAttr t = dict_attr_decode(ta);
  const DnAttr s = dict_attr_decode(sa);
  // Local is tested first, so it wins over link when both are set; neither means global.
  const int tv = target_local ? FVAR_LOCAL : target_link ? FVAR_LINK : FVAR_GLOBAL;
  const int sv = source_local ? FVAR_LOCAL : source_link ? FVAR_LINK : FVAR_GLOBAL;
  uint8_t* trec = target->sec[FSEC_RECORD_GLOBAL + tv];
  const uint8_t* srec = source->sec[FSEC_RECORD_GLOBAL + sv];
  const uint32_t tlen = target->sec_len[FSEC_RECORD_GLOBAL + tv];
  const uint32_t slen = source->sec_len[FSEC_RECORD_GLOBAL + sv];
  const int tc = t.occurs ? dict_occurrences_of(target, static_cast<uint32_t>(target_number)) : 1;
  const int sc = s.occurs ? dict_occurrences_of(source, static_cast<uint32_t>(source_number)) : 1;
  if (trec == nullptr || srec == nullptr || tc < 0 || sc < 0 || t.start == 0 || s.start == 0) {
    dict_error(169);
    return;
  }
  const uint32_t toff = t.start - 1u, soff = s.start - 1u;
  const uint32_t tsize = static_cast<uint32_t>(t.length) * static_cast<uint32_t>(tc);
  const uint32_t ssize = static_cast<uint32_t>(s.length) * static_cast<uint32_t>(sc);
  if (toff + tsize > tlen || soff + ssize > slen) {
    dict_error(169);
    return;
  }
  // Equal descriptions need no conversion: the bytes move at once, without value checks, as far as
  // the smaller array reaches.
  if (t.length == s.length && t.scale == s.scale && t.storage == s.storage && t.justify == s.justify &&
      t.type_code == s.type_code) {
    std::memmove(trec + toff, srec + soff, tsize < ssize ? tsize : ssize);
    return;
  }
  // Otherwise fetched and assigned occurrence by occurrence, with the
  // conversions and checks of both.
  const int times = (t.occurs && s.occurs) ? (tc < sc ? tc : sc) : 1;
  const uint8_t saved_state = g_dict_state;
  // An array copied to or from a single field moves one occurrence, the first.
  for (int i = 0; i < times; ++i) {
    ValueCell* cells = dict_scratch(g_vstack_top, 3);
    if (cells == nullptr) return;
    // Source: fetch through a reference of its own.
    g_dict_state = 0;
    FieldRef sf{};
    sf.block = source;
    sf.record = const_cast<uint8_t*>(srec);
    sf.field = sf.record + soff + static_cast<uint32_t>(i) * static_cast<uint32_t>(s.length);
    sf.size = static_cast<uint32_t>(s.length);
    sf.count = 1;
    sf.attr = s;
    sf.pair_form = false;
    sf.flags = 0;
    // The conversions read the field's length and attributes from the current data name, so the
    // source is current for the fetch and the target for the assignment.
    g_cur_format = source;
    g_cur_format_no = source->number;
    g_cur_dataname = sa;
    g_dataname_index = static_cast<uint32_t>(source_number);
    ValueCell v{};
    fetch_value(sf, &v);
    g_cur_format = target;
    g_cur_format_no = target->number;
    g_cur_dataname = ta;
    g_dataname_index = static_cast<uint32_t>(target_number);
    cells[0] = v;
    g_vstack_top = cells;
    g_dict_assigning = 1;
    assign_one(t, trec + toff + static_cast<uint32_t>(i) * static_cast<uint32_t>(t.length), cells);
    g_dict_assigning = 0;
    g_vstack_top = cells + 3;
  }
  g_dict_state = saved_state;
}

const uint8_t* dict_cur_dataname_text() {
  FormatBlock* b = g_cur_format;
  if (b == nullptr || g_cur_dataname == nullptr || g_dataname_index < 1 || g_dataname_index > b->count ||
      b->sec[FSEC_NAMES] == nullptr || b->name_width < FMT_DATANAME_LEN) {
    return nullptr;
  }
  return b->sec[FSEC_NAMES] + (g_dataname_index - 1) * b->name_width;
}

// -1 means plain error 1; any other negative code is the error of that number with cleanup of the
// format, which state 4 asks for as well.
void dict_error(int error) {
  int n = error;
  int cleanup = 0;
  if (n == -1) {
    n = 1;
  } else if (n < 0) {
    n = -n;
    cleanup = 1;
  } else if (g_dict_state == 4) {
    cleanup = 1;
  }
  // A data server always names the data name: its error reply carries it.
  if ((n == 166 || n == 167 || n == 169) &&
      ((g_io_status & (ERRF_NUMBER_A | ERRF_NUMBER_B)) == 0 || g_files_server_profile)) {
    // Built before the selectors are cleared, as the prefix comes from the variant: for example
    // "#ABC.NAME", with blanks after it.
    std::memset(g_dict_error_text, ' ', sizeof g_dict_error_text);
    const uint8_t* dn = dict_cur_dataname_text();
    if (dn != nullptr) {
      char text[1 + FMT_NAME_LEN + 1 + FMT_DATANAME_LEN];
      size_t at = 0;
      const FormatVariant v = dict_cur_variant();
      text[at++] = v == FVAR_LOCAL ? '%' : v == FVAR_LINK ? '&' : '#';
      for (int i = 0; i < FMT_NAME_LEN && g_cur_format->name[i] != ' '; ++i) text[at++] = g_cur_format->name[i];
      text[at++] = '.';
      std::memcpy(text + at, dn, FMT_DATANAME_LEN);
      at += FMT_DATANAME_LEN;
      std::memcpy(g_dict_error_text, text, at < DICT_ERROR_TEXT_LEN ? at : DICT_ERROR_TEXT_LEN);
    }
  }
  if (g_fmt_refreshing) {
    // The new definition goes; the old block keeps its name and values.
    dict_refresh_unwind();
    cleanup = 0;
  }
  // Outside state 4, with a format current, the program gives up its use of this variant;
  // otherwise the open is undone.
  if (cleanup == 1 && g_dict_state != 4 && g_cur_format != nullptr) {
    const FormatVariant v = dict_cur_variant();
    g_cur_format->users = static_cast<uint8_t>(g_cur_format->users & ~dict_program_bit(v));
    dict_format_release_or_drop();
  } else if (cleanup == 1) {
    dict_logical_open_undo();
  }
  if (g_qkdbd_open) dict_file_access(2);
  // Depends on the state, so it has to come before the reset below.
  if ((g_dict_state == 4 || g_dict_state == 12) &&
      (g_stmt_opcode == STMT_OPEN || g_stmt_opcode == TOK_ERASE || g_stmt_opcode == TOK_INITFILE ||
       g_stmt_opcode == TOK_RENAME)) {
    // The failed open leaves no channel behind (OPEN's, or the private one
    // of ERASE, INITFILE and RENAME).
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    chan_table_op(4);
  }
  // err_raise comes last: control returns from it only under a guard, so a reset placed after it
  // might not run.
  g_dict_state = 0;
  g_dict_assigning = 0;
  g_fmt_copy_count = 0;
  clear_selectors();
  err_raise(n);
}
