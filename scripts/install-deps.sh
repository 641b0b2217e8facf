#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run the demo.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev curl nlohmann-json3-dev libssl-dev openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxext-dev libxtst-dev libpng-dev zlib1g-dev libcairo2-dev
  p7zip-full nginx-light aria2  # aria2: the parted download's peer in the benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev
  xvfb x11-utils xdotool openbox xauth libglib2.0-bin
  fonts-wqy-microhei
  adwaita-icon-theme  # the message boxes' signs (dialog-warning)
  liblnk-utils desktop-file-utils  # lnkinfo and desktop-file-validate read what the launcher writes on the desktop
  clang libclang-rt-dev
  clang-format-14 clang-tidy-14  # the layout and static checks; Debian 12 keeps them at 14.0.6
  python3
  minisign
  libzstd-dev  # pieces, patches and manifests of updates by pieces (zstd's patch mode)
  zstd casync  # the update benchmark's peers: zstd --patch-from, casync make/extract --seed
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
