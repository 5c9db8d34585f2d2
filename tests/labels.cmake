# Labels of the tests, by name. Used twice: at configure time for the tests a
# CMakeLists.txt adds itself (vellum_label_tests() at the end of it), and at
# test time for the tests GoogleTest discovery adds (gtest_labels.cmake.in).
#
#   process       starts programs of ours (vellum, QVSERV, svlisten, ...)
#                 and talks to them
#   socket        talks over a socket (TCP, Unix domain, a pseudo-terminal)
#   tmux          drives a terminal multiplexer
#   multiprocess  several processes share files, locks or shared memory
#   long          does not fit the default run: ./test.sh --long (the full-size
#                 benchmarks take no other label, so a repeated run of a
#                 label above stays short)
#
# Each row is a label and a regular expression over the test's name; a
# discovered GoogleTest test is matched as "<binary>:<suite>.<name>", so a
# row can take a whole binary ("^test_e2e:") or suites ("^[^:]*:Process\\.").
set(VELLUM_LABEL_TABLE
  # Programs of ours started and talked to.
  process "^test_e2e:"
  process ":(Process|Listener|Wire|LinkRoads|AccessProcess|DdeProcesses|HostPartnerProcess|HostPartnerText|HostTmuxTest|VellumTmux|VellumTmuxFrontEnd|QuitBoxTest|TermOpen|PdfCanvas|TskRunningTasks|TaskSession)\\."
  process "^basic/console/(escape_pty|signals-pipe|signals-pty|interrupts-pipe|interrupts-pty)$"
  process "^basic/(foreign|odbc|sql)/"
  process "^basic/(resume/interrupt_edit|save/save_kill|transactions/crash_recovery|transactions/crash_points|transactions/restore_kinds|transactions/restore_random_kills(_long)?|runner/.*)$"
  process "^remote/odbc$"
  process "^bench/(qvserv_pg|sql_linked|journal_txn)$"
  # Longer than the default run.
  long "^basic/transactions/restore_random_kills_long$"
  # Sockets, pseudo-terminals and wire transports.
  socket "^test_e2e:"
  socket ":(Process|Listener|Wire|AccessProcess|SocketDriver|DdeProcesses|DdeChannels|HostPartnerProcess|HostPartnerText|ComMode|TermCom|SerialTest|SerialWindowTest|PrintSystem|SaveBesideLocal|RemoteSave|FstOnServer|FfsLogin|FfsDriver|FfsModel|FfsCtcSession|FfsText|FfsTransport|Transport|TransportRealClock|TransportSocket|HarnessClientLoop|PeerScript|ProxyCase|ProxyRules|Wire)\\."
  socket "^basic/files/socket"
  socket "^basic/(foreign|odbc|sql)/"
  socket "^basic/printing/printer_raw_job$"
  socket "^basic/console/(escape_pty|signals-pty|interrupts-pty)$"
  socket "^remote/odbc$"
  socket "^bench/(qvserv_pg|sql_linked)$"
  # A terminal multiplexer.
  tmux ":(HostTmuxTest|VellumTmux|VellumTmuxFrontEnd)\\."
  # The kill-point sweeps of the keyed files (CI runs the samples).
  long "^basic/files/(kill_(sweep|sample)|damage_table_full)_"
  long ":[A-Za-z]*Long\\."
  process "^basic/files/(kill_(sweep|sample)_|damage_table_|keyed_damage$)"
  # Files, locks and memory shared between processes.
  multiprocess ":(Process|Wire|TwoProcesses|MultiProcess|SvrmProcessTest|StartTest|SwitchTest|Locks|TwoTasks|TextDriver|IsamCrashLoop|KeyedCrash|SisamDriver|TskRunningTasks|TaskSession)\\."
  multiprocess ":(KeyedCoherence|KeyedCoherenceLong)\\."
  multiprocess ":(IsamLocks\\.RecordOneOfAnotherProcess|IsamDamage\\.TwoProcesses|KeyedAccess\\.TwoProcesses|MasterLogTest\\.RefusalsAndFailures|JournalFixture\\.ForkedTasks|ImageTest\\.ImagesOfOneRecordChainAcrossProcesses|HookTest\\.AJournalLockHeldByAnotherTask)"
  socket ":Frames\\.SequenceIsKeptPerConnectionAndWraps$"
  socket ":FfsFrames\\.OneTableOnTheWire$"
  multiprocess "^test_e2e:(Login|Resilience)\\."
  multiprocess "^bench/(journal|sisam)$"
  multiprocess "^basic/.*(two_process|_writers|signal_releases_lock|create_check|_processes|two_sessions|transaction_locks|restore_locks_journal|tool_lock)"
  # The manual's pages whose examples start servers, drive a terminal or
  # share files between sessions.
  process "^docs/(README|data-server|sql|terminals|journal)$"
  socket "^docs/(README|data-server|sql)$"
  tmux "^docs/(README|terminals)$"
  multiprocess "^docs/(files|reference/troubleshooting)$"
)

# The labels the table gives `name`, into `out`. A sweep's whole run,
# NAME_full (vellum_sweep()), takes NAME's labels and `long`.
function(vellum_labels_of name out)
  set(_labels "")
  if(name MATCHES "^(.+)_full$")
    set(name "${CMAKE_MATCH_1}")
    set(_labels long)
  endif()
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

# Test time: labels the names in VELLUM_LABEL_LIST, the tests discovered in
# the binary VELLUM_LABEL_BINARY.
function(vellum_label_list)
  foreach(_t IN LISTS VELLUM_LABEL_LIST)
    vellum_labels_of("${VELLUM_LABEL_BINARY}:${_t}" _labels)
    if(_labels)
      set_tests_properties("${_t}" PROPERTIES LABELS "${_labels}")
    endif()
  endforeach()
endfunction()
