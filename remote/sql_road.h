// The road of logical files onto SQL tables: the ODBC-linked file driver
// (sql_odbc_driver, in process) and its shared pieces.
//
// Decisions, stated once:
//  1. One locking model for the in-process driver and svsqlgate, owned by
//     the ODBC layer (remote/odbc_connect.cc, remote/sql_mapper.cc):
//     autocommit off; a row returned by a locking read stays held, its
//     transaction open, until a request that commits; a failed statement
//     is rolled back at once, before the locking-clause retry. A locking
//     read waits at most WAITLOCK seconds (sql_odbc_lock_wait: PostgreSQL's
//     lock_timeout, elsewhere SQL_QUERY_TIMEOUT) and 55P03, 40P01, 40001,
//     HYT00 and S1T00 answer busy, 0x40002000 (error 0), rolled back:
//     programs retry on error 0 as they do for local files.
//  2. Keys run in byte order as in local files: text key columns of tables
//     created on PostgreSQL collate "C".
//  3. Descending is the D option (value 1) of the compiled key layout, as
//     the mapper reads it; the file description writes "D" for it.
//  4. PostgreSQL 15 (odbc-postgresql) is the reference data source. SQLite
//     (libsqliteodbc) refuses both locking clauses, so its WRITE and REMOVE
//     end with 150 from the existence read: it serves reads and CREATE.
//  5. A request the mapper has no statement for never reaches it: a read
//     with IND= answers 0x40000010 (error 17) as writes do; a WRITE whose
//     text items need a second batch fails with 0x40000200 before anything
//     is sent.
//
// Invariants of a channel of the driver:
//  1. The key table is built whole or not at all: a key number above 15,
//     more than 16 segments, a literal segment, a field outside the format
//     or a key whose stored or text form passes 144 bytes fails the open
//     with 0x40000001, nothing sent.
//  2. Every successful read keeps key 0 of the record read; WRITE and
//     REMOVE act on key 0 only, after a locking existence read by key 0 in
//     the same operation.
//  3. A locking read answers the row the database holds: when the code's
//     statement does not lock (sequential reads), the row found is read
//     again by key 0 with the lock, and that version is the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "remote/format_calls.h"
#include "remote/key_position.h"
#include "remote/odbc_record.h"

struct FormatBlock;
struct OdbcConn;

// Appends n bytes to a frame (resize and copy: no iterator ranges, which
// GCC 12's bounds analysis misreads at -O3).
inline void sql_odbc_append(std::vector<uint8_t>* out, const void* p, size_t n) {
  if (n == 0) return;
  const size_t at = out->size();
  out->resize(at + n);
  std::memcpy(out->data() + at, p, n);
}

// ---- what the driver asks of the dictionary ------------------------------------
// The logical file behind the working channel: its format, its compiled key
// descriptions (per key FF FF and the key number, 5-byte segments, a 0 byte),
// the table name and the physical name, and the two-character server field.
struct SqlOdbcLink {
  FormatBlock* format = nullptr;
  const uint8_t* keys = nullptr;
  uint32_t keys_len = 0;
  std::string table;
  std::string physical;
  char server[2] = {' ', ' '};
};
// The second name of a main table's open (requests 0 and 14), which names
// the table its text-link fields fill: the logical file's text-file name,
// the name a TEXT channel of the file opens; without one, the table's name
// and ".TXT". The mapper writes ".TXT" as "_TXT".
struct LogicalFileChannelNode;
std::string sql_link_text_name(const LogicalFileChannelNode* node, const std::string& table);

// QKSV1, the reserved format that describes text-linked records, as a
// text-linked channel of either road holds it from its open to its close:
// the format in dictionary block `block` when it is QKSV1, else null; its
// inclusion into *block (false, *block 0, when the dictionary has none);
// and its release (*block 0 after).
FormatBlock* sql_text_format_of(uint8_t block);
bool sql_text_format_link(uint8_t* block);
void sql_text_format_release(uint8_t* block);
// Fills the link of the working channel: 1, or 0 when it has none. Tests
// replace it.
extern int (*g_sql_odbc_link_of)(SqlOdbcLink* out);
// The mapper the driver hands its frames to (sql_process_request); tests
// replace it with one that records frames and scripts replies.
extern void (*g_sql_odbc_mapper)(uint8_t* frame, size_t cap, int code);

// ---- the key table --------------------------------------------------------------
// The channel's part of the driver: its key table and the key 0 of the
// record last read (the one a WRITE or REMOVE without KEY= acts on).
struct OdbcChannel {
  OdbcKeyEntry keys[ODBC_KEYS];
  uint8_t key0[ODBC_KEY_AREA];
  uint16_t key0_len;
  uint8_t key0_valid;
  FormatHold held;  // the channel's use of its format's global variant
  uint8_t text_block;  // QKSV1 held by a text-linked channel (0: none)
};
// Builds the key table from a format and its compiled key descriptions:
// 0, or 0x40000001 (invariant 1 above). *count: the keys found.
ErrorFlagWord sql_odbc_build_keys(FormatBlock* f, const uint8_t* descs, size_t len, OdbcKeyEntry* table,
                                  int* count);
// The key description record of XFD( and FID(: its length.
int sql_odbc_describe_keys(const OpenFileState* state, const OdbcKeyEntry* table, int nkeys, int key_no,
                           uint8_t terminator, uint8_t* out);
// The open payload (after the 6-byte header) of request 0 or 14: the file
// name, the physical name (cut at 255), the format's field names,
// occurrence counts, descriptors and the key descriptions.
std::vector<uint8_t> sql_odbc_open_payload(const SqlOdbcLink& link);
// The text width of a record's image, and its stored length.
uint32_t sql_odbc_image_length(FormatBlock* f);
uint32_t sql_odbc_record_length(FormatBlock* f);


// ---- the driver's tables ----------------------------------------------------------
// The key-position machine of the driver (odbc_key_position.def).
extern const KeyPosRule ODBC_KEY_RULES[];
extern const size_t ODBC_KEY_RULE_COUNT;
extern const KeyPosEffect ODBC_KEY_EFFECTS[];
extern const size_t ODBC_KEY_EFFECT_COUNT;
// The driver's two pending words (process-wide).
extern KeyPosPending g_sql_odbc_pending;

// ---- pieces the driver's files share (odbc_driver*.cc) ----------------------------
OdbcChannel* sql_odbc_channel();
// The channel's part and format, or false with 0x40000001.
bool sql_odbc_ready(OdbcChannel** ch, FormatBlock** f);
// Sends the frame in the I/O buffer (length word set) to the mapper.
void sql_odbc_request(int code);
void sql_odbc_open(int op);
void sql_odbc_close();
void sql_odbc_read();
void sql_odbc_key_op(int which);
void sql_odbc_write();
void sql_odbc_remove();
void sql_odbc_restore();
void sql_odbc_record_index();
// The format of the working channel (null: none).
FormatBlock* sql_odbc_format();
// The request frame: the driver builds from byte 6, sql_odbc_request
// writes the header and leaves the reply (bytes 0-1 its length).
std::vector<uint8_t>& sql_odbc_frame();
// A read request: the key number in bytes 6-9, then the key's text form.
ErrorFlagWord sql_odbc_read_request(int code, int key_no, const std::string* key);
// g_cur_key_valid and the key-changed flag from the position flags.
void sql_odbc_sync_flags();
// The length of key key_no (text-linked: the channel's key length).
uint32_t sql_odbc_key_length(int key_no);
// A stored key's text form (text-linked: the key after its prefix byte):
// 1, or 0 when it cannot be converted or would pass the key area.
int sql_odbc_key_text(FormatBlock* f, int key_no, const uint8_t* key, uint32_t len, std::string* out);
// Key key_no of a stored record into out (144 bytes): its length.
uint16_t sql_odbc_key_of_record(FormatBlock* f, int key_no, const std::string& rec, uint8_t* out);
int sql_odbc_image_to_record(FormatBlock* f, const uint8_t* image, uint32_t n, int first_only, std::string* rec);
// The record behind the key area of the I/O buffer (key area zeroed).
void sql_odbc_put_record(const std::string& rec);
// Reads the row of key 0 with the lock: 1 (*rec the record), 0 no such
// row, -1 another failure (status set).
int sql_odbc_relock(FormatBlock* f, const uint8_t* key0, uint32_t len0, std::string* rec);
