// The one place where the device floors are wired into the interpreter's
// hooks at start-up. The interpreter knows no device: what it asks of
// files, the dictionary, the data servers and the terminal it asks through
// hook words that this routine fills. It fills as well what the floors
// below ask of those above them: the program store's questions to the
// control stack and the variable store, and the dictionary's to the data
// servers and the console. Every program that runs a session
// calls it first, and so does every test binary (tests/support), so that a
// test meets the session a user meets.
#pragma once

void app_wire_devices();

