// The engine's one translator of its errors into status words, and the
// key description record that FID( and its family return for a pair.
#include <cerrno>
#include <cstring>

#include "files/device_hooks.h"
#include "engines/isam/isam.h"
#include "files/native.h"
#include "files/pair.h"

// Codes below 100 are taken as errno values and go to the host's translator; the rest are engine
// codes mapped by the switch, with unlisted ones becoming ERRF_GENERAL.
ErrorFlagWord err_from_isam(int error) {
  // The raw code is kept because the mapping loses detail: 100 and 111 both end as ERRF_KEY.
  g_os_errno = static_cast<uint32_t>(error);
  if (error < 100) {
    errno = error;
    return file_os_errno_to_status();
  }
  ErrorFlagWord s;
  switch (error) {
    case 100:
    case 111: s = ERRF_FAILED | ERRF_KEY; break;
    case 101: s = ERRF_FAILED | ERRF_NOT_FOUND; break;
    case 103:
    case 108: s = ERRF_FAILED | ERRF_PARAMETER; break;
    case 107: s = ERRF_FAILED | ERRF_BUSY; break;
    case 109: s = ERRF_FAILED | ERRF_PRIMARY_SORT; break;
    case 110:
    case 131: s = ERRF_FAILED | ERRF_END_OF_FILE; break;
    case 114: s = ERRF_FAILED | ERRF_NAME_OR_KEY; break;
    case 116: s = ERRF_FAILED | ERRF_END_OF_RECORD; break;
    case 255: s = ERRF_FAILED | ERRF_NO_FIELD; break;
    default: s = ERRF_FAILED | ERRF_GENERAL; break;
  }
  // Added by OR, so causes already in the status word stay; the return value holds this error's
  // bits alone.
  g_io_status |= s;
  return s;
}

// Returns the bytes written, or 0 without a control block or on a failed key query. The size of
// out is not checked: it must hold the fixed part plus 39 bytes per index and 8 per key part, so
// two indexes of one and two parts add 47 + 55 = 102.
int file_isam_os_fid_info(OpenFileState* state, uint8_t* out) {
  if (state->access_kind == ACCESS_FOREIGN) return g_file_remote_hooks.foreign_describe(state, out);
  if (state->access_kind == ACCESS_ODBC) return g_file_remote_hooks.odbc_describe(state, out);
  // Taken from the current channel, not from state, so state must be that channel's file.
  auto* fc = static_cast<IsamFileControl*>(g_cur_chan_ctx.btr_block);
  if (fc == nullptr) return 0;
  std::memset(out, 0, ISAM_DESCRIBE_FIXED);
  out[0] = state->access_kind;
  out[1] = state->file_type;
  out[2] = static_cast<uint8_t>(fc->indexes);
  out[3] = static_cast<uint8_t>(fc->current_index);
  out[4] = 'N';
  out[5] = 'N';
  out[6] = 'Y';
  put_be16(out + 12, fc->node_size);
  put_be16(out + 14, static_cast<uint16_t>(fc->min_rec_len));
  out[16] = fc->counter_width;
  int at = ISAM_DESCRIBE_FIXED;
  for (int n = 1; n <= ISAM_MAX_INDEXES; ++n) {
    IsamKeyDescriptor d;
    if (file_isam_keyinfo(fc, &d, n) != 0) {
      // A missing number is passed over, so indexes after a gap are still described, packed
      // without a hole.
      if (g_isam_error == ISAM_NO_INDEX) continue;
      err_from_isam(g_isam_error);
      return 0;
    }
    uint8_t* p = out + at;
    std::memset(p, 0, 39);
    p[0] = static_cast<uint8_t>(d.key_len);
    p[1] = static_cast<uint8_t>(d.parts);
    std::memcpy(p + 3, d.name, sizeof d.name);
    p[23] = n == 1 ? 'N' : 'Y';
    // Index 1 reports N whatever its duplicate flag says.
    p[24] = n == 1 ? 'N' : ((d.flags & KEY_DUPLICATES) ? 'Y' : 'N');
    at += 39;
    for (int i = 0; i < d.parts; ++i) {
      uint8_t* q = out + at;
      std::memset(q, 0, 8);
      q[0] = static_cast<uint8_t>(d.part[i].field);
      // Positions are reported from 1: a start of 0 is written as 1.
      put_be16(q + 1, static_cast<uint16_t>(d.part[i].start + 1));
      q[3] = static_cast<uint8_t>(d.part[i].length);
      q[4] = (d.part[i].type & PART_DESCENDING) ? 'D' : 'A';
      at += 8;
    }
  }
  return at;
}
