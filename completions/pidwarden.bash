# bash completion for pidwarden                                   -*- shell-script -*-
#
#   pidwarden <TAB>                      --tree --ack --watch --supervise --guard-parent
#   pidwarden --tree <TAB>               --ack and the forms, then as without the options
#   pidwarden --ack <TAB>                --tree --watch (--ack is for watch mode only)
#   pidwarden --watch <TAB> <TAB>        pids of running processes
#   pidwarden --supervise <TAB>          owner depths 1 to 64
#   pidwarden --supervise N <TAB>        --
#   pidwarden --guard-parent <TAB>       --
#   ... -- <TAB>                         commands, then that command's own completion

_pidwarden_pids()
{
	local pids
	if pids=$(ps -A -o pid= 2>/dev/null); then
		printf '%s\n' $pids
	else
		local entry
		for entry in /proc/[0-9]*; do
			printf '%s\n' "${entry#/proc/}"
		done
	fi
}

_pidwarden()
{
	local cur=${COMP_WORDS[COMP_CWORD]}
	COMPREPLY=()

	# The options come first, each at most once, in any order; --ack only before --watch.
	# The form after them is completed as without them.
	local at=0 tree=0 ack=0
	while ((1 + at < COMP_CWORD)); do
		case ${COMP_WORDS[1 + at]} in
		--tree) ((tree)) && break; tree=1 ;;
		--ack) ((ack)) && break; ack=1 ;;
		*) break ;;
		esac
		at=$((at + 1))
	done
	local mode=${COMP_WORDS[1 + at]}
	if ((COMP_CWORD == 1 + at)); then
		local words='--watch'
		((ack)) || words="$words --supervise --guard-parent"
		((tree)) || words="--tree $words"
		((ack)) || words="--ack $words"
		COMPREPLY=($(compgen -W "$words" -- "$cur"))
		return 0
	fi

	# Where COMMAND starts: after the separator in its one allowed place.
	local command_at=0
	case $mode in
	--supervise) [[ ${COMP_WORDS[3 + at]-} == -- ]] && command_at=$((4 + at)) ;;
	--guard-parent) [[ ${COMP_WORDS[2 + at]-} == -- ]] && command_at=$((3 + at)) ;;
	esac

	if ((command_at > 0 && COMP_CWORD >= command_at)); then
		if ((COMP_CWORD == command_at)); then
			COMPREPLY=($(compgen -c -- "$cur"))
		elif declare -F _comp_command_offset >/dev/null; then
			_comp_command_offset "$command_at"
		elif declare -F _command_offset >/dev/null; then
			_command_offset "$command_at"
		else
			COMPREPLY=($(compgen -f -- "$cur"))
		fi
		return 0
	fi

	case $mode:$((COMP_CWORD - at)) in
	--watch:2 | --watch:3)
		COMPREPLY=($(compgen -W "$(_pidwarden_pids)" -- "$cur"))
		;;
	--supervise:2)
		local depths=({1..64})
		COMPREPLY=($(compgen -W "${depths[*]}" -- "$cur"))
		;;
	--supervise:3 | --guard-parent:2)
		COMPREPLY=($(compgen -W '--' -- "$cur"))
		;;
	esac
	return 0
}

complete -F _pidwarden pidwarden
