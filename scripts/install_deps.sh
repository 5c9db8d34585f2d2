#!/usr/bin/env bash
# The Debian packages the build and the tests need, in one list, and their
# installation: run.sh calls it with `build`, test.sh with `test`.
#
#   scripts/install_deps.sh build   the compiler, CMake and the headers of the
#                                   libraries vellum binds (./run.sh)
#   scripts/install_deps.sh test    that, and what the tests, the benchmarks'
#                                   peers and the PDF checks use (./test.sh)
#
# As root with apt-get it installs what is missing; as another user it
# prints the missing packages and exits 1. Nothing is installed when
# nothing is missing.
set -euo pipefail

want=${1:-}
case $want in
  build | test) ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

# group  how   what                                    package
# `how` tells how to see that a package is there: cmd (a program on PATH),
# file or dir (a path), pkg (dpkg knows it as installed).
DEPS=$(cat <<'EOF'
build cmd  cmake                                   cmake
build cmd  g++                                     g++
build cmd  ninja                                   ninja-build
build cmd  pkg-config                              pkgconf
# The linker: two to three times faster than the default on the test build.
build cmd  ld.lld                                  lld
# Printing: raw and page jobs through the print system, pages as PDF (the
# libraries are bound at run time, the build needs their headers), and the
# face page documents are drawn in.
build file /usr/include/cups/cups.h                libcups2-dev
build file /usr/include/cairo/cairo-pdf.h          libcairo2-dev
build dir  /usr/share/fonts/truetype/dejavu        fonts-dejavu-core
# ODBC-linked files: the driver manager (bound at run time; the header for
# its types).
build pkg  unixodbc                                unixodbc
build pkg  odbcinst                                odbcinst
build pkg  unixodbc-dev                            unixodbc-dev
test  file /usr/include/gtest/gtest.h              libgtest-dev
test  file /usr/include/gmock/gmock.h              libgmock-dev
test  file /usr/include/benchmark/benchmark.h      libbenchmark-dev
# The keyed-file benchmarks' peers.
test  file /usr/include/db.h                       libdb5.3-dev
test  file /usr/include/lmdb.h                     liblmdb-dev
test  file /usr/include/sqlite3.h                  libsqlite3-dev
# The terminal window benchmark's peer.
test  file /usr/include/vterm.h                    libvterm-dev
# The window engine's benchmark peer.
test  file /usr/include/ncurses.h                  libncurses-dev
# ODBC drivers: SQLite and PostgreSQL, PostgreSQL for the private test
# cluster (scripts/private_pg.sh), libpq for the ODBC benchmark's peer.
test  pkg  odbc-postgresql                         odbc-postgresql
test  pkg  libsqliteodbc                           libsqliteodbc
test  pkg  postgresql-15                           postgresql-15
test  pkg  libpq-dev                               libpq-dev
# The PDF checks read documents back (pdfinfo, pdftotext).
test  cmd  pdfinfo                                 poppler-utils
# The front end's end-to-end tests drive a terminal multiplexer.
test  cmd  tmux                                    tmux
EOF
)

need=()
while read -r group how what package; do
  case $group in '' | '#'*) continue ;; esac
  [ "$group" = build ] || [ "$want" = test ] || continue
  case $how in
    cmd) command -v "$what" >/dev/null && continue ;;
    file) [ -f "$what" ] && continue ;;
    dir) [ -d "$what" ] && continue ;;
    pkg) dpkg -s "$what" >/dev/null 2>&1 && continue ;;
  esac
  need+=("$package")
done <<<"$DEPS"

[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2 || true
  apt-get install -y -q "${need[@]}" >&2
else
  echo "missing packages: ${need[*]} (run as root to install them)" >&2
  exit 1
fi
