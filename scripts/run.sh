#!/usr/bin/env bash
# Sets up (first time) and starts Tovrane as a desktop app on http://127.0.0.1:5100.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/tovrane ]; then scripts/setup.sh; else scripts/build.sh; fi
export TOVRANE_DATA_DIR="${TOVRANE_DATA_DIR:-$HOME/.local/share/Tovrane}"
exec build/tovrane "$@"
