// PRM options: the 32 option flags, the settings with values that PRM
// lines of the configuration set, the PRM line itself and SETPRM.
//
// The flags are bytes owned by the code that reads them (g_opt_upper by
// the line compiler, g_opt_noround by the decimal core, ...); this file
// keeps the one table of their addresses in flag order, which is the order
// the PRM system value packs them in (flag 0 in bit 7 of the first byte),
// SETPRM unpacks them in and the data servers receive them in.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr int PRM_FLAG_COUNT = 32;

// Flag indexes (ORDER PRM: prm.cc's flag table follows this order).
enum PrmFlag : int {
  PRM_UPPER = 0, PRM_DISABLE, PRM_ALLOC, PRM_ERRMASK, PRM_FULL_COMPARE, PRM_IF47,
  PRM_LONG_PROMPT, PRM_NOROUND, PRM_READONLY, PRM_OFF_ERR127, PRM_SERIAL_EOF,
  PRM_LISTPAREN, PRM_DONTCHECKTEXT, PRM_SLEEPLOCK, PRM_SHORT_ERROR, PRM_VAR_NOTSET_ERR,
  PRM_NOTRANS, PRM_IEEESWAP, PRM_CREATWDBATTR, PRM_LOCKBYCHANNEL, PRM_ORA_NVLNULLS,
  PRM_ORA_DONTWRITENULLS, PRM_SMPLOCK, PRM_JOURNALING, PRM_EDITPUBLICS, PRM_CVTSTRIP,
  PRM_UNIQUE_KEYS, PRM_SQL_NUMERIC_NULLS, PRM_PIPE_FSTAT_OK,
};

// The byte of flag `index` (0..31; 29..31 are spare bytes of this file).
uint8_t* prm_flag(int index);
// The 32 flags as 4 bytes, flag 0 in the highest bit of the first byte.
void prm_pack(uint8_t out[4]);
// SETPRM: sets the flags from 4 bytes, leaving SLEEPLOCK, SMPLOCK and
// JOURNALING as they are, and NOTRANS while the transaction log is open.
void prm_unpack(const uint8_t in[4]);

// ---- settings with values ------------------------------------------------------
// Flags that no other area reads yet live here.
extern uint8_t g_prm_disable;
extern uint8_t g_opt_alloc;          // PRM ALLOC
extern uint8_t g_opt_readonly;       // PRM READONLY (files/native.h)
extern uint8_t g_prm_serial_eof;
extern uint8_t g_prm_off_err127;  // PRM OFF-ERR127: the break key leaves ERR alone
extern uint8_t g_prm_dontchecktext;
extern uint8_t g_prm_sleeplock;
extern uint8_t g_prm_notrans;
extern uint8_t g_prm_creatwdbattr;
extern uint8_t g_prm_lockbychannel;
extern uint8_t g_prm_ora_nvlnulls;
extern uint8_t g_prm_ora_dontwritenulls;
extern uint8_t g_prm_smplock;
extern uint8_t g_prm_journaling;
extern uint8_t g_prm_unique_keys;
extern uint8_t g_prm_sql_numeric_nulls;
extern uint8_t g_prm_pipe_fstat_ok;

extern uint8_t g_waitlock;           // WAITLOCK= seconds (files/native.h)
extern uint8_t g_btrieve_mode;       // BTRIEVE (files/names.h)
extern uint8_t g_cobol_mode;         // COBOL
extern int32_t g_rms_default_sectors;  // COBOL's second number, negated
extern uint16_t g_base_year;         // BASE-YEAR= (1900)
extern char g_debug_program[65];     // DEBUG=
extern char g_edit_program[64];      // EDIT=, blank-padded ("*EDIT*")
extern char g_editf_program[64];     // EDITF=, blank-padded ("8EDITF")
extern uint8_t g_journal_compression;
extern char g_journal_dir[128];      // blank-padded; first byte blank = none
extern uint64_t g_journal_switch_bytes;  // 64 bits: a limit of 4096 MB or more stays whole
extern uint32_t g_journal_recheck_minutes;
constexpr int LOADTRIGGER_MAX = 64;
extern char g_load_triggers[LOADTRIGGER_MAX][9];  // newest first
extern int g_load_trigger_count;
constexpr int OPENLIB_MAX = 32;
struct OpenLibEntry {
  char name[140];
  uint16_t channel;
};
extern OpenLibEntry g_openlibs[OPENLIB_MAX];
extern int g_openlib_count;
// ORACLE-LOGIN=: a credential. Kept length-prefixed and terminated; it is
// never shown in a message (see ipl_mask_line).
extern uint8_t g_oracle_login[136];
extern uint8_t g_opt_pgcharbase;     // PGCHARBASE= (192)
extern uint8_t g_opt_nobanner;
extern uint8_t g_opt_nowinclose;
extern uint16_t g_publics_count;     // PUBLICS= (100)
extern uint8_t g_quit_key;           // QUIT= (2)
extern char g_system_text[65];       // SYSTEM= ("command.com")
extern char* g_tplog_name;           // TPLOGNAME=, tracked block or null
extern char* g_tplog_path;           // TPLOGPATH=
extern uint16_t g_window_count;      // WINDOWCOUNT= + 2 (50)
extern uint8_t g_txn_log_open;       // the transaction log is open (SETPRM keeps NOTRANS)

// Restores every flag and setting to its start value (reset entry of tests
// and of the configuration reader).
void prm_session_reset();

// One PRM line from its fifth character (terminated, at most 151
// characters): 1 to go on, 0 after ipl_error has shown the failure.
int ipl_line_prm(const char* fields);

// SETPRM: one 4-byte string (else 46); the new flags go to every data
// server (request 64) through prm_send_to_servers.
ValueCell* verb_setprm(ValueCell* top);
// Sends the PRM_FLAG_COUNT flag bytes to the data servers in use: the
// data-server client's, installed at start-up (apps/wiring.cc); unwired
// there is no server to tell.
extern void (*prm_send_to_servers)(uint8_t* flags, uint32_t count);
