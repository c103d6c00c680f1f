#!/usr/bin/env bash
# Runs every test: the host suite and the OVMF scenarios (ctest), then the
# image checks, the sanitized suite and short fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/Tools/install-deps.sh"

build=${CORVANE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The shipped image: size budget, memory-protection properties, the
# register store, and byte-identical rebuilds from clean clones.
bash "$root/Tools/check-image.sh" "$build/CorvaneLoader.efi" 2048
bash "$root/Tools/check-register-store.sh" "$build/CorvaneLoader.efi"
bash "$root/Tools/check-reproducible.sh"

# The host suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# a bounded run of every fuzz target.
bash "$root/Tools/run-sanitized.sh"
