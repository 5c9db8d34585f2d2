// The statement table of QVSERV: the shared TokenHandlerTable with the
// server's entries installed in their slots at start-up. Most entries are
// thin: the shared statement already behaves as the server needs under the
// profile flag (no remote, foreign, socket or shared-memory kinds, no
// Btrieve), so the entry only names the server's form. The others differ:
// SETCTC and CTC( are not available, SETTERM does nothing, RELEASE closes
// the journal and ends the session, and SYSTEM, XCALL and API( run only
// where the settings allow them, since the programs the server runs (link
// programs, programs they CALL) come from files its clients can write.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/create.h"
#include "files/files.h"
#include "files/io.h"
#include "files/maintain.h"
#include "interpreter/call_level.h"
#include "interpreter/channel_info.h"
#include "interpreter/device_functions.h"
#include "interpreter/external_calls.h"
#include "interpreter/info_functions.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_verbs.h"
#include "interpreter/set_verbs.h"
#include "interpreter/token_table.h"
#include "commands/fixup.h"
#include "commands/save.h"
#include "server/server.h"
#include "values/errors.h"

// Thin entries: the shared statement under the server profile.
#define SRV_FORM(name, shared) \
  ValueCell* name(ValueCell* top) { return shared(top); }
SRV_FORM(prog_load_call_srv, verb_call)
SRV_FORM(prog_load_load_srv, verb_load)
SRV_FORM(prog_load_addr_srv, verb_addr)
SRV_FORM(verb_save_srv, verb_save)
SRV_FORM(verb_fixup_srv, verb_fixup)
SRV_FORM(verb_symtab_srv, verb_symtab)
SRV_FORM(verb_io_srv, verb_io)
SRV_FORM(bif_fid_srv, bif_fid)
SRV_FORM(bif_ind_srv, bif_ind)
SRV_FORM(bif_key_srv, bif_key)
SRV_FORM(bif_pky_srv, bif_pky)
SRV_FORM(bif_tcb_srv, bif_tcb)
SRV_FORM(bif_dsd_srv, bif_dsd)
SRV_FORM(bif_xfd_srv, bif_xfd)
SRV_FORM(bif_fst_srv, bif_fst)
SRV_FORM(file_create_common_srv, file_create_common)
SRV_FORM(verb_file_srv, verb_file)
SRV_FORM(verb_erase_srv, verb_erase)
SRV_FORM(verb_drop_srv, verb_drop)
SRV_FORM(verb_rename_srv, verb_rename)
SRV_FORM(verb_msort_srv, verb_msort)
SRV_FORM(verb_addsort_srv, verb_addsort)
SRV_FORM(verb_remsort_srv, verb_remsort)
SRV_FORM(verb_text_srv, verb_text)
SRV_FORM(verb_logopen_srv, verb_logopen)
SRV_FORM(verb_logclose_srv, verb_logclose)
SRV_FORM(verb_transactionbegin_srv, verb_transactionbegin)
SRV_FORM(verb_commit_srv, verb_commit)
SRV_FORM(verb_rollback_srv, verb_rollback)
SRV_FORM(verb_enable_srv, verb_enable)
SRV_FORM(verb_encrypt_srv, verb_encrypt)
#undef SRV_FORM

ValueCell* verb_setterm_srv(ValueCell* top) { return top; }

ValueCell* verb_release_srv(ValueCell* top) { return verb_release(top); }

namespace {

ValueCell* not_available(ValueCell*) {
  err_raise(-1);
  return nullptr;
}

// RELEASE in the server: after its channels, the journal; then the
// session's registration goes, as at every end of the session.
void release_closed() {
  if (g_journal_active) jrn_close_journal();
  srv_registry_remove();
  srv_event_source(2);
}

}  // namespace

const SrvSlot SRV_SLOTS[] = {
    {TOK_SETCTC, verb_main_loop_only},     {TOK_FN_CTC, verb_main_loop_only},
    {TOK_SETTERM, verb_setterm_srv},       {TOK_RELEASE, verb_release_srv},
    {TOK_CALL, prog_load_call_srv},        {TOK_LOAD, prog_load_load_srv},
    {TOK_ADDR, prog_load_addr_srv},        {TOK_SAVE, verb_save_srv},
    {TOK_PSAVE, verb_save_srv},            {TOK_FIXUP, verb_fixup_srv},
    {TOK_SYMTAB, verb_symtab_srv},         {TOK_PRINT, verb_io_srv},
    {TOK_WRITE, verb_io_srv},              {TOK_INPUT, verb_io_srv},
    {TOK_READ, verb_io_srv},               {TOK_EXTRACT, verb_io_srv},
    {TOK_FIND, verb_io_srv},               {TOK_INPUTRECORD, verb_io_srv},
    {TOK_READRECORD, verb_io_srv},         {TOK_EXTRACTRECORD, verb_io_srv},
    {TOK_FINDRECORD, verb_io_srv},         {TOK_PRINTRECORD, verb_io_srv},
    {TOK_WRITERECORD, verb_io_srv},        {TOK_PREAD, verb_io_srv},
    {TOK_PREADRECORD, verb_io_srv},        {TOK_PEXTRACT, verb_io_srv},
    {TOK_PEXTRACTRECORD, verb_io_srv},     {TOK_FINPUT, verb_io_srv},
    {TOK_FPRINT, verb_io_srv},             {TOK_INPUTEDT, verb_io_srv},
    {TOK_INPUTEDTRECORD, verb_io_srv},     {TOK_ADD, verb_open_srv},
    {TOK_OPEN, verb_open_srv},             {TOK_CLOSE, verb_close_srv},
    {TOK_FN_FID, bif_fid_srv},             {TOK_FN_IND, bif_ind_srv},
    {TOK_FN_KEY, bif_key_srv},             {TOK_FN_PKY, bif_pky_srv},
    {TOK_FN_TCB, bif_tcb_srv},             {TOK_FN_DSD, bif_dsd_srv},
    {TOK_FN_XFD, bif_xfd_srv},             {TOK_FN_FST, bif_fst_srv},
    {TOK_FORMAT, verb_format_srv},         {TOK_DIRECT, file_create_common_srv},
    {TOK_FILE, verb_file_srv},             {TOK_ERASE, verb_erase_srv},
    {TOK_INITFILE, verb_erase_srv},        {TOK_DROP, verb_drop_srv},
    {TOK_RENAME, verb_rename_srv},         {TOK_MSORT, verb_msort_srv},
    {TOK_SISAM, verb_msort_srv},           {TOK_ADDSORT, verb_addsort_srv},
    {TOK_REMSORT, verb_remsort_srv},       {TOK_TEXT, verb_text_srv},
    {TOK_LOGOPEN, verb_logopen_srv},       {TOK_LOGCLOSE, verb_logclose_srv},
    {TOK_TRANSACTIONBEGIN, verb_transactionbegin_srv},
    {TOK_COMMIT, verb_commit_srv},         {TOK_ROLLBACK, verb_rollback_srv},
    {TOK_ENABLE, verb_enable_srv},         {TOK_DISABLE, verb_enable_srv},
    {TOK_RESERVE, verb_enable_srv},        {TOK_DEVICE_FLAGS, verb_enable_srv},
    {TOK_ENCRYPT, verb_encrypt_srv},
};
const size_t SRV_SLOT_COUNT = sizeof SRV_SLOTS / sizeof SRV_SLOTS[0];

const uint16_t SRV_EXTERNAL_SLOTS[3] = {TOK_SYSTEM, TOK_XCALL, TOK_FN_API};

void srv_statements_install() {
  exec_token_table_reset();
  for (const SrvSlot& s : SRV_SLOTS) g_token_handlers[s.slot] = s.handler;
  for (uint16_t slot : SRV_EXTERNAL_SLOTS) {
    if (!g_srv_settings.allow_external) g_token_handlers[slot] = not_available;
  }
  g_release_closed = release_closed;
}
