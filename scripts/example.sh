#!/usr/bin/env bash
# Builds the toolchain and runs it on the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build/bin/quarn run examples/hello.qrn
build/bin/quarn run examples/shapes.qrn
build/bin/quarn check examples/loop.qrn
