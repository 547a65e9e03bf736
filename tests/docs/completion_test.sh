#!/bin/sh
# The shell completions: bash's is sourced into a bash without bash-completion and asked,
# word by word, what it offers; zsh's is loaded into a zsh and must define its function.
#   completion_test.sh SOURCE_DIR
set -u
src=$1
status=0

if ! command -v bash >/dev/null 2>&1; then
	echo "SKIP: no bash here"
	exit 77
fi

bash --norc --noprofile -s "$src/completions/pidwarden.bash" <<'EOS' || status=1
set -u
source "$1"
failures=0

# complete LINE: runs the completion for LINE as typed, the cursor at its end.
complete_line()
{
	local line=$1
	read -r -a COMP_WORDS <<<"$line"
	[[ $line == *' ' ]] && COMP_WORDS+=('')
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE=$line
	COMP_POINT=${#line}
	_pidwarden pidwarden "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

fail()
{
	echo "FAIL: '$1': $2 (got: ${COMPREPLY[*]:0:12})"
	failures=$((failures + 1))
}

# offers LINE WORD...: every WORD is among the candidates.
offers()
{
	local line=$1 want got found
	shift
	complete_line "$line"
	for want in "$@"; do
		found=0
		for got in "${COMPREPLY[@]}"; do
			[[ $got == "$want" ]] && found=1
		done
		((found)) || fail "$line" "does not offer $want"
	done
}

# offers_exactly LINE WORD...: the candidates are these words, in any order.
offers_exactly()
{
	local line=$1
	shift
	complete_line "$line"
	local got want
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
	want=$(printf '%s\n' "$@" | sort)
	[[ $got == "$want" ]] || fail "$line" "offers other words than: $*"
}

offers_nothing()
{
	complete_line "$1"
	((${#COMPREPLY[@]} == 0)) || fail "$1" "offers something"
}

# Option words.
offers_exactly 'pidwarden ' --tree --grace --log --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --' --tree --grace --log --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --w' --watch
offers_exactly 'pidwarden --t' --tree
offers_exactly 'pidwarden --a' --ack
offers_exactly 'pidwarden --g' --grace --guard-parent
# After --tree, the options not yet given, the forms, and everything after them as without it.
offers_exactly 'pidwarden --tree ' --grace --log --ack --watch --supervise --guard-parent
# --ack goes with watch mode alone, before or after the other options; no option twice.
offers_exactly 'pidwarden --ack ' --tree --grace --log --watch
offers_exactly 'pidwarden --tree --ack ' --grace --log --watch
offers_exactly 'pidwarden --ack --tree ' --grace --log --watch
offers 'pidwarden --ack --tree --watch ' "$$" "$PPID"
offers 'pidwarden --ack --watch 1 ' "$$" "$PPID"
offers_nothing 'pidwarden --ack --watch 1 2 '
# --grace takes seconds (nothing to offer), --log a file; then the rest, in any order, once.
offers_nothing 'pidwarden --grace '
offers_nothing 'pidwarden --tree --grace '
offers_exactly 'pidwarden --grace 5 ' --tree --log --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --log x --grace 0.5 --tree ' --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --log x --ack --grace 0.5 ' --tree --watch
offers 'pidwarden --grace 1 --tree --watch 1 ' "$$" "$PPID"
offers_exactly 'pidwarden --log x --supervise 1 ' --
offers 'pidwarden --grace 1 --log x --guard-parent -- ech' echo
offers_nothing 'pidwarden --grace 1 --grace '
(cd "$(mktemp -d)" && touch run.jsonl && offers_exactly 'pidwarden --log ru' run.jsonl &&
	offers_exactly 'pidwarden --tree --log ru' run.jsonl && rm run.jsonl && rmdir "$PWD") ||
	failures=$((failures + 1))
offers 'pidwarden --tree --watch 1 ' "$$" "$PPID"
offers_nothing 'pidwarden --tree --watch 1 2 '
offers_exactly 'pidwarden --tree --supervise 1 ' --
offers_exactly 'pidwarden --tree --guard-parent ' --
offers 'pidwarden --tree --supervise 1 -- ech' echo
offers_nothing 'pidwarden --tree --supervise 1 ech'

offers_exactly 'pidwarden --guard' --guard-parent
offers_nothing 'pidwarden -x'

# Pids of running processes after --watch, for both numbers: this shell, its parent and
# pid 1 are running; only digits are offered.
offers 'pidwarden --watch ' "$$" "$PPID" 1
offers 'pidwarden --watch 1 ' "$$" "$PPID"
complete_line "pidwarden --watch $$"
[[ " ${COMPREPLY[*]} " == *" $$ "* ]] || fail "pidwarden --watch $$" "does not complete its own pid"
complete_line 'pidwarden --watch '
for got in "${COMPREPLY[@]}"; do
	[[ $got =~ ^[0-9]+$ ]] || fail 'pidwarden --watch ' "offers a non-pid '$got'"
done
offers_nothing 'pidwarden --watch 1 2 '

# Depths, and the separator in its place.
offers 'pidwarden --supervise ' 1 2 64
offers_exactly 'pidwarden --supervise 6' 6 60 61 62 63 64
offers_exactly 'pidwarden --supervise 1 ' --
offers_exactly 'pidwarden --guard-parent ' --

# Commands after the separator; the command's own words after that.
offers 'pidwarden --supervise 1 -- ' bash
offers 'pidwarden --supervise 1 -- ech' echo
offers 'pidwarden --guard-parent -- sle' sleep
complete_line 'pidwarden --guard-parent -- sle'
for got in "${COMPREPLY[@]}"; do
	[[ $got == sle* ]] || fail 'pidwarden --guard-parent -- sle' "offers '$got'"
done
cd "$(mktemp -d)" && touch alpha.txt alpine.cfg
offers_exactly 'pidwarden --guard-parent -- cat al' alpha.txt alpine.cfg
offers_exactly 'pidwarden --supervise 2 -- cat al' alpha.txt alpine.cfg
rm -f alpha.txt alpine.cfg && cd / && rmdir "$OLDPWD"
# Without the separator in its place there is no command to complete.
offers_nothing 'pidwarden --supervise 1 ech'

# Registered for the program's name.
[[ $(complete -p pidwarden) == 'complete -F _pidwarden pidwarden' ]] || fail 'complete -p' "not registered"

((failures == 0)) && echo "bash completion: all cases pass"
exit $((failures > 0))
EOS

if ! command -v zsh >/dev/null 2>&1; then
	echo "SKIP (zsh part): no zsh here"
	exit $status
fi

# zsh's completion system runs only inside its line editor, so the function is run here with
# the calls it makes into that system standing in for it, each recording what it was given.
# That the file loads and binds to the program's name is checked with the real compinit.
zsh -f -s "$src/completions" <<'EOS' || status=1
dir=$1
failures=0
typeset -a got described

_describe() { described+=("${(@P)4}"); got+=("${(@)${(@P)4}%%:*}") } # -t TAG TEXT ARRAY
_wanted() { shift 3; "$@" }                                        # TAG EXPL TEXT COMMAND...
compadd() { local i=${@[(i)--]}; got+=("${(@)@[i+1,-1]}") }
_message() { got+=("<message>") }
_files() { got+=("<files>") }
_normal() { got+=("<normal $CURRENT ${(j: :)words}>") }
_call_program() { shift; "$@" }

# ask LINE: runs the completion for LINE as typed, the cursor at its end.
ask() {
	line=$1
	words=(${(z)line})
	[[ $line == *' ' ]] && words+=('')
	CURRENT=$#words
	got=() described=()
	source "$dir/_pidwarden"
}
fail() { print -r -- "FAIL: '$line': $1 (got: ${(j: :)${(@)got[1,12]}})"; (( failures++ )) }
offers() { ask "$1"; shift; local w; for w in "$@"; do (( ${got[(Ie)$w]} )) || fail "does not offer $w"; done }
offers_exactly() { ask "$1"; shift; [[ ${(j: :)${(o)got}} == ${(j: :)${(o)@}} ]] || fail "offers other words than: $*" }

offers_exactly 'pidwarden ' --tree --grace --log --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --tree ' --grace --log --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --ack ' --tree --grace --log --watch
offers_exactly 'pidwarden --tree --ack ' --grace --log --watch
offers 'pidwarden --ack --tree --watch ' $$ $PPID
offers_exactly 'pidwarden --ack --watch 1 2 ' '<message>'
offers_exactly 'pidwarden --grace ' '<message>'
offers_exactly 'pidwarden --tree --log ' '<files>'
offers_exactly 'pidwarden --grace 5 --log x ' --tree --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --log x --grace 5 --tree ' --ack --watch --supervise --guard-parent
offers_exactly 'pidwarden --grace 5 --tree --supervise 1 ' --
offers_exactly 'pidwarden --log x --guard-parent -- sle' '<normal 1 sle>'
offers_exactly 'pidwarden --tree --supervise 1 ' --
offers_exactly 'pidwarden --tree --guard-parent -- sle' '<normal 1 sle>'
offers 'pidwarden --watch ' $$ $PPID 1
(( ${described[(Ie)$$:zsh]} )) || fail "does not describe pid $$ by its name"
for w in $got; do [[ $w == <-> ]] || fail "offers a non-pid '$w'"; done
offers 'pidwarden --watch 1 ' $$ $PPID
offers_exactly 'pidwarden --watch 1 2 ' '<message>'
offers 'pidwarden --supervise ' 1 2 64
offers_exactly 'pidwarden --supervise 1 ' --
offers_exactly 'pidwarden --guard-parent ' --
offers_exactly 'pidwarden --supervise 1 -- ' '<normal 1 >'
offers_exactly 'pidwarden --supervise 1 -- cat al' '<normal 2 cat al>'
offers_exactly 'pidwarden --guard-parent -- sle' '<normal 1 sle>'
ask 'pidwarden --supervise 1 x '
(( $#got == 0 )) || fail "offers something without the separator"

unfunction _describe _wanted compadd _message _files _normal _call_program
fpath=("$dir" $fpath)
autoload -Uz compinit && compinit -u -D
[[ $_comps[pidwarden] == _pidwarden ]] || { line=compinit; fail "not bound to pidwarden"; }

(( failures == 0 )) && print "zsh completion: all cases pass"
exit $(( failures > 0 ))
EOS
exit $status
