#!/usr/bin/env bash
# Installs a build into a fresh staging prefix and uses it the way a user of the installed files would:
# a small C program built once with pkg-config and once through find_package(Tamsel), run against the
# installed libtamsel.so.0; the installed tamsel-host runs a live pipeline through its own run path;
# and gst-inspect-1.0 finds the installed p2psrc plug-in through the prefix.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

library=$(find "$prefix" -name libtamsel.so.0 -print -quit)
[ -n "$library" ] || fail "libtamsel.so.0 was not installed"
libdir=$(dirname "$library")
echo "library directory: ${libdir#"$prefix"/}"
for f in "$libdir/libtamsel.so" "$libdir/pkgconfig/tamsel.pc" "$libdir/cmake/Tamsel/TamselConfig.cmake" \
         "$libdir/cmake/Tamsel/TamselConfigVersion.cmake" "$prefix/include/tamsel/tamsel.h"; do
  [ -e "$f" ] || fail "missing ${f#"$prefix"/}"
done
for tool in tamsel-host p2p-ping p2p-node; do
  [ -x "$prefix/bin/$tool" ] || fail "missing bin/$tool"
done
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtamsel.so.0 ] || fail "soname is '$soname', expected libtamsel.so.0"

export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_version=$(pkg-config --modversion tamsel)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer/main.c" $(pkg-config --cflags --libs tamsel) \
  -o "$work/consumer-pkgconfig"
LD_LIBRARY_PATH=$libdir "$work/consumer-pkgconfig" >"$work/pkgconfig.out" || fail "pkg-config consumer failed"
[ "$(tail -n 1 "$work/pkgconfig.out")" = "$pc_version" ] ||
  fail "GetDllVersion says '$(tail -n 1 "$work/pkgconfig.out")', tamsel.pc says '$pc_version'"
echo "pkg-config consumer: ok (version $pc_version)"

cmake -S "$here/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer-configure.log" ||
  { cat "$work/consumer-configure.log"; fail "find_package(Tamsel) configure failed"; }
cmake --build "$work/cmake-consumer" >"$work/consumer-build.log" ||
  { cat "$work/consumer-build.log"; fail "find_package(Tamsel) build failed"; }
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/consumer" >"$work/cmake.out" || fail "find_package consumer failed"
cmake_version=$(cat "$work/cmake-consumer/tamsel_version.txt")
[ "$(tail -n 1 "$work/cmake.out")" = "$cmake_version" ] ||
  fail "GetDllVersion says '$(tail -n 1 "$work/cmake.out")', the CMake package says '$cmake_version'"
echo "find_package consumer: ok (version $cmake_version)"

# No LD_LIBRARY_PATH: the installed host finds the installed library by its own run path.
resolved=$(ldd "$prefix/bin/tamsel-host" | sed -n 's/.*libtamsel.so.0 => \([^ ]*\).*/\1/p')
[ "$(realpath "$resolved")" = "$(realpath "$library")" ] || fail "tamsel-host resolves libtamsel.so.0 to '$resolved'"
"$prefix/bin/tamsel-host" --frames 5 --seconds 30 --appsink sink \
  --description "videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink" \
  >"$work/host.out" 2>&1 || { cat "$work/host.out"; fail "installed tamsel-host failed"; }
echo "installed tamsel-host: ok"

plugin_dir=$libdir/gstreamer-1.0
[ -e "$plugin_dir/libgstp2psrc.so" ] || fail "the plug-in file was not installed into $plugin_dir"
GST_REGISTRY=$work/registry.bin GST_PLUGIN_PATH=$plugin_dir gst-inspect-1.0 p2psrc >"$work/inspect.out" 2>&1 ||
  { cat "$work/inspect.out"; fail "gst-inspect-1.0 does not find p2psrc through $plugin_dir"; }
grep -q "Filename.*$plugin_dir/libgstp2psrc.so" "$work/inspect.out" ||
  { cat "$work/inspect.out"; fail "gst-inspect-1.0 found p2psrc elsewhere than in the prefix"; }
echo "gst-inspect-1.0 p2psrc through the prefix: ok"
echo "install_test: all checks passed"
