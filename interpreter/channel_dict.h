// What FID(, XFD( and the key functions ask of a channel's dictionary
// link. The data dictionary fills the table at start-up (apps/wiring.cc);
// unwired, no channel has a logical file or a link, and the key functions
// call the channel's driver directly.
#pragma once

#include <cstdint>

// Bytes of the longest XFD( 4 description of a linked channel.
constexpr uint32_t CHAN_LINK_DESC_MAX = 79 + 2 * 256 + 3;

struct ChannelDictionary {
  // The name of logical file `number` (a channel's dictionary reference)
  // cut at its first blank, at most 8 characters into out: its length, 0
  // when no logical file has that number.
  uint32_t (*logical_name)(uint16_t number, char* out);
  // XFD( 4 of the current channel, opened through a dictionary link: at
  // most CHAN_LINK_DESC_MAX bytes into out, the length returned.
  uint32_t (*link_description)(uint8_t* out);
  // The operation in g_io_op on the current channel, through its
  // dictionary link when it has one.
  void (*link_io)();
};
extern ChannelDictionary g_channel_dictionary;
