/*
 * Default targets keep both hook pointers callable until a dictionary is installed.
 */
#include "interpreter/decode_dict.h"

#include "values/errors.h"

namespace {

ValueCell* no_dictionary(ValueCell* top, const uint8_t*, int, int*, uint32_t* consumed) {
  *consumed = 0;
  // Raised at once, not left in *deferred for the statement's end.
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}
void no_occurrence() {}

}  // namespace

ValueCell* (*exec_decode_dict_ref)(ValueCell*, const uint8_t*, int, int*,
                                   uint32_t*) = no_dictionary;
void (*exec_decode_occurrence)() = no_occurrence;
