#!/usr/bin/env bash
# Builds and runs the whole test suite (unit, integration, PostgreSQL, browser).
set -euo pipefail
cd "$(dirname "$0")/.."
# First run on a fresh machine: install the packages and the browser-test modules first.
if [ ! -f "${BUILD_DIR:-build}/build.ninja" ] || [ ! -d tests/browser/node_modules ]; then
  TOVRANE_SKIP_BUILD=1 scripts/setup.sh
fi
scripts/build.sh
if [ -z "${TOVRANE_TEST_DATABASE_URL:-}" ]; then
  TOVRANE_TEST_DATABASE_URL="$(scripts/start-postgres.sh || true)"
  export TOVRANE_TEST_DATABASE_URL
fi
cd "${BUILD_DIR:-build}"
# Most of the suite waits on child programs, sockets and files rather than computing, so it runs
# twice as many tests at once as there are cores (a browser test counts as two).
TEST_JOBS="${TEST_JOBS:-$(( ${JOBS:-$(nproc)} * 2 ))}"
ctest --output-on-failure -j "$TEST_JOBS" --timeout "${TEST_TIMEOUT:-900}"
