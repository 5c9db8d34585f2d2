/*
 * Gives the dictionary table its start values; driver_io passes g_io_op unchanged to the current
 * driver.
 */
#include "interpreter/channel_dict.h"

#include "interpreter/channel.h"

namespace {

uint32_t no_logical_name(uint16_t, char*) { return 0; }
uint32_t no_link_description(uint8_t*) { return 0; }
void driver_io() { chan_driver_call(g_io_op); }

}  // namespace

ChannelDictionary g_channel_dictionary = {no_logical_name, no_link_description, driver_io};
