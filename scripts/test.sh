#!/usr/bin/env bash
# Builds and runs the whole test suite (unit, integration, PostgreSQL, browser).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ -z "${TOVRANE_TEST_DATABASE_URL:-}" ]; then
  TOVRANE_TEST_DATABASE_URL="$(scripts/start-postgres.sh || true)"
  export TOVRANE_TEST_DATABASE_URL
fi
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600
