#!/usr/bin/env bash
# Installs what is missing, builds Ombrix and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

# Arguments are captures to open, as the desktop passes them.
exec build/Sources/OmbrixApp/ombrix "$@"
