#!/bin/sh
# An install into a DESTDIR puts exactly the program, its manual page and its completions in
# their places, as working copies of the tree's files; `make uninstall` takes them away again.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
status=0
fail() {
	echo "FAIL: $*"
	status=1
}

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$dest.log" 2>&1 ||
	{ cat "$dest.log"; rm -f "$dest.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$dest.log"

installed=$(cd "$dest" && find . ! -type d | sort)
expected='./usr/bin/pidwarden
./usr/share/bash-completion/completions/pidwarden
./usr/share/man/man1/pidwarden.1
./usr/share/zsh/site-functions/_pidwarden'
[ "$installed" = "$expected" ] || fail "installed files differ:
$installed
--- expected:
$expected"

bin=$dest/usr/bin/pidwarden
[ -x "$bin" ] || fail "the program is not executable"
"$bin" 2>"$dest/usage"
[ $? -eq 64 ] || fail "the installed program does not give the usage exit"
grep -q '^usage: pidwarden \[--tree\] \[--grace SECONDS\] \[--log PATH\] \[--ack\] --watch OWNER_PID CONTROLLER_PID$' "$dest/usage" ||
	fail "the installed program does not write the usage text"
rm -f "$dest/usage"
"$bin" --supervise 1 -- sh -c 'exit 3'
[ $? -eq 3 ] || fail "the installed program does not pass on its command's status"

cmp -s "$src/docs/pidwarden.1" "$dest/usr/share/man/man1/pidwarden.1" || fail "the manual page is not docs/pidwarden.1"
cmp -s "$src/completions/pidwarden.bash" "$dest/usr/share/bash-completion/completions/pidwarden" ||
	fail "the bash completion is not completions/pidwarden.bash"
cmp -s "$src/completions/_pidwarden" "$dest/usr/share/zsh/site-functions/_pidwarden" ||
	fail "the zsh completion is not completions/_pidwarden"

if command -v make >/dev/null 2>&1; then
	make -s -C "$src" uninstall BUILD="$build" DESTDIR="$dest" PREFIX=/usr >/dev/null ||
		fail "make uninstall"
	left=$(cd "$dest" && find . ! -type d)
	[ -z "$left" ] || fail "make uninstall left: $left"
else
	echo "make is not here: uninstall is not checked"
fi

# The Debian package holds the same files under /usr, with zsh's where Debian's zsh looks.
if command -v cpack >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1; then
	cpack --config "$build/CPackConfig.cmake" -G DEB -B "$dest/package" >"$dest/cpack.log" 2>&1 ||
		{ cat "$dest/cpack.log"; fail "cpack"; }
	deb=$(ls "$dest"/package/*.deb 2>/dev/null)
	packaged=$(dpkg-deb -c "$deb" 2>/dev/null | awk '$1 !~ /^d/ {print $6}' | sort)
	expected='./usr/bin/pidwarden
./usr/share/bash-completion/completions/pidwarden
./usr/share/man/man1/pidwarden.1
./usr/share/zsh/vendor-completions/_pidwarden'
	[ "$packaged" = "$expected" ] || fail "the package holds other files:
$packaged"
	[ "$(dpkg-deb -f "$deb" Package)" = pidwarden ] || fail "the package is not named pidwarden"
else
	echo "cpack or dpkg-deb is not here: the package is not checked"
fi

[ $status -eq 0 ] && echo "install: the four files, working, uninstalled again, and packaged"
exit $status
