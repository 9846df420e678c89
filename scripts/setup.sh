#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ ccache libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev python-is-python3
  # The real tools that judge native products: object readers and disassemblers, linkers, an
  # assembler, C compilers for foreign objects, emulators, GRUB for boot images, wine for PE32+.
  binutils llvm lld clang nasm gcc-multilib mingw-w64 gcc-mingw-w64-x86-64 qemu-user qemu-system-x86
  grub-pc-bin grub-common xorriso mtools wine wine64
  # Lua 5.4 runs the twins of the engine kernels (bench/engine_compare.sh).
  lua5.4)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

# ccache keeps repeated builds of the same sources cheap (paths are taken relative to the checkout).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  # Debug information names the build folder; without this a second checkout never hits the cache.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)"
