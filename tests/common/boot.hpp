// Boots a Multiboot2 kernel image the way a user would: GRUB on a rescue ISO under QEMU.
//
// The image goes to iso/boot/kernel.elf beside a grub.cfg that boots it at once with the
// `multiboot2` command; grub-mkrescue makes the ISO, and qemu-system-x86_64 runs it headless,
// bounded by `timeout`, with COM1 written to a file and QEMU's isa-debug-exit device at port
// 0xF4 (a write of v ends QEMU with status (v << 1) | 1). The result is QEMU's status and what
// the kernel wrote to COM1.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tests/common/native_tools.hpp"

namespace quarn_test::native {

struct BootResult {
    quarn_support::ExitStatus status;  // of `timeout` around QEMU: 124 when the bound ran out
    std::string serial;                // everything written to COM1
    std::string qemu_errors;
};

inline constexpr std::string_view kGrubConfig =
    "set timeout=0\n"
    "set default=0\n"
    "menuentry \"quarn\" {\n"
    "    multiboot2 /boot/kernel.elf\n"
    "    boot\n"
    "}\n";

// Boots `image` inside `directory` (which it fills with iso/, k.iso and com1.txt), waiting at
// most `seconds`. Any missing tool or failed step is an error text that names it. Idle a boot takes
// under a second; the 60-second default only ends a kernel that hangs.
inline std::expected<BootResult, std::string> boot_multiboot2(const std::filesystem::path& directory,
                                                              std::span<const std::uint8_t> image,
                                                              int seconds = 60) {
    namespace fs = std::filesystem;
    const fs::path iso = directory / "iso";
    fs::create_directories(iso / "boot" / "grub");
    write_bytes(iso / "boot" / "kernel.elf", image);
    write_text(iso / "boot" / "grub" / "grub.cfg", kGrubConfig);
    // grub-mkrescue needs xorriso and mtools (mformat) as well; name them when they are missing.
    for (const auto& [tool, package] : {std::pair{"xorriso", "xorriso"}, std::pair{"mformat", "mtools"},
                                        std::pair{"qemu-system-x86_64", "qemu-system-x86"}}) {
        if (!quarn_support::find_program_on_path(tool)) {
            return std::unexpected(std::string("required tool '") + tool + "' is not installed (Debian package " +
                                   package + ", installed by scripts/setup.sh)");
        }
    }
    const fs::path iso_file = directory / "k.iso";
    auto made = run_tool("grub-mkrescue", "grub-common and grub-pc-bin", {"-o", iso_file.string(), iso.string()});
    if (!made) return std::unexpected(made.error());
    if (!made->status.success() || !fs::exists(iso_file)) {
        return std::unexpected("grub-mkrescue failed (" + made->status.text() + "): " + made->err);
    }
    const fs::path serial = directory / "com1.txt";
    auto booted = run_tool("timeout", "coreutils",
                           {std::to_string(seconds), "qemu-system-x86_64", "-cdrom", iso_file.string(), "-display",
                            "none", "-no-reboot", "-m", "256", "-serial", "file:" + serial.string(), "-device",
                            "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    if (!booted) return std::unexpected(booted.error());
    return BootResult{booted->status, read_text(serial), booted->err};
}

}  // namespace quarn_test::native
