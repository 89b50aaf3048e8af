#!/usr/bin/env bash
# Installs the system packages and builds, in build/release, what the main job and the install need:
# the plug-in, Tamsel and its host, and the command-line tools. The test command builds the rest (tests,
# benchmarks) in the same folder; `cmake --build build/release` builds everything by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "${JOBS:-$(nproc)}" --target gstp2psrc tamsel tamsel-host p2p-node p2p-ping udp-relay
