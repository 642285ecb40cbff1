#!/usr/bin/env bash
# Builds the Debian package in build/deb: a release build on Debian's shared
# libraries (libssl3, libicu72, libre2-9, so that Debian's security updates
# of them reach the installed program) with the flags dpkg-buildflags gives
# for hardening, then cpack. Needs scripts/setup --package beforehand.
#
#   packaging/build-deb.sh    # then: apt-get install ./build/deb/quillery-helper_*.deb
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake reads no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE) go with
# the compiler's.
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$repo" -B "$repo/build/deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLERY_TESTS=OFF -DQUILLERY_BENCH=OFF -DQUILLERY_STATIC_LIBS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$repo/build/deb" --target package >/dev/null
ls "$repo"/build/deb/quillery-helper_*.deb
