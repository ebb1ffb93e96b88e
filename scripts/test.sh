#!/usr/bin/env bash
# Builds and runs every test: a normal build, its tests again at chosen uptimes, then the same
# tests under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer.
# Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
run_tests() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 300 "$@")
}
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  run_tests "$dir" -j "$jobs" ${CTEST_EXCLUDE:+-LE "$CTEST_EXCLUDE"}
}

echo "== tests"
run_suite build
# Every test but the window tests again, each test program's steady clock started just under a
# power of two of uptime, so that a test whose sums on a real reading of the clock are rounded at
# some uptime fails here in most runs, not only on a machine that has been up that long. A sum
# across the power is rounded or not by the reading's last bit, hence two starts a few seconds
# under, and one 30 s under for longer waits. Tests with a preload of their own keep it. Most
# tests wait on their fakes more than they compute: two per core.
for start in 1048573.5 4194301.5 2097122; do
  echo "== tests, the steady clock started at $start s"
  LD_PRELOAD="$PWD/build/tests/libsteady_start.so" VELTRANO_TEST_STEADY_START=$start \
    run_tests build -j $((2 * jobs)) -LE window
done
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# intercept_tls_get_addr=0: the sanitizer runtime of GCC up to 13 can crash its own leak check on
# a dynamic TLS block (the GL driver's) that starts 16 bytes into a page. The programs that load
# the driver set it themselves; here it reaches every program a test starts. Leaks still fail.
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 run_suite build-asan -DVELTRANO_SANITIZE=address -DVELTRANO_BUILD_BENCH=OFF
echo "== tests under ThreadSanitizer"
# The window tests drive a GL driver that ThreadSanitizer cannot see into.
CTEST_EXCLUDE=window TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan -DVELTRANO_SANITIZE=thread -DVELTRANO_BUILD_BENCH=OFF
echo "== all tests passed"
