#!/usr/bin/env bash
# Installs, builds and runs every test: the back end in the normal build, the back end again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the page's script modules under Node, then
# the window end to end (Xvfb, WebKitWebDriver and the built executable).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMORIN_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -L backend --output-on-failure -j"$jobs"

node --test tests/web/
# Each window test starts a window with its web and network processes: a few at a time keep a
# loaded machine from stretching their waits.
node --test --test-concurrency=4 tests/e2e/
