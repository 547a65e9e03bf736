#!/bin/sh
# The client packages and the recipes against the binary just built.
#   run.sh python  SOURCE_DIR BINARY WORK_DIR   pip install of clients/python into a fresh
#                                               virtual environment, then its pytest tests
#   run.sh node    SOURCE_DIR BINARY WORK_DIR   npm pack of clients/node, installed into an
#                                               empty folder and used, then its node --test tests
#   run.sh recipes SOURCE_DIR BINARY WORK_DIR   the recipes of examples/recipes/, end to end
# Exit status 77 (skipped) when the interpreter a part needs is missing; `make test` installs
# them (scripts/install-deps.sh pytest venv node npm).
set -u
what=$1
src=$2
export PIDWARDEN=$3
work=$4
mkdir -p "$work"

# pytest from Debian is installed for the system's python3, which need not be the python3
# first on PATH (a pyenv one, say): take the first that has it.
python_with_pytest() {
	for py in /usr/bin/python3 python3; do
		if "$py" -c 'import pytest' >/dev/null 2>&1; then
			echo "$py"
			return 0
		fi
	done
	return 1
}

case $what in
python)
	if ! py=$(python_with_pytest) || ! "$py" -c 'import venv, ensurepip' >/dev/null 2>&1; then
		echo "SKIP: pytest or venv is not installed (Debian packages python3-pytest, python3-venv)"
		exit 77
	fi
	rm -rf "$work/venv"
	# The system's site packages give the environment pytest; the package itself is installed
	# from the source folder with nothing fetched.
	"$py" -m venv --system-site-packages "$work/venv" || exit 1
	"$work/venv/bin/pip" install --quiet --no-index "$src/clients/python" || exit 1
	where=$(cd "$work" && "$work/venv/bin/python" -c 'import pidwarden; print(pidwarden.__file__)')
	case $where in
	"$work/venv/"*) echo "testing the installed package: $where" ;;
	*) echo "FAIL: pidwarden is imported from $where, not from the environment"; exit 1 ;;
	esac
	cd "$work" && exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$src/clients/python/tests"
	;;
node)
	if ! command -v node >/dev/null 2>&1; then
		echo "SKIP: Node.js is not installed (Debian package nodejs)"
		exit 77
	fi
	if command -v npm >/dev/null 2>&1; then
		rm -rf "$work/pack" "$work/app" && mkdir -p "$work/pack" "$work/app" || exit 1
		(cd "$src/clients/node" && npm pack --silent --pack-destination "$work/pack") >/dev/null || exit 1
		(cd "$work/app" && npm install --silent --offline --no-audit --no-fund "$work"/pack/pidwarden-*.tgz) || exit 1
		# Both entry points of the installed package, and one guarded child from it.
		(cd "$work/app" && node -e '
			const { spawn } = require("pidwarden");
			spawn("sh", ["-c", "exit 3"]).on("exit", (code) => process.exit(code === 3 ? 0 : 1));
		' && node --input-type=module -e '
			import { spawn, Monitor } from "pidwarden";
			if (typeof spawn !== "function" || typeof Monitor !== "function") process.exit(1);
		') || { echo "FAIL: the packed package does not work once installed"; exit 1; }
		echo "npm pack: the tarball installs into an empty folder and works"
	else
		echo "SKIP (npm pack part): npm is not installed"
	fi
	cd "$src/clients/node" || exit 1
	py=$(command -v /usr/bin/python3 || command -v python3)
	exec "$py" "$src/tests/clients/reaper.py" node --test test/pidwarden.test.mjs test/require.test.cjs
	;;
recipes)
	if ! py=$(python_with_pytest); then
		echo "SKIP: pytest is not installed (Debian package python3-pytest)"
		exit 77
	fi
	cd "$work" && exec "$py" -m pytest -q -p no:cacheprovider "$src/tests/recipes"
	;;
*)
	echo "usage: run.sh python|node|recipes SOURCE_DIR BINARY WORK_DIR" >&2
	exit 2
	;;
esac
