#!/usr/bin/env bash
# Builds the Debian package from a build directory with cpack, installs it with dpkg -i, uses what it
# installed, removes it with dpkg -r and checks that none of its files is left. Needs root; exits 77
# (skipped) without it.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
package=p2pvideo
work=$(mktemp -d)

fail() { echo "package_test: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: dpkg -i needs root; skipped"
  exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
  fail "$package is already installed on this machine; remove it first (dpkg -r $package)"
fi
cleanup() {
  dpkg -P "$package" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(find "$work/out" -maxdepth 1 -name "${package}_*.deb" -print -quit)
[ -n "$deb" ] || { cat "$work/cpack.log"; fail "cpack made no ${package}_*.deb"; }
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# From dpkg-shlibdeps (the libraries the binaries link) and the declared plug-in package.
for needed in libgstreamer1.0-0 libgstreamer-plugins-base1.0-0 libglib2.0-0 libc6 gstreamer1.0-plugins-base; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed"
done

dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i failed"; }
mapfile -t files < <(dpkg -L "$package" | while read -r f; do [ -d "$f" ] || echo "$f"; done)
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in "/usr/lib/$arch/libtamsel.so.0" "/usr/lib/$arch/libtamsel.so" "/usr/lib/$arch/pkgconfig/tamsel.pc" \
         "/usr/lib/$arch/cmake/Tamsel/TamselConfig.cmake" /usr/include/tamsel/tamsel.h \
         /usr/bin/tamsel-host /usr/bin/p2p-ping /usr/bin/p2p-node; do
  [ -e "$f" ] || fail "$f was not installed"
done
[ "$(pkg-config --modversion tamsel)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "tamsel.pc's version is not the package's"
# Found through the system's library path alone, with the system's pkg-config.
# shellcheck disable=SC2046
cc -std=c99 "$here/consumer/main.c" $(pkg-config --cflags --libs tamsel) -o "$work/consumer"
[ "$("$work/consumer" | tail -n 1)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "the consumer of the packaged library failed"
secret=$(/usr/bin/p2p-node --new-secret)
[ ${#secret} -eq 43 ] || fail "p2p-node --new-secret printed '$secret'"
if [ -e "/usr/lib/$arch/gstreamer-1.0/libgstp2psrc.so" ]; then
  GST_REGISTRY=$work/registry.bin gst-inspect-1.0 p2psrc >"$work/inspect.out" 2>&1 ||
    { cat "$work/inspect.out"; fail "gst-inspect-1.0 does not find the packaged p2psrc"; }
  echo "gst-inspect-1.0 p2psrc from the package: ok"
else
  echo "gst-inspect-1.0 step skipped: the package holds no plug-in file (the build has no gstp2psrc target)"
fi
echo "installed ${#files[@]} files"

dpkg -r "$package" >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r failed"; }
# The ldconfig postrm keeps the package known as config-files until a purge, with no file left.
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
case "$status" in "" | not-installed | config-files) ;; *) fail "$package is '$status' after dpkg -r" ;; esac

for f in "${files[@]}"; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after dpkg -r"
done
dpkg -P "$package" >/dev/null 2>&1 || fail "dpkg -P failed"
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "$package is '$status' after dpkg -P"
echo "package_test: all checks passed"
