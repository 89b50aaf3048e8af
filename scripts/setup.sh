#!/usr/bin/env bash
# Installs every system package the project needs. Safe to run again: present packages are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # crypto, networking, formats, logging
  libsodium-dev libasio-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # GStreamer: libraries and the plug-ins our pipelines and tests use
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  # PNG output of the bridge host
  libpng-dev
  # the C# binding: mono's C# compiler, which brings the mono runtime and class libraries
  mono-mcs
  # network namespaces for multicast tests, and the interop peer's runtime
  iproute2
  # the firewall and capture commands that docs/troubleshooting.md shows (tests/docs runs them)
  nftables ufw tcpdump
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The machine may already carry a Node.js build that bundles npm; take Debian's only when neither is there.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The real libp2p peer for interop tests, at the versions the committed lockfile pins. `npm ci` cannot be
# used: the registry lacks the other platforms' optional QUIC binaries that the lockfile lists.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$root/tests/interop/node_modules/libp2p" ]; then
  (cd "$root/tests/interop" && npm install --no-audit --no-fund)
fi
