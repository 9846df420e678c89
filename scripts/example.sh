#!/usr/bin/env bash
# Builds the toolchain and runs it on the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build/bin/quarn run examples/hello.qrn
build/bin/quarn run examples/shapes.qrn
build/bin/quarn check examples/loop.qrn
# A native build: a static Linux executable, run at once.
build/bin/quarn build examples/native/hello_linux.qrn --target x86_64-quarn-linux --emit exe -o build/hello_linux
build/hello_linux
