// Program cursor words for handlers (see program_cursor.h).
#pragma once

#include <cstdint>

#include "interpreter/program_cursor.h"

constexpr uint8_t STMT_DUMP = 0x78;  // statement byte of DUMP
