#!/usr/bin/env bash
# Builds the toolchain and runs it on an example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build/bin/quarn ast examples/hello.qrn
build/bin/quarn check examples/shapes.qrn
build/bin/quarn inspect examples/shapes.qrn --layout
