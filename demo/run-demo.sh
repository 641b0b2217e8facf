#!/usr/bin/env bash
# The demo: a local publisher (configuration, package, reports) and the launcher against it.
# $1: the build folder. Everything the launcher writes goes under the build folder's demo-home,
# which stands in for the player's home folder.
set -euo pipefail
build=$(cd "${1:?usage: run-demo.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work="$build/demo"
home="$build/demo-home"
port=${CVN_DEMO_PORT:-18080}
rm -rf "$work" "$home"
mkdir -p "$work/game" "$home/Desktop" "$home/Downloads"

# The game package: a tiny "game" whose executable says what it was started with.
cat > "$work/game/cvn.exe" <<'GAME'
#!/bin/sh
echo "Corvane game started with: $*"
GAME
chmod +x "$work/game/cvn.exe"
echo "Welcome to Corvane." > "$work/game/readme.txt"
(cd "$work/game" && 7z a -bd -mx=5 "$work/corvane.7z" . >/dev/null)
cp "$here/portal.html" "$work/portal.html"

python3 "$here/publisher.py" --root "$work" --port "$port" --lifetime 600 &
publisher=$!
trap 'kill $publisher 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# The player's download of the launcher, pointed at the local publisher.
launcher="$home/Downloads/cvn_lx.exe"
cp "$build/cvn_lx.exe" "$launcher"
"$build/cvn-res" set "$launcher" \
  "148=http://127.0.0.1:$port/corvaneol/index.php " \
  "154=http://127.0.0.1:$port/log/log" \
  "155=http://127.0.0.1:$port/package/vexa/PCDownloadCfg.json"

echo "demo: starting the launcher (HOME=$home)"
status=0
if [ "${CVN_PRIVATE_DISPLAY:-}" = "1" ]; then
  # Nobody sees this display: once the game is installed, close the window with Escape.
  (cd "$home/Downloads" && HOME="$home" "$launcher") &
  pid=$!
  for _ in $(seq 600); do
    grep -qs "7z decode end2" "$home"/Games/vexa/cvn/cvn/logs/*.log && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  window=$(xdotool search --name '^Corvane$' 2>/dev/null | head -1 || true)
  if [ -n "$window" ]; then
    xdotool windowfocus "$window" key Escape 2>/dev/null || true
  fi
  wait "$pid" || status=$?
else
  echo "demo: close the launcher window (its close button once the game is installed, or Escape)"
  (cd "$home/Downloads" && HOME="$home" "$launcher") || status=$?
fi
echo "demo: the launcher ended with exit code $status"
echo "demo: installation folder:"
(cd "$home/Games/vexa/cvn" && find . -maxdepth 2 | sort | sed 's/^/  /')
echo "demo: log:"
cat "$home"/Games/vexa/cvn/cvn/logs/*.log | sed 's/^/  /'
exit "$status"
