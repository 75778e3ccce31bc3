#!/bin/bash
# Runs KSSService /console confined as its systemd unit confines it, as far
# as that can be done without systemd: no capabilities at all (bounding,
# inheritable, ambient), no new privileges, umask 0077, every system call
# recorded with strace. A virtual station and the local sync server over
# HTTPS; another user (nobody) reads the stations and watches events over
# the request socket, root changes a setting and nobody is refused; the log
# is written. Then every system call the service made is held against the
# unit's filter (@system-service without @privileged, as systemd-analyze
# expands them). What needs systemd itself (the mount namespace of
# ProtectSystem/ProtectHome/PrivateTmp, ProtectProc, the device policy) is
# not reproduced here.
#   scripts/sandbox-check.sh [build dir]      default build/release; as root
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release}" && pwd)
[ "$(id -u)" = 0 ] || { echo "run as root"; exit 2; }
for tool in strace setpriv systemd-analyze openssl python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool"; exit 2; }
done

work=$(mktemp -d /tmp/kss-sandbox.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export KSS_MACHINE_DB=$work/state/machine.db KSS_MACHINE_KEY=$work/state/machine.key
export KSS_RUNTIME_DIR=$work/run KSS_STATION_DIR=$work/stations TMPDIR=$work/log/
export KSS_EVENT_LOG=$work/log/events.log KSS_TIME_SCALE=10
mkdir -p "$work/state" "$KSS_RUNTIME_DIR" "$KSS_STATION_DIR" "$work/log"
chmod 700 "$work/state" "$work/log"
chmod 755 "$KSS_RUNTIME_DIR"

# The sync server over HTTPS, and the configuration pointing at it.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
export KSS_CA_FILE=$work/cert.pem
python3 "$root/tools/sync-server/kss-sync-server" --cert "$work/cert.pem" --key "$work/key.pem" \
    > "$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$url" ] || fail "sync server did not start"
python3 - "$KSS_MACHINE_DB" "$url" <<'PY'
import sqlite3, sys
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
chmod 600 "$KSS_MACHINE_DB"

# A virtual station, there before the service starts.
tail -f /dev/null | "$bin/tools/kss-station-sim" --serial 0001 --plugs 2 > "$work/station.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -n "$(ls "$KSS_STATION_DIR")" ] && break; sleep 0.1; done

# The service, confined.
mkfifo "$work/enter"
(umask 077
 exec strace -f -qq -o "$work/strace.txt" \
     setpriv --bounding-set -all --inh-caps -all --ambient-caps -all --no-new-privs \
     "$bin/service/KSSService" /console /diag 1 < "$work/enter" > "$work/service.out" 2>&1) &
service=$!
pids+=($service)
exec 9>"$work/enter"
for _ in $(seq 300); do grep -q "Hit <Enter>" "$work/service.out" 2>/dev/null && break; sleep 0.1; done
grep -q "Hit <Enter>" "$work/service.out" || { cat "$work/service.out"; fail "the service did not start"; }

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
stations=
for _ in $(seq 600); do
    stations=$(as_nobody "$bin/ctl/kss-ctl" stations 2>&1 || true)
    case "$stations" in 1$'\t'attached*|1$'\t'failed_reg*|1$'\t'ready*) break ;; esac
    sleep 0.1
done
echo "kss-ctl stations (as nobody): $stations"
case "$stations" in 1$'\t'attached*|1$'\t'failed_reg*|1$'\t'ready*) ;; *) cat "$work/service.out"; fail "no station through the request socket" ;; esac
grep -q "Pass Key" "$work/station.out" || grep -q "Pass" "$work/service.out" ||
    echo "note: no pass code seen on the station's display yet"

# Root may change a setting; nobody may not.
"$bin/ctl/kss-ctl" set RegRetryPeriod 300 || fail "root could not change a setting"
[ "$("$bin/ctl/kss-ctl" get RegRetryPeriod)" = 300 ] || fail "the setting did not change"
if as_nobody "$bin/ctl/kss-ctl" set RegRetryPeriod 400 2>/dev/null; then fail "nobody changed a setting"; fi
echo "settings: root changed one, nobody was refused"

# Events reach watchers: root's, and nobody's (whose endpoint lives in its
# own private folder, which the service, without capabilities, can reach
# only through a descriptor handed over the request socket). A station
# reset raises some.
mkdir -p "$work/xdg-nobody" && chown 65534:65534 "$work/xdg-nobody" && chmod 700 "$work/xdg-nobody"
KSS_USER_RUNTIME_DIR=$work/xdg-nobody XDG_RUNTIME_DIR=$work/xdg-nobody \
    as_nobody timeout 8 "$bin/ctl/kss-ctl" --watch > "$work/watch-nobody.out" 2>&1 &
watchers=($!)
timeout 8 "$bin/ctl/kss-ctl" --watch > "$work/watch-root.out" 2>&1 &
watchers+=($!)
sleep 2
"$bin/ctl/kss-ctl" reset
wait "${watchers[@]}" || true
for who in root nobody; do
    echo "kss-ctl --watch (as $who): $(grep -c '^event' "$work/watch-$who.out") events"
done
grep -q '^event' "$work/watch-root.out" || { cat "$work/watch-root.out"; fail "no event reached root's watcher"; }
grep -q '^event' "$work/watch-nobody.out" || fail "no event reached nobody's watcher"

echo >&9
exec 9>&-
wait "$service" || fail "the service ended with $?"
log=$work/log/KSSController.log
[ -f "$log" ] || fail "no log file"
[ "$(stat -c %a "$log")" = 600 ] || fail "log file mode $(stat -c %a "$log")"
grep -q "KSSService stopped." "$log" || fail "the log does not end with the stop"
echo "log: $(wc -l < "$log") lines, mode 600"

# Every system call the service made, against the unit's filter.
python3 - "$work/strace.txt" <<'PY'
import re, subprocess, sys

def expand(group, seen=None):
    seen = set() if seen is None else seen
    out = set()
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", group],
                          capture_output=True, text=True, check=True).stdout
    for line in text.splitlines():
        word = line.strip().split(" ")[0] if line.strip() else ""
        if not word or word.startswith("#") or word == group:
            continue
        if word.startswith("@"):
            if word not in seen:
                seen.add(word)
                out |= expand(word, seen)
        else:
            out.add(word)
    return out

allowed = expand("@system-service") - expand("@privileged")
# Denied by the unit and harmless: SQLite, running as root, gives its -wal
# and -shm files the database's owner (root already) and ignores the
# answer; under the unit the call fails with EPERM.
denied_and_ignored = {"fchown"}
used = {}
started = set()
call = re.compile(r"^(\d+) +(?:<\.\.\. )?([a-z0-9_]+)[( ]")
for line in open(sys.argv[1]):
    m = call.match(line)
    if not m:
        continue
    pid, name = m.group(1), m.group(2)
    # setpriv's own calls come before it runs the service.
    if name == "execve" and "KSSService" in line:
        started.add(pid)
        continue
    if not started:
        continue
    used[name] = used.get(name, 0) + 1
outside = sorted(n for n in used if n not in allowed and n not in denied_and_ignored)
for n in sorted(n for n in used if n in denied_and_ignored):
    print("denied by the filter, its failure ignored by the caller: %s (%d calls)" % (n, used[n]))
print("system calls used: %d distinct" % len(used))
if outside:
    print("FAIL: outside @system-service without @privileged: " + ", ".join(outside))
    sys.exit(1)
print("every one is in @system-service and none in @privileged")
PY
echo "PASS: the service works without capabilities, under umask 0077 and within its system calls"
