// What the I/O statements ask of the dictionary, which stands above them:
// the items of an I/O list matched with a linked format's fields. The
// record operation of a channel that may be linked is the channel
// interface's g_channel_dictionary.link_io (interpreter/channel_dict.h).
//
// apps/wiring.cc (app_wire_devices) installs the dictionary's own calls.
// Unwired, no dictionary reference reaches a list: no target is the
// dictionary's and a list keeps to the record's separated fields, so the
// file layer runs alone.
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

struct IoLinkHooks {
  // A data name or a whole format as a target: the dictionary assigns it.
  bool (*dictionary_target)(const ValueCell* cell);
  // The chan_dlink_ item calls (dictionary/dictionary.h): begin gives 0,
  // -1 when the format has no field table (the items are then the
  // record's separated fields) or a BASIC error; the others 0 or an error.
  int (*items_begin)(const uint8_t* record, uint32_t len, bool input);
  int (*next_field)(const ValueCell* value);
  int (*input_field)(ValueCell* out);
  int (*input_record)(ValueCell* target);
  void (*skip_field)();
  int (*items_record)(std::string* out);
};
extern IoLinkHooks g_io_link;
