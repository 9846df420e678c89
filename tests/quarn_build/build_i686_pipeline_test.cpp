// The i686 pipelines on real source projects: the entry contract and its failure texts, one
// object per module of a kernel, and single objects with and without the whole program.
#include "quarn_build/i686_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn_object/elf32/reader.hpp"
#include "tests/common/build_project.hpp"

namespace {

namespace mn = quarn_native::modern_native;
namespace obj = quarn_native::object;
using quarn_native::target::parse_target;

// Both targets are parsed once, before the first test runs, and are then shared read-only by the
// whole file. The kernel target goes through the project operation and the single-object one, the
// user target only through the single-object one.
const auto kKernel = *parse_target("i686-quarn-none");
const auto kUser = *parse_target("i686-quarn-user");

// A parse failure is recorded with EXPECT, so the test goes on with an empty image. Later symbol
// lookups then find nothing, which adds failures but never reads an absent result.
obj::ObjectImage read_object(const std::vector<std::uint8_t>& bytes) {
    auto image = obj::parse_relocatable(bytes);
    EXPECT_TRUE(image) << (image ? "" : quarn_native::diagnostics::to_string(image.error()));
    return image ? std::move(*image) : obj::ObjectImage::empty();
}

// The pointer leads into `image.symbols`, so the image must outlive it; callers that keep the
// pointer hold the image in a named variable. The first symbol of that name wins, and a missing
// name gives nullptr.
const obj::ObjectSymbol* find_symbol(const obj::ObjectImage& image, std::string_view name) {
    const auto found = std::find_if(image.symbols.begin(), image.symbols.end(),
                                    [&](const obj::ObjectSymbol& s) { return s.name == name; });
    return found == image.symbols.end() ? nullptr : &*found;
}

// Being present is not enough: a function that is called but lives in another object can also
// appear in the symbol table. Only a symbol whose definition holds `obj::Defined` counts, so a
// missing name and a mere reference both give false.
bool defines(const obj::ObjectImage& image, std::string_view name) {
    const auto* symbol = find_symbol(image, name);
    return symbol != nullptr && std::holds_alternative<obj::Defined>(symbol->definition);
}

// One row drives up to two compilations. `user` picks the target and also decides whether the
// project operation is tried, and `expected` is compared with the whole error text, not a part of
// it.
struct EntryCase {
    const char* what;
    const char* source;
    bool user;
    const char* expected;  // empty: compiles
};

// The entry contract, checked by the kernel project operation and by the whole-program object.
TEST(I686Pipeline, EntryContract) {
    // The rows pair each rule with its counterpart. A private entry is refused for the user
    // profile but accepted for the kernel, the Multiboot pair is accepted for the kernel but
    // refused for the user, and the same two types in reverse order are refused.
    const EntryCase cases[] = {
        {"kernel without entry", "pub fn other() -> u32:\n    return 1\n", false, "E_ENTRY_MISSING: missing `kernel_main`"},
        {"user without entry", "pub fn other() -> u32:\n    return 1\n", true, "E_ENTRY_MISSING: missing `user_main`"},
        {"private user entry", "fn user_main() -> i32:\n    return 0\n", true,
         "E_ENTRY_SIGNATURE: entry must be a defined function `user_main` for this profile"},
        {"kernel entry returning i64", "pub fn kernel_main() -> i64:\n    return 0\n", false,
         "E_ENTRY_SIGNATURE: i686 native entry must return int, i32, or u32"},
        {"user entry with the Multiboot pair", "pub fn user_main(m: u32, i: usize) -> i32:\n    return 0\n", true,
         "E_ENTRY_SIGNATURE: user_main must use () or the checked i686 Multiboot (u32, usize) entry"},
        {"kernel entry with the pair reversed", "pub fn kernel_main(i: usize, m: u32) -> u32:\n    return 0\n", false,
         "E_ENTRY_SIGNATURE: kernel_main must use () or the checked i686 Multiboot (u32, usize) entry"},
        {"kernel entry with the Multiboot pair", "pub fn kernel_main(m: u32, i: usize) -> u32:\n    return m\n", false, ""},
        {"private kernel entry returning int", "fn kernel_main() -> int:\n    return 3\n", false, ""},
        {"user entry returning u32", "pub fn user_main() -> u32:\n    return 3\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a directory of its own, so a source left by an earlier row cannot be
        // picked up.
        build_test::TempDir dir("quarn-entry");
        const auto source = dir.write("kernel_src.qrn", c.source);
        const auto& target = c.user ? kUser : kKernel;
        // The final `true` asks for the whole program, and this is what makes an entry required.
        // The test after this one compiles the source of the first row with `false` and succeeds.
        auto whole = mn::compile_mir_i686_object_source_inner(source, target, 1, true);
        if (*c.expected == '\0') {
            EXPECT_TRUE(whole) << whole.error();
        } else {
            // The error may be read only when there is no value, hence ASSERT here. It leaves the
            // test function, so the rows after a wrongly accepted one do not run.
            ASSERT_FALSE(whole);
            EXPECT_EQ(whole.error(), c.expected);
        }
        // User rows stop here, since the project operation is exercised for kernels only. For the
        // kernel rows it must give the same text as the whole-program object.
        if (c.user) continue;
        auto modules = mn::compile_mir_i686_project_objects(source, target, 0);
        if (*c.expected == '\0') {
            EXPECT_TRUE(modules) << modules.error();
        } else {
            ASSERT_FALSE(modules);
            EXPECT_EQ(modules.error(), c.expected);
        }
    }
}

// The object must not only compile but also define `other`, so the source was really translated
// and not just let through without an entry.
TEST(I686Pipeline, ObjectsWithoutTheWholeProgramNeedNoEntry) {
    build_test::TempDir dir("quarn-noentry");
    const auto source = dir.write("kernel_src.qrn", "pub fn other() -> u32:\n    return 1\n");
    auto object = mn::compile_mir_i686_object_source_inner(source, kKernel, 1, false);
    ASSERT_TRUE(object) << object.error();
    EXPECT_TRUE(defines(read_object(object->object), "other"));
}

// The path does not exist, so reading the source first would end in a read failure. Getting the
// exact target text instead proves the order of the two checks. The texts of the two operations
// differ by the word "project".
TEST(I686Pipeline, AnX86_64TargetIsRefusedBeforeTheSourceIsRead) {
    const auto x86_64 = *parse_target("x86_64-quarn-linux");
    auto object = mn::compile_mir_i686_object_source_inner("/nonexistent/kernel_src.qrn", x86_64, 1, false);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error(), "E_NATIVE_MIR_TARGET_MISMATCH: Native MIR QUARN32 compilation requires an i686 target layout");
    auto modules = mn::compile_mir_i686_project_objects("/nonexistent/kernel_src.qrn", x86_64, 1);
    ASSERT_FALSE(modules);
    EXPECT_EQ(modules.error(),
              "E_NATIVE_MIR_TARGET_MISMATCH: Native MIR QUARN32 project compilation requires an i686 target layout");
}

// `missing_mod` is never written to the directory, so the import cannot be resolved. The text must
// start with its code, with no path in front, and fit on one line, which leaves callers free to
// add their own prefix.
TEST(I686Pipeline, LoadFailuresAreTheDiagnosticsAlone) {
    build_test::TempDir dir("quarn-load");
    const auto source = dir.write("kernel_src.qrn", "import missing_mod as m\npub fn kernel_main() -> u32:\n    return 0\n");
    auto object = mn::compile_mir_i686_object_source_inner(source, kKernel, 1, false);
    ASSERT_FALSE(object);
    EXPECT_TRUE(object.error().starts_with("E_")) << object.error();
    EXPECT_EQ(object.error().find('\n'), std::string::npos) << object.error();
}

// A kernel of three modules: one object per module in path order, whatever module is the root.
TEST(I686Pipeline, OneObjectPerModuleOfAKernel) {
    build_test::TempDir dir("quarn-three");
    dir.write("alpha.qrn", "fn twice(x: u32) -> u32:\n    return x + x\npub fn four() -> u32:\n    return twice(2)\n");
    dir.write("beta.qrn", "import alpha as a\npub fn five() -> u32:\n    return a.four() + 1\n");
    const auto root = dir.write("kernel_src.qrn",
                                "import alpha as a\nimport beta as b\nfn kernel_main() -> u32:\n    return a.four() + b.five()\n");
    auto modules = mn::compile_mir_i686_project_objects(root, kKernel, 1);
    ASSERT_TRUE(modules) << modules.error();
    // The fixed indexes below rely on this count, so a wrong one ends the test here.
    ASSERT_EQ(modules->size(), 3u);
    EXPECT_EQ((*modules)[0].module_path, dir / "alpha.qrn");
    EXPECT_EQ((*modules)[1].module_path, dir / "beta.qrn");
    EXPECT_EQ((*modules)[2].module_path, root);

    const auto alpha = read_object((*modules)[0].object.object);
    const auto beta = read_object((*modules)[1].object.object);
    const auto kernel = read_object((*modules)[2].object.object);
    EXPECT_TRUE(defines(alpha, "four"));
    // `beta` calls `four`, so its object may refer to the name. A second definition there would
    // clash with the one in `alpha` when the objects are linked.
    EXPECT_FALSE(defines(beta, "four"));
    EXPECT_TRUE(defines(beta, "five"));
    // The root's private entry is defined under its plain name and bound globally.
    const auto* entry = find_symbol(kernel, "kernel_main");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(std::holds_alternative<obj::Defined>(entry->definition));
    EXPECT_EQ(entry->binding, obj::SymbolBinding::Global);
    // A private function is a local symbol of its module's object.
    const auto* twice = find_symbol(alpha, "__quarn_m0_twice");
    // The private function is looked up under a name with a module prefix, while the public `four`
    // of the same module was found under its plain name.
    ASSERT_NE(twice, nullptr);
    // Local binding keeps the symbol out of the resolution between objects, so another module's
    // object cannot bind to it.
    EXPECT_EQ(twice->binding, obj::SymbolBinding::Local);
    for (const auto& module : *modules) EXPECT_FALSE(module.object.ir.empty());
}

// The same root is compiled twice. Without the whole program the imported `seven` is not defined
// in the object, with it `seven` and `user_main` are both defined in one object. The marker must
// be there either way, and only its presence is checked, not how it is defined.
TEST(I686Pipeline, UserObjectsCarryTheProfileMarker) {
    build_test::TempDir dir("quarn-user");
    dir.write("helper_mod.qrn", "pub fn seven() -> i32:\n    return 7\n");
    const auto root = dir.write("user_src.qrn", "import helper_mod as h\npub fn user_main() -> i32:\n    return h.seven()\n");
    auto root_only = mn::compile_mir_i686_object_source_inner(root, kUser, 1, false);
    ASSERT_TRUE(root_only) << root_only.error();
    const auto image = read_object(root_only->object);
    EXPECT_NE(find_symbol(image, "__quarn_profile:user"), nullptr);
    EXPECT_TRUE(defines(image, "user_main"));
    EXPECT_FALSE(defines(image, "seven"));

    auto whole = mn::compile_mir_i686_object_source_inner(root, kUser, 1, true);
    ASSERT_TRUE(whole) << whole.error();
    const auto whole_image = read_object(whole->object);
    EXPECT_NE(find_symbol(whole_image, "__quarn_profile:user"), nullptr);
    EXPECT_TRUE(defines(whole_image, "user_main"));
    EXPECT_TRUE(defines(whole_image, "seven"));
}

}  // namespace
