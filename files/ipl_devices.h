// The file layer's part of the configuration reader's device table and
// hooks (interpreter/ipl_devices.h).
#pragma once

// Fills the local disk's kind and the reader's file words: the host path
// of a configuration name, the open-file states and their lock nodes, the
// prefix list, the lock offsets of a volume, the device of a name.
void file_ipl_devices_install();
