# Bash completion for pmwp: its commands and options, the handles that
# destroy takes and the class names that create and deregister take, read
# with pmwp objects and pmwp classes (which change nothing), and file names
# for backup. Plain bash: the bash-completion package is not needed.

_pmwp() {
    local pmwp=$1 cur=${COMP_WORDS[COMP_CWORD]} verb= word at=0 i ended=
    # The command is the first word that is no option; at counts the
    # arguments before the one completed.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && $word == -?* && $word != -[0-9]* ]]; then
            continue
        elif [[ -z $verb ]]; then
            verb=$word
        else
            at=$((at + 1))
        fi
    done
    COMPREPLY=()
    local words=
    if [[ -z $ended && $cur == -* ]]; then
        case $verb in
            '') words='--help --json --version' ;;
            classes | objects | check) words='--help --json' ;;
            *) words='--help' ;;
        esac
    else
        case $verb in
            '' | help)
                # The commands as the help lists them.
                [[ $verb == help && $at -gt 0 ]] && return
                words=$("$pmwp" --help 2>/dev/null |
                    sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\).*/\1/p')
                ;;
            destroy) words=$("$pmwp" objects 2>/dev/null | cut -f 1) ;;
            create)
                [[ $at -eq 0 ]] || return
                words=$("$pmwp" classes 2>/dev/null | awk -F '\t' '$3 == "concrete" { print $1 }')
                ;;
            deregister)
                [[ $at -eq 0 ]] || return
                words=$("$pmwp" classes 2>/dev/null | cut -f 1)
                ;;
            backup)
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                return
                ;;
            *) return ;;
        esac
    fi
    # Commands, options, handles and class names hold no blank.
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _pmwp pmwp
