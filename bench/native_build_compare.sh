#!/usr/bin/env bash
# Times whole processes on the generated 10,000-line kernel (bench/native_build_gen.py): quarn build
# for i686-quarn-none with --emit obj and --emit elf against gcc -m32 -O0 -c and -O1 -c on the
# same program in C. Prints the median wall time of each over RUNS runs (default 5) and the ratios
# to gcc -O0.
#
#   bench/native_build_compare.sh [build/bin] [runs]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:-$here/../build/bin}"
runs="${2:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/quarn-native-build-XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 "$here/native_build_gen.py" "$work/kernel_gen.qrn" "$work/kernel_gen.c"

# The median wall time in seconds of running the command `runs` times.
median() {
    local times=()
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f\n", m }'
}

cflags=(-m32 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables)
obj=$(median "$bin/quarn" build "$work/kernel_gen.qrn" --target i686-quarn-none --emit obj -o "$work/q.o")
elf=$(median "$bin/quarn" build "$work/kernel_gen.qrn" --target i686-quarn-none --emit elf -o "$work/q.elf")
o0=$(median gcc "${cflags[@]}" -O0 -c "$work/kernel_gen.c" -o "$work/c0.o")
o1=$(median gcc "${cflags[@]}" -O1 -c "$work/kernel_gen.c" -o "$work/c1.o")

printf '%-36s %8s s\n' "quarn build --emit obj" "$obj" "quarn build --emit elf" "$elf" \
    "gcc -m32 -O0 -c" "$o0" "gcc -m32 -O1 -c" "$o1"
printf 'ratio obj/gcc-O0 %.2f  elf/gcc-O0 %.2f  obj/gcc-O1 %.2f  elf/gcc-O1 %.2f\n' \
    "$(echo "$obj / $o0" | bc -l)" "$(echo "$elf / $o0" | bc -l)" \
    "$(echo "$obj / $o1" | bc -l)" "$(echo "$elf / $o1" | bc -l)"
