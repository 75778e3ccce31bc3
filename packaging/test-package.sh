#!/bin/sh
# The Debian packages built from the tree.
#   test-package.sh lint <build dir>      lintian reports no errors and no
#                                         warnings but initial-upload-closes-no-bugs
#   test-package.sh install <build dir>   dpkg -i places the files, dpkg -r
#                                         removes them and keeps /var/lib/kssc
# Install works on this machine's /usr and /var: it runs as root, or under
# CI=true through sudo, and leaves the machine as it found it. It refuses to
# run where kssc is installed or /var/lib/kssc exists, so it never touches a
# real installation. Exit 77: skipped.
set -eu

mode=$1
build=$2
skip() { echo "SKIPPED: $*"; exit 77; }

case "$mode" in
lint) command -v lintian >/dev/null || skip "lintian is not installed (Debian package lintian)" ;;
install)
    if [ "$(id -u)" = 0 ]; then
        SUDO=
    elif [ "${CI:-}" = true ] && command -v sudo >/dev/null; then
        SUDO="sudo -n"
    else
        skip "installs into this machine's /usr: run as root, or with CI=true and sudo"
    fi
    ;;
*) echo "usage: $0 lint|install <build dir>" >&2; exit 2 ;;
esac
command -v cpack >/dev/null || skip "cpack is not installed"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/kssc-package-XXXXXX")
installed=no
cleanup() {
    if [ "$installed" = yes ]; then
        $SUDO dpkg -P kssc >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$work"/kssc_*.deb)
[ -f "$deb" ] || { echo "FAIL: no kssc package"; exit 1; }
if ls "$work"/*.deb | grep -q tools; then echo "FAIL: simulators packaged"; exit 1; fi

if [ "$mode" = lint ]; then
    dpkg-deb -x "$deb" "$work/root"
    if command -v xmllint >/dev/null; then
        xmllint --noout "$work/root/usr/share/polkit-1/actions/com.kavex.kssc.policy" || { echo "FAIL: policy file"; exit 1; }
    fi
    for page in usr/sbin/KSSService:usr/share/man/man8/KSSService.8.gz usr/bin/kss-ctl:usr/share/man/man1/kss-ctl.1.gz; do
        [ -f "$work/root/${page#*:}" ] || { echo "FAIL: no manual page for ${page%%:*}"; exit 1; }
    done
    # The package is not uploaded to Debian, so its changelog closes no bug.
    lintian --tag-display-limit 0 --suppress-tags initial-upload-closes-no-bugs "$deb" | tee "$work/lintian.log"
    desktop=$(ls "$work"/kssc-desktop_*.deb 2>/dev/null || true)
    if [ -n "$desktop" ]; then
        # A tree configured for a prefix other than /usr puts the autostart
        # entry under <prefix>/etc; packaging/build-deb.sh configures /usr.
        extra=
        grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
            extra=,dir-in-usr-local,file-in-usr-local,file-in-unusual-dir
        lintian --tag-display-limit 0 --suppress-tags "initial-upload-closes-no-bugs$extra" "$desktop" |
            tee -a "$work/lintian.log"
        dpkg-deb -c "$desktop" | grep -q 'usr/share/man/man1/KSSController.1.gz' ||
            { echo "FAIL: no manual page for KSSController"; exit 1; }
    fi
    if grep -q '^[EW]:' "$work/lintian.log"; then echo "FAIL: lintian errors or warnings"; exit 1; fi
    echo "PASS: lintian reports no errors and no warnings"
    exit 0
fi

fail() { echo "FAIL: $*"; exit 1; }

# Only one package test at a time on a machine; dpkg does not wait for its lock.
exec 9>/run/lock/kssc-package-test.lock
flock -w 300 9 || fail "another package test holds the lock"

if dpkg-query -W -f='${Status}' kssc 2>/dev/null | grep -q 'ok installed'; then
    skip "kssc is installed on this machine; not touching it"
fi
[ -e /var/lib/kssc ] && skip "/var/lib/kssc exists on this machine; not touching it"

installed=yes
$SUDO dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

for f in /usr/sbin/KSSService /usr/bin/kss-ctl; do
    [ -x "$f" ] || fail "$f not installed"
done
for f in /usr/lib/systemd/system/KSSController.service /usr/lib/udev/rules.d/70-kss-station.rules \
         /usr/share/polkit-1/actions/com.kavex.kssc.policy /usr/lib/tmpfiles.d/kssc.conf \
         /usr/share/doc/kssc/copyright /usr/share/man/man8/KSSService.8.gz /usr/share/man/man1/kss-ctl.1.gz; do
    [ -f "$f" ] || fail "$f not installed"
done
grep -qx 'ExecStart=/usr/sbin/KSSService' /usr/lib/systemd/system/KSSController.service || fail "unit runs another program"
grep -q 'id="com.kavex.kssc.configure"' /usr/share/polkit-1/actions/com.kavex.kssc.policy || fail "polkit action missing"
[ -L /etc/systemd/system/multi-user.target.wants/KSSController.service ] || fail "service not enabled"
[ "$(stat -c %a /var/lib/kssc)" = 700 ] || fail "/var/lib/kssc is not 0700"
[ "$(stat -c %a /run/kssc)" = 755 ] || fail "/run/kssc is not 0755"
[ -e /usr/bin/kss-station-sim ] && fail "simulator installed"
/usr/sbin/KSSService /help | grep -q '/install' || fail "KSSService does not run"

# What the machine keeps: its settings and the stations' pass keys.
$SUDO sh -c 'echo kept > /var/lib/kssc/machine.key'
$SUDO dpkg -r kssc >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ -e /usr/sbin/KSSService ] && fail "KSSService left after dpkg -r"
[ -e /usr/lib/systemd/system/KSSController.service ] && fail "unit left after dpkg -r"
[ "$($SUDO cat /var/lib/kssc/machine.key)" = kept ] || fail "/var/lib/kssc not kept by dpkg -r"

$SUDO dpkg -P kssc >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
installed=no
[ -e /var/lib/kssc ] && fail "/var/lib/kssc left after purge"
[ -e /etc/systemd/system/multi-user.target.wants/KSSController.service ] && fail "enable link left after purge"
echo "PASS: kssc installs, removes keeping /var/lib/kssc, and purges"
