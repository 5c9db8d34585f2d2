// The first page of a keyed file, mapped shared for writing.
//
// Every change of a SORT/DIRECT file writes its index header twice (the
// changing marker with the new counters before the first node or record,
// the finished marker after the last), and the large format its file
// header likewise: on a machine where a system call costs a microsecond
// or more, those two writes are a third of a WRITE's cost. Stored into a
// shared mapping of the page instead, they reach the same page cache a
// positioned write reaches: another process reads them at once, a
// process killed after the store leaves them in the file, and a sync of
// the file (fdatasync) writes them out with the rest. Only what the file
// held when the page was mapped is stored into (a store past the end
// would never reach the file), and only on file systems that never need
// to allocate to overwrite a written block (ext2/3/4, tmpfs): elsewhere a
// full disk could turn the store into a fault instead of a status.
//
// A classic index's node area follows the first page in the same
// mapping: an insert rewrites one to three nodes, each a write as dear as
// a header's. The large format, whose nodes lie among its records, maps
// its whole file, growing the mapping as the file grows. A node is stored into only where every page under it lies
// in blocks the file has written (found before the first hole when the
// area is mapped, or filled by a write of this process since): a store
// into a hole would allocate, with the same fault on a full disk.
#pragma once

#include <cstdint>

struct OpenFileState;

// The first page, which holds both headers.
constexpr uint32_t HMAP_BYTES = 4096;
// header_map_tried once a mapping was looked for: 1, or this when the
// mapping goes on past the first page (a node area), so that a file
// without one never looks for it.
constexpr uint8_t HMAP_TRIED_AREA = 2;

// Writes length bytes at position through the file's header mapping,
// mapping it at the first call of an open. False (nothing written) when
// the range lies outside the mapped bytes or the file gets no mapping:
// the caller writes it with a system call.
bool hmap_store(OpenFileState* state, uint64_t position, const uint8_t* buffer, uint32_t length);
// After a write of length bytes at position went out as a system call:
// the blocks it filled may take stores from now on.
void hmap_written(OpenFileState* state, uint64_t position, uint32_t length);
// At the close or truncation of the file: unmaps the page.
void hmap_drop(OpenFileState* state);

// Stores made through header mappings since the process started (benchmarks).
extern uint64_t g_stat_mapped_writes;
