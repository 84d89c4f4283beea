#!/usr/bin/env bash
# Sets up the machine, builds an optimised corvane-service and runs it in the
# foreground on its default port, 29421, until Ctrl+C. Arguments go to the
# service, e.g. --log-level debug or --port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target corvane-service
exec ./build/release/corvane-service "$@"
