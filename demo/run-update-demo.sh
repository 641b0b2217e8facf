#!/usr/bin/env bash
# The update demo: release 1 of the demo game is made into an update store with cvn-publish and
# installed by a first start of the launcher; then release 2 (one data file changed in a few
# places, one file added, the game program kept) is published into the same store, and a second
# start updates the game fetching only what changed. It prints the launcher's records of the road
# and the bytes fetched against the package's size. Always on a private display (Xvfb, openbox):
# nothing to watch but the figures.
#
#   demo/run-update-demo.sh BUILD_DIR        (`./run demo --update` builds, then runs this)
#
# CVN_DEMO_WORK: the work folder, emptied first (default: BUILD_DIR/demo-update-run); the demo home
# folder is its home/.
set -euo pipefail

build=$(cd "${1:?usage: run-update-demo.sh BUILD_DIR}" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
work=${CVN_DEMO_WORK:-$build/demo-update-run}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
home=$work/home
store=$work/store
publisher_log=$work/publisher.log

say() { printf '%s update demo: %s\n' "$(date +%T)" "$*"; }
fail() { say "$*" >&2; exit 1; }

for f in deploy/cvn_lx.exe cvn-res cvn-publish demo/demo-x demo/corvane.7z; do
  [ -e "$build/$f" ] || fail "$build/$f is missing: build first (./run demo --update does)"
done
# shellcheck source=demo/demo-lib.sh
. "$here/demo-lib.sh"
demo_check_work
demo_mark_run cvn-update-demo

rm -rf "$work"
mkdir -p "$home/Desktop" "$home/Downloads" "$work/release-1"
touch "$work/.cvn-demo-work"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_DESKTOP_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export no_proxy="127.0.0.1${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}"

mkfifo "$work/xvfb.fifo"
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$work/xvfb.fifo" >"$work/xvfb.log" 2>&1 &
number=""
read -r -t 30 number <"$work/xvfb.fifo" || true
rm -f "$work/xvfb.fifo"
[ -n "$number" ] || fail "Xvfb did not start (see $work/xvfb.log)"
export DISPLAY=":$number"
HOME="$home" openbox --sm-disable >"$work/openbox.log" 2>&1 &
"$build/demo/demo-x" wait-wm 30 || fail "openbox did not start on $DISPLAY (see $work/openbox.log)"

# Release 1: the demo game with 8 MB of game data; release 2 changes 3 places of it and adds a file.
7z x -y -o"$work/release-1" "$build/demo/corvane.7z" >/dev/null
python3 - "$work/release-1" <<'EOF'
import os, random, sys
random.seed(1)
os.makedirs(os.path.join(sys.argv[1], "data"), exist_ok=True)
for i in range(4):
    with open(os.path.join(sys.argv[1], "data", "level%d.pak" % i), "wb") as f:
        f.write(random.randbytes(2 << 20))
EOF
cp -a "$work/release-1" "$work/release-2"
python3 - "$work/release-2" <<'EOF'
import os, random, sys
random.seed(2)
path = os.path.join(sys.argv[1], "data", "level2.pak")
with open(path, "r+b") as f:
    for offset in (100000, 900000, 1700000):
        f.seek(offset)
        f.write(random.randbytes(4096))
with open(os.path.join(sys.argv[1], "data", "patch-notes.txt"), "w") as f:
    f.write("release 2: level 2 mended\n")
EOF

key=$(python3 -c 'import secrets, string; print("".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32)))')
python3 "$here/publisher.py" --port 0 --port-file "$work/publisher.port" --key "$key" --lifetime 3600 \
  --store "$store" --members "$work/members.json" >"$publisher_log" 2>&1 &
publisher=$!
publisher_up() { [ -s "$work/publisher.port" ] || ! kill -0 "$publisher" 2>/dev/null; }
wait_for 30 publisher_up || true
[ -s "$work/publisher.port" ] || fail "the publisher did not start: $(cat "$publisher_log")"
base="http://127.0.0.1:$(cat "$work/publisher.port")"

publish() {  # publish V: release V into the store; the configuration becomes its members
  "$build/cvn-publish" release "$work/release-$1" "$store" --version "$1" --url "$base/store/" >"$work/members.part"
  mv "$work/members.part" "$work/members.json"
  say "published release $1 into $store: $(tr -d '\n' <"$work/members.json")"
}

launcher="$home/Downloads/cvn_lx.exe"
cp "$build/deploy/cvn_lx.exe" "$launcher"
"$build/cvn-res" set "$launcher" \
  "148=$base/corvaneol/index.php " \
  "154=$base/log/log" \
  "155=$base/package/vexa/PCDownloadCfg.json" \
  "157=$key" >/dev/null

log_lines() { cat "$home"/Games/vexa/cvn/cvn/logs/*.log 2>/dev/null || true; }
start_launcher() {  # start_launcher UNTIL: runs the launcher until its log holds UNTIL, then closes it
  local until=$1 pid window
  (cd "$home/Downloads" && HOME="$home" exec "$launcher") >>"$work/launcher.out" 2>>"$work/launcher.err" &
  pid=$!
  logged() { log_lines | grep -qF -- "$until" || ! kill -0 "$pid" 2>/dev/null; }
  wait_for 180 logged || fail "the launcher never logged \"$until\" (its log: $home/Games/vexa/cvn/cvn/logs)"
  kill -0 "$pid" 2>/dev/null || fail "the launcher ended before it logged \"$until\""
  window=$(xdotool search --name '^Corvane$' 2>/dev/null | head -1 || true)
  # Escape in the launcher window closes it, as its close button does.
  [ -z "$window" ] || xdotool windowactivate --sync "$window" key Escape 2>/dev/null || true
  ended() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for 30 ended || kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

publish 1
say "first start: the launcher installs release 1 from its package"
start_launcher "7z decode end2"
publish 2
say "second start: the launcher updates to release 2"
start_launcher "update move-in end"

say "the launcher's records of the update:"
log_lines | grep -E "update to version|update by pieces|update move-in|removed the package" | sed 's/^/    /'
package=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["packageName"])' "$work/members.json")
package_size=$(stat -c %s "$store/$package")
fetched=$(log_lines | sed -n 's/.*update by pieces: fetched \([0-9]*\) bytes.*/\1/p' | tail -1)
[ -n "$fetched" ] || fail "the launcher did not update by pieces"
cmp -s "$work/release-2/data/level2.pak" "$home/Games/vexa/game/data/level2.pak" ||
  fail "the game folder does not hold release 2's level2.pak"
say "fetched $fetched bytes for release 2 against its package's $package_size bytes" \
  "($(python3 -c "print('%.1f' % (100 * $fetched / $package_size))") %)"
