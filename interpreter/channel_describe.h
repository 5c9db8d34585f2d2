// The descriptions of XFD( that only the file layers can make: the native
// record of a disk file, the record of a device, and the key description
// of a sorted file (the pair engine's or the record manager's). The file
// layers fill the table at start-up (apps/wiring.cc); unwired each
// describes nothing (length 0). Layouts in native_info_format.h.
#pragma once

#include <cstdint>

struct OpenFileState;

struct ChannelDescriptions {
  // Each writes its record into out and returns its length (at most 0 on
  // failure); the status word it leaves is the caller's to put back.
  int (*native_file)(OpenFileState* state, uint8_t* out);   // file_os_fid_info
  int (*device)(OpenFileState* state, uint8_t* out);        // file_dev_fid_info
  int (*pair_keys)(OpenFileState* state, uint8_t* out);     // file_isam_os_fid_info
  int (*manager_keys)(OpenFileState* state, uint8_t* out);  // file_btrieve_describe_file
};
extern ChannelDescriptions g_channel_descriptions;
