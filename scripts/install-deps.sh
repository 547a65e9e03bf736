#!/bin/sh
# Installs what the build needs, by Debian package name, only when it is missing.
set -eu

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
for want in "$@"; do
	case "$want" in
	clang) command -v clang++ >/dev/null 2>&1 || missing="$missing clang" ;;
	musl) command -v musl-gcc >/dev/null 2>&1 || missing="$missing musl-tools" ;;
	# The client tests: pytest for the system's own python3 (the one apt installs for, which
	# need not be the python3 first on PATH), Node.js with its built-in test runner and npm.
	pytest) /usr/bin/python3 -c 'import pytest' >/dev/null 2>&1 || missing="$missing python3-pytest" ;;
	venv) /usr/bin/python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || missing="$missing python3-venv" ;;
	node) command -v node >/dev/null 2>&1 || missing="$missing nodejs" ;;
	npm) command -v npm >/dev/null 2>&1 || missing="$missing npm" ;;
	*) command -v "$want" >/dev/null 2>&1 || missing="$missing $want" ;;
	esac
done

[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
	echo "missing:$missing (install them, or run as root on Debian)" >&2
	exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
