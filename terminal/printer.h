// Printing: the printer driver of DEV types 3 and 4 (lines, mnemonic
// tables, forms, transparent mode), the printer devices below it by spool
// mode, and the print-system jobs of modes 1 and 3.
//
// Layers, top down:
//   prt_driver (prt_driver.cc)       builds lines, translates mnemonics
//   prt_device_* (prt_device.cc)     file, raw job or page job by spool mode
//   PrtJobSink (prt_cups.cc)         the print system; tests install a fake
//   prt_page_* (prt_page.cc)         the page escape machine over a PrintCanvas
//
// Nothing here raises a BASIC error: every failure is a status word in
// g_io_status with the OS or print-system number in g_os_errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "interpreter/device.h"
#include "terminal/terminal.h"

constexpr uint32_t PRT_FORM_MAX = 88;
constexpr size_t PRT_DEFAULT_TABLE_SIZE = 50;
// The built-in table "Default" as a table source blob.
extern const uint8_t PRT_DEFAULT_TABLE[PRT_DEFAULT_TABLE_SIZE];
// The name print jobs carry.
extern const char PRT_DOCUMENT_NAME[];

// ---- mnemonic tables (prt_table.cc) -------------------------------------------------
// Whether a table source blob is well formed: every entry length at least
// its name length + 2, every name at least one byte, and the entries
// ending exactly at the blob's end.
bool prt_table_valid(const uint8_t* blob, size_t length);
// Replaces the printer's table with one built from the blob: 0, or the
// status bits (0x40000010) when the blob is malformed or the entry array
// cannot be allocated; a malformed blob changes nothing.
uint32_t prt_table_build(DeviceEntry* printer, const uint8_t* blob, size_t length);
// Installs a table with its model name (blank-padded to 8, `model_len`
// the length kept); the built-in table when `blob` is null or fails to
// load. Sets the default-table flag accordingly.
void prt_install_table(DeviceEntry* printer, const char* model, int model_len, const uint8_t* blob, size_t length);
// Session start: every printer in use gets the built-in table unless the
// dictionary file QKDBD names its own (device record 00 06 + name, then
// the table record FF FF 'p' + model + "11"); with QKDBD on a data server
// that server is asked by the printer's name (request 68).
void prt_session_tables();
constexpr uint32_t PRT_TABLE_NAME_LEN = 6;
constexpr uint32_t PRT_MODEL_FIELD = 8;  // DeviceEntry::prt_model
// OPEN's printer-table road: INITTAB (name null) puts the built-in table
// in, then the printer's default table when the dictionary names one;
// TABLE= loads the named table (1 to 6 characters). The printer keeps its
// table when the named one cannot be loaded. 0, 11 for a table missing
// from the dictionary, 17 for a malformed one. A dictionary on a data
// server sends the table (request 68); INITTAB keeps the built-in table
// when the server has none, and a failed link is its own error.
int prt_open_table(DeviceEntry* printer, const uint8_t* name, uint32_t len);
// The table record a data server sends for request 68: its 11 key bytes
// (FF FF 'p', the table's 6-character name, "11"), the data length in the
// record's own byte order, then the data, whose first 7 bytes precede the
// table. False when a length the reply carries does not fit its bytes or
// the table is malformed; else the model name and the table (pointing
// into the reply).
struct PrinterServerTable {
  char model[PRT_MODEL_FIELD + 1] = {};  // the 6-character name, zero-filled to a model field
  const uint8_t* blob = nullptr;
  size_t length = 0;
};
bool prt_server_table_parse(const uint8_t* reply, size_t n, PrinterServerTable* out);
// Request 68 to the data server of the dictionary's disk
// (net_send_text_request; tests answer for a server).
extern uint32_t (*g_prt_table_request)(DeviceEntry* device, int disk, const uint8_t* text, size_t len);

// ---- the printer device (prt_device.cc) -----------------------------------------------
// Opens the target of the printer's spool mode: the file handle (0, 4),
// 1 (1, 3), or -1 with the status set.
int prt_device_open(DeviceEntry* printer);
// Writes io_buffer[0, prt_end): false when written or empty, true on a
// failure with the status set.
bool prt_device_write(DeviceEntry* printer);
// Closes what the open opened; a job the print system refuses at its end
// leaves its status (bit 30, the number in g_os_errno).
void prt_device_close(DeviceEntry* printer);
// The write of modes 0 and 4 (a test installs a faulty one).
extern ssize_t (*g_prt_os_write)(int fd, const void* bytes, size_t n);
// An error number of the open, the print system or the C library as
// status bits for an open (`opening`) or a write.
uint32_t prt_error_bits(int error, bool opening);

// ---- the print system (prt_cups.cc) ---------------------------------------------------
// Error numbers a job call answers: 0 done, PRT_ERR_NO_DESTINATION,
// PRT_ERR_BUSY (unavailable or timed out), PRT_ERR_FORBIDDEN, or any other
// number (the print system's status, kept in g_os_errno).
constexpr int PRT_ERR_NO_DESTINATION = 2;
constexpr int PRT_ERR_BUSY = 16;
constexpr int PRT_ERR_FORBIDDEN = 23;

struct PrtJobSink {
  // Starts a job on `destination` (empty: the print system's default)
  // within `timeout_s` seconds; on success *job is the open job.
  int (*start)(const char* destination, const char* title, const char* format, int timeout_s, void** job);
  int (*write)(void* job, const uint8_t* bytes, size_t n);
  // Ends the document and frees the job.
  int (*finish)(void* job);
  // Cancels the job and frees it.
  void (*cancel)(void* job);
};
extern const PrtJobSink PRT_CUPS_SINK;
extern const PrtJobSink* g_prt_job_sink;
// The print system's answer (an IPP status) as an error number above.
int prt_cups_error(int ipp_status);
// A failed connection to the print system (its errno) as an error number
// above: a time-out is busy, anything else (refused, no such socket or
// host) a missing device.
int prt_connect_error(int error);
// The destination print setup stored ([Host] print_destination), or "".
void prt_destination(char* out, size_t cap);
// A page in device units (600 per inch): the paper and the margins of its
// printable area, which text never leaves.
struct PrtMedia {
  int32_t width, height;
  int32_t left, top, right, bottom;
};
// 10 mm, the margin of a page whose printer gives none.
constexpr int32_t PRT_DEFAULT_MARGIN = 236;
// The page of a document: the paper of the [Host] print_media setting,
// else (with `ask_destination`) the destination's default media, else A4;
// the margins the destination reports for its default media (with
// `ask_destination`), else PRT_DEFAULT_MARGIN on every side.
void prt_page_media(PrtMedia* media, bool ask_destination);

// ---- page printing (prt_page.cc) ------------------------------------------------------
int prt_subsystem_refcount(int acquire);
// Opens a page document: 0, or an error number as the job sink gives it.
int prt_page_open(DeviceEntry* printer);
// Runs bytes through the escape machine: the count, or -1.
int prt_page_print(DeviceEntry* printer, const uint8_t* bytes, int count);
// Ends the page and the document and submits it: 0 or an error number.
int prt_page_close(DeviceEntry* printer);
