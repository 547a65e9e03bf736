# bash completion for pidwarden                                   -*- shell-script -*-
#
#   pidwarden <TAB>                      --tree --grace --log --ack --watch --supervise --guard-parent
#   pidwarden --tree <TAB>               the options not given yet and the forms, then as without
#                                        them (--grace, --log, --ack and --tree in any order, each once)
#   pidwarden --ack <TAB>                the other options and --watch (--ack is for watch mode only)
#   pidwarden --grace <TAB>              nothing: a number of seconds
#   pidwarden --log <TAB>                file names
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

	# The options come before the form, each once and in any order; --grace and --log take the
	# next word as their value, and --ack goes with --watch alone. i ends on the first word
	# after them.
	local i=1 tree=0 grace=0 log=0 ack=0
	while ((i < COMP_CWORD)); do
		case ${COMP_WORDS[i]} in
		--tree) ((tree)) && break; tree=1; i=$((i + 1)) ;;
		--ack) ((ack)) && break; ack=1; i=$((i + 1)) ;;
		--grace) ((grace)) && break; grace=1; i=$((i + 2)) ;;
		--log) ((log)) && break; log=1; i=$((i + 2)) ;;
		*) break ;;
		esac
	done
	if ((i > COMP_CWORD)); then
		[[ ${COMP_WORDS[COMP_CWORD - 1]} == --log ]] && COMPREPLY=($(compgen -f -- "$cur"))
		return 0
	fi
	if ((COMP_CWORD == i)); then
		local offered='--watch'
		((ack)) || offered="--ack $offered --supervise --guard-parent"
		((log)) || offered="--log $offered"
		((grace)) || offered="--grace $offered"
		((tree)) || offered="--tree $offered"
		COMPREPLY=($(compgen -W "$offered" -- "$cur"))
		return 0
	fi
	# The form after the options is completed as without them.
	local at=$((i - 1))
	local mode=${COMP_WORDS[i]}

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
