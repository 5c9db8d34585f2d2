/*
 * Holds the table through which the program loader reaches the file layer, filled at first with
 * functions that find, read and list nothing, together with the buffer pointer and length of a raw
 * program transfer.
 */
#include "interpreter/program_file_hooks.h"

#include "values/values.h"

uint8_t* g_prog_xfer = nullptr;
uint32_t g_prog_xfer_len = 0;

namespace {

constexpr int ERR_NO_RECORD = 13;

int no_file(ValueCell*) { return err_flags_to_basic(ERRF_FAILED | ERRF_NOT_FOUND); }
int64_t no_size(OpenFileState*) { return -1; }
int64_t no_bytes(uint64_t, uint8_t*, uint32_t) { return 0; }
int nothing_to_release(ValueCell*, bool*) { return 0; }
int no_definitions(ValueCell*) { return ERR_NO_RECORD; }
void no_names(ValueCell* result) {
  val_set_int(result, 0);
  val_set_string(result, "", 0);
}

}  // namespace

constexpr ProgramFiles g_program_files_unwired = {no_file, 0, no_size, no_bytes, nothing_to_release,
                                              no_definitions, no_definitions, no_names};
// A writable copy of the constant table, so installing other functions leaves the unwired answers
// intact.
ProgramFiles g_program_files = g_program_files_unwired;
