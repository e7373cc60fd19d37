#!/usr/bin/env bash
# Renders the main window at 1440 × 900 into PNG files in OUTDIR, on Qt's
# offscreen platform: empty, with a generated planet capture, the capture
# dialog inside a folder of frames (German, Qt's texts too, and English),
# zoomed in with the alignment points, and in English; at the smallest size
# (1100 × 720) the analysis step and the stacking step with six results, in
# both languages; the settings window after a connection test, without a
# keyring, and back on the local provider after that, in both languages; and
# what the window says happened: the frames a stack takes, a failed analysis
# after a good one, a session's own points kept by its first analysis, a
# calibration the capture cannot take, written files no file manager could
# show, a PixInsight that could not be started, the points step after a
# stack, a result chosen again after a new analysis, typed percentages left
# with Tab, the focus after a step change; and the sharpened preview of a
# square stack switched on after a new analysis. Builds first when needed.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$(realpath -m "$1")
cd "$(dirname "$0")/.."

if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build --target ombrix_screenshots -j"${OMBRIX_JOBS:-2}"

mkdir -p "$out"
QT_QPA_PLATFORM=offscreen build/Tests/ombrix_screenshots "$out"
