#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 ${CTEST_EXCLUDE:+-LE "$CTEST_EXCLUDE"})
}

echo "== tests"
run_suite build
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# intercept_tls_get_addr=0: the sanitizer runtime of GCC up to 13 can crash its own leak check on
# a dynamic TLS block (the GL driver's) that starts 16 bytes into a page. The programs that load
# the driver set it themselves; here it reaches every program a test starts. Leaks still fail.
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 run_suite build-asan -DVELTRANO_SANITIZE=address -DVELTRANO_BUILD_BENCH=OFF
echo "== tests under ThreadSanitizer"
# The window tests drive a GL driver that ThreadSanitizer cannot see into.
CTEST_EXCLUDE=window TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan -DVELTRANO_SANITIZE=thread -DVELTRANO_BUILD_BENCH=OFF
echo "== all tests passed"
