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
# path's first parts), into `layer`; empty for a folder without one. Folders
# of one layer must not include each other.
layerOf() {
  case "$1" in
    Basics) layer=0 ;;
    Files | Compute) layer=1 ;;
    Engine) layer=2 ;;
    Engine/Session) layer=3 ;;
    Advisor) layer=4 ;;
    Model) layer=5 ;;
    Views/Controls) layer=6 ;;
    Views/Desktop | Views/Image) layer=7 ;;
    Views/Panels) layer=8 ;;
    Views/Shell) layer=9 ;;
    .) layer=10 ;; # main.cpp
    *) layer="" ;;
  esac
}

# The folder part of a relative path, into `folder` ("." for none).
folderOf() {
  case "$1" in
    */*) folder="${1%/*}" ;;
    *) folder=. ;;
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
  folderOf "$relative"
  own_folder="$folder"
  layerOf "$own_folder"
  own="$layer"
  if [ -z "$own" ]; then
    fault "$file: a folder without a layer ($own_folder)"
    continue
  fi
  if [[ "$file" == "$sources/FennikCore/"* ]] && grep -qE '^#include <Q' "$file"; then
    fault "$file: the engine includes Qt"
  fi
  while IFS= read -r included; do
    folderOf "$included"
    target="$folder"
    [ "$target" = "$own_folder" ] && continue
    layerOf "$target"
    theirs="$layer"
    if [ -z "$theirs" ]; then
      fault "$file: includes \"$included\" from a folder without a layer"
    elif [ "$theirs" -ge "$own" ]; then
      fault "$file ($own_folder) includes \"$included\" ($target)"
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
