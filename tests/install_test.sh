#!/usr/bin/env bash
# cmake --install into a staging folder: the program, its manual (compressed,
# carrying the project's version, clean for mandoc's checker) and the licence
# notices; and the Debian package cpack makes: its name, its files, the
# dependencies worked out from the linked libraries (and libavif, which is
# opened later), and, where lintian is installed, not one lintian error or
# warning.
set -euo pipefail
build=$(realpath "$1")
version=$2
# A sanitizer build is not what a package ships: its flags are not Debian's.
sanitized=${3:-0}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
passed=0
failed=0
check() {
    if "$@"; then
        echo "ok   $*"
        passed=$((passed + 1))
    else
        echo "FAIL $*"
        failed=$((failed + 1))
    fi
}
check test -x "$stage/bin/vorpix-sixel"
check test -f "$stage/share/man/man1/vorpix-sixel.1.gz"
check grep -q "vorpix-sixel $version" <(zcat "$stage/share/man/man1/vorpix-sixel.1.gz")
if command -v mandoc >/dev/null; then
    check test -z "$(zcat "$stage/share/man/man1/vorpix-sixel.1.gz" | mandoc -T lint 2>&1)"
fi
# The notices of the decoders compiled in travel with the program.
check grep -q "Richard Wilson" "$stage/share/doc/vorpix-sixel/copyright"
check grep -q "Copyright: 2026 The vorpix-sixel developers" "$stage/share/doc/vorpix-sixel/copyright"
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
    (cd "$stage" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/package" >/dev/null)
    deb=$(ls "$stage"/package/vorpix-sixel_"$version"_*.deb)
    check test -f "$deb"
    check grep -q libsixel1 <(dpkg-deb -f "$deb" Depends)
    check grep -q libjpeg62-turbo <(dpkg-deb -f "$deb" Depends)
    # Opened only when an AVIF is met, so named by hand.
    check grep -q 'libavif[0-9]' <(dpkg-deb -f "$deb" Depends)
    dpkg-deb -c "$deb" >"$stage/contents"
    check grep -q "usr/share/man/man1/vorpix-sixel.1.gz" "$stage/contents"
    check grep -q "usr/bin/vorpix-sixel" "$stage/contents"
    check grep -q "usr/share/doc/vorpix-sixel/copyright" "$stage/contents"
    if command -v lintian >/dev/null && [ "$sanitized" = 0 ]; then
        # Only lintian's own notes may remain (it dislikes running as root).
        report=$(lintian "$deb" 2>&1 | grep -v "running with root privileges" || true)
        check test -z "$report"
        [ -z "$report" ] || echo "$report"
    fi
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
