// DLINK channels for the benchmarks: keyed files made and opened on the
// benchmark's disk, and one DLINK call on a channel as an I/O statement
// leaves it (the key, the SRT= text and the record in the I/O buffer).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "files/create.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

// A SORT or DIRECT file (rec 0: SORT) on disk 0.
inline void bench_make_keyed_file(const char* name, uint8_t key, uint32_t rec, int32_t records) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = CHAN_INTERNAL;
  ValueCell cell;
  val_set_string(&cell, name, static_cast<uint32_t>(std::strlen(name)));
  int error = 0;
  OpenFileState* st = file_create_resolve_new(&cell, &error);
  if (st == nullptr) std::abort();
  st->key_len = key;
  st->rec_len = rec;
  st->max_records = records;
  if (file_create_on_device(st, &g_device_table[0], FILE_SORT, file_local_driver) != 0) std::abort();
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
}

// The context of the file opened on the channel.
inline ChannelContext bench_open_file(uint16_t channel, const char* name) {
  if (chan_open_named(channel, name, static_cast<uint32_t>(std::strlen(name))) != 0) std::abort();
  return g_cur_chan_ctx;
}

inline ErrorFlagWord bench_dlink_call(uint16_t channel, uint32_t op, uint8_t stmt, const std::string& key,
                                      const char* srt, const std::string& rec) {
  g_channel_no = channel;
  chan_table_op(1);
  const uint32_t area = chan_io_key_area();
  std::memset(g_io_buffer, 0, area);
  std::memcpy(g_io_buffer, key.data(), key.size());
  g_io_data_len = static_cast<uint32_t>(key.size());
  g_opt_key_given = key.empty() ? 0 : 1;
  std::memset(g_opt_srt, 0, OPT_SRT_SIZE);
  g_opt_srt_given = srt != nullptr ? 1 : 0;
  if (srt != nullptr) std::memcpy(g_opt_srt, srt, std::strlen(srt));
  const uint16_t n = static_cast<uint16_t>(rec.size());
  std::memcpy(g_io_buffer + area, &n, 2);
  std::memcpy(g_io_buffer + area + 2, rec.data(), n);
  g_stmt_opcode = stmt;
  g_io_op = op;
  g_io_status = 0;
  dict_dlink_io();
  chan_table_op(7);
  return g_io_status;
}
