#!/usr/bin/env bash
# A private, throw-away PostgreSQL cluster for tests and benchmarks.
#
#   private_pg.sh start DIR [PORT] initdb in DIR/data, start on 127.0.0.1:PORT
#                                  (a free port when none is given), which
#                                  DIR/port then holds; superuser "vellum",
#                                  trust on loopback only
#   private_pg.sh stop DIR         stop it (DIR stays for the caller to remove)
#
# initdb refuses root, so as root the cluster runs as "nobody" (or the
# "postgres" user when it exists). The socket lives in DIR, never in the
# system's folder. Exit code 3: no PostgreSQL binaries on this machine.
set -euo pipefail

bindir=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/initdb" ] && bindir=$d
done
if [ -z "$bindir" ]; then
  echo "private_pg: no PostgreSQL binaries (initdb, pg_ctl) found" >&2
  exit 3
fi

cmd=${1:-}
dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2; }

as_owner=()
if [ "$(id -u)" = 0 ]; then
  owner=nobody
  id postgres >/dev/null 2>&1 && owner=postgres
  as_owner=(runuser -u "$owner" --)
fi

case "$cmd" in
  start)
    port=${3:-}
    mkdir -p "$dir"
    if [ ${#as_owner[@]} -gt 0 ]; then
      chown "$owner" "$dir"
      chmod 0700 "$dir"
    fi
    cd "$dir"
    "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U vellum --auth=trust --locale=C.UTF-8 -E UTF8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Without a port, try free-looking ones until the server binds one.
    for try in 1 2 3 4 5 6 7 8; do
      p=${port:-$((20000 + RANDOM % 30000))}
      if "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $p -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40" start \
        >/dev/null; then
        echo "$p" >"$dir/port"
        exit 0
      fi
      [ -n "$port" ] && break
    done
    cat "$dir/server.log" >&2
    exit 1
    ;;
  stop)
    cd "$dir" 2>/dev/null || exit 0
    [ -d "$dir/data" ] || exit 0
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start DIR PORT | stop DIR" >&2
    exit 2
    ;;
esac
