// A scope that works on another channel and gives the current one back.
#pragma once

#include <cstdint>

#include "interpreter/channel.h"
#include "values/errors.h"

// Selects a channel and makes the one that was current before current again
// when the scope ends, a raised error included. The previous channel is
// noted before selecting, because a failed selection has already put it
// away and answers with its error number instead.
class ChannelRestore {
 public:
  ChannelRestore() = default;
  ChannelRestore(const ChannelRestore&) = delete;
  ChannelRestore& operator=(const ChannelRestore&) = delete;
  ~ChannelRestore() {
    if (selected_) chan_select(channel_ | (was_current_ ? 0 : CHAN_SELECT_CLEAR));
  }
  // chan_select's result: 0, or the error number of a failed selection.
  int select(uint32_t channel) {
    channel_ = g_channel_no;
    was_current_ = g_cur_chan_ctx.device != nullptr;
    selected_ = true;
    const uint32_t result = chan_select(channel);
    if (!g_result_is_error) return 0;
    g_result_is_error = 0;
    return static_cast<int>(result);
  }

 private:
  bool selected_ = false;
  uint32_t channel_ = 0;
  bool was_current_ = false;
};
