# Sourced by scripts/test and scripts/bench: a throwaway PostgreSQL 15 cluster with pgvector,
# password-checked and listening on loopback only, in a temporary folder.
#   pg_start   starts it and exports ZINDO_TEST_PG_URL
#   pg_stop    stops it and removes the folder (safe to call twice; callers trap it on EXIT)
# A run that was killed cannot trap: pg_start first removes the clusters of runs that are gone
# (each folder names the shell that made it), so killed runs do not fill the disk over time.

PGBIN=/usr/lib/postgresql/15/bin
pgdir=""
pgpid=""

pg_stop() {
  [ -n "$pgdir" ] || return 0
  # Stop the server by its own pid (the postmaster's, not the runuser wrapper's).
  local pid=""
  [ -f "$pgdir/data/postmaster.pid" ] && pid=$(head -n1 "$pgdir/data/postmaster.pid")
  [ -n "$pid" ] || pid=$pgpid
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  [ -n "$pgpid" ] && wait "$pgpid" 2>/dev/null || true
  rm -rf "$pgdir"
  pgdir=""
  pgpid=""
}

pg_free_port() {
  python3 - <<'PY' 2>/dev/null || echo 55432
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

# pg_stop_server DATA: stops the postmaster of DATA if one still runs there.
pg_stop_server() {
  local pid=""
  [ -f "$1/postmaster.pid" ] && pid=$(head -n1 "$1/postmaster.pid")
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ] || return 0
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 50); do [ -d "/proc/$pid" ] || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# Clusters whose making shell no longer runs. /proc is asked rather than kill -0, which fails
# on another user's live process as if it were gone.
pg_reap_stale() {
  local d owner
  for d in /tmp/zindo-test-pg.*; do
    [ -f "$d/owner" ] || continue
    owner=$(cat "$d/owner" 2>/dev/null)
    [ -n "$owner" ] && [ ! -d "/proc/$owner" ] || continue
    pg_stop_server "$d/data"
    rm -rf "$d" 2>/dev/null || true
  done
}

pg_run() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

pg_start() {
  pg_reap_stale
  pgdir=$(mktemp -d /tmp/zindo-test-pg.XXXXXX)
  chmod 755 "$pgdir"
  echo $$ >"$pgdir/owner"
  local pass port
  pass=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  printf '%s\n' "$pass" >"$pgdir/pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres "$pgdir"; fi
  pg_run "$PGBIN/initdb" --no-sync -D "$pgdir/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$pgdir/pwfile" >"$pgdir/initdb.log" 2>&1 || { cat "$pgdir/initdb.log"; return 1; }
  rm -f "$pgdir/pwfile"
  port=$(pg_free_port)
  pg_run "$PGBIN/postgres" -D "$pgdir/data" -c listen_addresses=127.0.0.1 -p "$port" \
    -k "$pgdir" -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
    -c max_connections=300 >"$pgdir/postgres.log" 2>&1 &
  pgpid=$!
  for _ in $(seq 100); do
    if "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$port"; then break; fi
    sleep 0.1
  done
  "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$port" || { cat "$pgdir/postgres.log"; return 1; }
  export ZINDO_TEST_PG_URL="postgres://postgres:${pass}@127.0.0.1:${port}/postgres"
}
