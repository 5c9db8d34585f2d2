// Page tables filled ahead of need. A process that is started ahead of
// its work (a server waiting for its connection) maps its code and
// read-only data while it waits, so that the first request does not pay
// a page fault for each page of code it runs.
#pragma once

#include <cstddef>

// Fills the page tables of this process's mapped files that are not
// writable (code, read-only data). The pages mapped, in bytes; 0 when the
// system cannot do it (nothing is lost then but the time).
size_t os_prefault_code();
