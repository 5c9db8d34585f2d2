// Internals of the MSORT and SISAM driver shared by its two files: the
// channel's key cursor and the record-lock rules.
//
// The channel's cursor is its current key with the (duplicate, record) pair
// of the entry it came from, the look-ahead key KEY( returned (prior_key,
// flag key_no) and the look-behind key of PKY( (next_key, flag
// key_pos_flag), each with its pair. Sequential reads move by seeking these
// keys again in the current sort, so another process's changes never leave
// the channel on a stale node: at worst the entry it stood on is gone and
// the read goes on from its place.
#pragma once

#include "files/pair.h"

// sisam_state flags of the working channel.
constexpr int SIS_POS_OK = 0;      // the engine stands on the channel's current record
constexpr int SIS_RESEEK = 1;      // the next read takes the current key itself, or the one above
constexpr int SIS_SEQ_ACTIVE = 2;  // KEY( or PKY( named the next record
constexpr int SIS_SEQ_BACK = 3;    // it was PKY(
constexpr int SIS_SEQ_FWD = 4;     // it was KEY(
constexpr int SIS_AT_END = 5;      // end of file was reached
constexpr int SIS_FRESH = 6;       // nothing read since the open or a sort switch

// The (duplicate, record) pairs of the current, the prior (KEY() and the
// next (PKY() key, kept in the control block's words.
constexpr int SIS_PAIR_CURRENT = 0;
constexpr int SIS_PAIR_PRIOR = 2;
constexpr int SIS_PAIR_NEXT = 4;

inline IsamFileControl* sisam_control() { return static_cast<IsamFileControl*>(g_cur_chan_ctx.btr_block); }
inline uint8_t& sisam_flag(int n) { return g_cur_chan_ctx.sisam_state[n]; }

// The data operations (sisam_access.cc).
void sisam_op_read();
void sisam_op_write();
void sisam_op_remove();
void sisam_op_key_seq();
void sisam_op_record_index();
// Operation 29, the logging hooks' before-image read: without KEY= the
// primary key is built from the record in the buffer and left in the key
// area; g_opt_key_given ISAM_KEY_GIVEN_IMAGE reads by the key already
// there. The record is read without a record lock.
constexpr uint8_t ISAM_KEY_GIVEN_IMAGE = 0xAF;
void sisam_op_before_image();
// Clears the channel's cursor: no key, nothing read yet.
void sisam_reset_cursor();
// The lock test or take of a record for the dispatcher's rules: true when
// the operation may go on; busy (and a retry request when waiting helps)
// otherwise.
bool sisam_record_lock(uint32_t record, bool take);
