# bash completion for iqtone, iqtone-render, iqtone-analyze, iqtone-calibrate, iqtone-correct and iqtone-linearity; installed once
# as iqtone, with the other names as links to it, so that bash-completion finds it under each program's name.
# Each function declares what _init_completion sets (cur, prev, words, cword, split) as its own.
# shellcheck disable=SC2034

_iqtone_values() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

# The names --device takes, as the program lists them; the system's default is "default".
_iqtone_devices() {
  local names
  # The outputs: the lines after "default" up to the blank line before the inputs.
  names=$("$1" --list-devices 2>/dev/null | awk 'NF == 0 { exit } NR > 1 { print $1 }')
  mapfile -t COMPREPLY < <(compgen -W "default $names" -- "$cur")
  # ALSA's names hold a colon (hw:1,0), where bash splits words.
  __ltrim_colon_completions "$cur"
}

# The input devices iqtone-analyze --input and iqtone-calibrate --input take, from iqtone's list; "default" is the default.
_iqtone_inputs() {
  local names
  names=$(iqtone --list-devices 2>/dev/null |
    awk 'listed && $1 != "default" { print $1 } /^Inputs/ { listed = 1 }')
  mapfile -t COMPREPLY < <(compgen -W "default $names" -- "$cur")
  # Without a server these are ALSA's, whose names hold a colon (hw:1,0).
  __ltrim_colon_completions "$cur"
}

_iqtone() {
  local cur prev words cword split
  _init_completion -s -n : || return
  case $prev in
    --device) _iqtone_devices "$1"; return ;;
    --remote) _iqtone_values "5025"; return ;;
    --remote-bind) _iqtone_values "127.0.0.1 ::1"; return ;;
    --remote-idle) _iqtone_values "300 0"; return ;;
  esac
  $split && return
  # Qt's own options start with one dash and are left to the user.
  [[ $cur == -* ]] &&
    _iqtone_values "--list-devices --device --bench --remote --remote-bind --remote-idle --headless --version --help"
}

_iqtone_render() {
  local cur prev words cword split
  _init_completion -s || return
  case $prev in
    --rate) _iqtone_values "44100 48000 88200 96000 176400 192000 352800 384000"; return ;;
    --format) _iqtone_values "s16 s24 s32 f32"; return ;;
    --dither) _iqtone_values "tpdf none"; return ;;
    --type) _iqtone_values "wav flac aiff w64 caf ogg opus mp3 raw"; return ;;
    -o | --output)
      _filedir '@(wav|flac|aiff|aif|w64|caf|ogg|oga|opus|mp3|raw|pcm)'
      [[ -z $cur || $cur == - ]] && COMPREPLY+=(-)
      return
      ;;
    --profile) _filedir json; return ;;
    --f1 | --f2 | --a1 | --a2 | --delay | --seconds | --frames | --dither-seed | --level1 | \
      --level2 | --delay-us | --gain-db | --phase-deg | --tone)
      return
      ;;
  esac
  $split && return
  [[ $cur == -* ]] && _iqtone_values "--f1 --a1 --f2 --a2 --delay --seconds --frames -o --output
    --type --precise --rate --format --dither --dither-seed --level1 --level2 --delay-us --gain-db
    --phase-deg --swap --tone --profile --help --version"
}

_iqtone_analyze() {
  local cur prev words cword split
  _init_completion -s -n : || return
  case $prev in
    --rate)
      _iqtone_values "8000 11025 16000 22050 32000 44100 48000 88200 96000 176400 192000 352800
        384000"
      return
      ;;
    --format) _iqtone_values "s16 s24 s32 f32"; return ;;
    --input) _iqtone_inputs; return ;;
    --start | --seconds) return ;;
  esac
  $split && return
  if [[ $cur == -* ]]; then
    _iqtone_values "--input --raw --rate --format --start --seconds --swap --json --version --help"
  else
    _filedir
  fi
}

_iqtone_calibrate() {
  local cur prev words cword split
  _init_completion -s || return
  case $prev in
    --rate) _iqtone_values "44100 48000 88200 96000 176400 192000 352800 384000"; return ;;
    --format) _iqtone_values "s16 s24 s32 f32"; return ;;
    --write-stimulus | --recording) _filedir wav; return ;;
    --output) _iqtone_devices iqtone; return ;;
    --input) _iqtone_inputs; return ;;
    -o) _filedir json; return ;;
    --curve) _filedir csv; return ;;
    --plot) _filedir png; return ;;
    --level | --target) return ;;
  esac
  $split && return
  [[ $cur == -* ]] && _iqtone_values "--write-stimulus --recording --output --input --rate
    --format --level -o --curve --plot --target --json --verbose --version --help"
}

_iqtone_correct() {
  local cur prev words cword split
  _init_completion -s || return
  case $prev in
    --profile) _filedir json; return ;;
    --direction) _iqtone_values "tx rx"; return ;;
    --rate)
      _iqtone_values "8000 11025 16000 22050 32000 44100 48000 88200 96000 176400 192000 352800
        384000"
      return
      ;;
    --format | --output-format) _iqtone_values "s16 s24 s32 f32"; return ;;
    --export-taps) _filedir csv; return ;;
    --output) _iqtone_devices iqtone; return ;;
    --input) _iqtone_inputs; return ;;
    --virtual) return ;;
    -o)
      _filedir
      [[ -z $cur || $cur == - ]] && COMPREPLY+=(-)
      return
      ;;
  esac
  $split && return
  if [[ $cur == -* ]]; then
    _iqtone_values "--profile --direction -o --raw --rate --format --output-format --export-taps
      --input --output --virtual --json --version --help"
  else
    _filedir
  fi
}

_iqtone_linearity() {
  local cur prev words cword split
  _init_completion -s || return
  case $prev in
    --rate) _iqtone_values "44100 48000 88200 96000 176400 192000 352800 384000"; return ;;
    --format) _iqtone_values "s16 s24 s32 f32"; return ;;
    --write-stimulus | --recording) _filedir wav; return ;;
    --output) _iqtone_devices iqtone; return ;;
    --input) _iqtone_inputs; return ;;
    --curve) _filedir csv; return ;;
    --plot) _filedir png; return ;;
    --tones) _iqtone_values "700,1900"; return ;;
    --from | --to | --step-db | --step-seconds) return ;;
  esac
  $split && return
  [[ $cur == -* ]] && _iqtone_values "--write-stimulus --recording --output --input --rate
    --format --tones --from --to --step-db --step-seconds --curve --plot --json --version --help"
}

complete -F _iqtone iqtone
complete -F _iqtone_render iqtone-render
complete -F _iqtone_analyze iqtone-analyze
complete -F _iqtone_calibrate iqtone-calibrate
complete -F _iqtone_correct iqtone-correct
complete -F _iqtone_linearity iqtone-linearity
