# Shared by the restore scripts (sourced): the hang-bounded run of a
# session, failure reports, and the dump of the data file "SP" of each
# kind (every record, or key, in order, one line each).
# Expects $vellum set.
. "$(dirname "$0")/../hang_bound.sh"
run() { timeout -s KILL "$hang_seconds" "$vellum" < "$1" > "$2" 2>&1; }
dump_program() {  # $1 kind, $2 the INDEXED file's last record index
  case $1 in
    indexed) printf '%s\n' '10 OPEN (1)"SP"' "20 FOR I=0 TO $2" '30 READ (1,IND=I,END=60)A$; PRINT "R",I,"=",A$' \
      '40 NEXT I' '60 END' 'RUN' ;;
    sort) printf '%s\n' '10 OPEN (1)"SP"' '20 READ (1,KEY="K000",DOM=30)' '30 K$=KEY(1,END=60); READ (1); PRINT "KEY ",K$' \
      '40 GOTO 30' '60 END' 'RUN' ;;
    *) printf '%s\n' '10 OPEN (1)"SP"' '20 READ (1,KEY="K000",DOM=30)' '30 READ (1,END=60)A$; PRINT "REC ",A$' \
      '40 GOTO 30' '60 END' 'RUN' ;;
  esac
}
# The lines of the dump program dump.in run in this folder.
dump() { run dump.in dump.txt; sed 's/^>*//' dump.txt | grep -e '^R' -e '^KEY'; }
