# Labels of the tests, by name. Used twice: at configure time for the tests a
# CMakeLists.txt adds itself (vellum_label_tests() at the end of it), and at
# test time for the tests GoogleTest discovery adds (gtest_labels.cmake.in).
#
#   process       starts programs of ours (vellum, QVSERV, svlisten, ...)
#                 and talks to them
#   socket        talks over a socket (TCP, Unix domain, a pseudo-terminal)
#   tmux          drives a terminal multiplexer
#   multiprocess  several processes share files, locks or shared memory
#   long          does not fit the default run: ./test.sh --long
#
# Each row is a label and a regular expression over the test's name.
set(VELLUM_LABEL_TABLE
  # Programs of ours started and talked to.
  "process;^(Process|Listener|Login|Access|Resilience|DdeProcesses|Svlisten|Qvserv|RemoteTxn|ProgramLoad|Differential|SecureCapture|CandidateOpen|FileStatements|Dictionary|DlinkModel|Encrypt|PrinterTable|HarnessClient|Gate|SqlGate)[A-Za-z]*\\."
  "process;^basic/(console|startup)/"
  "process;^basic/(foreign|odbc|sql)/"
  "process;^remote/odbc$"
  # Sockets, pseudo-terminals and wire transports.
  "socket;^(SocketDriver|Dde[A-Za-z]*|Wire[A-Za-z]*Transport|Transport[A-Za-z]*|FfsTransport|NetClient[A-Za-z]*|TermCom|Serial[A-Za-z]*|HostPartner[A-Za-z]*|Listener|Process|Resilience)\\."
  "socket;^basic/files/socket"
  "socket;^basic/console/(escape_pty|signals-pty|interrupts-pty)$"
  # Terminal multiplexer.
  "tmux;^(HostTmux|VellumTmux|QuitBox)[A-Za-z]*\\."
  # Files, locks and memory shared between processes.
  "multiprocess;^(TwoProcesses|MultiProcess|[A-Za-z]*Multiprocess|[A-Za-z]*Processes|SvrmProcess[A-Za-z]*|Chain[A-Za-z]*|StartTest|SwitchTest)\\."
  "multiprocess;two_process|_writers$|_two_|signal_releases_lock|refresh_two_process|create_check|dlink_writers"
)

# The labels the table gives `name`, into `out`.
function(vellum_labels_of name out)
  set(_labels "")
  list(LENGTH VELLUM_LABEL_TABLE _n)
  set(_i 0)
  while(_i LESS _n)
    list(GET VELLUM_LABEL_TABLE ${_i} _label)
    math(EXPR _i "${_i} + 1")
    list(GET VELLUM_LABEL_TABLE ${_i} _re)
    math(EXPR _i "${_i} + 1")
    if(name MATCHES "${_re}")
      list(APPEND _labels ${_label})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES _labels)
  set(${out} "${_labels}" PARENT_SCOPE)
endfunction()

# Configure time: labels every test the current directory has added so far,
# keeping the labels it already has.
function(vellum_label_tests)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_t IN LISTS _tests)
    vellum_labels_of("${_t}" _labels)
    if(_labels)
      get_test_property("${_t}" LABELS _old)
      if(_old)
        list(APPEND _labels ${_old})
        list(REMOVE_DUPLICATES _labels)
      endif()
      set_tests_properties("${_t}" PROPERTIES LABELS "${_labels}")
    endif()
  endforeach()
endfunction()

# Test time: labels the names in VELLUM_LABEL_LIST (a discovered binary's).
function(vellum_label_list)
  foreach(_t IN LISTS VELLUM_LABEL_LIST)
    vellum_labels_of("${_t}" _labels)
    if(_labels)
      set_tests_properties("${_t}" PROPERTIES LABELS "${_labels}")
    endif()
  endforeach()
endfunction()
