#!/usr/bin/env bash
# Installs everything the build and the tests need (Debian 12), then builds
# (TOVRANE_SKIP_APT=1 skips the packages, TOVRANE_SKIP_BUILD=1 the build).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
if [ -z "${TOVRANE_SKIP_APT:-}" ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
    $(grep -v '^#' scripts/packages.txt | tr '\n' ' ')
fi
if [ -f tests/browser/package.json ] && command -v npm >/dev/null; then
  (cd tests/browser && npm install --no-audit --no-fund --loglevel=error)
fi
if [ -z "${TOVRANE_SKIP_BUILD:-}" ]; then
  scripts/build.sh
fi
