#!/bin/sh
# SPDX-License-Identifier: MIT
# The refusal to run while our packages are installed, against a stand-in
# dpkg-query that answers from a list of its own (as dpkg-query -W does:
# only the names that match the patterns it is given):
#   - scripts/check-not-installed names every installed package of ours,
#     of every architecture and kind, and none that is not installed;
#   - scripts/test stops at it, before anything else runs.
#
#   tests/delivery/not_installed_test.sh SOURCE_DIR
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# dpkg-query -W -f=FORMAT PATTERN...: the lines of $FAKE_DPKG_STATUS
# ("name:arch status words") whose package name matches a pattern.
[ "$1" = -W ] || { echo "stand-in dpkg-query: only -W" >&2; exit 2; }
shift
# The one query it answers, in the form it prints.
[ "$1" = '-f=${binary:Package} ${Status}\n' ] || { echo "stand-in dpkg-query: unexpected format $1" >&2; exit 2; }
shift

status=1
while read -r pkg rest; do
    name=${pkg%%:*}
    for pattern in "$@"; do
        # shellcheck disable=SC2254
        case $name in $pattern) echo "$pkg $rest"; status=0; break ;; esac
    done
done <"$FAKE_DPKG_STATUS"
exit $status
STUB
# Anything scripts/test might run after the check leaves a mark.
for c in cmake ctest apt-get sudo dpkg qemu-system-aarch64; do
    printf '#!/bin/sh\necho "%s $*" >>"$REACHED"\nexit 1\n' "$c" >"$work/bin/$c"
done
chmod +x "$work/bin"/*

cat >"$work/status" <<'LIST'
libtavik-hal1:amd64 install ok installed
libtavik-hal1:arm64 install ok unpacked
libtavik-hal-dev:amd64 install ok half-configured
libtavik-hal-dev:arm64 deinstall ok config-files
libtavik-hal-doc install ok installed
libtavik-hal1-dbgsym:amd64 install ok installed
tavik-hal-tools install ok installed
tavik-hal-tools-dbgsym unknown ok not-installed
libtavik-hal2:amd64 unknown ok not-installed
libc6:amd64 install ok installed
LIST
installed="libtavik-hal-dev:amd64 libtavik-hal-doc libtavik-hal1-dbgsym:amd64 libtavik-hal1:amd64 libtavik-hal1:arm64 tavik-hal-tools"
absent="libtavik-hal-dev:arm64 tavik-hal-tools-dbgsym libtavik-hal2:amd64 libc6:amd64"

export FAKE_DPKG_STATUS="$work/status" REACHED="$work/reached"
run_check() {
    rc=0
    PATH="$work/bin:$PATH" "$@" >"$work/out" 2>&1 || rc=$?
}

# Installed packages: every one named, the others not, the removal line whole.
run_check "$src/scripts/check-not-installed"
[ "$rc" -eq 1 ] || fail "check-not-installed exited $rc with packages installed, not 1"
for p in $installed; do
    grep -qx "    $p" "$work/out" || fail "check-not-installed does not name $p"
done
for p in $absent; do
    if grep -qx "    $p" "$work/out"; then fail "check-not-installed names $p, which is not installed"; fi
done
grep -qx "    dpkg -P $installed" "$work/out" || fail "no removal command naming all of them"

# None installed: silent success.
grep -v ' installed$\| unpacked$\| half-configured$' "$work/status" >"$work/none"
FAKE_DPKG_STATUS="$work/none" run_check "$src/scripts/check-not-installed"
[ "$rc" -eq 0 ] || fail "check-not-installed exited $rc with none installed"
[ ! -s "$work/out" ] || fail "check-not-installed printed with none installed: $(cat "$work/out")"

# scripts/test stops at the check: a copy of the tree's scripts in which
# every other script only leaves a mark.
mkdir -p "$work/tree/scripts" "$work/tree/virtual-controller"
for f in "$src"/scripts/* "$src"/virtual-controller/*; do
    [ -f "$f" ] || continue
    rel=${f#"$src"/}
    printf '#!/bin/sh\necho "%s $*" >>"$REACHED"\nexit 1\n' "$rel" >"$work/tree/$rel"
    chmod +x "$work/tree/$rel"
done
cp "$src/scripts/test" "$src/scripts/check-not-installed" "$work/tree/scripts/"
start=$(date +%s)
run_check "$work/tree/scripts/test"
took=$(($(date +%s) - start))
[ "$rc" -ne 0 ] || fail "scripts/test went on with packages installed"
for p in $installed; do
    grep -qx "    $p" "$work/out" || fail "scripts/test does not name $p"
done
if [ -s "$work/reached" ]; then
    fail "scripts/test ran other steps before refusing: $(tr '\n' ';' <"$work/reached")"
fi
[ "$took" -le 5 ] || fail "scripts/test took $took s to refuse"

if [ "$failures" -ne 0 ]; then
    echo "--- last output:"
    cat "$work/out"
    exit 1
fi
echo "installed packages are refused, every one named, before any suite runs"
