// Keys of the terminal window: named keys and typed characters with their
// modifiers become the bytes programs read (a lead byte 129 and a letter
// for function keys, single bytes 130..159 for cursor and editing keys),
// queued in the instance's key ring.
#include "files/console.h"
#include "interpreter/ipl.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "terminal/host/host.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"

namespace {

constexpr uint8_t CTRL_C = 0x03;

// Page Up .. Delete without a modifier, in HostKey order.
const uint8_t PLAIN[10] = {150, 151, 130, 159, 155, 153, 156, 154, 157, 158};
// F1..F12: the letter after 129, plain and with Shift.
const char F_PLAIN[12] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};
const char F_SHIFT[12] = {'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'};

void queue2(uint8_t a, uint8_t b) {
  gui_term_queue_key(a);
  gui_term_queue_key(b);
}

}  // namespace

void gui_term_key(int key, uint8_t modifiers, int* events) {
  const bool fkey = key >= HKEY_F1 && key <= HKEY_F12;
  if (modifiers == 0) {
    if (fkey) {
      queue2(129, static_cast<uint8_t>(F_PLAIN[key - HKEY_F1]));
    } else if (key >= HKEY_PAGE_UP && key <= HKEY_DELETE) {
      gui_term_queue_key(PLAIN[key - HKEY_PAGE_UP]);
    }
  } else if (modifiers == HOST_MOD_SHIFT) {
    if (fkey) {
      queue2(129, static_cast<uint8_t>(F_SHIFT[key - HKEY_F1]));
    } else if (key == HKEY_INSERT) {
      gui_term_queue_key(10);
    } else if (key == HKEY_DELETE) {
      gui_term_queue_key(4);
    }
  } else if (modifiers == HOST_MOD_ALT && key == HKEY_F1 + 3) {
    if (events != nullptr) *events |= HOST_EV_CLOSE;
  }
}

void gui_term_char(uint8_t c, uint8_t modifiers) {
  TermInstance* t = g_term_instance;
  if (modifiers & HOST_MOD_ALT) return;
  if (c == g_quit_key && c != 0 && c < 0x20) {
    if (t != nullptr) t->flags |= TFLAG_QUIT_KEY;
    sys_quit_request();
    return;
  }
  if (c == g_host_menu_key && c != 0) {
    if (!host_menu_request()) gui_term_queue_key(c);
    return;
  }
  if (c == g_term_escape_key) {
    if (t != nullptr) t->flags |= TFLAG_QUIT_KEY;
    sys_note_interrupt();
    gui_term_queue_key(c);
    return;
  }
  // The host's interrupt key is the break key here too (raw mode turns off
  // the tty's own), unless the console's model gives it to programs.
  if (c == CTRL_C && !term_input_key_byte(g_control_terminal_dev, c)) {
    if (t != nullptr) t->flags |= TFLAG_QUIT_KEY;
    sys_note_interrupt();
    return;
  }
  if (c == 9 && (modifiers & HOST_MOD_SHIFT)) {
    gui_term_queue_key(152);
    return;
  }
  gui_term_queue_key(c);
}

int gui_term_paste(TermInstance* window, const uint8_t* text, size_t n) {
  if (window == nullptr || window != g_term_instance) return 0;
  int typed = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == 10 && i > 0 && text[i - 1] == 13) continue;
    if (window->keys_waiting >= TERM_KEY_RING) break;
    gui_term_queue_key(text[i]);
    typed = 1;
  }
  return typed;
}
