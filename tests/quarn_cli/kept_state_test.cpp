// What a session keeps (values, statics, closures of any generic instance, pending deferred
// blocks) stays what it was whatever later fragments import or declare: each case of
// tests/data/sessions is typed at `quarn repl` and at `quarn shell` and run as one file by
// `quarn run`, and all print the same, the drops at the session's end included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/session_support.hpp"

namespace fs = std::filesystem;

namespace {

struct Typed {
    std::string session;   // every item, the failing ones included
    std::string file;      // the items that do not fail
    std::size_t failing = 0;
};

// The items of a case's session: an item after a line "# fails" fails on purpose.
Typed read_session(const std::string& text) {
    Typed typed;
    bool fails = false;
    for (const std::string& item : quarn_test::session::top_level_items(text)) {
        if (item == "# fails") {
            fails = true;
            continue;
        }
        typed.session += item + "\n";
        if (fails) {
            ++typed.failing;
        } else {
            typed.file += item + "\n";
        }
        fails = false;
    }
    return typed;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Front {
    const char* command;
    const char* label;
    std::string (*input)(const std::string&);
};

std::string repl_typed(const std::string& program) { return quarn_test::session::repl_input(program); }

TEST(KeptState, EachSessionPrintsWhatItsFilePrints) {
    const fs::path cases = fs::path(QUARN_SOURCE_DIR) / "tests/data/sessions";
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(cases)) {
        if (entry.is_directory()) dirs.push_back(entry.path());
    }
    std::sort(dirs.begin(), dirs.end());
    ASSERT_FALSE(dirs.empty());
    const Front fronts[] = {{"repl", "<repl>", repl_typed}, {"shell", "<shell>", quarn_test::session::shell_input}};
    for (const fs::path& dir : dirs) {
        const std::string name = dir.filename().string();
        SCOPED_TRACE(name);
        const fs::path copy = quarn_test::fresh_temp_dir("quarn_kept_state");
        fs::copy(dir, copy, fs::copy_options::recursive);
        const fs::path work = copy / "work";
        const Typed typed = read_session(quarn_test::read_fixture(work / "session.qrn"));
        const std::string expected = quarn_test::read_fixture(work / "session.out");
        const std::string errors = fs::exists(work / "session.err") ? quarn_test::read_fixture(work / "session.err") : "";

        std::ofstream(work / "program.qrn", std::ios::binary) << typed.file;
        const auto file = quarn_test::run_quarn({"run", "program.qrn"}, {}, work);
        EXPECT_EQ(file.err.bytes, "");
        EXPECT_EQ(file.status.code, 0);
        EXPECT_EQ(file.out.bytes, expected) << "file";

        for (const Front& front : fronts) {
            SCOPED_TRACE(front.command);
            const auto session = quarn_test::run_quarn({front.command, "--no-rc"}, {}, work, front.input(typed.session));
            EXPECT_EQ(session.status.code, 0);
            EXPECT_EQ(session.out.bytes, expected);
            const auto reported = lines_of(session.err.bytes);
            EXPECT_EQ(reported.size(), typed.failing) << session.err.bytes;
            const auto wanted = lines_of(replaced(errors, "<session>", front.label));
            for (std::size_t i = 0; i < reported.size(); ++i) {
                const std::string begins = i < wanted.size() ? wanted[i] : std::string(front.label) + " at ";
                if (i < wanted.size()) {
                    EXPECT_TRUE(reported[i].starts_with(begins)) << reported[i] << "\nshould begin " << begins;
                } else {
                    EXPECT_NE(reported[i].find(begins), std::string::npos) << reported[i];
                }
            }
        }
        fs::remove_all(copy);
    }
}

}  // namespace
