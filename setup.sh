#!/usr/bin/env bash
# Installs every Debian package and npm package that building and testing need, then configures
# and builds.
# Safe to run again: packages already present are not reinstalled.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake pkg-config
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev libidn2-dev libssl-dev openssl zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver xvfb xauth
  librsvg2-bin desktop-file-utils appstream x11-utils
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

# The page's build and test packages, from the committed lock file: the CMake build bundles the page
# with esbuild and takes its fonts from the font packages, so this runs before it. better-sqlite3
# compiles its native part against the running Node's own headers, so node-gyp needs no download.
# Skipped when the installed tree already matches the lock file.
node_prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
if [ -f "$node_prefix/include/node/node.h" ]; then export npm_config_nodedir="$node_prefix"; fi
if ! cmp -s package-lock.json node_modules/.velmorin-lock; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.velmorin-lock
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
