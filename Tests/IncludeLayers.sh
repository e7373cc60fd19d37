#!/usr/bin/env bash
# The folders of Sources/ are layers: a file includes headers of its own
# folder and of the layers below it, never of a layer above it or beside it.
# The engine never includes Qt.
#
#   IncludeLayers.sh SOURCE_DIR
#
# Prints every include that breaks the order and fails if there is one, and
# fails when it finds no file to check (a wrong argument, a moved folder).
set -euo pipefail

sources="${1:?usage: IncludeLayers.sh SOURCE_DIR}/Sources"
for tree in "$sources/FennikCore" "$sources/OmbrixApp"; do
  if [ ! -d "$tree" ]; then
    echo "no source folder $tree"
    exit 1
  fi
done
list="$(mktemp)"
trap 'rm -f "$list"' EXIT
find "$sources/FennikCore" "$sources/OmbrixApp" -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 >"$list"

# Layer of a folder below Sources/FennikCore or Sources/OmbrixApp (the include
# path's first parts); folders of one layer must not include each other.
layer() {
  case "$1" in
    Basics) echo 0 ;;
    Files | Compute) echo 1 ;;
    Engine) echo 2 ;;
    Engine/Session) echo 3 ;;
    Advisor) echo 4 ;;
    Model) echo 5 ;;
    Views/Controls) echo 6 ;;
    Views/Desktop | Views/Image) echo 7 ;;
    Views/Panels) echo 8 ;;
    Views/Shell) echo 9 ;;
    .) echo 10 ;; # main.cpp
    *) echo "" ;;
  esac
}

faults=0
checked=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  relative="${file#"$sources"/}"
  relative="${relative#*/}" # below FennikCore/ or OmbrixApp/
  folder="$(dirname "$relative")"
  own="$(layer "$folder")"
  if [ -z "$own" ]; then
    fault "$file: a folder without a layer ($folder)"
    continue
  fi
  if [[ "$file" == "$sources/FennikCore/"* ]] && grep -qE '^#include <Q' "$file"; then
    fault "$file: the engine includes Qt"
  fi
  while IFS= read -r included; do
    target="$(dirname "$included")"
    [ "$target" = "$folder" ] && continue
    theirs="$(layer "$target")"
    if [ -z "$theirs" ]; then
      fault "$file: includes \"$included\" from a folder without a layer"
    elif [ "$theirs" -ge "$own" ]; then
      fault "$file ($folder) includes \"$included\" ($target)"
    fi
  done < <(sed -nE 's/^#include "([^"]+)".*/\1/p' "$file")
done <"$list"

if [ "$checked" -eq 0 ]; then
  echo "no source file found below $sources"
  exit 1
fi
if [ "$faults" -gt 0 ]; then
  echo "$faults include(s) out of layer order"
  exit 1
fi
echo "every include of $checked files follows the layers"
