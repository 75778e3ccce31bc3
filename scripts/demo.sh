#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs a demonstration
# on this machine with no station attached: a local sync server over HTTPS,
# a virtual station, and KSSService in the console. The station shows its
# pass code, gets registered on the server's page, becomes ready, and a key
# syncs to "Sync done.". Press Enter to end (end of input ends it too).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
bin=$root/build/release

demo=$(mktemp -d /tmp/kss-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$demo"
}
trap cleanup EXIT

# Everything the demo writes stays in its own folder.
export KSS_MACHINE_DB=$demo/machine.db KSS_USER_DB=$demo/user.db KSS_MACHINE_KEY=$demo/machine.key
export KSS_RUNTIME_DIR=$demo/run KSS_STATION_DIR=$demo/stations TMPDIR=$demo/tmp/
mkdir -p "$KSS_RUNTIME_DIR" "$KSS_STATION_DIR" "$TMPDIR"
# A station retries its registration every two minutes or so; the demo runs
# the system's clock ten times faster so that nobody waits for it.
export KSS_TIME_SCALE=${KSS_TIME_SCALE:-10}

say() { printf '\033[1;34m[demo]\033[0m %s\n' "$*"; }

# 1. The sync server, over HTTPS with a certificate made for this run.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -days 1 -keyout "$demo/key.pem" -out "$demo/cert.pem" >/dev/null 2>&1
export KSS_CA_FILE=$demo/cert.pem
python3 tools/sync-server/kss-sync-server --cert "$demo/cert.pem" --key "$demo/key.pem" \
  --log "$demo/server.log" > "$demo/server.out" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$demo/server.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/server.out")
say "sync server at $url (request log: $demo/server.log)"

# 2. Point the configuration at it: value URL of server 01.
python3 - "$KSS_MACHINE_DB" "$url" <<'PY'
import os, sqlite3, sys
db, url = sys.argv[1], sys.argv[2]
c = sqlite3.connect(db)
c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE IF NOT EXISTS reg_keys(path TEXT PRIMARY KEY)")
c.execute("CREATE TABLE IF NOT EXISTS reg_values(key TEXT, name TEXT, type INTEGER, data BLOB, PRIMARY KEY(key, name))")
base = "SOFTWARE\\Kavex\\KSSController"
for k in ["SOFTWARE", "SOFTWARE\\Kavex", base, base + "\\Servers", base + "\\Servers\\01"]:
    c.execute("INSERT OR IGNORE INTO reg_keys VALUES(?)", (k,))
c.execute("INSERT OR REPLACE INTO reg_values VALUES(?,?,1,?)", (base + "\\Servers\\01", "URL", (url + "\0").encode("utf-16-le")))
c.commit()
PY

# 3. A virtual station with two plugs; commands reach it through a FIFO.
mkfifo "$demo/station.in"
"$bin/tools/kss-station-sim" --serial 0001 --plugs 2 < "$demo/station.in" > "$demo/station.out" 2>&1 &
pids+=($!)
exec 7> "$demo/station.in"
say "virtual station at $KSS_STATION_DIR; its display and plugs are shown as [station] lines"
tail --pid=$$ -n +1 -f "$demo/station.out" | grep --line-buffered -E 'display:|plug [0-9]:' | sed -u 's/^/[station] /' &
pids+=($!)

# 3b. The tray: KSSController as a client of the service, when there is a
# display to show it on.
if [ -x "$bin/desktop/KSSController" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$demo/xdg}
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    ( sleep 1; exec "$bin/desktop/KSSController" /client ) > "$demo/tray.out" 2>&1 &
    pids+=($!)
    say "the tray (KSSController /client) shows the station's icon; right-click it for the menu, double-click for the list"
  else
    say "no display: the tray is not shown. To see it, run this script in a desktop session, or look at the"
    say "screenshots in docs/desktop (made by: KSS_TEST_ARTEFACTS=/tmp/shots ctest --preset debug -R 'Desktop\.')"
  fi
fi

# 4. The orchestration runs beside KSSService and narrates.
(
  code=""
  for _ in $(seq 300); do
    code=$(sed -n 's/.*display: "Pass Key: | \([A-Z0-9]\{6\}\)".*/\1/p' "$demo/station.out" | tail -1)
    [ -n "$code" ] && break; sleep 0.1
  done
  if [ -z "$code" ]; then say "the station never showed a pass code"; exit 1; fi
  say "the station shows pass code $code; it will offer it to the server at its next registration attempt ..."
  for _ in $(seq 600); do
    curl -s --cacert "$demo/cert.pem" "$url/control/state" | grep -q "\"code\": *\"$code\"" && break
    sleep 0.2
  done
  say "the server's page ($url/) lists $code as pending: registering it there, with location \"Demo lab\" ..."
  curl -s --cacert "$demo/cert.pem" -X POST -H 'Content-Type: application/json' \
    -d "{\"code\":\"$code\",\"location\":\"Demo lab\"}" "$url/control/register" >/dev/null
  for _ in $(seq 600); do grep -q 'display: "Demo lab | Ready."' "$demo/station.out" && break; sleep 0.1; done
  say "the station is registered and ready; inserting a key into plug 1 ..."
  echo "insert 1" >&7
  for _ in $(seq 600); do grep -q 'sync result: finished' "$demo/station.out" && break; sleep 0.1; done
  say "the key synced (Sync done.); pulling it out ..."
  echo "pull 1" >&7
  sleep 1
  say "done. Press Enter to end KSSService."
) &
pids+=($!)

# 5. The service in the console, with activity logging.
if [ -t 0 ]; then
  "$bin/service/KSSService" /console /diag 1 /log "$demo/KSSController.log" || true
else
  # No terminal: end once the orchestration has finished.
  orchestrator=${pids[-1]}
  ( wait "$orchestrator" 2>/dev/null; while kill -0 "$orchestrator" 2>/dev/null; do sleep 0.2; done; sleep 1; echo ) |
    "$bin/service/KSSService" /console /diag 1 /log "$demo/KSSController.log" || true
fi
echo quit >&7
