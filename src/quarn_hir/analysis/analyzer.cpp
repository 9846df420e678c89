/*
 * Runs semantic analysis over a program's top-level statements and yields either a checked
 * HirProgram or the diagnostics found. The free function builds one Analyzer, installs the prelude
 * and then consumes it. The passes share that object's tables and append to one diagnostics list,
 * which alone decides the outcome in the last step.
 */
#include "quarn_hir/analysis/analyzer.hpp"

#include "quarn_hir/analysis/escape.hpp"

#include <iterator>
#include <limits>
#include <stdexcept>

namespace quarn_hir {

AnalysisResult analyze(const quarn_ast::Program& program, Profile profile, const TargetDataLayout& layout) {
    Analyzer analyzer(profile, layout);
    analyzer.install_prelude();
    return std::move(analyzer).analyze(program.stmts);
}

Analyzer::Analyzer(Profile profile_, const TargetDataLayout& layout_) : layout(layout_), profile(profile_) {
    // Unit first, so that TypeId 0 is Unit.
    interner.intern(CanonicalType::Unit{});
}

// Must run once, before any declaration is collected: ids are handed out in call order, so Option
// takes symbol 0 and Result symbol 1, with None, Some, Ok and Err as variants 0 to 3.
void Analyzer::install_prelude() {
    install_prelude_enum("Option", {"T"}, {{"None", {}}, {"Some", {"T"}}});
    install_prelude_enum("Result", {"T", "E"}, {{"Ok", {"T"}}, {"Err", {"E"}}});
}

// No pass returns a status, so later passes also run over declarations that an earlier one has
// reported.
AnalysisResult Analyzer::analyze(const std::vector<quarn_ast::Stmt>& statements) && {
    collect(statements);
    check_type_definitions();
    check_function_signatures();
    check_globals();
    check_by_value_cycles();
    check_top_level_block(statements);
    check_function_bodies(statements);
    check_escapes(statements);
    check_generic_capabilities();
    for (const auto& statement : statements) validate_profile_statement(statement);
    return std::move(*this).finish();
}

// The escape findings come first among the findings at one position.
void Analyzer::check_escapes(const std::vector<quarn_ast::Stmt>& statements) {
    // The qualification selects the free function; unqualified, the name would find this
    // one-argument member.
    std::vector<Diagnostic> escapes = quarn_hir::check_escapes(*this, statements);
    diagnostics.insert(diagnostics.begin(), std::make_move_iterator(escapes.begin()),
                       std::make_move_iterator(escapes.end()));
}

void Analyzer::diagnostic(std::string_view code, quarn_ast::Span span, std::string&& message) {
    diagnostics.push_back(make_diagnostic(code, span, std::move(message)));
}

void Analyzer::diagnostic(std::string_view code, quarn_ast::Span span, std::string_view message) {
    diagnostics.push_back(make_diagnostic(code, span, std::string(message)));
}

namespace {

// Returns the current count, then advances it: a counter at 0 yields 0 and becomes 1. At
// 4294967295 it throws instead, since wrapping to 0 would hand out ids already in use.
std::uint32_t take(std::uint32_t& counter, const char* what) {
    if (counter == std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(std::string(what) + " numbering exceeds 2^32 ids");
    }
    return counter++;
}

}  // namespace

SymbolId Analyzer::next_symbol_id() { return SymbolId{take(symbol_count, "symbol")}; }
GenericDefId Analyzer::next_generic_id() { return GenericDefId{take(generic_count, "generic definition")}; }
FieldId Analyzer::next_field_id() { return FieldId{take(field_count, "field")}; }
VariantId Analyzer::next_variant_id() { return VariantId{take(variant_count, "variant")}; }

// Pass 10: the sorted diagnostics, or the checked program with its interface fingerprint.
AnalysisResult Analyzer::finish() && {
    // A single diagnostic is enough to withhold the whole program.
    if (!diagnostics.empty()) {
        sort_diagnostics(diagnostics);
        return std::unexpected(std::move(diagnostics));
    }
    HirProgram program;
    program.module = 0;
    program.profile = profile;
    program.layout = layout;
    program.types = interner.take_types();
    program.type_defs = std::move(type_defs);
    program.functions = std::move(functions);
    program.globals = std::move(globals);
    program.specializations = std::move(specializations);
    program.capabilities = std::move(capabilities);
    program.closure_count = closure_count;
    program.expressions = std::move(expressions);
    program.allocator_origins = std::move(allocator_origins);
    program.borrow_origins = std::move(borrow_origins);
    program.function_allocator_origins = std::move(function_allocator_origins);
    program.function_borrow_origins = std::move(function_borrow_origins);
    program.cleanup_edges = std::move(cleanup_edges);
    program.addresses = std::move(addresses);
    // Comes last because the fingerprint is computed from the program as filled in above.
    program.interface_hash = interface_fingerprint(program);
    return program;
}

}  // namespace quarn_hir
