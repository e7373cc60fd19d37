#!/usr/bin/env bash
# Installs what is missing, builds Ombrix and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

app=build/Sources/OmbrixApp/ombrix
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Built the engine; the window is not part of this build yet."
