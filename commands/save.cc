// SAVE and PSAVE: the program in memory written to a PROGRAM file through
// channel operation 15 on the internal channel.
//
// The saved image is the program record from its name block to the end of
// its last table, after the name tables were compacted (language/compact.h):
// name block (its length in bytes 0-2 and the file's name in 3-10), DEF FN
// entries, lines, variable names, label names (each with its BE16 line and
// offset), function names (each with its BE16 line), format names, the
// global format bytes, and the three index tables. The program file header
// that the driver writes in front gives the offset and length of the
// variable-name list and which of the other lists are present.
//
// PSAVE enciphers the stretch of the image from the first line at or after
// line 100 (at most 1024 bytes) with the pad of the 8 key bytes, and
// records the stretch's length, offset and a check sum in the cipher block.
// The whole recorded stretch is enciphered, so that the loader, which
// deciphers the recorded length, gets every byte back. Only the copy
// written to the file is enciphered.
#include "commands/save.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/create.h"
#include "files/local_driver.h"
#include "files/maintain.h"
#include "files/names.h"
#include "remote/remote.h"
#include "interpreter/main_loop.h"
#include "interpreter/task_id.h"
#include "interpreter/server_requests.h"
#include "interpreter/token_table.h"
#include "language/compact.h"
#include "language/saved_image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/cipher.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint8_t OP_PSAVE = 0x51;

// The file part of a name, at most 8 characters, "#" stored as "*"'s
// counterpart on disk.
std::string file_part(const uint8_t* s, uint32_t n) {
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] == '\\' || s[i] == '/' || s[i] == ':') start = i + 1;
  }
  std::string f(reinterpret_cast<const char*>(s + start), n - start);
  while (!f.empty() && (f.back() == ' ' || f.back() == 0)) f.pop_back();
  return f.substr(0, 8);
}

// SAVE's creation form: its size cell, with the disk and variant cells
// below it on the stack (null: none given).
const ValueCell* g_save_create_size = nullptr;

// Creates the PROGRAM file `name` through the creating statement: with
// the size, disk and variant of SAVE's creation form, else a 512-byte
// program file on the first disk (local or on a data server). 0 or the
// BASIC error.
int create_program_file(ValueCell* name) {
  // Below every operand SAVE may have (name, size, disk, variant).
  ValueCell* cells = g_vstack_base - 8;
  if (cells < g_vstack_limit) return 33;
  cells[3] = *name;
  if (g_save_create_size != nullptr) {
    cells[2] = g_save_create_size[0];
    cells[1] = g_save_create_size[-1];
    cells[0] = g_save_create_size[-2];
  } else {
    int disk = -1;
    for (uint32_t i = 0; i < g_device_count && disk < 0; ++i) {
      const DeviceEntry& d = g_device_table[i];
      // A data-server disk is a disk like a local one: the create request
      // goes to its server.
      if (d.in_use && file_dev_is_disk(&d) && d.name[0] == 'D') {
        disk = file_disk_number(static_cast<uint8_t>(d.name[1]));
      }
    }
    if (disk < 0) return 12;
    val_set_int(&cells[2], 512);
    val_set_int(&cells[1], disk);
    val_set_int(&cells[0], 0);
  }
  const uint8_t stmt = g_stmt_opcode;
  g_stmt_opcode = TOK_SAVE;
  g_create_err_slot = 1;
  const ValueCell* r = verb_create_file(cells);
  const int e = r == nullptr ? g_create_err_slot : 0;
  g_create_err_slot = 0;
  g_stmt_opcode = stmt;
  return e;
}

// Opens the PROGRAM file `name` on the internal channel, creating it when
// it does not exist. With `create_new` the file must not exist yet (12).
// *created tells whether this call created the file; without `created` a
// missing file is not created (12). 0 or the BASIC error (ERR_ZERO_CARRIER
// for error 0).
int open_program_file(ValueCell* name, bool create_new, bool* created) {
  if (created != nullptr) *created = false;
  g_channel_no = CHAN_INTERNAL;
  int r = file_resolve(name, -1);
  if (g_result_is_error) return r;
  OpenFileState* s = g_cur_file;
  if (r == 0 || s == nullptr || s->device_class != 0) {
    if (s != nullptr && s->use_count > 0) --s->use_count;
    return 17;
  }
  if (create_new && r == 1) {
    chan_close_current();
    return 12;
  }
  // A file that a channel has open is not written: the use just taken is
  // given back and the statement ends with error 0.
  if (r == 1 && s->use_count > 1) {
    chan_close_current();
    return ERR_ZERO_CARRIER;
  }
  int e = file_find_on_disks(r == 1 ? 2 : 3);
  if (e == 0 && r == 1) e = chan_table_op(1);
  if (e == 0 && create_new) {
    chan_close_current();
    return 12;
  }
  if (e == 12 && r == 2 && created != nullptr) {
    // Not on any disk (the failed search gave its use back): create it,
    // give back the creating use, and open the new file.
    e = create_program_file(name);
    *created = e == 0;
    if (e == 0) {
      g_channel_no = CHAN_INTERNAL;
      r = file_resolve(name, -1);
      if (g_result_is_error) return r;
      e = file_find_on_disks(r == 1 ? 2 : 3);
      if (e == 0 && r == 1) e = chan_table_op(1);
    }
  }
  if (e != 0) return e;
  if (g_cur_file->file_type != FILE_PROGRAM) {
    chan_close_current();
    return 17;
  }
  return 0;
}

// Closes the current channel's program file completely (no deferred close
// keeps the lock that operations 15 and 19 take); with `remove` the file
// goes too: its Linux path is taken while the state still names it, and it
// is removed once the channel has let go of it.
void close_program_file(bool remove) {
  char path[OS_PATH_MAX] = {};
  if (remove && file_os_build_path(g_cur_file, g_cur_file->subdir_state == 2) &&
      file_os_native_path(g_os_path, std::strlen(g_os_path), path, sizeof path) != 0) {
    path[0] = 0;
  }
  const uint8_t releasing = g_releasing;
  g_releasing = 1;
  chan_close_current();
  g_releasing = releasing;
  if (path[0] != 0) unlink(path);
}

uint16_t be16_sum(const uint8_t* p, uint32_t n, uint16_t sum) {
  for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + p[i]);
  return sum;
}

int save_on_internal_channel(ValueCell* name, uint8_t password_state, bool create_new) {
  uint8_t* rec = g_cur_program;
  ProgramHeader* h = prog_header(rec);
  const uint32_t image_len = h->used_end - h->name_block_offset;
  if (image_len > 0xFFFFFF || image_len < PROGRAM_NAME_BLOCK_SIZE) return 19;
  uint32_t st_off = 0, st_len = 0;
  if (password_state > 0) {
    int e = prog_protect_stretch(rec, image_len, &st_off, &st_len);
    if (e != 0) return e;
  }
  std::string whole(reinterpret_cast<const char*>(val_string_bytes(name)), val_string_len(name));
  while (!whole.empty() && (whole.back() == ' ' || whole.back() == 0)) whole.pop_back();
  while (!whole.empty() && whole.front() == ' ') whole.erase(0, 1);
  for (char& c : whole) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  const uint16_t saved_channel = g_channel_no;
  bool created = false;
  int e = open_program_file(name, create_new, &created);
  if (e != 0) {
    g_channel_no = saved_channel;
    return e;
  }
  prog_restore_next_opcodes();
  rec = g_cur_program;
  h = prog_header(rec);
  // Length and the file's name into the name block; the file's name is
  // the program's name from now on.
  uint8_t* nb = rec + h->name_block_offset;
  nb[0] = static_cast<uint8_t>(image_len >> 16);
  nb[1] = static_cast<uint8_t>(image_len >> 8);
  nb[2] = static_cast<uint8_t>(image_len);
  std::string fname = file_part(val_string_bytes(name), val_string_len(name));
  for (char& c : fname) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  std::memset(nb + 3, ' ', 8);
  std::memcpy(nb + 3, fname.data(), fname.size());

  // The file gets a copy of the image, so the program in memory stays
  // plain whatever PSAVE enciphers.
  std::vector<uint8_t> img = prog_saved_image(rec);
  if (password_state > 0) {
    uint8_t key[8];
    if (password_state == 2) {
      std::memcpy(key, g_opt_pwd, 8);
      crypt_des_encrypt_block(key, key);
      std::memcpy(h->cipher_block + 1, key, 8);
    } else {
      std::memcpy(key, h->cipher_block + 1, 8);
    }
    uint8_t* stretch = img.data() + st_off;
    const uint16_t sum = be16_sum(stretch, st_len, be16_sum(key, 8, 0));
    h->cipher_block[9] = static_cast<uint8_t>(st_len >> 8);
    h->cipher_block[10] = static_cast<uint8_t>(st_len);
    h->cipher_block[11] = static_cast<uint8_t>(st_off >> 8);
    h->cipher_block[12] = static_cast<uint8_t>(st_off);
    h->cipher_block[13] = static_cast<uint8_t>(sum >> 8);
    h->cipher_block[14] = static_cast<uint8_t>(sum);
    crypt_des_xor_buffer(key, stretch, st_len, 0);
    const uint8_t mask = h->cipher_block[13] ^ h->cipher_block[14];
    for (int i = 1; i <= 12; ++i) h->cipher_block[i] ^= mask;
  }
  g_prog_xfer = img.data();
  g_prog_xfer_len = static_cast<uint32_t>(img.size());
  g_save_password_state = password_state;
  g_io_status = 0;
  const ErrorFlagWord st = chan_driver_call(CHAN_OP_SAVE_PROGRAM);
  g_save_password_state = 0;
  g_prog_xfer = nullptr;
  g_prog_xfer_len = 0;
  if (password_state > 0) {
    h = prog_header(g_cur_program);
    const uint8_t mask = h->cipher_block[13] ^ h->cipher_block[14];
    for (int i = 1; i <= 12; ++i) h->cipher_block[i] ^= mask;
    h->cipher_block[0] = 0;
  }
  // A file this statement created goes again when the save failed: its
  // Linux path is taken while the state still names it, and it is removed
  // once the channel has let go of it.
  close_program_file(st != 0 && created);
  g_channel_no = saved_channel;
  if (st != 0) return err_flags_to_basic(st);
  // The whole name the work program was saved under is its name from now
  // on, so that SAVE without a name writes the same file again.
  if (g_cur_program == g_console_program)
    prog_set_name(reinterpret_cast<const uint8_t*>(whole.data()), static_cast<uint32_t>(whole.size()));
  return 0;
}

}  // namespace

// The save resolves, creates and writes the file in a working context of
// its own, as the loader does: a failed open leaves the file's device and
// driver in the working context, and saved into the statement's channel
// (the console's) they would make channel 0 read from the disk driver.
int prog_save_to(ValueCell* name, uint8_t password_state, bool create_new) {
  const uint16_t saved_channel = g_channel_no;
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  const int e = save_on_internal_channel(name, password_state, create_new);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_select(previous);
  g_channel_no = saved_channel;
  g_io_status = 0;
  return e;
}

ValueCell* verb_save(ValueCell* top) {
  uint8_t* rec = g_cur_program;
  if (rec == nullptr) {
    err_raise(17);
    return top;
  }
  ProgramHeader* h = prog_header(rec);
  if (h->protected_flag == 1) {
    err_raise(18);
    return top;
  }
  prog_compact_for_save();
  // Format references are checked against the dictionary; the save goes
  // on, and 160 reports the failure afterwards.
  const bool formats_failed =
      prog_header(g_cur_program)->format_count != 0 && dict_fixup_program() != 0;
  uint8_t password_state = 0;
  if (g_stmt_opcode == OP_PSAVE) {
    if (!g_opt_pwd_given && prog_header(g_cur_program)->protected_flag == 0) {
      err_raise(18);
      return top;
    }
    password_state = g_opt_pwd_given ? 2 : 1;
  }
  ValueCell* name = top < g_vstack_base ? top : nullptr;
  // Operands after the name (size, disk) are those of a PROGRAM file
  // creation: the file is created for this save and must not exist.
  const bool create_new = name != nullptr && (name->kind & 0xE0) != VALUE_STRING;
  if (create_new) name = g_vstack_base - 1;
  ValueCell own{};
  if (name == nullptr) {
    std::string n = prog_name_of(g_cur_program);
    if (n.empty()) {
      err_raise(17);
      return top;
    }
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, n.data(), static_cast<uint32_t>(n.size()));
    own = *c;
    name = &own;
  } else if ((name->kind & 0xE0) != VALUE_STRING) {
    err_raise(17);
    return top;
  }
  g_save_create_size = create_new ? g_vstack_base - 2 : nullptr;
  int e = prog_save_to(name, password_state, create_new);
  g_save_create_size = nullptr;
  if (e != 0) {
    err_raise(e);
    return top;
  }
  if (formats_failed) {
    dict_report_bad_refs();
    err_raise(160);
    return top;
  }
  return g_vstack_base;
}

namespace {

constexpr uint8_t RESUME_ENCRYPT = TOK_ENCRYPT;

// The journal's record of the encryption: operation 19 once more through
// the logging hook, on the source's context with the target's name in the
// source's new-name field; the hook writes "EN" and runs no cipher. The
// target's context is current again afterwards.
void log_encryption(const ChannelContext& source_ctx, const OpenFileState* target) {
  const ChannelContext target_ctx = g_cur_chan_ctx;
  OpenFileState* source = source_ctx.file;
  char short_name[OFS_SHORT_NAME];
  std::memcpy(short_name, source->short_name, OFS_SHORT_NAME);
  std::memset(source->new_name, 0, sizeof source->new_name);
  std::memcpy(source->new_name, target->name, target->name_len < OFS_NAME_MAX ? target->name_len : OFS_NAME_MAX);
  g_cur_chan_ctx = source_ctx;
  g_encrypt_source = nullptr;
  g_resume_opcode = 0;
  g_io_status = 0;
  chan_driver_call(CHAN_OP_ENCRYPT);
  g_resume_opcode = RESUME_ENCRYPT;
  g_io_status = 0;
  // The source keeps its own names for the rest of the statement.
  std::memset(source->new_name, 0, sizeof source->new_name);
  std::memcpy(source->short_name, short_name, OFS_SHORT_NAME);
  g_cur_chan_ctx = target_ctx;
}

// ENCRYPT on a data-server disk tells that server its steps: 47 keeps the
// source's context there and 46 gives the password for the cipher pass,
// which runs there as operation 19 (request 45). The status.
ErrorFlagWord encrypt_request(OpenFileState* state, int code) {
  g_io_status = 0;
  if (code == DS_REQUEST_PASSWORD) {
    g_ds_extra = g_opt_pwd;
    g_ds_extra_len = sizeof g_opt_pwd;
  }
  return net_request(state, code);
}

// One operation on a program file of a data server that this side holds
// closed, the state naming `name` for the request (the server finds files
// by name); the state's own names are put back. The status.
ErrorFlagWord remote_by_name(const ChannelContext& ctx, const char* name, const char* new_name, uint32_t op) {
  g_cur_chan_ctx = ctx;
  OpenFileState* st = ctx.file;
  char keep[OFS_NAME_MAX];
  std::memcpy(keep, st->name, OFS_NAME_MAX);
  const uint8_t keep_len = st->name_len;
  std::memset(st->name, 0, OFS_NAME_MAX);
  std::memcpy(st->name, name, strnlen(name, OFS_NAME_MAX - 1));
  st->name_len = static_cast<uint8_t>(strnlen(name, OFS_NAME_MAX - 1));
  std::memset(st->new_name, 0, OFS_NAME_MAX);
  if (new_name != nullptr) std::memcpy(st->new_name, new_name, strnlen(new_name, OFS_NAME_MAX - 1));
  g_io_status = 0;
  const ErrorFlagWord status = chan_driver_call(op);
  std::memcpy(st->name, keep, OFS_NAME_MAX);
  st->name_len = keep_len;
  std::memset(st->new_name, 0, OFS_NAME_MAX);
  return status;
}

// Gives back this side's use of a file the server has closed.
void remote_release(const ChannelContext& ctx) {
  g_cur_chan_ctx = ctx;
  file_state_unref(2, ctx.file);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
}

// A program file on a data server closed there (request 8) and erased by
// its name, then given back here. The erase's status.
ErrorFlagWord erase_remote(OpenFileState* state) {
  const ChannelContext ctx = g_cur_chan_ctx;
  chan_driver_close(state);
  char name[OFS_NAME_MAX] = {};
  std::memcpy(name, state->name, state->name_len < OFS_NAME_MAX ? state->name_len : OFS_NAME_MAX - 1);
  const ErrorFlagWord st = remote_by_name(ctx, name, nullptr, CHAN_OP_ERASE);
  remote_release(ctx);
  return st;
}

// In place on a data server, after the cipher pass wrote the copy under
// the temporary name: the copy replaces the source with no moment in
// which neither exists. Both are closed on the server, the source is
// renamed aside, the copy takes its name, and only then the old source is
// erased; a failure before the copy took the name puts the source back.
// (Erasing the source first and renaming the copy after, as the server's
// context requests 48 and 49 are made for, loses the program whenever
// that rename fails.) 0 or the BASIC error; both uses are given back.
int encrypt_replace_remote(const ChannelContext& source_ctx, const ChannelContext& target_ctx) {
  OpenFileState* source = source_ctx.file;
  OpenFileState* target = target_ctx.file;
  char source_name[OFS_NAME_MAX] = {};
  char temp_name[OFS_NAME_MAX] = {};
  std::memcpy(source_name, source->name, source->name_len < OFS_NAME_MAX ? source->name_len : OFS_NAME_MAX - 1);
  std::memcpy(temp_name, target->name, target->name_len < OFS_NAME_MAX ? target->name_len : OFS_NAME_MAX - 1);
  // "*EO" and the task id: the source's name while the copy takes its own.
  char aside[OFS_NAME_MAX] = {'*', 'E', 'O'};
  for (int i = 0, n = 3; i < TASK_ID_SIZE && g_task_id[i] != 0; ++i) aside[n++] = g_task_id[i];
  g_cur_chan_ctx = target_ctx;
  chan_driver_close(target);
  ErrorFlagWord st = g_io_status;
  g_cur_chan_ctx = source_ctx;
  chan_driver_close(source);
  if (st == 0) st = g_io_status;
  if (st == 0) st = remote_by_name(source_ctx, source_name, aside, CHAN_OP_RENAME);
  if (st == 0) {
    st = remote_by_name(target_ctx, temp_name, source_name, CHAN_OP_RENAME);
    if (st != 0) remote_by_name(source_ctx, aside, source_name, CHAN_OP_RENAME);
  }
  if (st == 0) {
    // The copy is the program now: a leftover old copy is no loss.
    remote_by_name(source_ctx, aside, nullptr, CHAN_OP_ERASE);
  } else {
    remote_by_name(target_ctx, temp_name, nullptr, CHAN_OP_ERASE);
  }
  remote_release(target_ctx);
  remote_release(source_ctx);
  return st != 0 ? err_flags_to_basic(st) : 0;
}

// ENCRYPT's file work on the internal channel: the source opened, the
// target opened or created on the source's disk, operation 19 from one to
// the other. With the same name the enciphered copy is written under the
// temporary name, carrying the source's name, and only a complete, synced
// copy replaces the source, in one rename; the source stays as it was on
// every failure before it. 0 or the BASIC error.
int encrypt_on_internal_channel(ValueCell* source_name, ValueCell* target_name) {
  const bool same = val_string_len(source_name) == val_string_len(target_name) &&
                    std::memcmp(val_string_bytes(source_name), val_string_bytes(target_name),
                                val_string_len(source_name)) == 0;
  int e = 0;
  if (same) {
    // The source will be replaced: no use of it in this task may remain,
    // the close cache's included.
    OpenFileState* s = file_resolve_unused(source_name, 13, &e);
    if (s == nullptr) return e;
    file_state_unref(2, s);
  }
  e = open_program_file(source_name, false, nullptr);
  if (e != 0) return e;
  ChannelContext source_ctx = g_cur_chan_ctx;
  OpenFileState* source = g_cur_file;
  const bool remote = source->device != nullptr && source->device->device_class == DEVCLASS_SERVER;
  if (source->device == nullptr || (source->device->device_class != DEVCLASS_DISK && !remote)) {
    // Foreign and SQL disks hold no program files.
    close_program_file(false);
    return ERR_NOT_AVAILABLE;
  }
  if (!g_opt_pwd_given) exec_pwd_from_clock();
  if (remote) {
    if (const ErrorFlagWord st = encrypt_request(source, DS_REQUEST_SAVE_CONTEXT); st != 0) {
      close_program_file(false);
      return err_flags_to_basic(st);
    }
  }
  ValueCell temp{};
  if (same) {
    // "*EN" and the task id (its characters; the padding zeros are no
    // part of a name).
    char t[3 + TASK_ID_SIZE] = {'*', 'E', 'N'};
    uint32_t n = 3;
    for (int i = 0; i < TASK_ID_SIZE && g_task_id[i] != 0; ++i) t[n++] = g_task_id[i];
    ValueCell* c = g_vstack_base - 9;
    val_set_string(c, t, n);
    temp = *c;
    target_name = &temp;
    // A state the close cache keeps for the temporary name (a former
    // ENCRYPT's) lets go of it first.
    OpenFileState* s = file_resolve_unused(target_name, 13, &e);
    if (s == nullptr) {
      g_cur_chan_ctx = source_ctx;
      close_program_file(false);
      return e;
    }
    file_state_unref(2, s);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  }
  // A new target: a program file of the source's size on its disk.
  ValueCell size[3];
  val_set_int(&size[2], static_cast<int32_t>(source->rec_len));
  val_set_int(&size[1], file_disk_number(static_cast<uint8_t>(source->device->name[1])));
  val_set_int(&size[0], 0);
  g_save_create_size = &size[2];
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  bool created = false;
  // While journaling, the statement's own create, cipher pass and rename
  // are no journal records: one "EN" stands for them all.
  const bool journaling = jrn_journaling();
  if (journaling) g_resume_opcode = RESUME_ENCRYPT;
  e = open_program_file(target_name, false, &created);
  g_save_create_size = nullptr;
  if (e == 0 && same && !created) {
    // A file already under the temporary name is no copy of this source.
    close_program_file(false);
    e = ERR_ZERO_CARRIER;
  }
  if (e != 0) {
    g_cur_chan_ctx = source_ctx;
    close_program_file(false);
    return e;
  }
  OpenFileState* target = g_cur_file;
  char target_short[OFS_SHORT_NAME];
  std::memcpy(target_short, target->short_name, OFS_SHORT_NAME);
  // The copy carries the source's name in its header and stored program.
  if (same) std::memcpy(target->short_name, source->short_name, OFS_SHORT_NAME);
  std::memcpy(g_encrypt_key, g_opt_pwd, 8);
  crypt_des_encrypt_block(g_encrypt_key, g_encrypt_key);
  g_encrypt_source = &source_ctx;
  ErrorFlagWord st = remote ? encrypt_request(target, DS_REQUEST_PASSWORD) : 0;
  g_io_status = 0;
  if (st == 0) st = chan_driver_call(CHAN_OP_ENCRYPT);
  g_encrypt_source = nullptr;
  std::memset(g_encrypt_key, 0, sizeof g_encrypt_key);
  if ((st & (ERRF_END_OF_RECORD | ERRF_KEY)) != 0) {
    e = 18;
  } else if (st != 0) {
    e = err_flags_to_basic(st);
  }
  // In place, the copy under the temporary name becomes the source.
  if (e == 0 && journaling) log_encryption(source_ctx, same ? source : target);
  if (e == 0 && same && remote) {
    std::memcpy(target->short_name, target_short, OFS_SHORT_NAME);
    e = encrypt_replace_remote(source_ctx, g_cur_chan_ctx);
    if (journaling) g_resume_opcode = 0;
    return e;
  }
  if (e == 0 && same) {
    g_io_status = 0;
    if (!file_os_replace_file(target, source)) e = err_flags_to_basic(g_io_status | ERRF_FAILED);
  }
  std::memcpy(target->short_name, target_short, OFS_SHORT_NAME);
  // Once the copy replaced the source nothing is left under the temporary
  // name; before that a copy this statement created goes again.
  if (remote && e != 0 && created) {
    erase_remote(target);
  } else {
    close_program_file(e != 0 && created);
  }
  g_cur_chan_ctx = source_ctx;
  close_program_file(false);
  if (journaling) g_resume_opcode = 0;
  return e;
}

}  // namespace

ValueCell* verb_encrypt(ValueCell* top) {
  ValueCell* target = &top[0];
  ValueCell* source = &top[1];
  if (top + 1 >= g_vstack_base || (target->kind & 0xE0) != VALUE_STRING ||
      (source->kind & 0xE0) != VALUE_STRING) {
    err_raise(41);
    return top;
  }
  const int e = file_run_internal([&] { return encrypt_on_internal_channel(source, target); });
  g_io_status = 0;
  if (e != 0) {
    // The error path reports the statement as ENCRYPT, not as the SAVE
    // that created the target; a guarded evaluation continues without it.
    err_raise(e);
    g_resume_opcode = 0;
    return top;
  }
  return g_vstack_base;
}
