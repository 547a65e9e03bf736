#!/bin/sh
# The manual page and the README against the program they describe.
#   manual_test.sh lint SOURCE_DIR            mandoc -Tlint, clean (skipped without mandoc)
#   manual_test.sh content SOURCE_DIR BINARY  every error message, the usage text and the
#                                             synopsis agree with the program
set -u
mode=$1
src=$2
page=$src/docs/pidwarden.1
readme=$src/README.md
status=0
fail() {
	echo "FAIL: $*"
	status=1
}

# The page as a reader sees it, without emphasis; by mandoc or, failing that, groff.
render() {
	if command -v mandoc >/dev/null 2>&1; then
		mandoc -Tascii -O width=120 "$page"
	elif command -v groff >/dev/null 2>&1; then
		groff -mandoc -Tascii -rLL=120n "$page" 2>/dev/null
	else
		return 1
	fi | sed 's/.\x08//g'
}

case $mode in
lint)
	if ! command -v mandoc >/dev/null 2>&1; then
		echo "SKIP: mandoc is not installed (Debian package mandoc)"
		exit 77
	fi
	# Whether the pages it refers to are installed here, and the state of the local
	# manual database, are facts about this machine, not about the page.
	out=$(mandoc -Tlint -W style "$page" 2>&1 |
		grep -v -e 'referenced manual not found' -e 'mandoc.db')
	[ -z "$out" ] || fail "mandoc -Tlint reports:
$out"
	if command -v groff >/dev/null 2>&1; then
		out=$(groff -mandoc -Tutf8 -ww -z "$page" 2>&1)
		[ -z "$out" ] || fail "groff reports:
$out"
	fi
	;;
content)
	binary=$3
	# Every message the program can write, taken from its source.
	messages=$(grep -rhoE 'report_error\("[^"]+"\)' "$src/src" | sed 's/^report_error("//; s/")$//' | sort -u)
	[ -n "$messages" ] || fail "no error message found in $src/src"
	echo "$messages" | while IFS= read -r message; do
		grep -qxF ".It Sy $message" "$page" || echo "FAIL: the manual page does not explain \"$message\""
		grep -qF "$message" "$readme" || echo "FAIL: the README does not list \"$message\""
	done | grep . && status=1

	# The usage text, as the program writes it, stands in both documents line for line.
	usage=$("$binary" 2>&1 >/dev/null)
	[ $? -eq 64 ] || fail "the program without arguments does not exit with 64"
	echo "$usage" | grep -q '^usage: pidwarden' || fail "no usage text from $binary"
	echo "$usage" | while IFS= read -r line; do
		grep -qxF "$line" "$page" || echo "FAIL: the manual page lacks the usage line \"$line\""
		grep -qxF "$line" "$readme" || echo "FAIL: the README lacks the usage line \"$line\""
	done | grep . && status=1

	# The synopsis shows the same three forms.
	if rendered=$(render); then
		synopsis=$(echo "$rendered" | sed -n '/^SYNOPSIS/,/^[A-Z]/p' | sed '1d;$d' | sed 's/^ *//' | grep .)
		forms=$(echo "$usage" | sed 's/^usage: //; s/^ *or: //')
		[ "$synopsis" = "$forms" ] || fail "the synopsis differs from the usage text:
$synopsis
---
$forms"
	else
		echo "neither mandoc nor groff is here: the synopsis is not compared"
	fi
	;;
*)
	echo "usage: manual_test.sh lint|content SOURCE_DIR [BINARY]" >&2
	exit 2
	;;
esac
[ $status -eq 0 ] && echo "manual page ($mode): all checks pass"
exit $status
