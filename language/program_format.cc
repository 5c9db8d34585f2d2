// The program file header of a program record (see program_format.h).
#include "language/program_format.h"

#include "language/program_store.h"

// Builds the file header that describes a program record, in the form pfh_put writes out. Each
// table flag is set when its count is nonzero; the reference count and name-table length keep only
// their low 16 bits.
ProgramFileHeader pfh_from_program(const ProgramHeader* program) {
  ProgramFileHeader h;
  h.mark = PFH_MARK;
  h.ref_count = static_cast<uint16_t>(program->var_refs_count);
  h.image_size = program->var_names_offset - program->name_block_offset;
  h.table_flags = static_cast<uint16_t>((program->label_count != 0 ? PFH_HAS_LABELS : 0) |
                                        (program->function_count != 0 ? PFH_HAS_FUNCTIONS : 0) |
                                        (program->format_count != 0 ? PFH_HAS_FORMATS : 0));
  h.varnames_len = static_cast<uint16_t>(program->var_names_length);
  return h;
}
