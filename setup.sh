#!/usr/bin/env bash
# Installs every Debian package that building and testing need, then configures and builds.
# Safe to run again: packages already present are not reinstalled.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake pkg-config
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev libidn2-dev libssl-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver xvfb xauth
  python3
)
# Node.js may come from elsewhere (the machine's own build with npm); take Debian's only when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
