// The title of a `disasm` listing: the file name, or "<source>" when the path has none that is
// valid UTF-8. (The driver refuses arguments that are not UTF-8 before any command runs, so this
// is the only place a non-UTF-8 name can be shown.)
#include "quarn_cli/disasm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DisasmListingName, LastComponentOrSource) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"main.qrn", "main.qrn"},
        {"src/app/main.qrn", "main.qrn"},
        {"/abs/path/x.qrn", "x.qrn"},
        {"caf\xc3\xa9.qrn", "caf\xc3\xa9.qrn"},
        {"dir/\xff\xfe.qrn", "<source>"},
        {"dir/", "<source>"},
        {"", "<source>"},
        {"/", "<source>"},
        {"..", "<source>"},
    };
    for (const auto& [path, name] : rows) EXPECT_EQ(quarn::listing_name(path), name) << path;
}

}  // namespace
