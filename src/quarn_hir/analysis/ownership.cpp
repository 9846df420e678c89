// The analyser's ownership state: scopes, borrows, closure captures and value origins.
#include "quarn_hir/analysis/ownership.hpp"

#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {


void Ownership::push_scope() {
    scopes.emplace_back();
    borrow_frames.emplace_back();
}

void Ownership::record_borrow(std::string name, bool is_mutable) {
    if (borrow_frames.empty()) return;
    borrow_frames.back().push_back(BorrowRecord{std::move(name), is_mutable});
}

void Ownership::pop_scope() {
    if (!borrow_frames.empty()) {
        std::vector<BorrowRecord> frame = std::move(borrow_frames.back());
        borrow_frames.pop_back();
        // The scope being closed is still present and is searched first.
        for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
            Binding* binding = find(it->name);
            if (binding == nullptr) continue;
            if (it->is_mutable) {
                binding->mutably_borrowed = false;
            } else if (binding->shared_borrows > 0) {
                --binding->shared_borrows;
            }
        }
    }
    if (!scopes.empty()) scopes.pop_back();
}

Binding* Ownership::find(std::string_view name) {
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
        auto found = scope->find(name);
        if (found != scope->end()) return &found->second;
    }
    return nullptr;
}

const Binding* Ownership::find(std::string_view name) const {
    return const_cast<Ownership*>(this)->find(name);
}

Binding& Ownership::bind(std::string name, Binding binding) {
    if (scopes.empty()) push_scope();
    auto& slot = scopes.back()[std::move(name)];
    slot = binding;
    return slot;
}

// ---- Captures and origins (not yet checked) ------------------------------------------------

void Analyzer::check_captures(const std::vector<quarn_ast::Capture>&, Ownership&, quarn_ast::Span) {}

Ownership Analyzer::capture_environment(const std::vector<quarn_ast::Capture>&, const Ownership&) {
    Ownership environment;
    environment.push_scope();
    return environment;
}

Origins Analyzer::expression_origins(const quarn_ast::Expr&) { return {}; }

Origins Analyzer::call_origins(std::string_view, const std::vector<const quarn_ast::Expr*>&, quarn_ast::Span) {
    return {};
}

BorrowOriginId Analyzer::borrow_origin_from_argument(const quarn_ast::Expr&) {
    return intern_borrow_origin(BorrowOrigin{BorrowOrigin::Static{}});
}

BorrowOriginId Analyzer::intern_borrow_origin(const BorrowOrigin& origin) {
    borrow_origins.push_back(origin);
    return BorrowOriginId{static_cast<std::uint32_t>(borrow_origins.size() - 1)};
}

AllocatorOriginId Analyzer::intern_allocator_origin(const AllocatorOrigin& origin) {
    allocator_origins.push_back(origin);
    return AllocatorOriginId{static_cast<std::uint32_t>(allocator_origins.size() - 1)};
}

}  // namespace quarn_hir
