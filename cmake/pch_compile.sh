#!/usr/bin/env bash
# The compiler launcher of the precompiled headers (the tests' tovren_test_pch, the modules'
# tovren_module_pch): runs the compiler's command line with the header read from standard
# input in / and the result written to standard output, and without the checkout's own
# paths (include folders, prefix maps), because clang records the input's name, the
# output's folder and the search paths in the file. A forced include (-include) is read in
# by its content ahead of the header, for the same reason: the header is then compiled as
# the files that use it are. Its bytes then do not depend on where the checkout is, so the
# objects that use it, whose cache keys hash it, still hit the compiler cache in a clone
# elsewhere.
set -euo pipefail
compiler=$1
shift
args=() includes=() out="" src="" dep="" target=""
while [ $# -gt 0 ]; do
  case $1 in
  -o) out=$2; shift 2 ;;
  -c) src=$2; shift 2 ;;
  -MF) dep=$2; shift 2 ;;
  -MT) target=$2; shift 2 ;;
  -MD) shift ;;
  -include) includes+=("$2"); shift 2 ;;
  -I) shift 2 ;;
  -I*|-ffile-prefix-map=*|-fdebug-prefix-map=*|-fmacro-prefix-map=*) shift ;;
  *) args+=("$1"); shift ;;
  esac
done
[ -n "$out" ] && [ -n "$src" ] || { echo "pch_compile: needs -o and -c" >&2; exit 2; }
here=$(pwd)
abs() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$here/$1" ;; esac; }
out=$(abs "$out")
src=$(abs "$src")
for i in "${!includes[@]}"; do includes[i]=$(abs "${includes[i]}"); done
tmp=$out.tmp.$$
trap 'rm -f "$tmp" "$tmp.d"' EXIT
deps=()
[ -z "$dep" ] || deps=(-MD -MF "$tmp.d" -MT "$target")
cat "${includes[@]}" "$src" | (cd / && "$compiler" "${args[@]}" -x c++-header - \
  -Xclang -fno-pch-timestamp -fpch-instantiate-templates "${deps[@]}" -o - > "$tmp")
if [ -n "$dep" ]; then
  # Standard input is no file: the rebuild follows the header itself (the build's input),
  # the system headers it names and the forced includes read in ahead of it.
  { sed 's/<stdin>//' "$tmp.d"; [ ${#includes[@]} -eq 0 ] || printf '%s: %s\n' "$target" "${includes[*]}"; } \
    > "$(abs "$dep")"
fi
mv "$tmp" "$out"
