#!/usr/bin/env bash
# Installs what the build needs, builds Deskwave and runs every test: once
# plainly, then again with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the tests of the components that poll on several threads once more with
# ThreadSanitizer. The plain build's Debian package is installed, checked and
# removed (scripts/check_package.sh). Pass --quick to skip the sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
stage() {
  echo "== $1 ($((SECONDS - stage_start)) s so far)"
}
source ./scripts/stage_times.sh

# Every build compiles through ccache; the plain, sanitizer and fuzz builds
# together need more than its default 5 GB.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-15G}

stage "installing dependencies"
timed "installing dependencies" "./scripts/install-deps.sh"

jobs=$(nproc 2>/dev/null || echo 2)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  timed "building $dir" cmake --build "$dir" -j "$jobs"
  timed "testing $dir" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

stage "plain build and tests"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The Debian package of the plain build: installed, its programs run from
# /usr, then removed again.
stage "Debian package"
timed "package: build, install, check, remove" ./scripts/check_package.sh build

if [ "${1:-}" != "--quick" ]; then
  # Any sanitizer report fails the run.
  stage "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDESKWAVE_SANITIZE=ON -DDESKWAVE_BUILD_BENCHMARKS=OFF

  # ThreadSanitizer cannot be combined with AddressSanitizer: a third build, of
  # the test programs whose components poll and time on several threads (the
  # readers and monitors, the paste pipeline, the terminal path) and of the
  # desktop backend, whose accessibility calls meet another thread's GLib loop.
  stage "ThreadSanitizer build and tests"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDESKWAVE_TSAN=ON -DDESKWAVE_BUILD_BENCHMARKS=OFF \
    >/dev/null
  timed "building build-tsan" \
    cmake --build build-tsan -j "$jobs" --target capture_tests inject_tests terminal_tests agents_tests desktop_tests
  # Every program runs; any failure fails the stage.
  tsan_tests() {
    local failed=0
    for program in capture_tests inject_tests terminal_tests agents_tests; do
      DESKWAVE_TEST=1 "./build-tsan/tests/$program" --gtest_brief=1 || failed=1
    done
    # The desktop tests in their private headless desktop, with the reports
    # inside uninstrumented libraries that tests/desktop/tsan.supp names.
    TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$PWD/tests/desktop/tsan.supp" DESKWAVE_TEST=1 \
      ./tests/desktop/run_in_session.sh ./build-tsan/tests/desktop_tests --gtest_brief=1 || failed=1
    return "$failed"
  }
  timed "testing build-tsan" tsan_tests
fi
stage "done"
