#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs every test with CTest.
# With clang present, the parsers' fuzz targets are built in build-fuzz/ and given a short run
# first; the main suite runs last, so its summary closes the output.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"

status=0
if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DQUORVEL_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j "$jobs"
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" || status=1
fi

ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit $status
