// verb_window: the 33 WINDOW statements become one WindowCommandPacket
// each, carried out by channel 0's windowed terminal (operation 25); the
// engine's error is raised here. WINDOWGETINFO stores the answer in a
// string array.
#include <cstring>
#include <vector>

#include "interpreter/channel_restore.h"
#include "files/console.h"
#include "files/files.h"
#include "interpreter/dim.h"
#include "interpreter/let.h"
#include "interpreter/var_store.h"
#include "terminal/window/twin.h"
#include "terminal/window_verb.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

// Sub-commands of group 0 whose operands need more than the table rules.
// clang-format off
enum WindowSub : int {
  // The values are the sub-command numbers sent in the packet. 22 to 27 have no name here, but
  // pack_operands reaches them by arithmetic on SUB_PUTTEXT and SUB_PUTROW, so 19 to 29 must keep
  // their order.
  SUB_CREATE = 0, SUB_DELETE = 1, SUB_SELECT = 2, SUB_PUSH = 3, SUB_POP = 4, SUB_MOVE = 5, SUB_SAVE = 6,
  SUB_WRAP = 7, SUB_FKEYS = 8, SUB_SHAPE = 9, SUB_RESIZE = 10, SUB_SCROLL = 11, SUB_REFRESH = 12,
  SUB_RESTORE = 13, SUB_IOREGION = 14, SUB_PANEL = 15, SUB_PUT = 16, SUB_SWAP = 17, SUB_ATTR = 18,
  SUB_PUTTEXT = 19, SUB_PUTTEXTROW = 20, SUB_PUTTEXTCHAR = 21, SUB_PUTROW = 28, SUB_PUTCHAR = 29,
  SUB_GETINFO = 30, SUB_COLOR = 31,
};
// clang-format on
constexpr int QUAL_CREATE = 3, QUAL_LINE = 13;
// Element 0 is a three-byte head that getinfo_assign builds itself; the other 25 are cut from the
// answer.
constexpr int INFO_ELEMENTS = 26;
// The lengths of elements 1 to 25: the information record but its last byte.
constexpr uint8_t INFO_PIECES[INFO_ELEMENTS - 1] = {8, 4, 4, 4, 2, 2, 4, 2, 2, 2, 2, 1, 1,
                                                    1, 4, 2, 2, 2, 2, 2, 4, 4, 4, 8, 64};

// The operands still to pack: from `at` down to the statement's top cell.
struct Operands {
  // Cells are pushed towards lower addresses, so the next operand is the highest one left and `at`
  // moves down. `top` belongs to the range: with at == top one operand remains.
  const ValueCell* at;
  const ValueCell* top;
  bool more() const { return at >= top; }
  const ValueCell* take() {
    // A missing operand is a syntax error (20). The null tells the caller to stop, as err_raise
    // returns under the guard.
    if (!more()) {
      err_raise(20);
      return nullptr;
    }
    return at--;
  }
};

// Packs `count` numbers; null after a guarded raise.
uint8_t* numbers(Operands* ops, int count, int32_t lo, int32_t hi, uint8_t* out) {
  // The whole group must be there before the packer reads it. With count 4 the last cell read is
  // at - 3, which may not lie below top.
  if (ops->at - (count - 1) < ops->top) {
    err_raise(20);
    return nullptr;
  }
  // The cells count as used even when the packer answers null; callers stop on null, so the moved
  // position does no harm.
  uint8_t* end = twin_pack_numbers(ops->at, count, lo, hi, out);
  ops->at -= count;
  return end;
}

// A cell of the wrong kind is left to twin_pack_name, which raises 26 itself.
uint8_t* name(Operands* ops, uint8_t* out) {
  const ValueCell* c = ops->take();
  return c == nullptr ? nullptr : twin_pack_name(c, out);
}

uint8_t* string(Operands* ops, uint32_t lo, uint32_t hi, uint8_t* out) {
  const ValueCell* c = ops->take();
  if (c == nullptr) return nullptr;
  // twin_pack_string gets bytes and a length, not a cell, so the kind has to be tested here before
  // the string accessors are used.
  if (c->kind != VALUE_STRING) {
    err_raise(26);
    return nullptr;
  }
  return twin_pack_string(val_string_bytes(c), val_string_len(c), lo, hi, out);
}

// Every remaining operand is an option string.
uint8_t* options(Operands* ops, int sub, uint8_t* out) {
  // Options may be left out in each statement. The output pointer comes back unchanged, and that
  // is no error.
  if (!ops->more()) return out;
  uint8_t* end = twin_pack_options(ops->at, ops->top, out, sub);
  // One below top makes more() false, so nothing can be packed twice.
  ops->at = ops->top - 1;
  return end;
}

// WINDOWATTR and WINDOWCOLOR: an integer or a one-character string. 1 with
// the byte, 0 when an empty string sends nothing, -1 after a guarded raise.
int single_byte(Operands* ops, int sub, uint8_t* byte) {
  const ValueCell* c = ops->take();
  if (c == nullptr) return -1;
  int32_t v;
  if (c->kind == VALUE_INT) {
    v = val_int(c);
    if (v < 0 || v > 255) {
      err_raise(41);
      return -1;
    }
  } else if (c->kind == VALUE_STRING) {
    // An empty string is not an error: pack_operands clears *send for it and verb_window ends
    // without calling the terminal.
    if (val_string_len(c) == 0) return 0;
    if (val_string_len(c) > 1) {
      err_raise(41);
      return -1;
    }
    v = val_string_bytes(c)[0];
  } else {
    err_raise(17);
    return -1;
  }
  // The attribute limit holds for both forms. The string "A" is byte 65 and raises 73 for
  // WINDOWATTR, while WINDOWCOLOR takes it as 65.
  if (sub == SUB_ATTR && v > 15) {
    err_raise(73);
    return -1;
  }
  *byte = static_cast<uint8_t>(v);
  return 1;
}

// The operands of group-0 sub-command `sub` from ops into out: the end,
// null after a guarded raise, or `out` itself with *send cleared when the
// statement sends nothing.
uint8_t* pack_operands(int sub, int qualifier, Operands* ops, uint8_t* o, bool* send) {
  switch (sub) {
    case SUB_CREATE:
      if ((o = numbers(ops, 4, 0, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
      return options(ops, sub, o);
    case SUB_DELETE:
      // With a qualifier there is no name operand; the qualifier byte, already written by
      // verb_window, stands in its place.
      if (qualifier >= 0) return options(ops, sub, o);
      if ((o = name(ops, o)) == nullptr) return nullptr;
      return options(ops, sub, o);
    case SUB_SELECT:
    case SUB_SAVE:
    case SUB_RESTORE:
      if ((o = name(ops, o)) == nullptr) return nullptr;
      return options(ops, sub, o);
    case SUB_MOVE:
    case SUB_RESIZE:
      if ((o = numbers(ops, 2, 0, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
      return options(ops, sub, o);
    case SUB_FKEYS: {
      // The key text is the first operand but goes last in the packet, after the option records
      // and a zero byte. It carries no length of its own and runs to the packet's end, so nothing
      // may be packed after it. Its size is limited by verb_window's check of the whole packet.
      const ValueCell* keys = ops->take();
      if (keys == nullptr) return nullptr;
      if (keys->kind != VALUE_STRING) {
        err_raise(26);
        return nullptr;
      }
      if ((o = options(ops, sub, o)) == nullptr) return nullptr;
      *o++ = 0;
      std::memmove(o, val_string_bytes(keys), val_string_len(keys));
      return o + val_string_len(keys);
    }
    case SUB_SHAPE:
      // A line has one number of 14 or 15 followed by three plane numbers; the other shapes have
      // four plane numbers. Both forms fill eight bytes.
      if (qualifier == QUAL_LINE) {
        if ((o = numbers(ops, 1, 14, 15, o)) == nullptr) return nullptr;
        if ((o = numbers(ops, 3, 0, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
      } else if ((o = numbers(ops, 4, 0, TWIN_PLANE_LIMIT, o)) == nullptr) {
        return nullptr;
      }
      return options(ops, sub, o);
    case SUB_SCROLL:
      // The count is optional and read for qualifiers from 6 up. Below 6 a number is left to the
      // option packer, which raises 26 for it.
      if (qualifier >= 6 && ops->more() && (o = numbers(ops, 1, -255, 255, o)) == nullptr) return nullptr;
      return options(ops, sub, o);
    case SUB_IOREGION:
      if (qualifier == QUAL_CREATE && (o = numbers(ops, 4, 0, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
      return options(ops, sub, o);
    case SUB_PANEL:
      // Creating takes four numbers and then the name. Qualifier 0 takes neither, and the other
      // cases, a missing qualifier (-1) included, take the name alone.
      if (qualifier == QUAL_CREATE) {
        if ((o = numbers(ops, 4, 0, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
        if ((o = name(ops, o)) == nullptr) return nullptr;
      } else if (qualifier != 0 && (o = name(ops, o)) == nullptr) {
        return nullptr;
      }
      return options(ops, sub, o);
    case SUB_PUT: {
      const ValueCell* image = ops->take();
      if (image == nullptr) return nullptr;
      if (image->kind != VALUE_STRING) {
        err_raise(26);
        return nullptr;
      }
      // The flag byte says whether operands follow the image in the statement. It must be set
      // before options() uses them up. The image itself goes behind the option records although it
      // is the first operand.
      uint8_t* flag = o++;
      *flag = ops->more() ? 1 : 0;
      if ((o = options(ops, sub, o)) == nullptr) return nullptr;
      return twin_pack_string(val_string_bytes(image), val_string_len(image), 5, 25000, o);
    }
    case SUB_ATTR:
    case SUB_COLOR: {
      // The byte is written at o without moving o, so the success path below continues at o + 1.
      const int r = single_byte(ops, sub, o);
      if (r < 0) return nullptr;
      if (r == 0) {
        *send = false;
        return o;
      }
      return options(ops, sub, o + 1);
    }
    case SUB_GETINFO:
      // verb_window has already checked this cell and kept a pointer to it; it is taken here so
      // that the option packer does not meet it.
      ops->take();  // the array, assigned after the answer
      return options(ops, sub, o);
    default:
      break;
  }
  // The form is 0 for plain, 1 for ROW and 2 for CHAR. Sub-command 24 gives (24 - 19) % 3 = 2, a
  // CHAR form; PUTROW (28) gives 1 and PUTCHAR (29) gives 2.
  if (sub >= SUB_PUTTEXT && sub <= SUB_PUTCHAR) {
    // PUTTEXT, PUTATTR, PUTCOLOR (19, 22, 25), their ROW (+1) and CHAR
    // (+2) forms, then PUTROW and PUTCHAR with contents images.
    const int form = sub >= SUB_PUTROW ? sub - SUB_PUTROW + 1 : (sub - SUB_PUTTEXT) % 3;
    const bool image = sub >= SUB_PUTROW;
    // A CHAR form packs three numbers, a ROW form one, a plain form none. They are packed in the
    // order they were pushed, so these three lines must keep their order.
    if (form == 2 && (o = numbers(ops, 1, -3, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
    if (form >= 1 && (o = numbers(ops, 1, -3, TWIN_PLANE_LIMIT, o)) == nullptr) return nullptr;
    if (form == 2 && (o = numbers(ops, 1, -4, 50000, o)) == nullptr) return nullptr;
    // A contents image has at least 5 bytes, plain text at least 1. The upper limit depends on the
    // form alone.
    const uint32_t lo = image ? 5 : 1;
    const uint32_t hi = form == 0 ? 10000 : (form == 1 ? 1000 : 5000);
    if ((o = string(ops, lo, hi, o)) == nullptr) return nullptr;
    return options(ops, sub, o);
  }
  // PUSH, POP, WRAP, REFRESH and SWAP have no fixed operands.
  return options(ops, sub, o);
}

// WINDOWGETINFO's answer into the array: dimensioned 0..25 when it does not
// exist, else as many of the 26 elements as it holds.
void getinfo_assign(ValueCell* top, const ValueCell* array, const uint8_t* info) {
  const uint16_t slot = var_ref_slot(array);
  // Slot 0 or one above the highest has no entry to read; b = 0 then leads to the dimensioning
  // branch.
  const uint32_t b = slot != 0 && slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
  int count = INFO_ELEMENTS;
  int32_t lower = 0;
  // An existing string array of one dimension keeps its bounds. Its lower bound may differ from 0,
  // so the elements below are addressed from `lower`.
  if (b != 0 && var_block_type(b) == VAR_STR_ARRAY && var_u32(b + VA_DIMS) == 1) {
    const uint32_t elements = var_u32(b + VA_COUNT);
    count = elements < INFO_ELEMENTS ? static_cast<int>(elements) : INFO_ELEMENTS;
    lower = static_cast<int32_t>(var_u32(b + VA_LB1));
  } else {
    const int32_t lowers[1] = {0};
    const uint32_t extents[1] = {INFO_ELEMENTS};
    g_vstack_top = top;
    if (exec_shape_array(slot, true, 1, lowers, extents, 0, ' ') == 0) return;
  }
  const int last = count - 1;
  // Element 0 holds the last index, high byte first, and a flag for a complete answer: 26 elements
  // give 00 19 80, 10 elements give 00 09 00.
  const uint8_t head[3] = {static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last),
                           static_cast<uint8_t>(count == INFO_ELEMENTS ? 0x80 : 0)};
  exec_let_string_element(top, slot, lower, head, 3);
  uint32_t at = 0;
  // `at` runs through the record piece by piece: element 1 gets bytes 0 to 7, element 2 bytes 8 to
  // 11. The 25 pieces add up to 137 bytes. A shorter array simply gets the leading pieces.
  for (int k = 1; k < count; ++k) {
    exec_let_string_element(top, slot, lower + k, info + at, INFO_PIECES[k - 1]);
    at += INFO_PIECES[k - 1];
  }
}

}  // namespace

int twin_status_error(ErrorFlagWord status) {
  // The cast to unsigned 16 bits keeps the number from coming out negative.
  if (status & ERRF_CHAR_CODE) return static_cast<uint16_t>(g_last_error);
  return err_flags_to_basic(status);
}

// `packet` must not overlap g_io_buffer, since it is copied there with memcpy.
bool twin_send_packet(const uint8_t* packet, uint32_t length) {
  ChannelRestore scope;
  // The channel has to be selected first, because the test below looks at g_cur_device.
  if (const int e = scope.select(CHAN_CONSOLE); e != 0) {
    err_raise(e);
    return false;
  }
  // The console device of line mode and type-7 consoles draws no windows.
  if (g_cur_device == nullptr || g_cur_device->window_mode == 0 || g_cur_device->driver == con_device_driver) {
    err_raise(70);
    return false;
  }
  // Room comes before the copy; the reserve may fail, and then nothing has been written.
  if (buf_io_reserve(length) != 0) {
    err_raise(33);
    return false;
  }
  std::memcpy(g_io_buffer, packet, length);
  g_io_data_len = length;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_TERM_WINDOW);
  if (status == 0) return true;
  err_raise(twin_status_error(status));
  return false;
}

// The cells lie from g_vstack_base - 1 down to top, and each path returns g_vstack_base, which
// drops them all.
ValueCell* verb_window(ValueCell* top) {
  const ValueCell* first = g_vstack_base - 1;
  if (first < top || first->kind != VALUE_INT) {
    err_raise(20);
    return g_vstack_base;
  }
  // Code 0x82, for example, is sub-command 2 with a qualifier as the next cell; 0x02 is the same
  // without one.
  const int code = val_int(first) & 0xFF;
  const int sub = code & 0x7F;
  Operands ops{first - 1, top};
  int qualifier = -1;
  if (code & TWIN_QUALIFIER_BIT) {
    const ValueCell* q = ops.take();
    if (q == nullptr) return g_vstack_base;
    qualifier = val_int(q) & 0xFF;
  }
  // The array is looked at but not taken, as pack_operands takes it later. A wrong one raises 26
  // before the terminal is asked.
  const ValueCell* array = sub == SUB_GETINFO && ops.more() ? ops.at : nullptr;
  if (sub == SUB_GETINFO && (array == nullptr || array->kind != VALUE_REF || !(var_ref_flags(array) & REF_STRING))) {
    err_raise(26);
    return g_vstack_base;
  }
  // The packers write through bare pointers without a bounds check, so the room is fixed
  // beforehand: 16 bytes for the qualifier and small fixed parts, and twin_options_room for the
  // operands, which is at least 4 bytes a cell.
  std::vector<uint8_t> packet(TWIN_PKT_OPERANDS + 16 + (ops.more() ? twin_options_room(ops.at, top) : 0));
  twin_packet_head(packet.data(), 0, code);
  uint8_t* o = packet.data() + TWIN_PKT_OPERANDS;
  if (qualifier >= 0) *o++ = static_cast<uint8_t>(qualifier);
  bool send = true;
  o = pack_operands(sub, qualifier, &ops, o, &send);
  // Null means the error is already raised; a cleared `send` ends the statement quietly.
  if (o == nullptr || !send) return g_vstack_base;
  if (o - packet.data() > static_cast<long>(TWIN_PKT_MAX)) {
    err_raise(76);
    return g_vstack_base;
  }
  // The lengths can be written only now that the end is known. Without operands the packet has 11
  // bytes and the length words say 9.
  twin_packet_lengths(packet.data(), o);
  const bool sent = twin_send_packet(packet.data(), static_cast<uint32_t>(o - packet.data()));
  if (sent && sub == SUB_GETINFO) {
    // The answer: 9 + 138 in the length word, the record from byte 11.
    uint8_t info[TWIN_INFO_SIZE];
    const uint32_t word = mem_load_be_word(g_io_buffer + 6);
    // Both the stated length, at least 9 + 138 = 147, and the buffer's real size must cover the
    // record before it is copied.
    if (word < TWIN_PKT_LENGTH_BASE + TWIN_INFO_SIZE || g_io_buffer_cap < TWIN_PKT_OPERANDS + TWIN_INFO_SIZE) {
      err_raise(103);
      return g_vstack_base;
    }
    // The record is copied out so that the assignments do not depend on the I/O buffer staying as
    // it is.
    std::memcpy(info, g_io_buffer + TWIN_PKT_OPERANDS, TWIN_INFO_SIZE);
    getinfo_assign(top, array, info);
  }
  // This comes last, when the operands are packed and the array is assigned, and is reached after
  // a failed send too.
  g_strarea_top = g_strarea_base;
  return g_vstack_base;
}
