// Loading a format from the data server that holds QKDBD: one request 66,
// whose reply carries the whole definition. Nothing of a reply is taken
// before every length, count, width, offset and state in it was checked
// against the reply and against the sections it describes: a damaged or
// hostile reply is refused with 169 and leaves the block as it was.
#include <cstring>
#include <initializer_list>
#include <string>

#include "dictionary/dataname_internal.h"
#include "dictionary/format_definition_format.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "interpreter/server_requests.h"
#include "values/errors.h"
#include "values/memory.h"

uint32_t g_fmt_server_disk = 0;

namespace {

// The current device is the data-server disk for the request, and the
// caller's again however the load ends.
class DeviceSwitch {
 public:
  explicit DeviceSwitch(DeviceEntry* to) : saved_(g_cur_device) { g_cur_device = to; }
  ~DeviceSwitch() {
    g_cur_device = saved_;
    g_ds_extra = nullptr;
    g_ds_extra_len = 0;
  }
  DeviceSwitch(const DeviceSwitch&) = delete;
  DeviceSwitch& operator=(const DeviceSwitch&) = delete;

 private:
  DeviceEntry* saved_;
};

void put_native32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void fill_request(uint8_t* q, const FormatBlock* b, ValueCell* reference, int mode) {
  std::memset(q, 0, FDP_SIZE);
  q[FDP_LANGUAGE] = dict_language_letter();
  q[FDP_USERS] = b->users;
  q[FDP_COUNT] = b->count;
  q[FDP_LOCAL] = g_fmt_local ? 1 : 0;
  q[FDP_LINK] = g_fmt_link ? 1 : 0;
  q[FDP_STATE] = g_dict_state;
  q[FDP_REFRESHING] = g_fmt_refreshing;
  const uint32_t n = val_string_len(reference) < FDP_REFERENCE_MAX ? val_string_len(reference) : FDP_REFERENCE_MAX;
  std::memcpy(q + FDP_REFERENCE, val_string_bytes(reference), n);
  q[FDP_REFERENCE_LEN] = static_cast<uint8_t>(n);
  put_native32(q + FDP_DAY, static_cast<uint32_t>(b->stamp_day));
  put_native32(q + FDP_MILLIONTHS, static_cast<uint32_t>(b->stamp_millionths));
  put_native32(q + FDP_MODE, static_cast<uint32_t>(mode));
}

// Is the reply whole and consistent? Section lengths within the reply,
// tables within their sections, item-list offsets within section 4, states
// 0-8.
bool reply_sound(const uint8_t* r, uint32_t n) {
  if (r == nullptr || n < FDR_SECTIONS) return false;
  uint64_t total = 0;
  uint32_t len[FMT_SECTIONS];
  for (int s = 0; s < FMT_SECTIONS; ++s) {
    len[s] = fdr_get32(r + FDR_SECTION_LENGTHS + 4 * s);
    total += len[s];
  }
  if (total > n - FDR_SECTIONS) return false;
  for (int i = 0; i < 3; ++i) {
    if (r[FDR_STATES + i] > 8) return false;
  }
  const uint8_t* h = r + FDR_HEADER;
  const uint64_t count = h[FDH_COUNT];
  if (len[FSEC_ATTRIBUTES] != 0 && (h[FDH_ATTR_WIDTH] < FMT_ATTR_MIN || count * h[FDH_ATTR_WIDTH] > len[FSEC_ATTRIBUTES])) {
    return false;
  }
  if (len[FSEC_NAMES] != 0 && (h[FDH_NAME_WIDTH] < FMT_DATANAME_LEN || count * h[FDH_NAME_WIDTH] > len[FSEC_NAMES])) {
    return false;
  }
  for (int s = FSEC_LANGUAGE_GLOBAL; s <= FSEC_LANGUAGE_GLOBAL + 2; ++s) {
    if (len[s] != 0 && count * h[FDH_LANG_WIDTH] > len[s]) return false;
  }
  if (len[FSEC_FIELD_PAIRS] != 0 && len[FSEC_FIELD_PAIRS] < 4u * h[FDH_PAIRS]) return false;
  // Every item list inside section 4 (an offset at its end is an empty,
  // absent list); the offsets are taken only with the section.
  if (len[FSEC_ITEM_LISTS] == 0) return true;
  const uint8_t* items = r + FDR_SECTIONS;
  for (int s = 0; s < FSEC_ITEM_LISTS; ++s) items += len[s];
  for (int k = 0; k < FMT_ITEM_LISTS; ++k) {
    const uint32_t off = qk_get16(r + FDR_ITEM_OFFSETS + 2 * k);
    if (off > len[FSEC_ITEM_LISTS]) return false;
    if (off < len[FSEC_ITEM_LISTS] && (off + 2 > len[FSEC_ITEM_LISTS] || off + 2u + qk_get16(items + off) > len[FSEC_ITEM_LISTS])) {
      return false;
    }
  }
  return true;
}

void free_section(FormatBlock* b, int s) {
  if (b->sec[s] != nullptr) mem_free(b->sec[s]);
  b->sec[s] = nullptr;
  b->sec_len[s] = 0;
}

// Section s of the reply into the block (replacing what it held).
bool take(FormatBlock* b, int s, const uint8_t* from, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(n));
  if (p == nullptr) return false;
  std::memcpy(p, from, n);
  free_section(b, s);
  b->sec[s] = p;
  b->sec_len[s] = n;
  return true;
}

bool zero_record(FormatBlock* b, int v, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n));
  if (p == nullptr) return false;
  std::memset(p, 0, n == 0 ? 1 : n);
  free_section(b, FSEC_RECORD_GLOBAL + v);
  b->sec[FSEC_RECORD_GLOBAL + v] = p;
  b->sec_len[FSEC_RECORD_GLOBAL + v] = n;
  return true;
}

}  // namespace

void dict_load_format_remote(ValueCell* reference, int mode) {
  FormatBlock* b = g_cur_format;
  const FormatVariant v = dict_cur_variant();
  const bool removing = g_dict_state == 4;
  uint8_t request[FDP_SIZE];
  fill_request(request, b, reference, mode);
  ErrorFlagWord st;
  const uint8_t* r;
  uint32_t n;
  {
    DeviceSwitch device(file_dev_by_disk(static_cast<int>(g_fmt_server_disk)));
    g_ds_extra = request;
    g_ds_extra_len = FDP_SIZE;
    g_ds_reply_value = 0;
    st = g_qkdbd_server_request(nullptr, DS_REQUEST_FORMAT_INCLUDE);
    r = g_ds_extra;
    n = g_ds_reply_value;
  }
  if (st != 0) {
    const int e = err_flags_to_basic(st);
    dict_error(removing ? -e : e);
    return;
  }
  if (r == request || !reply_sound(r, n)) {
    dict_error(169);
    return;
  }
  // The reply is read before anything changes: it may lie in a buffer the
  // allocations below do not touch, but nothing here relies on that.
  std::string reply(reinterpret_cast<const char*>(r), n);
  r = reinterpret_cast<const uint8_t*>(reply.data());
  FormatBlock* old_block = nullptr;
  const bool replace = (r[FDR_USERS] & FDR_REPLACE) != 0;
  if (replace) {
    if ((b->users & (FUSE_GLOBAL_LOGICAL | FUSE_LOCAL_LOGICAL | FUSE_LINK_LOGICAL)) != 0) {
      dict_error(170);
      return;
    }
    old_block = b;
    dict_alloc_format();
    b = g_cur_format;
    std::memcpy(b->state, r + FDR_STATES, 3);
    b->users = static_cast<uint8_t>(r[FDR_USERS] & ~FDR_REPLACE);
    const uint32_t rec_len = fdr_get32(r + FDR_SECTION_LENGTHS + 4 * (FSEC_RECORD_GLOBAL + v));
    for (FormatVariant o : {FVAR_GLOBAL, FVAR_LOCAL, FVAR_LINK}) {
      if (o != v && (b->users & dict_program_bit(o)) != 0 && !zero_record(b, o, rec_len)) {
        dict_error(-33);
        return;
      }
    }
    mode = 0;
  }
  const uint8_t* h = r + FDR_HEADER;
  if (mode == 0 || mode == 6) {
    b->count = h[FDH_COUNT];
    b->attr_width = h[FDH_ATTR_WIDTH];
    b->name_width = h[FDH_NAME_WIDTH];
    b->lang_width = h[FDH_LANG_WIDTH];
    b->reserved = h[FDH_RESERVED];
    b->main_byte = h[FDH_MAIN_BYTE];
    b->flagged_count = h[FDH_FLAGGED];
    b->pair_count = h[FDH_PAIRS];
    std::memcpy(b->lang_flag, h + FDH_LANG_FLAGS, 3);
    b->y_flag = h[FDH_Y_FLAG];
    b->data_start = qk_get16(r + FDR_DATA_START);
    b->main_word = static_cast<int16_t>(qk_get16(r + FDR_MAIN_WORD));
    b->stamp_day = static_cast<int32_t>(fdr_get32(r + FDR_DAY));
    b->stamp_millionths = static_cast<int32_t>(fdr_get32(r + FDR_MILLIONTHS));
    std::memcpy(b->name, r + FDR_NAME, FMT_NAME_LEN);
  } else if (mode == 7) {
    // The new variant's record is as long as another variant's.
    const FormatVariant like = v == FVAR_GLOBAL ? (b->sec[FSEC_RECORD_LOCAL] ? FVAR_LOCAL : FVAR_LINK)
                               : v == FVAR_LOCAL ? (b->sec[FSEC_RECORD_GLOBAL] ? FVAR_GLOBAL : FVAR_LINK)
                                                 : (b->sec[FSEC_RECORD_GLOBAL] ? FVAR_GLOBAL : FVAR_LOCAL);
    if (!zero_record(b, v, b->sec_len[FSEC_RECORD_GLOBAL + like])) {
      dict_error(-33);
      return;
    }
  }
  if (mode == 5 || mode == 7) {
    b->lang_width = h[FDH_LANG_WIDTH];
    b->lang_flag[v] = h[FDH_LANG_FLAGS + v];
    free_section(b, FSEC_LANGUAGE_GLOBAL + v);
  }
  const uint8_t* at = r + FDR_SECTIONS;
  for (int s = 0; s < FMT_SECTIONS; ++s) {
    const uint32_t len = fdr_get32(r + FDR_SECTION_LENGTHS + 4 * s);
    if (len == 0) continue;
    if (!take(b, s, at, len)) {
      dict_error(-33);
      return;
    }
    if (s == FSEC_ITEM_LISTS) {
      for (int k = 0; k < FMT_ITEM_LISTS; ++k) b->item_off[k] = qk_get16(r + FDR_ITEM_OFFSETS + 2 * k);
    }
    at += len;
  }
  if (replace) {
    const int e = dict_refresh_format_remote(old_block, b, mode);
    if (e != 0) dict_error(e);
    return;
  }
  if (mode != 5) dict_set_format_type(1);
}
