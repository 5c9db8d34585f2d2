// Link records of the dictionary file QKDBD and the data server's reply to
// request 67, which carries the same definition already read.
//
// LinkDefinitionRecord: key 'B' + link name (9 bytes). Data offsets:
//   OFFSET SIZE DESCRIPTION
//        1    8 logical name
//        9    8 data-file name; '/' at 9: the long form at 136
//       57    1 'Y' sets the fixed flag
//       59    3 code3
//       62    1 key-section letter; blank: no key section
//       63    2 server name; non-blank: an SQL-linked file
//       65    8 format name
//      113    8 sort-file name; '/' at 113: the long form at 150
//      125    1 type letter
//      126   10 file size, decimal text
//      136   14 long data-file name
//      150   14 long sort-file name
//      164   14 text-file name
//      178    8 name_c
//      186   30 SQL table name (read only for an SQL-linked file)
//      216    8 link-program name
//      224      (the record's length; shorter records read as blanks)
//
// LinkKeySection: key 'B' + name + section letter + '1' (11 bytes), joined
// over its chain. Data offsets:
//        0    2 FF FF
//        2    1 'B'
//        3    1 the section letter
//       15    1 L1
//       16    1 L2
//       17    2 L3 (BE16)
//       21      L1 + L2 + L3 bytes not read, then A (BE16), B (BE16), the
//               key-layout text (A bytes) and the key-expression
//               definition (B + 1 bytes, its key count first)
//
// LinkDefinitionReply (request 67), offsets from the reply body:
//        0    4 not read
//        4    9 data_name_long, sort_name_long, sql_link, layout_built,
//               fixed_flag, geometry_done, t2_entry_size, primary_len,
//               sort_key_len
//       13    4 max_secondary_len, key_count, max_segments, data_key_len
//       17    3 code3
//       20    1 type letter
//       21    4 the four default name lengths (data, sort, text, table)
//       25    2 data_rec_len (BE16)
//       27   20 lengths of T0..T4 (BE32 each)
//       47    4 file_size (BE32)
//       51    8 logical name
//       59    8 format name
//       67    8 name_b
//       75    8 name_c
//       83    8 link program
//       91    2 server name
//       93      the four names with their lengths, then T0..T4 with theirs
//
// Request 67's block (30 bytes, the request layer adds the dictionary
// device's path): 7 zero bytes, the link name zero-padded to 9 bytes, its
// length (BE16), three BE32 zeros.
#pragma once

#include <cstdint>

constexpr int LDR_NAME = 1;
constexpr int LDR_DATA_FILE = 9;
constexpr int LDR_FIXED = 57;
constexpr int LDR_CODE3 = 59;
constexpr int LDR_KEY_LETTER = 62;
constexpr int LDR_SERVER = 63;
constexpr int LDR_FORMAT = 65;
constexpr int LDR_SORT_FILE = 113;
constexpr int LDR_TYPE = 125;
constexpr int LDR_FILE_SIZE = 126;
constexpr int LDR_LONG_DATA = 136;
constexpr int LDR_LONG_SORT = 150;
constexpr int LDR_TEXT_FILE = 164;
constexpr int LDR_NAME_C = 178;
constexpr int LDR_TABLE = 186;
constexpr int LDR_LINK_PROGRAM = 216;
constexpr int LDR_SIZE = 224;
constexpr int LDR_SHORT_NAME = 8;
constexpr int LDR_LONG_NAME = 14;
constexpr int LDR_TABLE_LEN = 30;
constexpr int LDR_FILE_SIZE_LEN = 10;

constexpr int LKS_KIND = 2;
constexpr int LKS_LETTER = 3;
constexpr int LKS_L1 = 15;
constexpr int LKS_L2 = 16;
constexpr int LKS_L3 = 17;
constexpr int LKS_ITEMS = 21;

constexpr int LDP_FLAGS = 4;
constexpr int LDP_GEOMETRY = 13;
constexpr int LDP_CODE3 = 17;
constexpr int LDP_TYPE = 20;
constexpr int LDP_NAME_LENS = 21;
constexpr int LDP_REC_LEN = 25;
constexpr int LDP_TABLE_LENS = 27;
constexpr int LDP_FILE_SIZE = 47;
constexpr int LDP_LOGICAL = 51;
constexpr int LDP_FORMAT = 59;
constexpr int LDP_NAME_B = 67;
constexpr int LDP_NAME_C = 75;
constexpr int LDP_LINK_PROGRAM = 83;
constexpr int LDP_SERVER = 91;
constexpr int LDP_NAMES = 93;

constexpr int LRQ_NAME = 7;
constexpr int LRQ_NAME_FIELD = 9;
constexpr int LRQ_NAME_LEN = 16;
constexpr int LRQ_SIZE = 30;
constexpr uint32_t LRQ_ARGUMENT = 36;  // the request's argument word

static_assert(LDR_LINK_PROGRAM + LDR_SHORT_NAME == LDR_SIZE);
static_assert(LDR_TABLE + LDR_TABLE_LEN == LDR_LINK_PROGRAM);
static_assert(LDP_SERVER + 2 == LDP_NAMES);
static_assert(LRQ_NAME_LEN + 2 + 12 == LRQ_SIZE);
