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
# Most of the suite waits on child programs, vendor fakes' retries and the panel's polls rather
# than computing (a whole pass: about 1,500 s of test time for 360 CPU s), so it runs four times as
# many tests at once as there are cores (a browser test counts as two): on two loaded cores the
# release suite took 318 s against 524 s at twice the cores (bench/README.md).
TEST_JOBS="${TEST_JOBS:-$(( ${JOBS:-$(nproc)} * 4 ))}"
ctest --output-on-failure -j "$TEST_JOBS" --timeout "${TEST_TIMEOUT:-900}"
