#!/usr/bin/env bash
# Takes the phone web app's screenshots at a phone's size (pairing,
# conversation, partial reply, activity, permission card, reconnecting) into
# docs/screenshots/web-app-*.png, by running its end-to-end test against the
# relay and a whole desktop. Builds what the test needs in the build folder first.
#
#   scripts/screenshots.sh [BUILD_DIR]      # default: build
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
"./scripts/install-browser-tools.sh" >/dev/null
[ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDESKWAVE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target web_app_tests

program="$(cd "$build" && pwd)/tests/system/web_app_tests"
mkdir -p docs/screenshots
DESKWAVE_TEST=1 DESKWAVE_SCREENSHOTS="$PWD/docs/screenshots" \
  ./tests/system/run_isolated.sh "$program" --gtest_filter='WebAppTest.*'
ls docs/screenshots
