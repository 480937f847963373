#!/usr/bin/env bash
# Installs, builds and runs every test: the back end in the normal build, the back end again under
# AddressSanitizer and UndefinedBehaviorSanitizer (a build without the window and the benchmarks,
# which its tests do not use), then the page's script modules under Node, then the window end to
# end (Xvfb, WebKitWebDriver and the built executable).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMORIN_SANITIZE=ON -DVELMORIN_WINDOW=OFF \
  -DVELMORIN_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -L backend --output-on-failure -j"$jobs"

node --test tests/web/
# Each window test starts a window with its web and network processes: a few at a time keep a
# loaded machine from stretching their waits.
node tests/run-tests.mjs tests/e2e 4
