// Programs from source on the machine, compared with the tree interpreter where the engines agree.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/test_support.hpp"
#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

TEST(VmSource, ExamplesPrintWhatTheTreePrints) {
    for (const char* name : {"hello.qrn", "loop.qrn", "shapes.qrn", "comptime.qrn"}) {
        const std::string source = quarn_test::read_fixture(std::filesystem::path(QUARN_SOURCE_DIR) / "examples" / name);
        const Outcome tree = on_tree(source);
        EXPECT_TRUE(tree.ok) << name << ": " << tree.text;
        EXPECT_EQ(on_vm(source), tree) << name;
        EXPECT_EQ(on_vm(source, {.fast_path = false}), tree) << name;
    }
}

}  // namespace
