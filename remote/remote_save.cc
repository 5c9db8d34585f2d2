// SAVE of the current program to a PROGRAM file on a data server: the file
// is written as blocks through request 38, the image as one request.
#include <cstring>

#include "files/local_driver.h"
#include "language/program_format.h"
#include "language/program_store.h"
#include "remote/net_client.h"

namespace {

constexpr uint32_t PROGRAM_BLOCK_SIZE = 512;  // as the geometry takes a block size of 0

// One block at a file offset (request 38): 0 or the status.
ErrorFlagWord write_block(OpenFileState* state, uint32_t offset, const uint8_t* bytes, uint32_t n) {
  g_ds_arg = offset;
  g_ds_extra = const_cast<uint8_t*>(bytes);
  g_ds_extra_len = n;
  return net_request(state, DS_REQUEST_SAVE);
}

}  // namespace

void net_save_program() {
  OpenFileState* state = g_cur_file;
  g_io_status = 0;
  if (state == nullptr || g_cur_program == nullptr || g_prog_xfer == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  // The server takes requests of at most 196605 bytes, and reads what
  // follows a longer one as new requests. The size is checked before
  // anything is sent, so a program too large leaves the server's file
  // untouched (error 32).
  if (WIRE_HEADER_SIZE + static_cast<uint64_t>(g_prog_xfer_len) > WIRE_MAX_REQUEST) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
    return;
  }
  if (net_request(state, DS_REQUEST_LOCK) != 0) return;
  ProgramHeader* program = prog_header(g_cur_program);
  uint8_t head[PROGRAM_FILE_HEADER_SIZE];
  pfh_put(head, pfh_from_program(program));
  // The OPEN reply describes a PROGRAM file by its size (as FID( does),
  // where the file's header holds one record of a block: the geometry is
  // refreshed from what a local open reads, so the header written below is
  // the one a local SAVE writes.
  if (state->block_size == 0) state->block_size = PROGRAM_BLOCK_SIZE;
  state->rec_len = state->block_size;
  state->max_records = 1;
  file_local_create_geometry(state);
  // The header counts the blocks of the program geometry just set, as a
  // local SAVE's header does (one record of one block).
  key_geometry_init();
  if (net_request(state, DS_REQUEST_TRUNCATE) != 0) return;
  uint8_t file_header[LFH_SIZE];
  file_build_header(state, file_header, 1);
  if (write_block(state, 0, file_header, LFH_SIZE) != 0) return;
  state->os_mode = 2;  // closed later through the driver
  if (write_block(state, LFH_SIZE, head, PROGRAM_FILE_HEADER_SIZE) != 0) return;
  uint32_t image_at = LFH_SIZE + PROGRAM_FILE_HEADER_SIZE;
  if (g_save_password_state > 0) {
    program->cipher_block[0] = PCB_ENCIPHERED;
    if (write_block(state, image_at, program->cipher_block, PROGRAM_CIPHER_BLOCK_SIZE) != 0) return;
    image_at += PROGRAM_CIPHER_BLOCK_SIZE;
  }
  if (write_block(state, image_at, g_prog_xfer, g_prog_xfer_len) != 0) return;
  const uint32_t block = state->block_size != 0 ? state->block_size : 1;
  state->blocks = (g_prog_xfer_len + image_at - LFH_SIZE) / block + 1;
}
