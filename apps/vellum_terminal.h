// vellum's console terminal: which driver channel 0 and the other
// windowed terminals use, and the front end in the user's terminal.
#pragma once

// Gives every windowed terminal device other than the console the
// terminal driver.
void vellum_terminal_drivers();
// On a tty with a windowed console terminal that has a model: channel 0
// becomes the terminal driver drawn by the front end, and the editor's,
// trace's and ESCAPE's hooks are installed. False: channel 0 stays the
// console device (line mode: the control terminal's windows are off).
bool vellum_terminal_console();
// The banner of an interactive windowed console (not with NOBANNER):
// true when it was shown (a start program then waits a second).
bool vellum_terminal_banner();
