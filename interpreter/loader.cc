// The program loader: CALL, ADDR, LOAD and RUN by name, from resident
// workspaces, program files or image strings; DROP and DROPALL.
//
// A file image is the 12-byte program file header, an optional 15-byte
// cipher block, and the image: name block, DEF FN entries, lines, and the
// variable-name list. The loader places the image at 370 in its record
// and rebuilds the reference table (every name unbound) and the label
// table (from the label prefixes of the lines).
#include <cstring>

#include "files/files.h"
#include "files/local_format.h"
#include "files/native.h"
#include "files/program_format.h"
#include "interpreter/call_level.h"
#include "interpreter/control_stack.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "remote/remote.h"
#include "values/cipher.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint8_t OP_CALL = 0x05, OP_LOAD = 0x0B, OP_ADDR = 0x1A, OP_RUN = 0x04;
constexpr uint32_t IMAGE_AT = 370;
constexpr uint32_t REFS_MAX = 4090;
constexpr uint32_t NAMES_MAX = 65000;
constexpr uint32_t FILE_IMAGE_LIMIT = 5242880 + 64 * 1024 + 64;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// The name of the cell, upper case, trailing blanks and zeros dropped.
std::string cell_name(const ValueCell* c) {
  std::string n(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
  while (!n.empty() && (n.back() == ' ' || n.back() == 0)) n.pop_back();
  for (char& ch : n) ch = static_cast<char>(upper(static_cast<uint8_t>(ch)));
  return n;
}

// The file part of a name (after the last separator), as the program's
// stored 8-character name compares with it.
std::string file_part(const std::string& name) {
  size_t cut = name.find_last_of("\\/:");
  std::string f = cut == std::string::npos ? name : name.substr(cut + 1);
  for (char& ch : f) {
    if (ch == '#') ch = '*';
  }
  return f.substr(0, 8);
}

// Reads a PROGRAM file through the internal channel: the bytes after the
// local file header. 0 or the BASIC error.
int read_program_file_internal(ValueCell* name, std::vector<uint8_t>* out) {
  const uint16_t saved_channel = g_channel_no;
  g_channel_no = CHAN_INTERNAL;
  int r = file_resolve(name, -1);
  if (g_result_is_error) {
    g_channel_no = saved_channel;
    return r;
  }
  if (g_cur_file == nullptr || g_cur_file->device_class != 0) {
    if (g_cur_file != nullptr && g_cur_file->use_count > 0) --g_cur_file->use_count;
    g_channel_no = saved_channel;
    return 17;
  }
  // An existing state is opened on the internal channel (its context is
  // kept in the channel index); a new one stays in the working context.
  const int mode = r == 1 ? 2 : 3;
  int e = file_find_on_disks(mode);
  if (e == 0 && mode == 2) e = chan_table_op(1);
  if (e != 0) {
    g_channel_no = saved_channel;
    return e;
  }
  OpenFileState* s = g_cur_file;
  int result = 0;
  if (s->file_type != FILE_PROGRAM) {
    result = 17;
  } else {
    // The program file header tells how many bytes follow it.
    uint8_t head[PROGRAM_FILE_HEADER_SIZE + PROGRAM_CIPHER_BLOCK_SIZE];
    g_cur_file = s;
    int64_t n = file_os_read_retry(LFH_SIZE, head, sizeof head);
    // Bytes past the end of the file read as zeros: a short file fails the
    // image checks.
    if (n < 0) {
      result = 103;
    } else if (head[0] != PFH_MARK) {
      result = 19;
    } else {
      ProgramFileHeader fh = pfh_get(head);
      uint64_t total = static_cast<uint64_t>(pfh_image_offset(head)) + fh.image_size + fh.varnames_len;
      if (total > FILE_IMAGE_LIMIT) {
        result = 19;
      } else {
        out->resize(static_cast<size_t>(total));
        g_cur_file = s;
        n = file_os_read_retry(LFH_SIZE, out->data(), static_cast<uint32_t>(total));
        if (n < 0) result = 103;
      }
    }
  }
  g_cur_file = s;
  chan_close_current();
  g_channel_no = saved_channel;
  return result;
}

// The load resolves and opens the file in a working context of its own:
// resolving in the statement's context would leave the console's channel
// with the file's driver and device after a failed load, and channel 0
// could no longer be read.
int read_program_file(ValueCell* name, std::vector<uint8_t>* out) {
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  int r = read_program_file_internal(name, out);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_select(previous);
  return r;
}

// Label table entries {line, offset of the line's record from the first
// line} from the label prefixes of the lines; returns the table size.
void index_labels(uint8_t* rec) {
  ProgramHeader* h = prog_header(rec);
  uint32_t count = 0;
  std::vector<std::pair<uint32_t, uint32_t>> found;  // label -> record
  uint32_t off = h->first_line_offset;
  while (off < h->var_names_offset) {
    uint32_t hs = 0;
    uint32_t len = prog_record_length(rec + off, &hs);
    uint16_t line = prog_record_line(rec + off);
    if (len == 0 || line == LINE_LAST) break;
    uint8_t* code = rec + off + hs;
    if (stmt_has_label_prefix(code)) {
      uint32_t n = be16(code + 4);
      found.push_back({n, off});
      if (n > count) count = n;
    }
    off += len;
  }
  if (count == 0) return;
  uint32_t at = (h->used_end + 3) & ~3u;
  std::memset(rec + h->used_end, 0, at - h->used_end + 8 * count);
  for (auto& [n, roff] : found) {
    uint32_t line = prog_record_line(rec + roff);
    uint32_t rel = roff - h->first_line_offset;
    std::memcpy(rec + at + 8 * (n - 1), &line, 4);
    std::memcpy(rec + at + 8 * (n - 1) + 4, &rel, 4);
  }
  h->label_table_offset = at;
  h->label_count = count;
  h->label_live_count = static_cast<uint32_t>(found.size());
  h->used_end = at + 8 * count;
}

struct Parsed {
  uint32_t ref_count;
  uint32_t image_size;     // name block and lines
  uint32_t names_len;
  const uint8_t* image;    // name block
  bool enciphered;
  uint8_t cipher[15];      // unmasked
};

int parse_file_image(const uint8_t* d, uint32_t len, Parsed* p, bool from_string) {
  if (len < PROGRAM_FILE_HEADER_SIZE + PROGRAM_NAME_BLOCK_SIZE) return 19;
  ProgramFileHeader fh = pfh_get(d);
  if (fh.mark != PFH_MARK) return 19;
  if (fh.ref_count > REFS_MAX || fh.image_size < 12 || fh.image_size > 5242880) return 19;
  if (fh.varnames_len > NAMES_MAX || fh.varnames_len < 1 || fh.varnames_len < 2 * fh.ref_count) return 19;
  uint32_t at = PROGRAM_FILE_HEADER_SIZE;
  p->enciphered = (d[at] & PCB_ENCIPHERED) != 0;
  if (p->enciphered) {
    if (from_string) return 19;
    if (len < at + PROGRAM_CIPHER_BLOCK_SIZE) return 19;
    std::memcpy(p->cipher, d + at, PROGRAM_CIPHER_BLOCK_SIZE);
    const uint8_t mask = p->cipher[13] ^ p->cipher[14];
    for (int i = 1; i <= 12; ++i) p->cipher[i] ^= mask;
    at += PROGRAM_CIPHER_BLOCK_SIZE;
  }
  if (static_cast<uint64_t>(at) + fh.image_size + fh.varnames_len > len) return 19;
  p->ref_count = fh.ref_count;
  p->image_size = fh.image_size;
  p->names_len = fh.varnames_len;
  p->image = d + at;
  if (be24(p->image) < 12) return 19;
  return 0;
}

// Builds the record of a parsed image in `rec` (room checked by the
// caller); 0 or the BASIC error.
int build_record(uint8_t* rec, const Parsed& p) {
  ProgramHeader* h = prog_header(rec);
  const uint32_t allocated = h->allocated;
  std::memset(rec, 0, IMAGE_AT);
  h->allocated = allocated;
  std::memcpy(rec + IMAGE_AT, p.image, p.image_size + p.names_len);
  h->name_block_offset = IMAGE_AT;
  h->first_line_offset = IMAGE_AT + PROGRAM_NAME_BLOCK_SIZE + DEF_FN_ENTRY_SIZE * rec[IMAGE_AT + 11];
  h->var_names_offset = IMAGE_AT + p.image_size;
  h->var_names_length = p.names_len;
  if (h->first_line_offset >= h->var_names_offset) return 19;
  if (p.enciphered) {
    const uint32_t enc_len = be16(p.cipher + 9);
    const uint32_t plain = be16(p.cipher + 11);
    if (static_cast<uint64_t>(plain) + enc_len > p.image_size) return 19;
    crypt_des_xor_buffer(p.cipher + 1, rec + IMAGE_AT + plain, enc_len, 0);
    std::memcpy(h->cipher_block, p.cipher, PROGRAM_CIPHER_BLOCK_SIZE);
    h->protected_flag = g_opt_pwd_given ? 2 : 1;
  }
  // The lines must end with line 65535 inside the image.
  uint32_t off = h->first_line_offset;
  bool last = false;
  while (off < h->var_names_offset) {
    uint32_t hs = 0;
    uint32_t len = prog_record_length(rec + off, &hs);
    if (len == 0 || off + len > h->var_names_offset) return 19;
    if (prog_record_line(rec + off) == LINE_LAST) {
      last = true;
      break;
    }
    off += len;
  }
  if (!last) return 19;
  uint32_t end = h->var_names_offset + p.names_len;
  uint32_t refs = (end + 3) & ~3u;
  std::memset(rec + end, 0, refs - end);
  const uint8_t* names = rec + h->var_names_offset;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < p.ref_count; ++i) {
    if (pos >= p.names_len || names[pos] == 0) return 19;
    uint8_t* e = rec + refs + 4 * i;
    uint16_t zero = 0, o = static_cast<uint16_t>(pos);
    std::memcpy(e, &zero, 2);
    std::memcpy(e + 2, &o, 2);
    pos += 1 + names[pos];
  }
  h->var_refs_offset = p.ref_count != 0 ? refs : 0;
  h->var_refs_count = p.ref_count;
  h->used_end = refs + 4 * p.ref_count;
  index_labels(rec);
  return 0;
}

uint32_t record_need(const Parsed& p) {
  // Image, names, alignment, references, and the label table (at most
  // one entry per 5 bytes of lines).
  return IMAGE_AT + p.image_size + p.names_len + 8 + 4 * p.ref_count + 8 * (p.image_size / 5 + 1) + 8;
}

bool check_password(const Parsed& p) {
  if (!p.enciphered) return !g_opt_pwd_given;
  if (!g_opt_pwd_given) return true;
  uint8_t k[8];
  std::memcpy(k, g_opt_pwd, 8);
  crypt_des_encrypt_block(k, k);
  return std::memcmp(k, p.cipher + 1, 8) == 0;
}

int load_into_node(const std::vector<uint8_t>& d, const std::string& name, bool from_string, uint32_t state,
                   WorkspaceNode** out) {
  Parsed p{};
  int e = parse_file_image(d.data(), static_cast<uint32_t>(d.size()), &p, from_string);
  if (e != 0) return e;
  if (!check_password(p)) return 18;
  if (!from_string) {
    std::string stored(reinterpret_cast<const char*>(p.image + 3), 8);
    while (!stored.empty() && (stored.back() == ' ' || stored.back() == 0)) stored.pop_back();
    for (char& ch : stored) ch = static_cast<char>(upper(static_cast<uint8_t>(ch == '#' ? '*' : ch)));
    if (stored != file_part(name)) return 19;
  }
  WorkspaceNode* node = nullptr;
  e = mem_alloc_workspace_node(record_need(p), &node);
  if (e != 0) return e;
  e = build_record(node->block, p);
  if (e != 0) {
    mem_release_workspace_node(node);
    return e;
  }
  node->state = state;
  node->active_calls = 0;
  node->name_len = static_cast<uint8_t>(name.size() > 64 ? 64 : name.size());
  std::memcpy(node->name, name.data(), node->name_len);
  node->name[node->name_len] = 0;
  *out = node;
  return 0;
}

void run_program_hook(ValueCell* name) {
  g_stmt_opcode = OP_RUN;
  prog_load_program(name);
}

}  // namespace

std::vector<uint8_t> prog_file_image(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  const uint32_t image_size = h->var_names_offset - h->name_block_offset;
  const uint32_t body = h->var_names_offset + h->var_names_length - h->name_block_offset;
  std::vector<uint8_t> out(PROGRAM_FILE_HEADER_SIZE + body);
  ProgramFileHeader fh{PFH_MARK, static_cast<uint16_t>(h->var_refs_count), image_size, 0,
                       static_cast<uint16_t>(h->var_names_length)};
  pfh_put(out.data(), fh);
  if (body != 0) std::memcpy(out.data() + PROGRAM_FILE_HEADER_SIZE, record + h->name_block_offset, body);
  return out;
}

WorkspaceNode* prog_find_workspace(const char* name) {
  for (WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    if (n->block != nullptr && std::strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

int prog_load_image(const uint8_t* data, uint32_t len, const char* name, uint32_t state, WorkspaceNode** node) {
  std::vector<uint8_t> d(data, data + len);
  return load_into_node(d, name, true, state, node);
}

ValueCell* prog_load_program(ValueCell* top) {
  const uint8_t op = g_stmt_opcode;
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  if (op == OP_LOAD && (g_line_no != 0 || g_in_called_program)) {
    err_raise(45);
    return top;
  }
  ValueCell* name_cell = top;
  const ValueCell* image_cell = nullptr;
  if (op == OP_ADDR && top + 1 < g_vstack_base) {
    name_cell = top + 1;
    image_cell = top;
    if ((image_cell->kind & 0xE0) != VALUE_STRING) {
      err_raise(20);
      return top;
    }
  }
  const std::string name = cell_name(name_cell);
  if (name.empty()) {
    err_raise(17);
    return top;
  }
  WorkspaceNode* node = nullptr;
  if ((op == OP_CALL || op == OP_ADDR) && image_cell == nullptr && name.size() <= 64) {
    node = prog_find_workspace(name.c_str());
  }
  if (node == nullptr) {
    std::vector<uint8_t> d;
    bool from_string = image_cell != nullptr;
    int e = 0;
    if (from_string) {
      d.assign(val_string_bytes(image_cell), val_string_bytes(image_cell) + val_string_len(image_cell));
    } else {
      e = read_program_file(name_cell, &d);
    }
    if (e == 0 && (op == OP_LOAD || op == OP_RUN)) {
      Parsed p{};
      e = parse_file_image(d.data(), static_cast<uint32_t>(d.size()), &p, from_string);
      if (e == 0 && !check_password(p)) e = 18;
      if (e == 0) {
        std::string stored(reinterpret_cast<const char*>(p.image + 3), 8);
        while (!stored.empty() && (stored.back() == ' ' || stored.back() == 0)) stored.pop_back();
        for (char& ch : stored) ch = static_cast<char>(upper(static_cast<uint8_t>(ch == '#' ? '*' : ch)));
        if (stored != file_part(name)) e = 19;
      }
      if (e == 0) {
        const uint32_t need = record_need(p);
        g_cur_program = g_console_program;
        ProgramHeader* h = prog_header(g_console_program);
        if (need > h->allocated && !mem_grow_program_area(need - h->used_end)) e = 33;
        if (e == 0) {
          // Keep the direct-statement area of the work program.
          std::vector<uint8_t> direct(g_console_program + PROGRAM_HEADER_SIZE, g_console_program + IMAGE_AT);
          ProgramHeader old = *prog_header(g_console_program);
          e = build_record(g_console_program, p);
          if (e == 0) {
            std::memcpy(g_console_program + PROGRAM_HEADER_SIZE, direct.data(), direct.size());
            prog_header(g_console_program)->direct_stmt_offset = old.direct_stmt_offset;
            prog_header(g_console_program)->direct_stmt_flag = old.direct_stmt_flag;
          } else {
            prog_header_init();
          }
        }
      }
      if (e != 0) {
        err_raise(e);
        return top;
      }
      // Bind the names to the session's variables.
      ProgramHeader* h = prog_header(g_console_program);
      const uint8_t* names = g_console_program + h->var_names_offset;
      uint32_t pos = 0;
      for (uint32_t i = 0; i < h->var_refs_count; ++i) {
        int32_t slot = var_name_search(names + pos + 1, names[pos], 0);
        uint16_t s = slot > 0 ? static_cast<uint16_t>(slot) : 0;
        std::memcpy(g_console_program + h->var_refs_offset + 4 * i, &s, 2);
        pos += 1 + names[pos];
      }
      g_cur_program = g_console_program;
      exec_reset_session_state();
      g_next_line_no = 1;
      g_next_stmt_offset = 0;
      g_code_ptr = nullptr;
      if (op == OP_RUN) {
        g_console_mode = 0;
        g_branch_pending = 1;
        if (g_escape_pending) g_escape_deferral = 2;
      } else {
        g_enter_console = 1;
      }
      return g_vstack_base;
    }
    if (e == 0) e = load_into_node(d, name, from_string, op == OP_ADDR ? 2 : 1, &node);
    if (e != 0) {
      err_raise(e);
      return top;
    }
  }
  if (op == OP_ADDR) {
    node->state = 2;
    return g_vstack_base;
  }
  int r = exec_call_bind_args(node);
  if (r != 0) {
    if (node->active_calls == 0 && node->state == 1) mem_release_workspace_node(node);
    err_raise(33);
    return top;
  }
  // An ESCAPE pending now waits until the called program's first statement.
  if (g_escape_pending && !g_call_levels[g_call_levels.size() - 2].console_mode) g_escape_deferral = 2;
  return g_vstack_base;
}

// ---- statements ------------------------------------------------------------------------

ValueCell* verb_addr(ValueCell* top) { return prog_load_program(top); }
ValueCell* verb_load(ValueCell* top) { return prog_load_program(top); }

int prog_load_file_node(ValueCell* name, WorkspaceNode** node) {
  std::vector<uint8_t> d;
  int e = read_program_file(name, &d);
  if (e != 0) return e;
  return load_into_node(d, cell_name(name), false, 1, node);
}

namespace {

constexpr int DS_REQUEST_DROP = 44;  // data-server request: a program is dropped

// Releases a node kept by ADDR, or hands it to its last running CALL.
void drop_resident(WorkspaceNode* n) {
  if (n->active_calls != 0) {
    n->state = 1;  // released by the return of its last activation
  } else {
    mem_release_workspace_node(n);
  }
}

// OPT="IOT": the program's OOIO method definitions, not a workspace.
void drop_ooio_definitions(ValueCell* name) {
  if (g_opt_opt_len != 4 || std::memcmp(g_opt_opt, "IOT", 3) != 0) {
    err_raise(20);
    return;
  }
  if (g_ooio_depth != 0) {
    err_raise(45);
    return;
  }
  int e = chan_ooio_drop(name);
  if (e != 0) err_raise(e);
}

// Resolves the name as a file on the internal channel, in a working
// context of its own, and lets the state go again: a state made for the
// lookup is freed, an existing one loses the use the lookup added (and a
// data server is told that the program is dropped). 0 or the resolve's
// BASIC error.
int drop_resolve_name(ValueCell* name) {
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  const uint16_t saved_channel = g_channel_no;
  g_channel_no = CHAN_INTERNAL;
  int r = file_resolve(name, -1);
  int e = 0;
  if (g_result_is_error) {
    e = r;
  } else if (OpenFileState* s = g_cur_file; s != nullptr) {
    if (r == 1) {
      if (s->device != nullptr && s->device->device_class == DEVCLASS_SERVER) {
        net_request(nullptr, DS_REQUEST_DROP);
        g_io_status = 0;
      }
      file_state_unref(3, s);
    } else {
      file_state_unref(2, s);
    }
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = saved_channel;
  chan_select(previous);
  return e;
}

}  // namespace

ValueCell* verb_drop(ValueCell* top) {
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  if (g_opt_opt_len != 0) {
    drop_ooio_definitions(top);
    g_opt_err_line = 0;
    return g_vstack_base;
  }
  const std::string name = cell_name(top);
  int e = drop_resolve_name(top);
  if (e != 0) {
    err_raise(e);
    return top;
  }
  bool found = false;
  for (WorkspaceNode* n = g_workspace_list; n != nullptr;) {
    WorkspaceNode* next = n->next;
    if (n->block != nullptr && n->state == 2 && name == n->name) {
      found = true;
      drop_resident(n);
    }
    n = next;
  }
  if (!found) {
    err_raise(13);
    return top;
  }
  g_opt_err_line = 0;
  return g_vstack_base;
}

ValueCell* verb_dropall(ValueCell* top) {
  bool found = false;
  for (WorkspaceNode* n = g_workspace_list; n != nullptr;) {
    WorkspaceNode* next = n->next;
    if (n->state == 2) {
      found = true;
      drop_resident(n);
    }
    n = next;
  }
  if (!found) {
    err_raise(12);
    return top;
  }
  return g_vstack_base;
}

void exec_loader_install() { exec_run_program = run_program_hook; }
