/*
 * Gives the description table callable defaults, so callers need no null test.
 */
#include "interpreter/channel_describe.h"

namespace {

int nothing(OpenFileState*, uint8_t*) { return 0; }

}  // namespace

ChannelDescriptions g_channel_descriptions = {nothing, nothing, nothing, nothing};
