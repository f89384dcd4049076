# bash completion for thalon-lite

_thalon_lite() {
  local cur prev words cword
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="serve enroll job jobs hosts events cves decommission host interval"

  # The command: the first word that is not an option or the value of -d/--data.
  local i command="" sub=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -d | --data) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${COMP_WORDS[i]}
        elif [[ -z $sub ]]; then
          sub=${COMP_WORDS[i]}
        fi
        ;;
    esac
  done

  case $prev in
    -d | --data)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --cert | --key | --client-ca | --out)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -a | --address | -p | --port | -i | --interval | --resend-after | --request-timeout | \
      --uri | --package | --function | --var | --secret)
      return
      ;;
  esac

  local options=""
  case $command in
    "") options="-d --data -h --help -v --version $commands" ;;
    serve)
      options="-a --address -p --port --cert --key --client-ca --insecure-http
        --request-timeout -i --interval --resend-after --rsa -h --help"
      ;;
    enroll) options="--out --uri --force -h --help" ;;
    job) [[ -z $sub ]] && options="add" || options="--package --function --var --secret
        --runtime --verbose --json -h --help" ;;
    jobs | hosts | events | cves) options="--json -h --help" ;;
    host) [[ -z $sub ]] && options="remove" || options="-h --help" ;;
    decommission | interval) options="-h --help" ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _thalon_lite thalon-lite
