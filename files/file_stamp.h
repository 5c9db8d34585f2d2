// Whether a keyed file is still the file this process kept nodes,
// records and header counters of.
//
// The change segment only hears of the changes made by processes that
// announce through it: one that maps another segment (the first was
// removed by a cleaner or a logout, or it names another change folder),
// one that has none (a full change folder) or a program that is not ours
// (a restore with cp, a truncate) changes the file unheard. Every change
// of the file's bytes moves its change and modification times as the
// kernel keeps them, so one fstat tells whether anything reached the file
// since the last look: device, inode, size and both times as they were.
//
// The times move by the kernel's clock tick: a change in the same tick as
// the look could leave them as they were. A look is therefore proven only
// when the modification time lies before the coarse clock read just
// before the fstat (a change after the look gets a later time); an
// unproven look vouches for nothing, and what was kept at it goes at the
// next look. (A store through a shared mapping moves no time once its
// page is dirty: only a process whose changes its segment announces to
// every other stores so, files/header_map.h.)
// After its own change, under the use lock, a process sets the
// modification time just below the clock (a change after that moves it
// up again), which proves the look it takes then at once.
//
// A write looks every time, under the use lock, before it works from
// anything kept. A read looks only when its lease has run out: a look
// vouches for the reads of the next file_lease_ns() (a clock read, which
// the vDSO answers without a system call), so that a read of an
// unchanged file makes none. Our own writers that announce elsewhere or
// nowhere hold the file's dispute byte and wait out a lease and a margin
// before their first change (files/change_segment.cc): every cached
// process looks again meanwhile, finds the byte held and stops keeping.
// A program that is not ours is not so polite: reads may serve what was
// kept for at most one lease after it changed the file.
#pragma once

#include <cstdint>

struct OpenFileState;

// OpenFileState::stamp_state: the look, and whether nothing kept holds.
constexpr uint8_t STAMP_NONE = 0;    // not taken since the open
constexpr uint8_t STAMP_TAKEN = 1;   // taken, but a change in the same tick would not show
constexpr uint8_t STAMP_PROVEN = 2;  // any change since it was taken shows
constexpr uint8_t STAMP_LOOK = 3;    // the bits of the look
constexpr uint8_t STAMP_LAPSED = 4;  // the last look found a change: nothing kept holds, not even under LOCK

// Looks at the file behind fd (one fstat) and keeps what it saw in state.
// FILE_SAME: the last look was proven and the file looks the same, nothing
// reached it since. FILE_CHANGED: it may have changed; FILE_SHRUNK: it is
// shorter than it was, or another file now (a mapping of it may reach
// past its end).
enum FileLook { FILE_SAME, FILE_CHANGED, FILE_SHRUNK };
FileLook file_stamp_look(OpenFileState* state, int fd);
// After this process's own change, under the use lock that keeps every
// other writer out: the look that follows it.
void file_stamp_after_change(OpenFileState* state, int fd);
// Forgets the look (the file was closed or opened again).
void file_stamp_forget(OpenFileState* state);

// The coarse monotonic clock in nanoseconds: one clock for every process
// of the machine, moving by the kernel's tick, read from memory the vDSO
// shares without a system call and without asking the clock source.
int64_t file_clock_ns();
// How long a look vouches for reads: VELLUM_CACHE_LEASE_US (microseconds;
// 0 looks at every read), read once, else 2 ms. Every process that shares
// files should run with the same.
int64_t file_lease_ns();
// Sets the lease (tests, which never wait one out: 0 looks at every
// read); -1 reads the environment again at the next use.
void file_lease_set_ns(int64_t ns);
// How far past its lease a read begun inside it may run and still stand:
// 2 ms and one tick of the coarse clock (a look read the clock up to a
// tick late). A disputing writer waits out a lease and this margin
// before its first change.
int64_t file_lease_margin_ns();
// The lease taken at the last look still runs.
bool file_lease_holds(const OpenFileState* state);
// A read begun inside the lease ends in time (margin included).
bool file_lease_ended_in_time(const OpenFileState* state);
