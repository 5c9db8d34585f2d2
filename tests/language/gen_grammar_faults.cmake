# Runs gen_grammar on a copy of the grammar listing with one fault put in
# and fails unless the generator refuses it.
#   -DGEN=<tool> -DGRAMMAR=<grammar.txt> -DKEYWORDS=<keywords.txt>
#   -DFIND=<text> -DREPLACE=<text> -DWORK=<scratch dir>
file(READ ${GRAMMAR} text)
string(FIND "${text}" "${FIND}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "fault site not found: ${FIND}")
endif()
string(REPLACE "${FIND}" "${REPLACE}" text "${text}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/grammar.txt "${text}")
execute_process(COMMAND ${GEN} ${WORK}/grammar.txt ${KEYWORDS} ${WORK}/out.cc
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "gen_grammar accepted a grammar with: ${REPLACE}")
endif()
message(STATUS "refused as expected: ${err}")
