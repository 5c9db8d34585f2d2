// What the storage side of the file layer asks of the rooms above it on
// its floor: the dictionary (the journal and transactions, logical files,
// DLINK I/O) and the remote clients (data servers, the foreign file
// server, ODBC data sources, the Btrieve access method). Each room fills
// its part at start-up (apps/wiring.cc); until then every entry behaves
// as "not there": no journal, no logical file, no remote disk.
#pragma once

#include <cstdint>
#include <string>

#include "files/files.h"

struct OpenRun;

// The dictionary's part.
struct FileDictionaryHooks {
  // Rolls a begun transaction back without raising (END, BEGIN, RELEASE).
  void (*rollback_silent)();
  // Closes the transaction log channel as LOGCLOSE does.
  void (*log_close)();
  // LINK and DLINK for OPEN: the logical file named by `name` opened on
  // the working channel, and its files through chan_open_linked_file
  // (files/open_verb.h); what it took is noted in run. 0 or the error
  // (dict_open_linked).
  int (*open_linked)(ValueCell* name, uint32_t opts, OpenRun* run);
  // A failed OPEN puts back the link context that the road's second side
  // swapped in.
  void (*end_link_side)();
  // Lets go of the working channel's logical file (its two link flags).
  void (*logical_close)(int flag_a, int flag_b);
  // The write or removal of a DLINK channel after a continue answer.
  void (*dlink_io)();
  // REMOVE with IND= on a dictionary-linked channel (chan_remove_index_key).
  int (*remove_index_key)(int32_t index);
  // LINK and DLINK for ERASE, INITFILE and RENAME: the physical names of
  // a logical file (dict_logical_names in dictionary/logical/link_files.h).
  int (*logical_names)(ValueCell* cell, uint32_t opts, std::string* names, int* count, DeviceEntry** sql_disk);
};

// The remote clients' part.
struct FileRemoteHooks {
  // The driver of a data-server disk (device class 6).
  ChannelDriver server_driver;
  // The drivers of the driver table's remote rows: access kinds 4
  // (Btrieve), 5 (foreign file server) and 6 (ODBC). Null: no driver, and
  // OPEN refuses the cell as an empty one.
  ChannelDriver btrieve_driver;
  ChannelDriver foreign_driver;
  ChannelDriver odbc_driver;
  // The FID( key description of a file on a foreign file server or an
  // ODBC data source: the length written, or 0.
  int (*foreign_describe)(OpenFileState* state, uint8_t* out);
  int (*odbc_describe)(OpenFileState* state, uint8_t* out);
  // RECONNECT of a server disk: 0, or error 13.
  int (*reconnect)(DeviceEntry* disk);
  // One request for the current device (net_request): its status.
  ErrorFlagWord (*request)(void* block, int request_code);
  // A data server's internal channel: a state kept open here opened there
  // again for an internal use (0, g_io_status untouched, when there is
  // nothing to do; else the status of the open).
  ErrorFlagWord (*internal_reuse)(OpenFileState* state);
  // The disk that serves a logical file's two-character server field: a
  // foreign file server's first, else an ODBC data source's; or null.
  DeviceEntry* (*sql_disk_for_server)(const char* server);
};

extern FileDictionaryHooks g_file_dict_hooks;
extern FileRemoteHooks g_file_remote_hooks;

// The rooms' parts, installed whole; an entry left null keeps its "not
// there" default.
void file_dict_hooks_install(const FileDictionaryHooks& hooks);
void file_remote_hooks_install(const FileRemoteHooks& hooks);
