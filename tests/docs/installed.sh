#!/bin/sh
# Runs a page's examples (examples.sh) against the programs as a user gets
# them: the build installed with `cmake --install BUILD --prefix DIR`, which
# puts exactly what ./run.sh builds (the target `programs`) into DIR/bin,
# and nothing of the build tree on PATH. The README's tour runs this way, so
# a program it uses that run.sh does not build fails it.
# Usage: installed.sh CMAKE BUILD-DIR PAGE
set -u
cmake=$1
build=$2
page=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vellum-install-XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.txt" 2>&1 || { cat "$prefix/install.txt"; exit 1; }
sh "$here/examples.sh" "$page" "$prefix/bin"
