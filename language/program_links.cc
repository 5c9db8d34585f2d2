// Weak stand-ins for the compiler, binder and lister routines that the
// program store calls. An owner who defines one of these routines deletes
// its stand-in here in the same change: a weak definition in the same
// archive can satisfy a reference before the member with the real routine
// is pulled in, and the real routine would then never be linked.
#include "language/program_links.h"

#include "values/errors.h"

// The compiler (bif_cpl, language/image.cc), the binders
// (language/reftables.cc), stmt_attach_names (language/image.cc) and the
// lister (language/lister.cc) are linked in from their own files.
#include "language/image.h"
#include "language/lister.h"
#include "language/reftables.h"

#include "language/program_positions.h"

const ProgramLinks PROGRAM_LINKS_DEFAULT = {
    bif_cpl,
    prog_bind_format_refs,
    prog_bind_function_refs,
    prog_bind_label_refs,
    prog_bind_variable_refs,
    stmt_attach_names,
    lst_list_statement,
    prog_frames_refer_to_line,
    prog_shift_running_positions,
};
ProgramLinks g_prog_links = PROGRAM_LINKS_DEFAULT;
