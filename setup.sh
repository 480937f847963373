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
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver xvfb xauth
  librsvg2-bin desktop-file-utils appstream x11-utils libxtst-dev
  python3
)
# Node.js 18.19 or later. It may come from elsewhere (a machine's own Node 20 with its npm); where
# there is none, Debian's own (18.20 on Debian 12) with its npm. Debian's build keeps the headers
# that compiling better-sqlite3 needs in libnode-dev.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm libnode-dev)
elif dpkg-query -W -f='${Version}' nodejs 2>/dev/null | grep -q dfsg; then
  packages+=(npm libnode-dev)
fi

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

if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 18 || (a === 18 && b >= 19) ? 0 : 1)'; then
  echo "setup.sh: Node.js $(node --version) is too old: the page's build and tests need 18.19 or later" >&2
  exit 1
fi

# The page's build and test packages, from the committed lock file: the CMake build bundles the page
# with esbuild and takes its fonts from the font packages, so this runs before it. better-sqlite3
# compiles its native part from source against the running Node's own headers (no download: not
# of a prebuilt binary, not of the headers). Debian's node-gyp runs Debian's gyp module, which only
# Debian's python3 has, whatever python3 comes first on PATH. Skipped when the installed tree
# matches the lock file and was built for the running Node.
node_prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
if [ -f "$node_prefix/include/node/node.h" ]; then export npm_config_nodedir="$node_prefix"; fi
export npm_config_build_from_source=true
if [ -x /usr/bin/python3 ]; then export PYTHON=/usr/bin/python3; fi
stamp=$(cat package-lock.json; node -p '`node ${process.execPath} ${process.version} ${process.versions.modules}`')
if [ "$stamp" != "$(cat node_modules/.velmorin-lock 2>/dev/null)" ]; then
  npm ci --no-audit --no-fund
  printf '%s' "$stamp" > node_modules/.velmorin-lock
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
