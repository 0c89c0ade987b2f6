#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root as dpkg would,
# checks what a maintainer would check, runs the installed programs, and has
# the installed dispatcher serve a simulated adapter in a private
# KOLVANE_ROOT. Usage: package_test.sh <build dir>
set -euo pipefail
BUILD=$1
BIN=$BUILD/bin
WORK=$(mktemp -d /tmp/kolvane-pkg-XXXXXX)
HPID= KPID=
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  set +e
  [[ -n $KPID ]] && kill -INT "$KPID" 2>/dev/null && wait "$KPID" 2>/dev/null
  if [[ -f $WORK/root/run/tuvaro.lock ]]; then
    pid=$(tr -dc 0-9 <"$WORK/root/run/tuvaro.lock")
    [[ -n $pid ]] && kill "$pid" 2>/dev/null
  fi
  [[ -n $HPID ]] && kill "$HPID" 2>/dev/null && wait "$HPID" 2>/dev/null
  fusermount3 -u -z "$WORK/root/run/hidsim/fs" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
# Waits up to 20 s for a command to succeed.
wait_for() { for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

echo "== package"
cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
DEB=$(ls "$WORK"/out/kolvane_*.deb)
dpkg-deb -I "$DEB"

echo "== control data"
mkdir -p "$WORK/control" "$WORK/scratch"
dpkg-deb -e "$DEB" "$WORK/control"
dpkg-deb -x "$DEB" "$WORK/scratch"
grep -q '^Depends:.*libc6' "$WORK/control/control" || fail "shlibdeps did not fill Depends"
grep -qx '/etc/kolvane/kolvane.ini' "$WORK/control/conffiles" || fail "kolvane.ini is not a conffile"
for f in $(cat "$WORK/control/conffiles"); do [[ -f $WORK/scratch$f ]] || fail "conffile $f missing"; done
for s in postinst prerm postrm; do sh -n "$WORK/control/$s" || fail "$s does not parse"; done
grep -q 'activate-noawait ldconfig' "$WORK/control/triggers" || fail "no ldconfig trigger"
S=$WORK/scratch
for f in usr/sbin/kolvane usr/sbin/tuvaro usr/sbin/kolvane-reg usr/bin/vspctl usr/bin/kolvanectl \
         usr/bin/kolvane-tty-run usr/lib/kolvane/libkolvane-tty.so usr/lib/kolvane/plugins/skarnel.so \
         usr/lib/kolvane/plugins/ombrix.so usr/lib/systemd/system/tuvaro.service usr/lib/systemd/system/kolvane.service \
         usr/lib/udev/rules.d/60-kolvane.rules usr/include/dravik/vspapi.h usr/share/man/man5/kolvane.ini.5.gz; do
  [[ -e $S/$f ]] || fail "$f is not in the package"
done
ls "$S"/usr/lib/*/libdravik.so.1 >/dev/null || fail "libdravik.so.1 is not in the package"
! readelf -d "$S/usr/sbin/kolvane" | grep -q 'R\(UN\)\?PATH' || fail "kolvane carries an RPATH"

grep -qx 'ExecStart=/usr/sbin/kolvane -conf "/etc/kolvane/kolvane.ini"' "$S/usr/lib/systemd/system/kolvane.service" \
  || fail "kolvane.service does not start the packaged program: $(grep ExecStart "$S/usr/lib/systemd/system/kolvane.service")"

echo "== installed programs"
export LD_LIBRARY_PATH=$(dirname "$(ls "$S"/usr/lib/*/libdravik.so.1)")
VERSION=$(dpkg-deb -f "$DEB" Version)
for p in usr/sbin/kolvane usr/sbin/tuvaro usr/sbin/kolvane-reg usr/bin/vspctl usr/bin/kolvanectl; do
  out=$("$S/$p" --version 2>&1) || fail "$p --version failed: $out"
  [[ $out == *"$VERSION"* ]] || fail "$p --version says '$out', not $VERSION"
  echo "$p: $out"
done

echo "== lintian"
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$DEB" 2>&1 | grep -v 'running with root privileges' | tee "$WORK/lintian.log" || true
  ! grep -q '^E:' "$WORK/lintian.log" || fail "lintian reports errors"
else
  echo "lintian not installed: skipped"
fi

echo "== the installed dispatcher serves a simulated adapter"
export KOLVANE_ROOT=$WORK/root
mkdir -p "$KOLVANE_ROOT"
"$BIN/hidsim" >"$WORK/hidsim.out" 2>&1 &
HPID=$!
wait_for "$BIN/hidsim-ctl" ping || fail "hidsim did not start"
NODE=$("$BIN/hidsim-ctl" plug adapter | awk '{print $2}')
sed -e "s|^logfile=.*|logfile=$WORK/kolvane.log|" -e 's|^priority=.*|priority=idle|' \
    "$S/etc/kolvane/kolvane.ini" >"$WORK/kolvane.ini"
"$S/usr/sbin/kolvane" -console -conf "$WORK/kolvane.ini" </dev/null >"$WORK/console.out" 2>&1 &
KPID=$!
wait_for grep -q "is running." "$WORK/kolvane.log" || { cat "$WORK/kolvane.log"; fail "kolvane did not start"; }
[[ -e $KOLVANE_ROOT/dev/COM5 ]] || { cat "$WORK/kolvane.log"; fail "no dev/COM5"; }
/usr/bin/python3 - "$KOLVANE_ROOT/dev/COM5" "$BIN/hidsim-ctl" "$NODE" "$WORK/kolvane.log" <<'PY' || { cat "$WORK/kolvane.log"; fail "no data through the installed programs"; }
import subprocess, sys, time, serial
port = serial.Serial(sys.argv[1], 9600, timeout=10)
# Data before the dispatcher has handled pyserial's purge goes with it.
deadline = time.monotonic() + 20
while "VSP_EVENT_PURGE_RX" not in open(sys.argv[4], errors="replace").read():
    if time.monotonic() > deadline:
        sys.exit("the dispatcher never saw the open's purge")
    time.sleep(0.05)
subprocess.run([sys.argv[2], "adapter-data", sys.argv[3], 'text:"PKG-OK\\r"'], check=True, capture_output=True)
got = port.read(7)
print("application read", got)
sys.exit(0 if got == b"PKG-OK\r" else 1)
PY
kill -INT "$KPID"
wait "$KPID" || true
KPID=
echo "package test passed"
