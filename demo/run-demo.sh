#!/usr/bin/env bash
# shellcheck disable=SC2317  # functions below called only through wait_for or the exit trap
# The demo: a local publisher (configuration, package, portal page, report checks) and a copy of
# the launcher pointed at it, run with a demo home folder inside the build folder.
#
#   demo/run-demo.sh BUILD_DIR [--self-update]     (`./run demo [--self-update]` builds, then runs this)
#
# --self-update: the publisher also offers a launcher of build 2 in its signed configuration
# (member "launcher"); the player's copy, build 1, downloads it, checks it, puts it in place of
# the installed copy and becomes it before its window opens. The road then goes on as without it,
# and the demo ends by printing the installed launcher's build and the log's records of the update.
#
# With a usable X display the launcher opens there and you play the road yourself: watch the
# download and install, press START GAME on the page, see the game's window. Without one (or with
# CVN_DEMO_HEADLESS=1) it runs on a private Xvfb with openbox and drives the road by itself: it
# waits for the install, clicks the page's start button, takes screenshots and prints their paths,
# the reports the publisher received and the launcher's exit code. Either way it ends by itself
# (with a display: when the launcher and the game have ended) and leaves no process behind.
#
# Optional settings:
#   CVN_DEMO_WORK       the work folder, emptied first (default: BUILD_DIR/demo-run); the demo
#                       home folder is its home/, the screenshots its screenshots/
#   CVN_DEMO_THROTTLE   the package's rate in bytes/s (default 50000 with a display, 100000 without)
#   CVN_DEMO_HEADLESS   1: drive the road on a private display even when there is one
#   CVN_DEMO_GAME_SECONDS  without a display, the game closes itself after this many seconds (6)
#   CVN_DEMO_TAMPER     1: the publisher serves its configuration changed after signing, and the
#                       launcher (which carries the publisher's key) refuses to start: the demo
#                       shows the refusal from the launcher's log and ends
#
# The publisher signs its configuration with a minisign key pair made for this run (in the work
# folder, no password); the launcher copy carries the public key as resource string 172.
set -euo pipefail

build=$(cd "${1:?usage: run-demo.sh BUILD_DIR [--self-update]}" && pwd -P)
self_update=0
case "${2:-}" in
  "") ;;
  --self-update) self_update=1 ;;
  *) echo "usage: run-demo.sh BUILD_DIR [--self-update]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd -P)
work=${CVN_DEMO_WORK:-$build/demo-run}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
home=$work/home
shots=$work/screenshots
publisher_log=$work/publisher.log
game_record=$work/game-command-line.txt
# The portal view's place in the launcher window: the page's coordinates plus this.
view_x=524
view_y=140

say() { printf '%s demo: %s\n' "$(date +%T)" "$*"; }
fail() { say "$*" >&2; exit 1; }

for f in deploy/cvn_lx.exe cvn-res demo/demo-x demo/corvane.7z; do
  [ -e "$build/$f" ] || fail "$build/$f is missing: build first (./run demo does)"
done
command -v minisign >/dev/null || fail "minisign is missing: scripts/install-deps.sh installs it"
tamper=${CVN_DEMO_TAMPER:-0}
# shellcheck source=demo/demo-lib.sh
. "$here/demo-lib.sh"
demo_check_work
demo_mark_run cvn-demo

rm -rf "$work"
mkdir -p "$home/Desktop" "$home/Downloads" "$shots"
touch "$work/.cvn-demo-work"
say "processes of this run carry CVN_DEMO_RUN=$run"

if [ "${CVN_DEMO_HEADLESS:-}" != 1 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  headless=0
  throttle=${CVN_DEMO_THROTTLE:-50000}
else
  headless=1
  throttle=${CVN_DEMO_THROTTLE:-100000}
fi

# Nothing of the player's own settings may reach the demo: the desktop, data and cache folders
# follow the demo home, and the publisher is reached directly.
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_DESKTOP_DIR
export no_proxy="127.0.0.1${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}"

if [ "$headless" = 1 ]; then
  # A private screen with a window manager; nobody sees it, so the game closes itself.
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  mkfifo "$work/xvfb.fifo"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$work/xvfb.fifo" >"$work/xvfb.log" 2>&1 &
  number=""
  read -r -t 30 number <"$work/xvfb.fifo" || true
  rm -f "$work/xvfb.fifo"
  [ -n "$number" ] || fail "Xvfb did not start (see $work/xvfb.log)"
  export DISPLAY=":$number"
  HOME="$home" openbox --sm-disable >"$work/openbox.log" 2>&1 &
  "$build/demo/demo-x" wait-wm 30 || fail "openbox did not start on $DISPLAY (see $work/openbox.log)"
  export CVN_DEMO_GAME_SECONDS=${CVN_DEMO_GAME_SECONDS:-6}
  say "no display to show the launcher on: driving the road on a private one ($DISPLAY)"
else
  unset CVN_DEMO_GAME_SECONDS
fi
export CVN_DEMO_GAME_RECORD=$game_record

# The publisher, with a deployment key of this run and a signing key pair of this run.
key=$(python3 -c 'import secrets, string; print("".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32)))')
minisign -G -W -p "$work/publisher.pub" -s "$work/publisher.key" </dev/null >/dev/null ||
  fail "minisign could not make a key pair in $work"
publisher_key=$(sed -n 2p "$work/publisher.pub")
tamper_flag=()
[ "$tamper" != 1 ] || tamper_flag=(--tamper-config)
# With --self-update the publisher offers build 2 of the launcher: the deployed file with the
# same strings as the player's copy (set below, once the port is known), build number 2, and the
# report "launcher_update" turned on (string 178).
update_flag=()
if [ "$self_update" = 1 ]; then
  cp "$build/deploy/cvn_lx.exe" "$work/cvn_lx-2.exe"
  update_flag=(--launcher "$work/cvn_lx-2.exe" --launcher-build 2)
fi
python3 "$here/publisher.py" --port 0 --port-file "$work/publisher.port" --package "$build/demo/corvane.7z" \
  --throttle "$throttle" --key "$key" --lifetime 3600 --sign-key "$work/publisher.key" "${tamper_flag[@]}" \
  "${update_flag[@]}" >"$publisher_log" 2>&1 &
publisher=$!
publisher_up() { [ -s "$work/publisher.port" ] || ! kill -0 "$publisher" 2>/dev/null; }
wait_for 30 publisher_up || true
[ -s "$work/publisher.port" ] || fail "the publisher did not start: $(cat "$publisher_log")"
base="http://127.0.0.1:$(cat "$work/publisher.port")"
say "publisher on $base (its lines: $publisher_log)"

# The player's download of the launcher (the deployed, stripped file), pointed at the publisher
# with cvn-res.
launcher="$home/Downloads/cvn_lx.exe"
cp "$build/deploy/cvn_lx.exe" "$launcher"
"$build/cvn-res" set "$launcher" \
  "148=$base/corvaneol/index.php " \
  "154=$base/log/log" \
  "155=$base/package/vexa/PCDownloadCfg.json" \
  "157=$key" \
  "172=$publisher_key" >/dev/null
say "the publisher signs its configuration with $work/publisher.key; the launcher carries its public key"
if [ "$self_update" = 1 ]; then
  "$build/cvn-res" set "$work/cvn_lx-2.exe" \
    "148=$base/corvaneol/index.php " \
    "154=$base/log/log" \
    "155=$base/package/vexa/PCDownloadCfg.json" \
    "157=$key" \
    "172=$publisher_key" \
    "176=2" \
    "178=1" >/dev/null
  say "the player's launcher is build $("$build/cvn-res" get "$launcher" 176); the configuration offers build 2"
fi

say "starting the launcher from $home/Downloads (HOME=$home)"
(cd "$home/Downloads" && HOME="$home" exec "$launcher") >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
launcher_runs() { kill -0 "$launcher_pid" 2>/dev/null; }
status=""
launcher_ended() {
  launcher_runs && return 1
  if [ -z "$status" ]; then
    status=0
    wait "$launcher_pid" || status=$?
  fi
}

published() { grep -qsF -- "$1" "$publisher_log"; }
logged() {  # the launcher's log holds this text
  local f
  for f in "$home"/Games/vexa/cvn/cvn/logs/*.log; do
    grep -qsF -- "$1" "$f" && return 0
  done
  return 1
}
launcher_window() { xdotool search --name '^Corvane$' 2>/dev/null | head -1 || true; }
# The installed game's processes.
game_pids() {
  local p exe
  for p in $(marked); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null || true)
    [ "$exe" = "$home/Games/vexa/game/cvn.exe" ] && echo "$p"
  done
  return 0
}
game_ended() { [ -z "$(game_pids)" ]; }

shot_list=()
shot() {  # shot NAME: the whole screen into screenshots/NAME.png
  if "$build/demo/demo-x" shot "$shots/$1.png"; then
    shot_list+=("$shots/$1.png")
  fi
}

drive_failed=""
drive() {
  local window="" page_deadline
  window_shown() { window=$(launcher_window); [ -n "$window" ] || launcher_ended; }
  wait_for 60 window_shown
  if [ -z "$window" ]; then
    drive_failed="the launcher ended before its window appeared"
    return
  fi
  page_deadline=$((SECONDS + 30))  # by then a portal view has asked for its page
  say "the launcher's window is up; the game is being downloaded"

  downloading() { published "package: 50% sent" || published "package: sent" || launcher_ended; }
  wait_for 120 downloading || true
  shot 1-installing

  installed() { logged "7z decode end2" || launcher_ended; }
  if ! wait_for 300 installed || launcher_ended; then
    drive_failed="the install did not finish (see the launcher's log)"
    return
  fi
  say "installed: the window says 下载完成"

  page_shown() { published "portal: page shown" || launcher_ended; }
  page_asked() { published "portal: page served" || launcher_ended || [ "$SECONDS" -ge "$page_deadline" ]; }
  wait_for 60 page_asked || true
  if ! published "portal: page served"; then
    say "this launcher shows no portal page (it has no web view yet): the road ends at the install"
    shot 2-installed
    say "closing the launcher window with Escape"
    timeout 10 xdotool windowfocus "$window" key Escape 2>/dev/null || true
    return
  fi
  if ! wait_for 60 page_shown || launcher_ended; then
    drive_failed="the portal page was asked for but never shown"
    shot 2-page-not-shown
    return
  fi
  local loads=0
  page_loaded() {
    loads=$(grep -c '^report: web_load ' "$publisher_log" || true)
    [ "$loads" -ge 2 ] || launcher_ended
  }
  wait_for 30 page_loaded || true
  shot 2-page-loaded
  local where x y
  where=$(grep -o 'start button at [0-9]*,[0-9]*' "$publisher_log" | tail -1 || true)
  where=${where#start button at }
  x=$((view_x + ${where%,*}))
  y=$((view_y + ${where#*,}))
  say "the page is shown ($loads web_load reports); pressing its start button at $x,$y in the window"
  timeout 10 xdotool mousemove --window "$window" "$x" "$y" click 1 || true

  game_shown() { [ -s "$game_record" ] || { launcher_ended && game_ended; }; }
  if ! wait_for 60 game_shown || [ ! -s "$game_record" ]; then
    drive_failed="the game did not start"
    shot 3-no-game
    return
  fi
  shot 3-game-started
  say "the game is up: $(cat "$game_record")"
}

if [ "$tamper" = 1 ]; then
  # The configuration was changed after signing: the launcher says why in its log and ends
  # with exit code 1, before it writes its files or opens a window.
  say "the publisher serves a tampered configuration: the launcher must refuse it"
  wait_for 120 launcher_ended || fail "the launcher did not end by itself"
  refusal=$(cat "$home"/Games/vexa/cvn/cvn/logs/*.log 2>/dev/null | grep -a "cfg check err:" | tail -1 || true)
  say "the launcher's log: ${refusal:-no cfg check err record}"
  say "the launcher ended with exit code $status"
  [ "$status" = 1 ] && [ -n "$refusal" ] || exit 1
  say "refused as it should be"
  exit 0
fi

if [ "$headless" = 1 ]; then
  drive
  if ! wait_for 60 launcher_ended; then
    say "the launcher is still running; closing its window with Escape"
    window=$(launcher_window)
    [ -z "$window" ] || timeout 10 xdotool windowfocus "$window" key Escape 2>/dev/null || true
    wait_for 30 launcher_ended || true
  fi
  if [ -n "$(game_pids)" ]; then
    say "waiting for the game to close itself (${CVN_DEMO_GAME_SECONDS} s after it started)"
    wait_for $((CVN_DEMO_GAME_SECONDS + 30)) game_ended || say "the game did not close by itself"
  fi
else
  say "the launcher is on your screen ($DISPLAY): watch the download and install, then press"
  say "START GAME on the page (the Patch notes link opens in your browser); Escape closes the launcher"
  say "at any time, its close button once the game is installed"
  tail -n +1 -f "$publisher_log" --pid="$launcher_pid" &
  # A launcher without a portal view asks for no page: say how the road ends then.
  page_deadline=$((SECONDS + 60))
  told=""
  ended_or_told() {
    launcher_ended && return 0
    if [ -z "$told" ] && [ "$SECONDS" -ge "$page_deadline" ] && ! published "portal: page served"; then
      told=1
      say "this launcher shows no portal page (it has no web view yet): close its window once the"
      say "game is installed (its close button, or Escape)"
    fi
    return 1
  }
  wait_for 86400 ended_or_told || true
  if [ -n "$(game_pids)" ]; then
    say "the game's window is open: close it to end the demo"
    wait_for 86400 game_ended || true
  fi
fi
launcher_ended || true

if [ "${#shot_list[@]}" -gt 0 ]; then
  say "screenshots:"
  printf '  %s\n' "${shot_list[@]}"
fi
say "reports the publisher received (its check of each signature):"
grep '^report: ' "$publisher_log" | sed 's/^report: /  /' || echo "  none"
if [ -s "$game_record" ]; then
  say "the game was started with: $(cat "$game_record")"
fi
if [ -s "$work/launcher.err" ]; then
  say "the launcher's standard error:"
  sed 's/^/  /' "$work/launcher.err"
fi
say "the launcher ended with exit code ${status:-unknown}"
if [ "$self_update" = 1 ]; then
  installed_build=$("$build/cvn-res" get "$home/Games/vexa/cvn/cvn_lx.exe" 176 2>/dev/null || echo unknown)
  say "the installed launcher is build $installed_build (string 176 of $home/Games/vexa/cvn/cvn_lx.exe)"
  say "the launcher's log on its own update:"
  cat "$home"/Games/vexa/cvn/cvn/logs/*.log 2>/dev/null | tr -d '\r' |
    grep -a -E ' LOG_INFO (launcher |the failed build|the restored launcher)' | sed 's/^/  /' || true
  [ "$installed_build" = 2 ] || drive_failed=${drive_failed:-"the launcher did not update itself to build 2"}
fi
if [ -n "$drive_failed" ]; then
  say "the road stopped: $drive_failed"
  exit 1
fi
exit "${status:-1}"
