#!/usr/bin/env bash
# What the sources may include, and which library builds them (ARCHITECTURE.md, "What may include
# what"). Run by `./run test`'s lint step; `scripts/check-layers.sh [ROOT]` prints every violation
# and exits 1 when there is one.
#
# 1. Layers. A file under src/ includes ("...", rooted at src/) only its own layer and the layers
#    below it; nothing runs sideways or back up:
#      platform          platform
#      platform/display  platform, platform/display
#      util              platform, util
#      net               platform, util, net
#      core              platform, util, net, core
#      uninstaller       platform, util, net, core, uninstaller
#      app               all of them
#    The programs that link cvn_core alone (fuzz/, tools/cvn-res/, tests/net_probe.cpp) include
#    what the uninstaller may. A file under src/ outside these folders is a violation too.
# 2. Toolkit headers. Outside src/app/ and src/platform/display/, no file of src/, fuzz/,
#    tools/cvn-res/ or tests/net_probe.cpp includes (<...>) GTK, GDK, GdkPixbuf, WebKit, JavaScriptCore, libsoup, cairo,
#    Pango, HarfBuzz, ATK, GObject (<glib-object.h>, <gobject/...>), epoxy, X11 or xcb. GLib and
#    GIO themselves (<glib.h>, <glib/...>, <gio/...>) only in src/platform/: the registry's
#    Unicode case folding and the desktop's default handler. And the toolkit's own types
#    (Gtk..., Gdk..., WebKit..., cairo_t, Display*, XEvent, GObject) are named only in
#    src/platform/display/: the application talks to the platform layer's own types.
# 3. Libraries. CMakeLists.txt builds every source of src/app/ and src/platform/display/ into
#    `cvn`, every other source of src/ into `cvn_core`; the two programs' mains
#    (src/app/main.cpp, src/uninstaller/main.cpp) into neither.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

failures=0
fail() {  # fail FILE:LINE MESSAGE
  echo "check-layers: $1: $2" >&2
  failures=$((failures + 1))
}

# The layer of a path below the repository's root, or nothing.
layer_of() {
  case "$1" in
    src/platform/display/*) echo display ;;
    src/platform/*) echo platform ;;
    src/util/*) echo util ;;
    src/net/*) echo net ;;
    src/core/*) echo core ;;
    src/uninstaller/*) echo uninstaller ;;
    src/app/*) echo app ;;
    fuzz/* | tools/cvn-res/* | tests/net_probe.cpp) echo core-program ;;
  esac
}

declare -A allowed=(
  [platform]="platform"
  [display]="platform display"
  [util]="platform util"
  [net]="platform util net"
  [core]="platform util net core"
  [uninstaller]="platform util net core uninstaller"
  [core-program]="platform util net core uninstaller"
  [app]="platform display util net core uninstaller app"
)

toolkit='^(gtk|gdk|gdk-pixbuf|webkit2?|JavaScriptCore|jsc|libsoup|cairo|pango|harfbuzz|atk|gobject|epoxy|X11|xcb)([/.-]|$)|^glib-object\.h$'
glib='^(glib|gio)([/.]|$)'

check_file() {  # check_file PATH
  local file=$1 from line number text header target to
  from=$(layer_of "$file")
  if [ -z "$from" ]; then
    fail "$file" "outside the layer folders (src/app, src/core, src/net, src/platform, src/uninstaller, src/util)"
    return
  fi
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      header=${BASH_REMATCH[1]}
      target=src/$header
      if [ ! -f "$target" ]; then
        # Beside the including file (fuzz/, tools/): only src/ is layered.
        [ -f "$(dirname "$file")/$header" ] && [ "${file#src/}" = "$file" ] && continue
        fail "$file:$number" "\"$header\" is no path below src/"
        continue
      fi
      to=$(layer_of "$target")
      if [[ " ${allowed[$from]} " != *" $to "* ]]; then
        fail "$file:$number" "\"$header\" ($to) is not below $from"
      fi
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      if [ "$from" = app ] || [ "$from" = display ]; then
        continue
      elif [[ $header =~ $toolkit ]]; then
        fail "$file:$number" "<$header> outside src/app/ and src/platform/display/"
      elif [[ $header =~ $glib ]] && [ "$from" != platform ]; then
        fail "$file:$number" "<$header> outside src/platform/"
      fi
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
}

while IFS= read -r -d '' file; do
  check_file "${file#./}"
done < <(find src fuzz tools/cvn-res tests/net_probe.cpp -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

while IFS= read -r line; do
  fail "${line%%:*}:$(cut -d: -f2 <<<"$line")" "a toolkit type outside src/platform/display/"
done < <(grep -rn -E '\b(Gtk|Gdk|WebKit|cairo_t|Display\s*\*|XEvent|GObject)' --include='*.h' --include='*.cpp' src |
  grep -v '^src/platform/display/' || true)

# The sources a library lists in CMakeLists.txt: `add_library(NAME STATIC` up to its `)`.
library_sources() {  # library_sources NAME
  awk -v start="add_library($1 STATIC" '
    index($0, start) == 1 { inside = 1; next }
    inside { for (i = 1; i <= NF; i++) { word = $i; sub(/\)$/, "", word); if (word ~ /^src\//) print word }
             if ($0 ~ /\)/) exit }' CMakeLists.txt
}
display_sources=$(library_sources cvn)
core_sources=$(library_sources cvn_core)
while IFS= read -r -d '' file; do
  file=${file#./}
  case "$file" in
    src/app/main.cpp | src/uninstaller/main.cpp) continue ;;
    src/app/* | src/platform/display/*) want=cvn list=$display_sources ;;
    *) want=cvn_core list=$core_sources ;;
  esac
  grep -qxF "$file" <<<"$list" || fail "$file" "not among the sources of $want in CMakeLists.txt"
done < <(find src -type f -name '*.cpp' -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures violation(s)" >&2
  exit 1
fi
