// Passes 6 to 8: the top-level block, the function bodies and the generic capabilities. (Pass 9,
// the profile's rules, is one call per top-level statement in `Analyzer::analyze`.)
#include <algorithm>
#include <string>
#include <string_view>

#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {
namespace {

// Statements that do something when the module's top level runs; declarations do not.
bool is_executable_top_level(const quarn_ast::Stmt& statement) {
    switch (statement.kind()) {
        case quarn_ast::StmtKind::FnDef:
        case quarn_ast::StmtKind::Import:
        case quarn_ast::StmtKind::StructDef:
        case quarn_ast::StmtKind::EnumDef:
        case quarn_ast::StmtKind::Const:
        case quarn_ast::StmtKind::Static:
            return false;
        default:
            return true;
    }
}

// The definition a function statement is checked against: the first whose name, or whose part
// after the last "." (a module prefix "m.name"), is the statement's name; one index per pass.
class FunctionNameIndex {
public:
    explicit FunctionNameIndex(const Analyzer& analyzer) : analyzer_(analyzer) {
        const auto& functions = analyzer.functions;
        for (std::size_t i = 0; i < functions.size(); ++i) {
            const std::string& name = functions[i].name;
            first_.emplace(name, i);
            const std::size_t dot = name.rfind('.');
            if (dot != std::string::npos) first_.emplace(name.substr(dot + 1), i);
        }
    }
    const FunctionDef* find(std::string_view name) const {
        const auto found = first_.find(name);
        return found == first_.end() ? nullptr : &analyzer_.functions[found->second];
    }

private:
    const Analyzer& analyzer_;
    std::map<std::string, std::size_t, std::less<>> first_;  // emplace keeps the first position
};

// A struct or enum whose definition's name ends in "AllocatorRef" is an allocator handle.
bool is_allocator_handle(const Analyzer& analyzer, TypeId ty) {
    constexpr std::string_view kSuffix = "AllocatorRef";
    const CanonicalType& t = analyzer.interner.at(ty);
    std::optional<SymbolId> symbol;
    if (const auto* s = t.get_if<CanonicalType::Struct>()) symbol = s->symbol;
    if (const auto* e = t.get_if<CanonicalType::Enum>()) symbol = e->symbol;
    if (!symbol) return false;
    const TypeDef* def = analyzer.find_type_def(*symbol);
    return def != nullptr && def->name.ends_with(kSuffix);
}

bool is_view(const Analyzer& analyzer, TypeId ty) {
    const CanonicalType& t = analyzer.interner.at(ty);
    return t.is<CanonicalType::Borrow>() || t.is<CanonicalType::Slice>() || t.is<CanonicalType::StringView>();
}

// The id of an allocator origin, appending it when the list has no equal entry.
AllocatorOriginId allocator_origin_id(Analyzer& analyzer, const AllocatorOrigin& origin) {
    const auto found = std::find(analyzer.allocator_origins.begin(), analyzer.allocator_origins.end(), origin);
    if (found != analyzer.allocator_origins.end()) {
        return AllocatorOriginId{static_cast<std::uint32_t>(found - analyzer.allocator_origins.begin())};
    }
    analyzer.allocator_origins.push_back(origin);
    return AllocatorOriginId{static_cast<std::uint32_t>(analyzer.allocator_origins.size() - 1)};
}

bool satisfies(const Analyzer& analyzer, BuiltinCapability capability, TypeId ty) {
    const CanonicalType& t = analyzer.interner.at(ty);
    const bool numeric = t.is<CanonicalType::Integer>() || t.is<CanonicalType::Float>() ||
                         t.is<CanonicalType::F32>() || t.is<CanonicalType::F64>();
    switch (capability) {
        case BuiltinCapability::Numeric:
        case BuiltinCapability::Ordering:
            return numeric;
        case BuiltinCapability::Equality:
            return !t.is<CanonicalType::LegacyBuffer>() && !t.is<CanonicalType::LegacyList>() &&
                   !t.is<CanonicalType::ClosureShape>();
        case BuiltinCapability::Copy:
            return analyzer.is_copy(ty);
    }
    return false;
}

}  // namespace

// Pass 6: the executable top-level statements run as one block outside any function.
void Analyzer::check_top_level_block(const std::vector<quarn_ast::Stmt>& statements) {
    std::vector<quarn_ast::Stmt> executable;
    for (const quarn_ast::Stmt& statement : statements) {
        if (is_executable_top_level(statement)) executable.push_back(statement);
    }
    if (executable.empty()) return;
    Ownership ownership;
    ownership.push_scope();
    function_context = FunctionContext{};
    current_generic_owner.reset();
    check_block(executable, GenericEnv{}, ownership, false);
    ownership.pop_scope();
}

// Pass 7: each function body with its parameters declared, under its own per-function context;
// then the kernel_main rule of the user profiles.
void Analyzer::check_function_bodies(const std::vector<quarn_ast::Stmt>& statements) {
    const FunctionNameIndex definitions(*this);
    for (const quarn_ast::Stmt& statement : statements) {
        const auto* fn = std::get_if<quarn_ast::FnDefStmt>(&statement.node);
        if (fn == nullptr || fn->body.empty()) continue;

        // A copy: the definition list does not change while bodies are checked, but nothing
        // here should lean on that.
        const FunctionDef* found = definitions.find(fn->name);
        const std::optional<FunctionDef> def = found ? std::optional<FunctionDef>(*found) : std::nullopt;
        const GenericEnv env =
            def && def->generic ? generic_environment(def->generic, fn->generic_params) : GenericEnv{};

        Ownership ownership;
        ownership.push_scope();

        current_function = def ? std::optional<SymbolId>(def->symbol) : std::nullopt;
        current_function_name = fn->name;
        parameter_indices.clear();
        for (std::size_t k = 0; k < fn->params.size(); ++k) {
            parameter_indices.insert_or_assign(fn->params[k].name, static_cast<std::uint32_t>(k));
        }
        local_allocator_origins.clear();
        local_borrow_origins.clear();
        lexical_owners.clear();
        loop_rechecks = 0;
        borrowed_parameters.clear();

        for (std::size_t k = 0; k < fn->params.size(); ++k) {
            const quarn_ast::Param& param = fn->params[k];
            const std::optional<TypeId> ty = resolve_type(param.ty, env, param.span);
            if (!ty) continue;
            const auto index = static_cast<std::uint32_t>(k);
            if (current_function && is_allocator_handle(*this, *ty)) {
                const AllocatorOriginId id =
                    allocator_origin_id(*this, AllocatorOrigin::Parameter{*current_function, index});
                local_allocator_origins.insert_or_assign(param.name, id);
            }
            if (is_view(*this, *ty)) {
                borrowed_parameters.insert(param.name);
                if (current_function) {
                    const BorrowOriginId id = intern_borrow_origin(BorrowOrigin::Parameter{*current_function, index});
                    local_borrow_origins.insert_or_assign(param.name, id);
                }
            }
            ownership.bind(param.name, Binding{param.span, *ty});
        }

        if (def) {
            const std::optional<TypeId> result = resolve_type(def->result, env, def->span);
            function_context = FunctionContext{result.has_value(), result.value_or(TypeId{})};
            current_interrupt = def->interrupt;
            current_generic_owner = def->generic;
        } else {
            function_context = FunctionContext{};
            current_interrupt.reset();
            current_generic_owner.reset();
        }
        drop_context.reset();
        if (def && def->kind == quarn_ast::FunctionKind::Drop && !fn->params.empty()) {
            drop_context = fn->params.front().name;
        }

        check_block(fn->body, env, ownership, false);
        // A value function whose body can run to its end would give its caller no value.
        if (function_context.in_function && !interner.at(function_context.result).is<CanonicalType::Unit>() &&
            block_can_complete(fn->body)) {
            diagnostic("E_MISSING_RETURN", fn->span,
                       "function `" + display_function_name(fn->name) + "` can reach the end of its body without returning a value");
        }

        function_context = FunctionContext{};
        current_interrupt.reset();
        current_generic_owner.reset();
        drop_context.reset();
        current_function.reset();
        current_function_name.reset();
        parameter_indices.clear();
        local_allocator_origins.clear();
        local_borrow_origins.clear();
        lexical_owners.clear();
        loop_rechecks = 0;
        borrowed_parameters.clear();

        ownership.pop_scope();

        if (fn->name == "kernel_main" && (profile == Profile::I686User || profile == Profile::X86_64User)) {
            diagnostic("E_PROFILE_CAPABILITY", fn->span, "user profiles do not admit kernel_main");
        }
    }
}

// Pass 8: every type argument of every specialisation has the capabilities its parameter's uses
// need. Beyond the capability, `==` and `!=` mean what they mean in plain code: an argument they
// are not defined for (a struct, an enum, an array) is refused with plain code's error, at the
// call that instantiates the function; a type parameter handed on as the argument of another
// generic function needs the equality that function's parameter needs.
void Analyzer::check_generic_capabilities() {
    std::map<CapabilityKey, quarn_ast::BinOp> equality = equality_operators;
    for (bool grew = true; grew;) {
        grew = false;
        for (const SpecializationKey& key : specializations) {
            for (std::size_t i = 0; i < key.args.size(); ++i) {
                const auto* param = interner.at(key.args[i]).get_if<CanonicalType::GenericParam>();
                if (param == nullptr) continue;
                const auto needed = equality.find(CapabilityKey{key.generic, static_cast<std::uint32_t>(i)});
                if (needed == equality.end()) continue;
                grew = equality.try_emplace(CapabilityKey{param->owner, param->index}, needed->second).second || grew;
            }
        }
    }
    for (const SpecializationKey& key : specializations) {
        for (std::size_t i = 0; i < key.args.size(); ++i) {
            const auto position = static_cast<std::uint32_t>(i);
            if (const auto needed = capabilities.find(CapabilityKey{key.generic, position}); needed != capabilities.end()) {
                for (const BuiltinCapability capability : needed->second) {
                    if (satisfies(*this, capability, key.args[i])) continue;
                    diagnostic("E_GENERIC_CAPABILITY", quarn_ast::Span{1, 1},
                               "specialization g" + std::to_string(key.generic.value) + " argument " +
                                   std::to_string(position) + " does not satisfy " + std::string(name(capability)));
                }
            }
            const auto op = equality.find(CapabilityKey{key.generic, position});
            if (op == equality.end() || !satisfies(*this, BuiltinCapability::Equality, key.args[i])) continue;
            if (auto refused = undefined_operator(op->second, key.args[i])) {
                const auto site = specialization_sites.find(key);
                diagnostic("E_BINARY_TYPE", site == specialization_sites.end() ? quarn_ast::Span{1, 1} : site->second,
                           std::move(*refused));
            }
        }
    }
}

}  // namespace quarn_hir
