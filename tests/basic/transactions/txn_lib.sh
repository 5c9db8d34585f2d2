# Shared by the transaction crash scripts (sourced): a fresh folder that is
# also the configuration folder, a DIRECT file "DI" with K1..K4 and an
# empty log "TL" kept in start/, and the state of DI's keys K1, K2, K3 and
# K5 as lines "Kn=value". Expects $vellum set to an absolute path.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-txn-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
export VELLUM_CONFIG_DIR="$dir"
printf 'CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n' > IPLINPUT.TXT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

# TXN_FILE_SIZE 0 makes DI a large-format file.
printf '%s\n' "DIRECT \"DI\",6,${TXN_FILE_SIZE:-20},20" 'TEXT "TL"' 'OPEN (1)"DI"' \
  'WRITE (1,KEY="K1")"old1"; WRITE (1,KEY="K2")"old2"; WRITE (1,KEY="K3")"old3"; WRITE (1,KEY="K4")"old4"' \
  'CLOSE (1)' | "$vellum" > setup.txt 2>&1 || fail "setup" setup.txt
mkdir start && cp DI TL start/

cat > state.in <<'END'
10 OPEN (1)"DI"
20 READ (1,KEY="K1",DOM=30)A$; PRINT "K1=",A$
30 READ (1,KEY="K2",DOM=40)A$; PRINT "K2=",A$
40 READ (1,KEY="K3",DOM=50)A$; PRINT "K3=",A$
50 READ (1,KEY="K5",DOM=60)A$; PRINT "K5=",A$
60 END
RUN
END
state() { "$vellum" < state.in 2>&1 | sed 's/^>*//' | grep '^K'; }
# Back to the files as they were before the transaction.
restart() { rm -f DI TL Master.Log && cp start/DI start/TL .; }
before=$(printf 'K1=old1\nK2=old2\nK3=old3')
committed=$(printf 'K1=new1\nK3=new3\nK5=ins5')
