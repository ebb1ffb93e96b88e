#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Veltrano needs, and the
# helpers the program calls: zenity (the key-file picker) and xdg-utils (xdg-open for links).
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libcurl4-openssl-dev libssl-dev openssl curl nlohmann-json3-dev
  libglfw3-dev libimgui-dev libstb-dev libgl-dev fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  xvfb xauth xdotool imagemagick python3 python3-xlib libx11-dev libfaketime
  zenity xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
