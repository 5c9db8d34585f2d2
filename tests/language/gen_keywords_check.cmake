# Runs the keyword generator on the real list (must succeed) and on damaged
# copies (each must fail the build): a repeated name, a missing name, a
# terminal of a lexer token, a shared terminal across kinds, a bad token.
# Invoked by CTest: cmake -DGEN=<gen_keywords> -DLIST=<keywords.txt> -DWORK=<dir> -P ...
file(MAKE_DIRECTORY ${WORK})
file(READ ${LIST} pristine)

function(run_gen input expect_ok what)
  execute_process(COMMAND ${GEN} ${input} ${WORK}/out.cc
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: the generator refused the list: ${err}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${what}: the generator accepted a damaged list")
  endif()
endfunction()

run_gen(${LIST} TRUE "pristine list")

function(damaged name from to)
  string(REPLACE "${from}" "${to}" text "${pristine}")
  if(text STREQUAL pristine)
    message(FATAL_ERROR "${name}: the damage did not apply")
  endif()
  file(WRITE ${WORK}/${name}.txt "${text}")
  run_gen(${WORK}/${name}.txt FALSE ${name})
endfunction()

# These rely on the lines of START, RELEASE, ABS( and SIN( as the list has them.
string(REGEX MATCH "\nSTART[^\n]*\n" start_line "${pristine}")
string(REGEX MATCH "\nRELEASE[^\n]*\n" release_line "${pristine}")
string(REGEX MATCH "\nABS\\([^\n]*\n" abs_line "${pristine}")
string(REGEX MATCH "\nSIN\\([^\n]*\n" sin_line "${pristine}")
string(REGEX MATCH "[0-9]+" abs_terminal "${abs_line}")
damaged(repeated "${start_line}" "${start_line}START 2 02 S\n")
damaged(missing "${release_line}" "\n")
string(REGEX REPLACE "([A-Z]+) +[0-9]+ " "\\1 29 " start_to_29 "${start_line}")
damaged(lexer_terminal "${start_line}" "${start_to_29}")
string(REGEX REPLACE " [0-9]+ " " ${abs_terminal} " sin_shared "${sin_line}")
damaged(kind_mix "${sin_line}" "${sin_shared}")
string(REGEX REPLACE " ([0-9A-F][0-9A-F]) " " G1 " start_bad_token "${start_line}")
damaged(bad_token "${start_line}" "${start_bad_token}")
