#!/usr/bin/env bash
# Builds the application (through setup.sh) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
exec build/velmorin "$@"
