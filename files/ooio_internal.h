// What the OOIO files share among themselves: the loaded definitions, the
// _OOIO$ element access and the layout of "OOIOT0" records.
#pragma once

#include <cstdint>
#include <string>

// OoioDefinitionRecord, a record of "OOIOT0" (bytes beyond 47 ignored):
//   offset size
//        0    8  program name, blank-padded (as given to LOAD)
//        8   14  file name, blank-padded (as the program opens it)
//       22    8  first routine name
//       30    8  second routine name
//       38    8  third routine name
//       46    1  type byte: 'D' = opened as a DLINK channel
// The file's keys begin with the program name and the file name.
constexpr uint32_t OOIO_REC_PROGRAM = 0;
constexpr uint32_t OOIO_REC_FILE = 8;
constexpr uint32_t OOIO_REC_ROUTINES = 22;
constexpr uint32_t OOIO_REC_TYPE = 46;
constexpr uint32_t OOIO_REC_MIN = 47;
constexpr uint32_t OOIO_KEY_MIN = 22;
constexpr uint32_t OOIO_PROGRAM_LEN = 8;
constexpr uint32_t OOIO_FILE_LEN = 14;
constexpr uint32_t OOIO_ROUTINES_LEN = 24;
// A row of the definitions table (element 2): file name, routines, type.
constexpr uint32_t OOIO_ROW = OOIO_FILE_LEN + OOIO_ROUTINES_LEN + 1;
static_assert(OOIO_ROW == 39);
static_assert(OOIO_REC_TYPE + 1 == OOIO_REC_MIN);

// _OOIO$ elements of the call protocol.
enum : uint32_t {
  OOIO_ANSWER = 0,
  OOIO_DESCRIPTOR = 1,
  OOIO_TABLE = 2,
  OOIO_OPEN_CHANNELS = 3,
  OOIO_READ_KEY = 4,
  OOIO_RECORD = 5,
  OOIO_WRITE_KEY = 6,
  OOIO_NEW_RECORD = 7,
};

// One loaded definition, in a singly linked list in load order. index is
// fixed when the node is made; name_len 0 marks a free node.
struct OoioNode {
  OoioNode* next;
  uint16_t index;
  uint8_t program[OOIO_PROGRAM_LEN];
  uint8_t name_len;
  uint8_t name[OOIO_FILE_LEN];
  uint8_t routines[OOIO_ROUTINES_LEN];
  uint8_t type;
};

// The 1-based offset of a node's row in element 2.
inline uint32_t ooio_row_offset(const OoioNode* n) { return (uint32_t{n->index} - 1) * OOIO_ROW + 1; }

// The live definition of a file name (at most 14 bytes), or null.
OoioNode* chan_ooio_find(uint32_t length, const uint8_t* name);
// The definition of the current channel's file, or null (SIZ= or TEXT
// given, no definitions, not a disk file).
OoioNode* chan_ooio_methods_of_current();

// Element access. Reading copies the bytes out: the heap moves under any
// assignment. Assigning raises as LET does (33, 46).
std::string ooio_element(uint32_t element);
void ooio_set_element(uint32_t element, const uint8_t* bytes, uint32_t length);
inline void ooio_set_element(uint32_t element, const std::string& text) {
  ooio_set_element(element, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}
// Removes the current channel's entries from element 3.
void chan_ooio_unlist_channel(uint16_t channel);
