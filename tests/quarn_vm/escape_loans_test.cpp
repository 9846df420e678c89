// A view keeps its owner borrowed while it can be used, and a call stores into every place it
// can write, by reproducer. Each case of tests/data/escape_loans is the body of `case_main`
// (prelude.qrn follows it, so positions are the file's own):
// - `<name>.qrn` lets a view outlive its owner or its owner be moved, dropped, replaced or
//   borrowed mutably under it; the analysis refuses it with exactly the findings of `<name>.out`,
//   at the access, naming the owner and the line of the view;
// - `<name>.sound.qrn` is its sound twin; it is accepted and prints the lines of
//   `<name>.sound.out` on the tree interpreter, the VM and native x86-64 code at O0 and O1
//   (where native code generation represents its form; the table says where it does not).
// QUARN_UPDATE_GOLDEN=1 rewrites the `.out` files of the refused programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/hir_support.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;

struct Reproducer {
    const char* name;
    bool refused;     // whether the case has a refused program besides its twin
    bool native = true;  // false: native code generation does not represent the twin's form yet
};

const Reproducer kReproducers[] = {
    // An owner moved, dropped or replaced while a view of it is still used.
    {"call_then_drop", true},
    {"generic_then_drop", true},
    {"field_store_then_drop", true},
    {"call_store_then_drop", true},
    {"closure_parameter_then_drop", true},
    {"match_borrow_then_drop", true},
    {"call_then_move", true},
    {"call_then_move_into_closure", true},
    {"call_then_assign", true},
    // A closure's parameters and `move` captures.
    {"closure_parameter_into_capture", true},
    {"closure_parameter_into_captured_option", true},
    {"move_capture_stored_by_call", true},
    // Mutable views reached inside the values a call receives.
    {"mutable_view_in_struct", true},
    {"mutable_view_through_borrowed_struct", true},
    {"mutable_view_two_levels_down", true},
    {"closure_through_mutable_view_in_struct", true},
    // Sound programs judged by what their values can hold.
    {"generic_closure_instance", false},
    {"variant_of_plain_parts", false},
    // Scope-end drops, last declared first: a view of a later binding kept by an earlier holder
    // that a deferred block or a drop function reads afterwards.
    {"decl_order_defer", true},
    {"decl_order_drop_function", true},
    {"decl_order_parameters", true},
    {"closure_body_decl_order", true},
    {"loop_decl_order", true},
    // `borrow mut` of an owner, or a call of a closure that captured it so, while a view lives.
    {"call_result_then_borrow_mut", true},
    {"generic_setter_under_view", true},
    {"payload_replaced_under_match", true},
    {"closure_mutable_capture_called", true},
    // A plain read of an owner, or a closure's `borrow` capture of it, while a `borrow mut` view
    // of it is used later.
    {"read_under_mutable_view", true},
    {"capture_under_mutable_view", true},
    // A write through a mutable view a call returned, while an earlier shared view is used.
    {"write_through_call_view", true},
    // A store into a viewed place, a part of it or a whole holding it.
    {"element_stored_under_view", true},
    {"slice_then_element_store", true},
    {"field_stored_under_call_view", true},
    {"whole_viewed_then_field_store", true},
    // Globals.
    {"static_replaced_under_match", true, false},
    {"static_slice_written_under_view", true},
    // A move into a deferred block.
    {"deferred_move_under_view", true},
    // A loan ends at its view's last use: the owner may be replaced or borrowed again after it.
    {"direct_view_then_assign", false},
    {"mutable_steps_in_a_row", false},
};

fs::path data_dir() { return fs::path(QUARN_SOURCE_DIR) / "tests/data/escape_loans"; }

std::string case_text(const std::string& file) { return quarn_test::read_fixture(data_dir() / file); }

std::string engine_program(const std::string& body) {
    return body + "\n" + case_text("prelude.qrn") + "\n" + kEngineEmit + "\ncase_main()\n";
}

std::string native_program(const std::string& body) {
    return body + "\n" + case_text("prelude.qrn") + "\n" + kNativeEmit +
           "\npub fn main() -> i32:\n    case_main()\n    return 0\n";
}

std::string findings(const quarn_hir::AnalysisResult& result) {
    if (result) return "";
    std::string out;
    for (const auto& d : result.error()) out += quarn_hir::to_string(d) + "\n";
    return out;
}

TEST(EscapeLoans, RefusedReproducersGiveTheirFindings) {
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    for (const Reproducer& reproducer : kReproducers) {
        if (!reproducer.refused) continue;
        const std::string name = reproducer.name;
        SCOPED_TRACE(name);
        const std::string found = findings(quarn_test::analyze_source(engine_program(case_text(name + ".qrn"))));
        EXPECT_NE(found, "") << "accepted";
        if (update) {
            std::ofstream(data_dir() / (name + ".out"), std::ios::binary) << found;
            continue;
        }
        EXPECT_EQ(found, case_text(name + ".out"));
    }
}

TEST(EscapeLoans, SoundTwinsRunAlikeOnEveryRoute) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_escape_loans");
    for (const Reproducer& reproducer : kReproducers) {
        const std::string name = reproducer.name;
        SCOPED_TRACE(name);
        const std::string body = case_text(name + ".sound.qrn");
        const std::string expected = case_text(name + ".sound.out");
        ASSERT_NE(expected, "");
        EXPECT_EQ(findings(quarn_test::analyze_source(engine_program(body))), "") << "refused";
        const fs::path engine_source = dir / (name + ".qrn");
        std::ofstream(engine_source) << engine_program(body);
        for (const bool vm : {false, true}) {
            const Outcome ran = run_engine(engine_source, vm);
            EXPECT_EQ(ran.failure, "") << (vm ? "vm" : "tree");
            EXPECT_EQ(ran.out, expected) << (vm ? "vm" : "tree");
        }
        const fs::path native_source = dir / (name + "_native.qrn");
        std::ofstream(native_source) << native_program(body);
        for (const int level : {0, 1}) {
            const Outcome ran = run_native(native_source, dir, level);
            if (!reproducer.native) {
                // Refused at build time, naming the form; this fails once the form is supported.
                EXPECT_NE(ran.failure.find("E_NATIVE_MIR_UNSUPPORTED"), std::string::npos) << ran.failure;
                continue;
            }
            EXPECT_EQ(ran.failure, "") << "native O" << level;
            EXPECT_EQ(ran.out, expected) << "native O" << level;
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
