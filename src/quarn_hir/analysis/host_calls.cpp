// Calls of standard host-module functions through an import alias (`fs.read_text(path)`).
//
// The member must be a host capability; its arguments are checked against the export signature
// of the standard module, and the call yields the export's result type. The capability itself is
// resolved again by the executable builder, so nothing is recorded here.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/host_capability.hpp"
#include "quarn_module/stdlib.hpp"
#include "support/text.hpp"

namespace quarn_hir {

namespace {

// "fs" for "std.fs"; the whole path when it has no dot.
std::string_view last_component(std::string_view module_path) {
    const std::size_t dot = module_path.rfind('.');
    return dot == std::string_view::npos ? module_path : module_path.substr(dot + 1);
}

bool is_inferred(const quarn_ast::TypeAnnotation& annotation) {
    return std::holds_alternative<quarn_ast::InferredType>(annotation.node);
}

}  // namespace

CheckResult Analyzer::check_host_call(std::string_view module_path, std::string_view member,
                                      const std::vector<quarn_ast::Expr>& args, const GenericEnv& env,
                                      Ownership& ownership, quarn_ast::Span span) {
    // 1. The member must be a host capability; otherwise its arguments are left alone.
    if (!executable::HostCapabilityId::resolve(module_path, member)) {
        diagnostic("E_HOST_CAPABILITY", span,
                   "TypeError: module '" + quarn_support::quoted_text(last_component(module_path)) +
                       "' has no public member '" + quarn_support::quoted_text(member) + "'");
        return CheckResult::failed();
    }

    // 2. Its export record. The capability and export tables agree, so a miss here is silent.
    const auto exports = quarn_module::stdlib::stdlib_exports(module_path);
    if (!exports) return CheckResult::failed();
    const auto record = std::find_if(exports->begin(), exports->end(),
                                     [&](const auto& entry) { return entry.first == member; });
    if (record == exports->end()) return CheckResult::failed();
    const quarn_module::stdlib::StdlibExport& signature = record->second;

    // 3. Arity; surplus arguments are not checked at all.
    if (args.size() != signature.params.size()) {
        diagnostic("E_ARGUMENT_COUNT", span,
                   "resolved host capability expects " + std::to_string(signature.params.size()) +
                       " arguments, found " + std::to_string(args.size()));
    }

    // 4. Each argument present, as a moving use against its parameter.
    const std::size_t checked = std::min(args.size(), signature.params.size());
    for (std::size_t i = 0; i < checked; ++i) {
        const quarn_ast::TypeAnnotation& param = signature.params[i];
        std::optional<TypeId> expected;
        if (!is_inferred(param)) expected = resolve_type(param, env, args[i].span());
        const CheckResult arg = check_expr_expected(args[i], expected, env, ownership, UseMode::Moving);
        if (expected && arg.ok && !types_compatible(arg.ty, *expected)) {
            diagnostic("E_TYPE_MISMATCH", args[i].span(),
                       "TypeError: expected " + quarn_ast::surface(param) + ", found " + type_name(arg.ty) +
                           " (argument " + std::to_string(i + 1) + ")");
        }
    }

    // 5. The result: Unit for an export that returns nothing.
    if (is_inferred(signature.result)) return CheckResult::typed(interner.intern(CanonicalType::Unit{}));
    const auto result = resolve_type(signature.result, env, span);
    if (!result) return CheckResult::failed();
    return CheckResult::typed(*result);
}

}  // namespace quarn_hir
