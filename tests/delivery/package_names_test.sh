#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian package names are fixed in debian/control; the install
# components (cmake/TavikInstall.cmake) and the delivery check
# (scripts/check-delivery) write them again. Each name they write must be a
# package of debian/control, and the delivery check must name every one.
#
#   tests/delivery/package_names_test.sh SOURCE_DIR
set -eu
src=$(cd "$1" && pwd)

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

control=$(sed -n 's/^Package: *//p' "$src/debian/control")
[ -n "$control" ] || fail "debian/control names no package"

is_package() {
    for p in $control; do
        [ "$p" = "$1" ] && return 0
    done
    return 1
}

# set(TAVIK_DEB_<COMPONENT>_PACKAGE name)
install_names=$(sed -n 's/^set(TAVIK_DEB_[A-Z]*_PACKAGE \([^ )]*\))$/\1/p' "$src/cmake/TavikInstall.cmake")
[ -n "$install_names" ] || fail "cmake/TavikInstall.cmake sets no TAVIK_DEB_*_PACKAGE"
for name in $install_names; do
    is_package "$name" || fail "cmake/TavikInstall.cmake names $name, which debian/control does not build"
done

# A package name stands alone: not part of a file name (NAME_VERSION.deb),
# a path or a pattern.
delivery_names=$(grep -oP '(?<![\w/.\[-])(lib)?tavik-hal[a-z0-9-]*(?![\w\[])' "$src/scripts/check-delivery" | sort -u)
for name in $delivery_names; do
    is_package "$name" || fail "scripts/check-delivery names $name, which debian/control does not build"
done
for p in $control; do
    echo "$delivery_names" | grep -qx -- "$p" || fail "scripts/check-delivery never names the package $p"
done

[ "$failures" -eq 0 ] || exit 1
echo "package names: $(echo $control) in debian/control, cmake/TavikInstall.cmake and scripts/check-delivery"
