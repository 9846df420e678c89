// The x86-64 compile pipeline: the entry contract per target, the failures of each stage, and
// real programs: Linux executables that run here at both optimisation levels, a kernel that GRUB
// boots under QEMU, and a compact user program read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_build/output.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_object/elf64/object64.hpp"
#include "tests/common/boot.hpp"
#include "tests/common/native_tools.hpp"

namespace {

using namespace quarn_native;
namespace fs = std::filesystem;
namespace x64 = quarn_test::native;

target::TargetSpec spec(std::string_view triple) {
    auto found = target::parse_target(triple);
    if (!found) throw std::logic_error("unknown triple");
    return *found;
}

fs::path program(std::string_view name) {
    return fs::path(QUARN_SOURCE_DIR) / "tests/data/native/x86_64_pipeline" / name;
}

const std::string kParameterForms =
    " must use (), the checked x86_64 Multiboot (u32, usize) entry, or Linux (usize, "
    "const_ptr[const_ptr[u8]], const_ptr[const_ptr[u8]]) entry parameters";

// ---------------------------------------------------------------------------------------------
// The entry contract and the stage failures

TEST(X86_64Pipeline, EntryContractByTarget) {
    struct Row {
        std::string_view file;
        std::string_view triple;
        std::string expected;  // empty: compiles
    };
    const Row rows[] = {
        {"exit42.qrn", "x86_64-quarn-linux", ""},
        {"no_main.qrn", "x86_64-quarn-linux", "E_ENTRY_MISSING: missing `main`"},
        {"no_main.qrn", "x86_64-quarn-none", "E_ENTRY_MISSING: missing `kernel_main`"},
        {"user.qrn", "x86_64-quarn-linux", "E_ENTRY_MISSING: missing `main`"},
        {"declared_main.qrn", "x86_64-quarn-linux",
         "E_ENTRY_SIGNATURE: entry must be a defined public function `main`"},
        // The entry is found by the function's own name; a private function's name is qualified
        // by its module, so a private `main` is no entry.
        {"private_main.qrn", "x86_64-quarn-linux", "E_ENTRY_MISSING: missing `main`"},
        {"kernel.qrn", "x86_64-quarn-none", ""},
        {"kernel_swapped.qrn", "x86_64-quarn-none", "E_ENTRY_SIGNATURE: kernel_main" + kParameterForms},
        {"argc.qrn", "x86_64-quarn-linux", ""},
        {"argc.qrn", "x86_64-quarn-windows", "E_ENTRY_SIGNATURE: main" + kParameterForms},
        {"user_linux_params.qrn", "x86_64-quarn-user", "E_ENTRY_SIGNATURE: user_main" + kParameterForms},
        {"user.qrn", "x86_64-quarn-user", ""},
        // The result is checked after the parameters.
        {"bool_main.qrn", "x86_64-quarn-linux",
         "E_ENTRY_SIGNATURE: native entry must return int, i32, u32, i64, or u64"},
        {"exit42.qrn", "i686-quarn-none",
         "E_NATIVE_MIR_TARGET_MISMATCH: Native MIR QUARN64 compilation requires an x86_64 target layout"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << " for " << row.triple);
        auto object = modern_native::compile_mir_object_source_inner(program(row.file), spec(row.triple), 1, true);
        if (row.expected.empty()) {
            EXPECT_TRUE(object.has_value()) << object.error();
        } else {
            ASSERT_FALSE(object.has_value());
            EXPECT_EQ(object.error(), row.expected);
        }
    }
}

TEST(X86_64Pipeline, ObjectWithoutRequiredEntryCompiles) {
    auto object = modern_native::compile_mir_object_source_inner(program("no_main.qrn"), spec("x86_64-quarn-linux"), 0, false);
    ASSERT_TRUE(object.has_value()) << object.error();
    auto image = object64::parse_relocatable(object->object);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_FALSE(image->entry.has_value());
    EXPECT_EQ(image->target, spec("x86_64-quarn-linux"));
    bool helper = false;
    for (const auto& symbol : image->symbols) helper = helper || (symbol.name == "helper" && symbol.definition);
    EXPECT_TRUE(helper);
    EXPECT_TRUE(object->ir.starts_with("optimization=O0\n")) << object->ir;
    EXPECT_TRUE(object->machine_code.starts_with("native-codegen opt=O0 ")) << object->machine_code;
    // An entry that is present is checked even when none is required.
    auto refused = modern_native::compile_mir_object_source_inner(program("bool_main.qrn"), spec("x86_64-quarn-linux"), 0, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "E_ENTRY_SIGNATURE: native entry must return int, i32, u32, i64, or u64");
}

TEST(X86_64Pipeline, ExecutablesOnlyForLinuxUserAndNone) {
    const fs::path missing = program("does_not_exist.qrn");
    ASSERT_FALSE(fs::exists(missing));
    for (const auto triple : {"x86_64-quarn-windows", "i686-quarn-none", "i686-quarn-user"}) {
        SCOPED_TRACE(triple);
        auto built = modern_native::compile_mir_source(missing, spec(triple), 1);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(),
                  "E_NATIVE_MIR_TARGET_UNSUPPORTED: Native MIR executable emission currently supports x86_64 Linux, "
                  "user, and none");
    }
}

TEST(X86_64Pipeline, LoadFailureIsTheJoinedDiagnostics) {
    const fs::path missing = program("does_not_exist.qrn");
    auto loaded = quarn_hir::source::load_source_project(missing);
    ASSERT_FALSE(loaded.has_value());
    std::string expected;
    for (const auto& diagnostic : loaded.error()) {
        if (!expected.empty()) expected += '\n';
        expected += quarn_hir::to_string(diagnostic);
    }
    auto built = modern_native::compile_mir_source(missing, spec("x86_64-quarn-linux"), 1);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), expected);
    EXPECT_FALSE(built.error().ends_with("\n"));
}

TEST(X86_64Pipeline, DiagnosticsAndErrorTexts) {
    EXPECT_EQ(modern_native::error("E_X", "message"), "E_X: message");
    // A stage's own error is mapped once, the code never: a name the program wrote with a merged
    // prefix of its own keeps it.
    EXPECT_EQ(modern_native::error("E_X", "`__quarn_m0_f` and `__quarn_m0___quarn_m0_g`"),
              "E_X: `__quarn_m0_f` and `__quarn_m0___quarn_m0_g`");
    EXPECT_EQ(modern_native::error_as_written("E___quarn_m0_X", "`__quarn_m0_f` and `__quarn_m0___quarn_m0_g`"),
              "E___quarn_m0_X: `f` and `__quarn_m0_g`");
    EXPECT_EQ(modern_native::diagnostics({}), "");
    EXPECT_EQ(modern_native::diagnostics({quarn_hir::make_diagnostic("E_A", {1, 2}, "first"),
                                          quarn_hir::make_diagnostic("E_B", {3, 4}, "second")}),
              "E_A at 1:2: first\nE_B at 3:4: second");
}

TEST(X86_64Pipeline, ConstPointerToConstBytePointer) {
    using quarn_hir::CanonicalType;
    using quarn_hir::TypeId;
    const std::vector<CanonicalType> types = {
        CanonicalType::Integer{quarn_hir::IntegerType::U8},  // 0: u8
        CanonicalType::Pointer{false, TypeId{0}},            // 1: const_ptr[u8]
        CanonicalType::Pointer{false, TypeId{1}},            // 2: const_ptr[const_ptr[u8]]
        CanonicalType::Pointer{true, TypeId{1}},             // 3: ptr[const_ptr[u8]]
        CanonicalType::Pointer{true, TypeId{0}},             // 4: ptr[u8]
        CanonicalType::Pointer{false, TypeId{4}},            // 5: const_ptr[ptr[u8]]
        CanonicalType::Integer{quarn_hir::IntegerType::I8},  // 6: i8
        CanonicalType::Pointer{false, TypeId{6}},            // 7: const_ptr[i8]
        CanonicalType::Pointer{false, TypeId{7}},            // 8: const_ptr[const_ptr[i8]]
        CanonicalType::Borrow{false, TypeId{1}},             // 9: borrow of const_ptr[u8]
    };
    const bool expected[] = {false, false, true, false, false, false, false, false, false, false};
    for (std::uint32_t id = 0; id < types.size(); ++id) {
        EXPECT_EQ(modern_native::is_const_pointer_to_const_u8_pointer(types, TypeId{id}), expected[id]) << id;
    }
    EXPECT_THROW((void)modern_native::is_const_pointer_to_const_u8_pointer(types, TypeId{99}), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Real programs

// Restores the umask when it goes.
struct Umask {
    mode_t previous;
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
};

struct Ran {
    x64::ToolRun run;
    mode_t mode = 0;
    std::vector<std::uint8_t> bytes;
};

// Builds `file` for Linux at `level`, writes it as the build command does and runs it.
Ran build_and_run(const x64::ScratchDirectory& dir, std::string_view file, std::uint8_t level,
                  std::vector<std::string> args = {}) {
    auto built = modern_native::compile_mir_source(program(file), spec("x86_64-quarn-linux"), level);
    if (!built) throw std::runtime_error(built.error());
    const fs::path path = dir.path / ("prog_" + std::to_string(level));
    Umask umask(022);
    auto written = cli::replace_output_transactionally_with_mode(
        path, std::string_view(reinterpret_cast<const char*>(built->image.bytes.data()), built->image.bytes.size()),
        true);
    if (!written) throw std::runtime_error("could not write " + path.string());
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("no " + path.string());
    auto run = x64::run_program(path, std::move(args));
    if (!run) throw std::runtime_error(run.error());
    return Ran{*run, status.st_mode & 07777, built->image.bytes};
}

TEST(X86_64Pipeline, LinuxProgramsRun) {
    x64::ScratchDirectory dir("quarn_pipeline_linux");
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "O" << int(level));
        {
            const auto ran = build_and_run(dir, "exit42.qrn", level);
            EXPECT_TRUE(ran.run.status.exited);
            EXPECT_EQ(ran.run.status.code, 42);
            EXPECT_EQ(ran.mode, 0755u);
            EXPECT_EQ(ran.bytes.at(0x1000), 0xE8);  // the 20-byte start code: call main first
        }
        {
            const auto ran = build_and_run(dir, "argc.qrn", level, {"a", "b"});
            EXPECT_TRUE(ran.run.status.exited);
            EXPECT_EQ(ran.run.status.code, 3);
            // The 65-byte start code: mov rax, [rsp] first, the call after 45 bytes.
            EXPECT_EQ(ran.bytes.at(0x1000), 0x48);
            EXPECT_EQ(ran.bytes.at(0x1000 + 45), 0xE8);
        }
        {
            // main calls linux_write_raw, which writes a static byte array with linux.write.
            const auto ran = build_and_run(dir, "hello.qrn", level);
            EXPECT_TRUE(ran.run.status.success()) << ran.run.status.text();
            EXPECT_EQ(ran.run.out, "hello\n");
        }
    }
}

TEST(X86_64Pipeline, BoolOperatorsAndZeroFilledGlobals) {
    // `&`, `|`, `^` and `<` on bool, and globals without initialisers read as zero: a struct of
    // an array and an array of structs, an integer and a bool. Each check that holds adds its own
    // bit to the exit status; a wrong result adds 64.
    x64::ScratchDirectory dir("quarn_pipeline_operators");
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "O" << int(level));
        const auto ran = build_and_run(dir, "operators_zeroed.qrn", level);
        EXPECT_TRUE(ran.run.status.exited) << ran.run.status.text();
        EXPECT_EQ(ran.run.status.code, 1 + 2 + 4 + 8 + 16 + 32);
    }
}

TEST(X86_64Pipeline, KernelBootsUnderGrubAndQemu) {
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "O" << int(level));
        auto built = modern_native::compile_mir_source(program("kernel.qrn"), spec("x86_64-quarn-none"), level);
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_EQ(built->image.entry, 0x101000u);
        x64::ScratchDirectory dir("quarn_pipeline_kernel");
        auto booted = x64::boot_multiboot2(dir.path, built->image.bytes);
        ASSERT_TRUE(booted.has_value()) << booted.error();
        EXPECT_TRUE(booted->status.exited) << booted->status.text();
        // isa-debug-exit: (0x10 << 1) | 1; this also proves the magic arrived in EAX.
        EXPECT_EQ(booted->status.code, 33) << booted->qemu_errors;
        EXPECT_EQ(booted->serial, "OK\n");
    }
}

TEST(X86_64Pipeline, UserProgramIsCompact) {
    auto built = modern_native::compile_mir_source(program("user.qrn"), spec("x86_64-quarn-user"), 1);
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& bytes = built->image.bytes;
    EXPECT_LE(bytes.size(), 4096u);
    // The start object's name sorts before "m0000.o": `_start` is the first code.
    EXPECT_EQ(built->image.entry, 0x4000b0u);
    ASSERT_GT(bytes.size(), 176u);
    EXPECT_EQ(bytes[176], 0xE8);
    auto summary = elf64::inspect(bytes);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->entry, 0x4000b0u);
    EXPECT_EQ(summary->program_header_count, 2u);
    EXPECT_EQ(summary->section_header_count, 0u);
    EXPECT_FALSE(summary->has_interpreter);

    x64::ScratchDirectory dir("quarn_pipeline_user");
    x64::write_bytes(dir.path / "user.elf", bytes);
    auto run = x64::run_tool("readelf", "binutils", {"-hlW", (dir.path / "user.elf").string()});
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->err;
    EXPECT_EQ(run->err, "");
    EXPECT_NE(run->out.find("Entry point address:               0x4000b0"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("LOAD           0x0000b0 0x00000000004000b0"), std::string::npos) << run->out;
}

}  // namespace
