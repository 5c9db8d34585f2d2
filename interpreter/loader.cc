// The program loader: CALL, ADDR, LOAD and RUN by name, from resident
// workspaces, program libraries, PROGRAM files or image strings; the
// OOIO-definition load (LOAD with OPT="IOT"); DROP and DROPALL.
//
// A file image is the 12-byte program file header, an optional 15-byte
// cipher block, and the image: name block, DEF FN entries, lines, the
// variable-name list, then the label, function and format lists the header
// flags announce (each with its FF FF / FF FE / FF FD header and length),
// and whatever SAVE wrote behind them (the global format bytes and index
// tables, which the loader rebuilds). The loader places the image at 370
// in its record, deciphers an enciphered stretch, and rebuilds the global
// format bytes (zeroed), the function line table, the label table and the
// reference table behind the lists, each 4-aligned, in the order and
// layout the store keeps (language/program_store.h).
//
// Every count, offset and length read from an image is checked against the
// bytes that are there: a damaged image is error 19, never a read or write
// outside the image or the record.
#include "interpreter/loader.h"

#include <cstring>
#include <string>
#include <vector>

#include "interpreter/channel_restore.h"
#include "language/program_format.h"
#include "interpreter/call_level.h"
#include "interpreter/control_stack.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_file_hooks.h"
#include "interpreter/program_verbs.h"
#include "interpreter/server_requests.h"
#include "interpreter/var_store.h"
#include "language/lister.h"
#include "language/program_store.h"
#include "language/saved_image.h"
#include "language/stmt_code.h"
#include "values/cipher.h"
#include "values/errors.h"
#include "values/values.h"

// Closes the current channel completely: the channel interface's, which
// the channel layer defines.
int chan_close_current();

uint32_t g_prog_lib_count = 0;
ProgramLibraryIndex* g_prog_libs = nullptr;
OpenFileState g_prog_file_copy{};
DeviceEntry* g_prog_file_device = nullptr;

namespace {

bool no_journal() { return false; }

constexpr uint8_t OP_CALL = 0x05, OP_LOAD = 0x0B, OP_ADDR = 0x1A, OP_RUN = 0x04;
constexpr uint32_t IMAGE_AT = 370;
constexpr uint32_t REFS_MAX = 4090;
constexpr uint32_t NAMES_MAX = 65000;
constexpr uint32_t IMAGE_MAX = 5242880;
// A file image: its headers, the image and the tables SAVE writes behind
// the lists (at most the size of the lists again, and the alignment).
constexpr uint32_t FILE_IMAGE_LIMIT = 2 * IMAGE_MAX;
constexpr uint32_t FIRST_RECORD_MAX = 512;
constexpr size_t WIRE_ROOM = 4;
constexpr uint32_t NAME_MAX = 64;
constexpr uint32_t OOIO_NAME_MAX = 8;
constexpr uint16_t MARK_LABELS = 0xFFFF;
constexpr uint16_t MARK_FUNCTIONS = 0xFFFE;
constexpr uint16_t MARK_FORMATS = 0xFFFD;
constexpr const char OOIO_TABLE_FILE[] = "OOIOT0";

uint32_t be24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

std::string trim(std::string n) {
  while (!n.empty() && (n.back() == ' ' || n.back() == 0)) n.pop_back();
  return n;
}

// The name of the cell, upper case, trailing blanks and zeros dropped.
std::string cell_name(const ValueCell* c) {
  const uint8_t* b = val_string_bytes(c);
  size_t n = val_string_len(c);
  while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == 0)) --n;
  std::string name(n, '\0');
  for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>(upper(b[i]));
  return name;
}

// A workspace's name as CALL looks it up: the cell's name as cell_name
// gives it, written zero-terminated into `out` (NAME_MAX + 1 bytes). False
// when it is empty or longer than a workspace name can be, which the full
// road of the loader answers.
bool cell_workspace_name(const ValueCell* c, char* out) {
  const uint8_t* b = val_string_bytes(c);
  size_t n = val_string_len(c);
  while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == 0)) --n;
  if (n == 0 || n > NAME_MAX) return false;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(upper(b[i]));
  out[n] = 0;
  return true;
}

// The file part of a name (after the last separator), as the program's
// stored 8-character name compares with it.
std::string file_part(const std::string& name) {
  size_t cut = name.find_last_of("\\/:");
  std::string f = cut == std::string::npos ? name : name.substr(cut + 1);
  for (char& ch : f) {
    if (ch == '#') ch = '*';
  }
  return trim(f.substr(0, 8));
}

int guard_error(int32_t g) {
  if (g == -1) return 65535;
  if (g == 32767) return 0;
  return static_cast<uint16_t>(g);
}

// ---- reading ------------------------------------------------------------------------

// Bytes of the file image the header and name block at `head` announce
// (the program file header, cipher block and image), or 0 when the header
// cannot be read.
uint32_t announced_length(const uint8_t* head, uint32_t have) {
  uint32_t at = 0;
  if (have < 1) return 0;
  if (head[0] & PFH_MARK) {
    if (have < PROGRAM_FILE_HEADER_SIZE + 1) return 0;
    at = pfh_image_offset(head);
  }
  if (have < at + 3) return 0;
  return at + be24(head + at);
}

// Reads the file image of the current state (g_cur_file): the whole rest of
// the file from `from` (a position in the file). The size is taken from the
// file itself, so a file cut short is seen as such (reads past the end give
// zeros). 0 or the BASIC error.
int read_state_image(uint64_t from, std::vector<uint8_t>* out) {
  OpenFileState* s = g_cur_file;
  const int64_t size = g_program_files.size(s);
  if (size < 0) return err_flags_to_basic(g_io_status | ERRF_FAILED);
  if (static_cast<uint64_t>(size) <= from) return 19;
  const uint64_t n = static_cast<uint64_t>(size) - from;
  if (n > FILE_IMAGE_LIMIT) return 19;
  out->resize(static_cast<size_t>(n));
  g_cur_file = s;
  if (g_program_files.read_at(from, out->data(), static_cast<uint32_t>(n)) == 0) {
    return err_flags_to_basic(g_io_status | ERRF_FAILED);
  }
  return 0;
}

// Opens `name` on the internal channel (resolution over the disks). The
// state must be a disk file: a device is error 17.
int open_internal(ValueCell* name) {
  g_channel_no = CHAN_INTERNAL;
  return g_program_files.open_internal(name);
}

void keep_program_file(const OpenFileState* s) {
  g_prog_file_copy = *s;
  g_prog_file_copy.data_handle = -1;
  g_prog_file_copy.index_handle = -1;
  g_prog_file_copy.use_lock_held = 0;
  g_prog_file_copy.lock_list = nullptr;
  g_prog_file_device = g_cur_device;
}

// A program file on a data-server disk: the first record (its first 512
// bytes, read as record 0 with SIZ=) tells the image's length, and what
// lies behind it comes with the span read.
int read_remote_image(std::vector<uint8_t>* out) {
  OpenFileState* s = g_cur_file;
  std::vector<uint8_t> buf(FIRST_RECORD_MAX, 0);
  uint32_t have = 0;
  if (int e = prog_read_remote(s, 0, buf.data(), FIRST_RECORD_MAX, &have); e != 0) return e;
  const uint32_t total = announced_length(buf.data(), have);
  if (total == 0 || total > FILE_IMAGE_LIMIT) return 19;
  if (total > have) {
    buf.resize(total);
    uint32_t rest = 0;
    if (int e = prog_read_remote(s, have, buf.data() + have, total - have, &rest); e != 0) return e;
    if (rest != total - have) return 19;
  }
  out->assign(buf.begin(), buf.begin() + total);
  return 0;
}

int read_program_file_internal(ValueCell* name, std::vector<uint8_t>* out) {
  int e = open_internal(name);
  if (e != 0) return e;
  OpenFileState* s = g_cur_file;
  if (exec_journal_open()) keep_program_file(s);
  const bool remote = g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_SERVER;
  int result = s->file_type != FILE_PROGRAM ? 17
               : remote                      ? read_remote_image(out)
                                             : read_state_image(g_program_files.program_data_at, out);
  g_cur_file = s;
  return prog_end_file_op(result);
}

// The load resolves and opens the file in a working context of its own:
// resolving in the statement's context would leave the console's channel
// with the file's driver and device after a failed load, and channel 0
// could no longer be read.
int read_program_file(ValueCell* name, std::vector<uint8_t>* out) {
  const uint16_t saved_channel = g_channel_no;
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  int r = read_program_file_internal(name, out);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_select(previous);
  g_channel_no = saved_channel;
  return r;
}

// ---- program libraries ------------------------------------------------------------

struct LibraryHit {
  uint16_t channel;
  uint32_t position;
  uint32_t size;
};

bool find_in_libraries(const std::string& name, LibraryHit* hit) {
  if (g_prog_libs == nullptr) return false;
  for (uint32_t l = 0; l < g_prog_lib_count; ++l) {
    const ProgramLibraryIndex& lib = g_prog_libs[l];
    if (lib.entries == nullptr || lib.name_width <= 0 || lib.index_bytes <= 0) continue;
    const uint32_t width =
        static_cast<uint32_t>(lib.name_width) + 4 + (lib.size_prefixed ? 1 : 0) + 2;
    int64_t lo = 0, hi = static_cast<int64_t>(static_cast<uint32_t>(lib.index_bytes) / width) - 1;
    while (lo <= hi) {
      const int64_t mid = (lo + hi) / 2;
      const uint8_t* e = lib.entries + static_cast<size_t>(mid) * width;
      const std::string entry =
          trim(std::string(reinterpret_cast<const char*>(e), static_cast<size_t>(lib.name_width)));
      const int c = entry.compare(name);
      if (c == 0) {
        const uint8_t* after = e + lib.name_width;
        hit->channel = lib.channel;
        hit->position = mem_load_be_dword(after);
        hit->size = mem_load_be_word(after + 4 + (lib.size_prefixed ? 1 : 0));
        if (hit->size > FIRST_RECORD_MAX) hit->size = FIRST_RECORD_MAX;
        return true;
      }
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
  }
  return false;
}

// Reads a library member: its first record (at most 512 bytes) tells the
// length of the image that follows it at the member's position.
int read_library_member(const LibraryHit& hit, std::vector<uint8_t>* out) {
  ChannelRestore restore;
  if (const int err = restore.select(hit.channel); err != 0) return err;
  int e = 0;
  OpenFileState* s = g_cur_file;
  if (s == nullptr || s->data_handle < 0) {
    e = 17;
  } else {
    uint8_t first[FIRST_RECORD_MAX] = {};
    const uint32_t n = hit.size < PROGRAM_FILE_HEADER_SIZE + PROGRAM_CIPHER_BLOCK_SIZE + 3
                           ? PROGRAM_FILE_HEADER_SIZE + PROGRAM_CIPHER_BLOCK_SIZE + 3
                           : hit.size;
    const int64_t size = g_program_files.size(s);
    if (size < 0 || static_cast<uint64_t>(size) < hit.position + 3) {
      e = 19;
    } else if (g_program_files.read_at(hit.position, first, n) == 0) {
      e = err_flags_to_basic(g_io_status | ERRF_FAILED);
    } else {
      const uint32_t total = announced_length(first, n);
      if (total == 0 || total > FILE_IMAGE_LIMIT ||
          static_cast<uint64_t>(size) < hit.position + total) {
        e = 19;
      } else {
        out->resize(total);
        g_cur_file = s;
        if (g_program_files.read_at(hit.position, out->data(), total) == 0)
          e = err_flags_to_basic(g_io_status | ERRF_FAILED);
      }
    }
  }
  return e;
}

// ---- parsing ----------------------------------------------------------------------

struct Parsed {
  bool tables = false;  // a program file header: the image carries name tables
  bool enciphered = false;
  uint8_t cipher[PROGRAM_CIPHER_BLOCK_SIZE] = {};  // unmasked
  uint32_t ref_count = 0;
  uint32_t lines_len = 0;  // name block, DEF FN entries and lines
  uint32_t names_len = 0;  // variable-name list
  uint16_t table_flags = 0;
  uint32_t image_at = 0;  // offset of the image in the data
  uint32_t avail = 0;     // bytes of the image present
  // Filled by parse_lists (after deciphering): offsets within the image.
  uint32_t label_at = 0, label_len = 0, label_count = 0;
  uint32_t fn_at = 0, fn_len = 0, fn_count = 0;
  uint32_t fmt_at = 0, fmt_len = 0, fmt_count = 0, fmt_globals = 0;
  uint32_t lists_end = 0;
};

// Header checks of the file image in d (error 19, or 18 for the password).
int parse_header(const std::vector<uint8_t>& d, uint8_t op, bool from_string, Parsed* p) {
  const uint32_t len = static_cast<uint32_t>(d.size());
  if (len < PROGRAM_NAME_BLOCK_SIZE) return 19;
  p->tables = (d[0] & PFH_MARK) != 0;
  if ((op == OP_CALL || op == OP_ADDR) && !p->tables) return 19;
  uint32_t at = 0;
  if (p->tables) {
    if (len < PROGRAM_FILE_HEADER_SIZE + PROGRAM_NAME_BLOCK_SIZE) return 19;
    const ProgramFileHeader fh = pfh_get(d.data());
    if (fh.ref_count > REFS_MAX || fh.image_size < PROGRAM_NAME_BLOCK_SIZE ||
        fh.image_size > IMAGE_MAX)
      return 19;
    if (fh.varnames_len < 1 || fh.varnames_len > NAMES_MAX || fh.varnames_len < 2u * fh.ref_count)
      return 19;
    p->ref_count = fh.ref_count;
    p->lines_len = fh.image_size;
    p->names_len = fh.varnames_len;
    p->table_flags = fh.table_flags;
    at = PROGRAM_FILE_HEADER_SIZE;
    if (d[at] & PCB_ENCIPHERED) {
      if (from_string || len < at + PROGRAM_CIPHER_BLOCK_SIZE) return 19;
      p->enciphered = true;
      std::memcpy(p->cipher, d.data() + at, PROGRAM_CIPHER_BLOCK_SIZE);
      const uint8_t mask = p->cipher[13] ^ p->cipher[14];
      for (int i = 1; i <= 12; ++i) p->cipher[i] ^= mask;
      at += PROGRAM_CIPHER_BLOCK_SIZE;
    }
  } else if (d[0] & PCB_ENCIPHERED) {
    return 19;  // an enciphered image carries name tables
  }
  p->image_at = at;
  p->avail = len - at;
  if (p->avail < PROGRAM_NAME_BLOCK_SIZE) return 19;
  const uint32_t announced = be24(d.data() + at);
  if (!p->tables) {
    // The image is the name block and the lines.
    if (announced < PROGRAM_NAME_BLOCK_SIZE || announced > p->avail || announced > IMAGE_MAX)
      return 19;
    p->lines_len = announced;
    p->names_len = 0;
  } else if (static_cast<uint64_t>(p->lines_len) + p->names_len > p->avail) {
    return 19;
  }
  if (p->enciphered) {
    const uint32_t enc_len = mem_load_be_word(p->cipher + 9);
    const uint32_t plain = mem_load_be_word(p->cipher + 11);
    if (plain < PROGRAM_NAME_BLOCK_SIZE || static_cast<uint64_t>(plain) + enc_len > p->avail)
      return 19;
  }
  // PWD= must match an enciphered program, and is refused for a plain one.
  if (g_opt_pwd_given) {
    if (!p->enciphered) return 18;
    uint8_t k[8];
    std::memcpy(k, g_opt_pwd, 8);
    crypt_des_encrypt_block(k, k);
    if (std::memcmp(k, p->cipher + 1, 8) != 0) return 18;
  }
  return 0;
}

// One list behind the variable names: `marker`, BE16 length (header
// included), `header` bytes before the entries, `extra` bytes after each
// name, a closing 0. Returns false when it does not fit or is malformed.
bool parse_list(const uint8_t* image, uint32_t avail, uint32_t at, uint16_t marker, uint32_t header,
                uint32_t extra, uint32_t* len, uint32_t* count) {
  if (static_cast<uint64_t>(at) + header + 1 > avail) return false;
  if (mem_load_be_word(image + at) != marker) return false;
  *len = mem_load_be_word(image + at + 2);
  if (*len < header + 1 || static_cast<uint64_t>(at) + *len > avail) return false;
  const uint8_t* q = image + at + header;
  const uint8_t* end = image + at + *len;
  *count = 0;
  while (q < end && *q != 0) {
    if (q + 1 + *q + extra > end) return false;
    q += 1 + *q + extra;
    ++*count;
  }
  return q + 1 == end && *q == 0 && *count > 0;
}

// The variable list and the lists the header announces (image deciphered).
int parse_lists(const uint8_t* image, Parsed* p) {
  if (!p->tables) {
    p->lists_end = p->lines_len;
    return 0;
  }
  // Variables: exactly the reference count of names, then a 0.
  const uint8_t* names = image + p->lines_len;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < p->ref_count; ++i) {
    if (pos >= p->names_len || names[pos] == 0 || pos + 1 + names[pos] > p->names_len) return 19;
    pos += 1 + names[pos];
  }
  if (pos + 1 != p->names_len || names[pos] != 0) return 19;
  uint32_t at = p->lines_len + p->names_len;
  if (p->table_flags & PFH_HAS_LABELS) {
    p->label_at = at;
    if (!parse_list(image, p->avail, at, MARK_LABELS, 4, 4, &p->label_len, &p->label_count))
      return 19;
    at += p->label_len;
  }
  if (p->table_flags & PFH_HAS_FUNCTIONS) {
    p->fn_at = at;
    if (!parse_list(image, p->avail, at, MARK_FUNCTIONS, 4, 2, &p->fn_len, &p->fn_count)) return 19;
    at += p->fn_len;
  }
  if (p->table_flags & PFH_HAS_FORMATS) {
    p->fmt_at = at;
    if (!parse_list(image, p->avail, at, MARK_FORMATS, 5, 0, &p->fmt_len, &p->fmt_count)) return 19;
    const uint8_t* q = image + at + 5;
    for (uint32_t i = 0; i < p->fmt_count; ++i) {
      if (*q > 0 && (q[1] == '#' || q[1] == '%')) ++p->fmt_globals;
      q += 1 + *q;
    }
    at += p->fmt_len;
  }
  p->lists_end = at;
  return 0;
}

// Record bytes the parsed image needs: header area, lists, global bytes,
// alignment and the three index tables.
uint64_t record_need(const Parsed& p) {
  return static_cast<uint64_t>(IMAGE_AT) + p.lists_end + p.fmt_globals + 4 +
         align4(2 * p.fn_count) + 8ull * p.label_count + 4ull * p.ref_count + 4;
}

// Checks the name block and the lines in place: the DEF FN entries fit,
// the lines end with the closing END line and its terminator, and the code of every
// line walks cleanly with its references inside the image's lists.
bool lines_intact(uint8_t* rec, const Parsed& p) {
  ProgramHeader* h = prog_header(rec);
  if (h->first_line_offset >= h->var_names_offset) return false;
  const CodeLimits limits{p.ref_count, p.label_count, p.fn_count, p.fmt_count, !p.tables};
  uint32_t off = h->first_line_offset;
  uint32_t previous = 0;  // lines ascend from 1; the lookups rely on it
  while (off < h->var_names_offset) {
    uint32_t hs = 0;
    const uint32_t len = prog_record_length(rec + off, &hs);
    if (len == 0 || len < hs || off + len > h->var_names_offset) return false;
    const uint16_t line = prog_record_line(rec + off);
    if (line <= previous) return false;
    previous = line;
    if (line == LINE_LAST) {
      // The closing line is END alone and the terminator ends the lines:
      // the run mode steps from line to line and would otherwise run on
      // into whatever follows the lines.
      return h->var_names_offset - off == sizeof PROGRAM_FINAL_LINES &&
             std::memcmp(rec + off, PROGRAM_FINAL_LINES, sizeof PROGRAM_FINAL_LINES) == 0;
    }
    if (!stmt_code_intact(rec + off + hs, rec + off + len, limits)) return false;
    off += len;
  }
  return false;
}

// Builds the record of a parsed (and deciphered) image in `rec`, whose
// allocated size is at least record_need. 0 or the BASIC error.
int build_record(uint8_t* rec, const Parsed& p, const uint8_t* image, bool bind_symbols) {
  mem_bump_epoch();  // a record is (re)written whole, perhaps where another was
  ProgramHeader* h = prog_header(rec);
  const uint32_t allocated = h->allocated;
  std::memset(rec, 0, IMAGE_AT);
  h->allocated = allocated;
  std::memcpy(rec + IMAGE_AT, image, p.lists_end);
  h->name_block_offset = IMAGE_AT;
  h->first_line_offset =
      IMAGE_AT + PROGRAM_NAME_BLOCK_SIZE + DEF_FN_ENTRY_SIZE * rec[IMAGE_AT + 11];
  h->var_names_offset = IMAGE_AT + p.lines_len;
  if (!p.tables) {
    // No name tables: an empty variable list behind the lines.
    rec[h->var_names_offset] = 0;
    h->var_names_length = 1;
    h->used_end = h->var_names_offset + 1;
    return lines_intact(rec, p) ? 0 : 19;
  }
  h->var_names_length = p.names_len;
  if (p.enciphered) {
    std::memcpy(h->cipher_block, p.cipher, PROGRAM_CIPHER_BLOCK_SIZE);
    h->protected_flag = g_opt_pwd_given ? 2 : 1;
  }
  if (!lines_intact(rec, p)) return 19;
  if (p.label_count != 0) {
    h->label_names_offset = IMAGE_AT + p.label_at;
    h->label_names_length = p.label_len;
    h->label_count = p.label_count;
  }
  if (p.fn_count != 0) {
    h->function_names_offset = IMAGE_AT + p.fn_at;
    h->function_names_length = p.fn_len;
    h->function_count = p.fn_count;
  }
  uint32_t at = IMAGE_AT + p.lists_end;
  if (p.fmt_count != 0) {
    h->format_names_offset = IMAGE_AT + p.fmt_at;
    h->format_names_length = p.fmt_len;
    h->format_count = p.fmt_count;
    rec[h->format_names_offset + 4] = static_cast<uint8_t>(p.fmt_globals);
    if (p.fmt_globals != 0) {
      h->global_format_offset = at;
      h->global_format_count = p.fmt_globals;
      std::memset(rec + at, 0, p.fmt_globals);
      at += p.fmt_globals;
    }
  }
  const bool any_table = p.fn_count != 0 || p.label_count != 0 || p.ref_count != 0;
  const uint32_t tables = any_table ? align4(at) : at;
  const uint32_t end = tables + align4(2 * p.fn_count) + 8 * p.label_count + 4 * p.ref_count;
  std::memset(rec + at, 0, end - at);
  h->used_end = tables;
  if (p.fn_count != 0) {
    h->function_table_offset = h->used_end;
    h->used_end += align4(2 * p.fn_count);
  }
  if (p.label_count != 0) {
    h->label_table_offset = h->used_end;
    h->used_end += 8 * p.label_count;
  }
  if (p.ref_count != 0) {
    h->var_refs_offset = h->used_end;
    h->var_refs_count = p.ref_count;
    h->used_end += 4 * p.ref_count;
  }
  prog_index_functions(rec);
  prog_index_labels(rec);
  prog_index_names(rec, bind_symbols);
  return 0;
}

// Header checks, password, name, deciphering and list parsing of a file
// image held in d (deciphered in place). 0 or the BASIC error.
int prepare_image(std::vector<uint8_t>* d, uint8_t op, bool from_string, bool check_name,
                  const std::string& name, Parsed* p) {
  int e = parse_header(*d, op, from_string, p);
  if (e != 0) return e;
  uint8_t* image = d->data() + p->image_at;
  if (check_name) {
    std::string stored(reinterpret_cast<const char*>(image + 3), 8);
    for (char& ch : stored)
      ch = static_cast<char>(upper(static_cast<uint8_t>(ch == '#' ? '*' : ch)));
    if (trim(stored) != file_part(name)) return 19;
  }
  if (p->enciphered)
    crypt_des_xor_buffer(p->cipher + 1, image + mem_load_be_word(p->cipher + 11), mem_load_be_word(p->cipher + 9), 0);
  e = parse_lists(image, p);
  if (e != 0) return e;
  if (record_need(*p) - IMAGE_AT < 20) return 19;
  if (record_need(*p) > IMAGE_AT + IMAGE_MAX + 65536) return 19;
  return 0;
}

int load_into_node(std::vector<uint8_t>* d, const std::string& name, bool from_string,
                   bool check_name, uint32_t state, WorkspaceNode** out) {
  Parsed p;
  int e = prepare_image(d, OP_CALL, from_string, check_name, name, &p);
  if (e != 0) return e;
  WorkspaceNode* node = nullptr;
  e = mem_alloc_workspace_node(static_cast<uint32_t>(record_need(p)), &node);
  if (e != 0) return e;
  e = build_record(node->block, p, d->data() + p.image_at, false);
  if (e != 0) {
    mem_release_workspace_node(node);
    return e;
  }
  node->state = state;
  node->active_calls = 0;
  node->name_len = static_cast<uint8_t>(name.size() > NAME_MAX ? NAME_MAX : name.size());
  std::memcpy(node->name, name.data(), node->name_len);
  node->name[node->name_len] = 0;
  ++g_workspace_epoch;
  *out = node;
  return 0;
}

// LOAD and RUN: the image replaces the work program. 0 or the BASIC error;
// after an error the work program is empty.
int load_work_program(std::vector<uint8_t>* d, const std::string& name, bool from_string,
                      bool check_name, uint8_t op) {
  Parsed p;
  int e = prepare_image(d, op, from_string, check_name, name, &p);
  if (e != 0) return e;
  g_cur_program = g_console_program;
  ProgramHeader* h = prog_header(g_console_program);
  const uint64_t need = record_need(p);
  if (need > h->allocated && !mem_grow_program_area(static_cast<uint32_t>(need - h->used_end)))
    return 33;
  h = prog_header(g_console_program);
  if (need > h->allocated) return 33;
  // The direct-statement area of the work program is kept.
  std::vector<uint8_t> direct(g_console_program + PROGRAM_HEADER_SIZE,
                              g_console_program + IMAGE_AT);
  const uint32_t direct_offset = h->direct_stmt_offset;
  const uint8_t direct_flag = h->direct_stmt_flag;
  e = build_record(g_console_program, p, d->data() + p.image_at, true);
  if (e == 0) {
    std::memcpy(g_console_program + PROGRAM_HEADER_SIZE, direct.data(), direct.size());
    prog_header(g_console_program)->direct_stmt_offset = direct_offset;
    prog_header(g_console_program)->direct_stmt_flag = direct_flag;
    if (!p.tables) e = prog_recompile_lines(g_console_program);
  }
  if (e != 0) {
    g_cur_program = g_console_program;
    prog_header_init();
  }
  return e;
}

// LOAD "name",OPT="IOT": the OOIO method definitions of the named program
// are read from the keyed file OOIOT0.
void load_ooio_definitions(ValueCell* top, const std::string& name) {
  const uint32_t n = g_opt_opt_len > 0 ? g_opt_opt_len - 1 : 0;
  if (n != 3 || std::memcmp(g_opt_opt, "IOT", 3) != 0) {
    err_raise(20);
    return;
  }
  if (g_ooio_depth != 0) {
    err_raise(45);
    return;
  }
  if (name.size() > OOIO_NAME_MAX) {
    err_raise(46);
    return;
  }
  ValueCell* table = top - 1;
  val_set_string(table, OOIO_TABLE_FILE, sizeof OOIO_TABLE_FILE - 1);
  const uint16_t saved_channel = g_channel_no;
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  int e = open_internal(table);
  if (e == 0) {
    e = g_program_files.ooio_load(top);
    e = prog_end_file_op(e);
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_select(previous);
  g_channel_no = saved_channel;
  if (e != 0) err_raise(e == -1 ? 65535 : e);
}

void run_program_hook(ValueCell* name) {
  g_stmt_opcode = OP_RUN;
  prog_load_program(name);
}

}  // namespace

bool (*exec_journal_open)() = no_journal;

int prog_read_remote(OpenFileState* s, uint32_t at, uint8_t* out, uint32_t n, uint32_t* got) {
  *got = 0;
  g_cur_file = s;
  if (n == 0) return 0;
  uint32_t first = 0;
  if (at == 0) {
    // Offset 0 is record 0 read with SIZ=; the load request reads only
    // behind a given offset.
    const uint32_t want = n < FIRST_RECORD_MAX ? n : FIRST_RECORD_MAX;
    const uint8_t ind_given = g_opt_ind_given;
    const uint16_t siz = g_opt_siz;
    g_opt_ind_given = 1;
    g_opt_siz = static_cast<uint16_t>(want);
    g_cur_rec_index = 0;
    g_cur_rec_index_hi = 0;
    const ErrorFlagWord st = chan_driver_call(CHAN_OP_READ_RECORD);
    g_opt_ind_given = ind_given;
    g_opt_siz = siz;
    if (st & ERRF_FAILED) return err_flags_to_basic(st);
    const uint32_t key_len = g_cur_key_len;
    if (static_cast<size_t>(key_len) + 2 > g_io_buffer_cap) return 19;
    uint16_t len = 0;
    std::memcpy(&len, g_io_buffer + key_len, 2);
    first = len < want ? len : want;
    if (key_len + 2 + static_cast<size_t>(first) > g_io_buffer_cap) return 19;
    std::memcpy(out, g_io_buffer + key_len + 2, first);
    *got = first;
    // A short first record is the end of the file.
    if (first < want || first == n) return 0;
  }
  // The load's reply lands in place and moves down over 4 spare bytes
  // behind the span.
  const uint32_t rest = n - first;
  std::vector<uint8_t> room(static_cast<size_t>(rest) + WIRE_ROOM);
  g_cur_file = s;
  g_prog_xfer = room.data();
  g_prog_xfer_len = rest;
  g_ds_size = at + first;
  const ErrorFlagWord st = chan_driver_call(CHAN_OP_LOAD);
  g_ds_size = 0;
  g_prog_xfer = nullptr;
  g_prog_xfer_len = 0;
  if (st & ERRF_FAILED) return err_flags_to_basic(st);
  std::memcpy(out + first, room.data(), rest);
  *got = n;
  return 0;
}

// ---- index tables ------------------------------------------------------------------

void prog_index_names(uint8_t* rec, bool bind_symbols) {
  ProgramHeader* h = prog_header(rec);
  if (h->var_refs_offset == 0) return;
  const uint8_t* names = rec + h->var_names_offset;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < h->var_refs_count; ++i) {
    uint16_t slot = 0;
    if (bind_symbols && g_var_names != 0) {
      const int32_t found = var_name_search(names + pos + 1, names[pos], 0);
      slot = found > 0 ? static_cast<uint16_t>(found) : 0;
    }
    const uint16_t at = static_cast<uint16_t>(pos);
    prog_set_ref_slot(rec + h->var_refs_offset + 4 * i, slot);
    std::memcpy(rec + h->var_refs_offset + 4 * i + 2, &at, 2);
    pos += 1 + names[pos];
  }
}

uint32_t prog_index_labels(uint8_t* rec) {
  ProgramHeader* h = prog_header(rec);
  if (h->label_count == 0) return 0;
  const uint8_t* q = rec + h->label_names_offset + 4;
  h->label_live_count = 0;
  // The line cache starts empty: what an image carries there is not ours.
  h->line_cache_count = 0;
  for (uint32_t i = 0; i < h->label_count; ++i) {
    const uint8_t* data = q + 1 + *q;
    uint32_t line = mem_load_be_word(data);
    uint32_t off = mem_load_be_word(data + 2);
    if (line != 0) {
      // The stored offset is never trusted: inside a damaged image it can
      // name bytes in the middle of another line that happen to read as the
      // label's line (an image over 64 KB stores 0 anyway). The line walk
      // finds the record on a line boundary.
      // A jump to the label steps over the line's label prefix, so the line
      // must carry one and something after it; else the label is missing.
      ErrGuard guard;
      const uint32_t found = prog_find_line_in(static_cast<uint16_t>(line), rec);
      uint32_t hs = 0, len = 0;
      if (!guard.failed() && !g_result_is_error && found + 5 <= h->var_names_offset) {
        len = prog_record_length(rec + found, &hs);
      }
      if (len < hs + LABEL_PREFIX_SIZE + 1 || found + len > h->var_names_offset ||
          !stmt_has_label_prefix(rec + found + hs)) {
        line = 0;
        off = 0;
      } else {
        off = found - h->first_line_offset;
      }
    }
    if (line != 0) ++h->label_live_count;
    std::memcpy(rec + h->label_table_offset + 8 * i, &line, 4);
    std::memcpy(rec + h->label_table_offset + 8 * i + 4, &off, 4);
    q = data + 4;
  }
  h->line_cache_count = 0;
  return h->label_count;
}

uint32_t prog_index_functions(uint8_t* rec) {
  ProgramHeader* h = prog_header(rec);
  if (h->function_count == 0) return 0;
  const uint8_t* q = rec + h->function_names_offset + 4;
  h->function_live_count = 0;
  for (uint32_t i = 0; i < h->function_count; ++i) {
    const uint16_t line = mem_load_be_word(q + 1 + *q);
    if (line != 0) ++h->function_live_count;
    std::memcpy(rec + h->function_table_offset + 2 * i, &line, 2);
    q += 1 + *q + 2;
  }
  return h->function_count;
}

uint32_t prog_count_formats(uint8_t* rec) {
  ProgramHeader* h = prog_header(rec);
  if (h->format_names_length == 0) return 0;
  const uint8_t* q = rec + h->format_names_offset + 5;
  const uint8_t* end = rec + h->format_names_offset + h->format_names_length;
  uint32_t n = 0;
  while (q < end && *q != 0) {
    q += 1 + *q;
    ++n;
  }
  return n;
}

int prog_recompile_lines(uint8_t* rec) {
  mem_bump_epoch();
  g_cur_program = rec;
  exec_reset_session_state();
  uint32_t off = prog_header(g_cur_program)->first_line_offset;
  for (;;) {
    uint8_t* r = g_cur_program;
    uint32_t hs = 0;
    const uint32_t len = prog_record_length(r + off, &hs);
    const uint16_t line = prog_record_line(r + off);
    if (len == 0 || line == 0) return 19;
    if (line == LINE_LAST) return 0;
    // The line's code as a statement image with four empty name lists.
    const uint32_t code = len - hs + 2;  // line number, code and 0xF2
    ValueCell* top = g_vstack_base;
    ErrGuard guard;
    if (!val_check_scratch(top, 1)) return guard_error(guard.result());
    uint8_t* dst = val_string_reserve(code + 2 + 12);
    if (dst == nullptr) return 33;
    std::memcpy(dst, r + off + hs - 2, code);
    dst[code] = static_cast<uint8_t>(code >> 8);
    dst[code + 1] = static_cast<uint8_t>(code);
    for (int k = 0; k < 4; ++k) {
      dst[code + 2 + 3 * k] = 0;
      dst[code + 3 + 3 * k] = 0;
      dst[code + 4 + 3 * k] = 1;
    }
    ValueCell* cell = top - 1;
    val_string_commit(cell, code + 14);
    cell = lst_list_statement(cell);
    if (guard.failed()) return guard_error(guard.result());
    // The listed text becomes normalised source: its 3-byte header zeroed.
    uint8_t* s = val_string_bytes(cell);
    if (val_string_len(cell) < 3) return 19;
    s[0] = s[1] = s[2] = 0;
    prog_insert_line(cell, line);
    g_strarea_top = g_strarea_base;
    if (guard.failed()) return guard_error(guard.result());
    ProgramHeader* h = prog_header(g_cur_program);
    h->line_cache_count = 0;
    off = prog_find_line(static_cast<uint16_t>(line + 1));
    if (guard.failed()) return guard_error(guard.result());
  }
}

int prog_end_file_op(int code) {
  if (g_cur_file != nullptr) chan_close_current();
  return code;
}

// ---- entry points ------------------------------------------------------------------

std::vector<uint8_t> prog_file_image(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  std::vector<uint8_t> image = prog_saved_image(record);
  std::vector<uint8_t> out(PROGRAM_FILE_HEADER_SIZE);
  pfh_put(out.data(), pfh_from_program(h));
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

WorkspaceNode* prog_find_workspace(const char* name) {
  for (WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    if (n->block != nullptr && std::strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

int prog_load_image(const uint8_t* data, uint32_t len, const char* name, uint32_t state,
                    WorkspaceNode** node) {
  std::vector<uint8_t> d(data, data + len);
  return load_into_node(&d, name, true, false, state, node);
}

namespace {

// The workspace that the CALL of name cell `c` enters, or null when none
// holds it. A loop CALLs the same name over and over: the last name found
// is kept as it was written, with its node, while no workspace was taken,
// named or released since (and the node table and list are the ones it was
// found in).
struct CalledName {
  uint32_t len = 0;
  uint8_t text[NAME_MAX];
  WorkspaceNode* node = nullptr;
  uint32_t epoch = 0;
  const WorkspaceNode* table = nullptr;
  const WorkspaceNode* list = nullptr;
};
CalledName s_called;

WorkspaceNode* find_called_workspace(const ValueCell* c) {
  const uint8_t* b = val_string_bytes(c);
  const uint32_t n = val_string_len(c);
  if (s_called.node != nullptr && n == s_called.len && s_called.epoch == g_workspace_epoch &&
      s_called.table == g_workspace_nodes && s_called.list == g_workspace_list &&
      std::memcmp(b, s_called.text, n) == 0) {
    return s_called.node;
  }
  char wanted[NAME_MAX + 1];
  WorkspaceNode* node = cell_workspace_name(c, wanted) ? prog_find_workspace(wanted) : nullptr;
  if (node != nullptr && n <= NAME_MAX) {
    s_called.len = n;
    std::memcpy(s_called.text, b, n);
    s_called.node = node;
    s_called.epoch = g_workspace_epoch;
    s_called.table = g_workspace_nodes;
    s_called.list = g_workspace_list;
  }
  return node;
}

// Enters the program of `node` for a CALL.
ValueCell* enter_called_node(WorkspaceNode* node, ValueCell* top) {
  int r = exec_call_bind_args(node);
  if (r != 0) {
    if (node->active_calls == 0 && node->state == 1) mem_release_workspace_node(node);
    err_raise(33);
    return top;
  }
  // An ESCAPE pending now waits until the called program's first statement.
  if (g_escape_pending && !g_call_levels.back().console_mode) g_escape_deferral = 2;
  return g_vstack_base;
}

}  // namespace

ValueCell* prog_load_program(ValueCell* top) {
  const uint8_t op = g_stmt_opcode;
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  if (op == OP_CALL) {
    // A CALL of a program held in a workspace (ADDR, or a CALL still
    // running) reads nothing: it is found by its name alone, without the
    // name strings of the full road.
    WorkspaceNode* node = find_called_workspace(top);
    if (node != nullptr) return enter_called_node(node, top);
  }
  ValueCell* name_cell = top;
  const ValueCell* image_cell = nullptr;
  if (op == OP_ADDR && top + 1 < g_vstack_base) {
    name_cell = top + 1;
    image_cell = top;
  }
  if ((name_cell->kind & 0xE0) != VALUE_STRING ||
      (image_cell != nullptr && (image_cell->kind & 0xE0) != VALUE_STRING)) {
    err_raise(20);
    return top;
  }
  const std::string name = cell_name(name_cell);
  if (op == OP_LOAD && g_opt_opt_given) {
    load_ooio_definitions(name_cell, name);
    return g_vstack_base;
  }
  if (op == OP_LOAD && (g_line_no != 0 || g_in_called_program)) {
    err_raise(45);
    return top;
  }
  if (name.empty()) {
    err_raise(17);
    return top;
  }
  WorkspaceNode* node = nullptr;
  if ((op == OP_CALL || op == OP_ADDR) && image_cell == nullptr && name.size() <= NAME_MAX) {
    node = prog_find_workspace(name.c_str());
  }
  if (node == nullptr) {
    std::vector<uint8_t> d;
    const bool from_string = image_cell != nullptr;
    bool check_name = !from_string;
    int e = 0;
    LibraryHit hit{};
    if (from_string) {
      d.assign(val_string_bytes(image_cell),
               val_string_bytes(image_cell) + val_string_len(image_cell));
    } else if (find_in_libraries(name, &hit)) {
      check_name = false;
      e = read_library_member(hit, &d);
    } else {
      e = read_program_file(name_cell, &d);
    }
    // Everything but CALL and ADDR loads into the work program (LOAD, RUN,
    // and the statements that load by name to work on a program).
    if (e == 0 && op != OP_CALL && op != OP_ADDR) {
      e = load_work_program(&d, name, from_string, check_name, op);
      if (e != 0) {
        err_raise(e);
        return top;
      }
      g_cur_program = g_console_program;
      if (op == OP_RUN || op == OP_LOAD)
        prog_set_name(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
      exec_reset_session_state();
      g_next_line_no = 1;
      g_next_stmt_offset = 0;
      g_code_ptr = nullptr;
      if (op == OP_RUN) {
        g_console_mode = 0;
        g_branch_pending = 1;
        if (g_escape_pending) g_escape_deferral = 2;
      } else if (op == OP_LOAD) {
        g_enter_console = 1;
      }
      return g_vstack_base;
    }
    if (e == 0) e = load_into_node(&d, name, from_string, check_name, op == OP_ADDR ? 2 : 1, &node);
    if (e != 0) {
      err_raise(e);
      return top;
    }
  }
  if (op == OP_ADDR) {
    node->state = 2;
    return g_vstack_base;
  }
  return enter_called_node(node, top);
}

// ---- statements ------------------------------------------------------------------------

ValueCell* verb_addr(ValueCell* top) { return prog_load_program(top); }
ValueCell* verb_load(ValueCell* top) { return prog_load_program(top); }

int prog_load_file_node(ValueCell* name, WorkspaceNode** node) {
  std::vector<uint8_t> d;
  int e = read_program_file(name, &d);
  if (e != 0) return e;
  return load_into_node(&d, cell_name(name), false, true, 1, node);
}

namespace {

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
  int e = g_program_files.ooio_drop(name);
  if (e != 0) err_raise(e);
}

// Resolves the name as a file on the internal channel, in a working
// context of its own, and lets the state go again (release_name). 0 or
// the resolve's BASIC error.
int drop_resolve_name(ValueCell* name, bool* dropped_add) {
  const uint32_t previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  const uint16_t saved_channel = g_channel_no;
  g_channel_no = CHAN_INTERNAL;
  const int e = g_program_files.release_name(name, dropped_add);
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
  if (g_opt_opt_given) {  // the OPT= text outlives its statement
    drop_ooio_definitions(top);
    g_opt_err_line = 0;
    return g_vstack_base;
  }
  const std::string name = cell_name(top);
  bool dropped_add = false;
  int e = drop_resolve_name(top, &dropped_add);
  if (e != 0) {
    err_raise(e);
    return top;
  }
  bool found = dropped_add;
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
