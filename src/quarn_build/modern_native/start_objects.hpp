// The start-up objects that the x86-64 link routes put in front of a program.
//
// A static Linux executable begins at `_start` with the process's initial stack; the Linux start
// object turns it into the language's entry call and ends the process with the entry's result as
// the exit status (system call 60). A quarnos user program begins at `_start` as well; the user
// start object calls `user_main` and hands the result to the system through interrupt 0x80 (call
// number 0 in RAX, the result in RDX), with `ud2` behind it should the call ever return.
//
// Each object has one 16-aligned `.text`, a global function `_start` at 0 covering the code, the
// entry as an undefined global function, and one R_X86_64_PLT32 relocation (addend -4) on the
// call's displacement. The code, byte for byte:
//
//   Linux, with the three entry arguments (65 bytes, call displacement at 46):
//     48 8B 84 24 00 00 00 00   mov rax, [rsp]          argument count
//     48 8D 94 24 08 00 00 00   lea rdx, [rsp+8]        argument vector
//     49 89 C0                  mov r8, rax
//     48 B9 03 00 00 00 00 00 00 00   mov rcx, 3
//     49 D3 E0                  shl r8, cl
//     48 89 D1                  mov rcx, rdx
//     4C 01 C1                  add rcx, r8
//     48 81 C1 08 00 00 00      add rcx, 8              environment vector
//   then, and alone without arguments (20 bytes, call displacement at 1):
//     E8 00 00 00 00            call entry
//     48 89 C7                  mov rdi, rax
//     48 B8 3C 00 00 00 00 00 00 00   mov rax, 60
//     0F 05                     syscall
//
//   user (22 bytes): E8 00 00 00 00 call user_main; 48 89 C2 mov rdx, rax;
//     48 B8 00.. mov rax, 0; CD 80 int 0x80; 0F 0B ud2.
//
// The linker orders its inputs by name. The Linux object's name begins with a zero byte, so it
// sorts before every ordinary name and its `_start` is the first code of `.text`. The user
// object's name is ordinary; the user image finds `_start` through the link's entry symbol.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quarn_link/x86_64/linker.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::modern_native {

// "\0__quarn_start.o" (16 bytes).
inline constexpr std::string_view kLinuxStartName{"\0__quarn_start.o", 16};
inline constexpr std::string_view kUserStartName = "__quarn_user_start.o";
inline constexpr std::string_view kUserEntryName = "user_main";

// The Linux start object calling `entry`; with `argument_count` 3 the code first loads the
// argument count, argument vector and environment vector, any other count gives the short form.
// The target is copied into the object unchecked.
std::expected<linker64::LinkInput, std::string> linux_start_object(const quarn_native::target::TargetSpec& target,
                                                                   std::string_view entry,
                                                                   std::uint64_t argument_count);

// The user start object calling `user_main`; any target but x86_64-quarn-user gives
// "E_USER64_TARGET: user start requires x86_64-quarn-user".
std::expected<linker64::LinkInput, std::string> user_start_object(const quarn_native::target::TargetSpec& target);

}  // namespace quarn_native::modern_native
