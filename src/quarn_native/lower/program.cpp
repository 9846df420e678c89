// Program lowering: names, globals, the string pool, closures, then one FunctionLowerer per
// function instance and per closure, and the checker over the result.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "quarn_hir/executable/deferred.hpp"
#include "quarn_native/lower/function_lowerer.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

namespace {

// Step 1: the link name of every function instance. Generic instances and instances of the
// language's own convention keep their own name; a non-generic C function takes the caller's
// name, else its definition's name, else its own.
std::map<FunctionInstanceKey, std::string> function_link_names(const ConcreteHirProgram& program,
                                                              const std::map<SymbolId, std::string>& link_names) {
    std::map<SymbolId, const std::string*> definition_names;
    for (const auto& definition : program.program.functions) {
        definition_names.try_emplace(definition.symbol, &definition.name);
    }
    std::map<FunctionInstanceKey, std::string> names;
    for (const ConcreteHirFunction& function : program.functions) {
        FunctionInstanceKey key{function.symbol, function.type_args};
        std::string name = function.name;
        if (function.type_args.empty() && function.convention == quarn_ast::CallConvention::C) {
            if (const auto given = link_names.find(function.symbol); given != link_names.end()) {
                name = given->second;
            } else if (const auto defined = definition_names.find(function.symbol); defined != definition_names.end()) {
                name = *defined->second;
            }
        }
        names.try_emplace(std::move(key), std::move(name));
    }
    return names;
}

// Steps 4 to 6 for closures: each (instance, closure id) recorded once, at its first occurrence
// (a closure inside a `defer` is met again in every cleanup copy of its block), sorted by id and
// then instance. An id met in one instance is "__quarn_closure_{id}"; an id that monomorphisation
// kept in several instances is "__quarn_closure_{id}_{instance}" in each.
std::vector<ClosureInfo> closure_records(const ConcreteHirProgram& program) {
    std::vector<ClosureInfo> records;
    std::set<ClosureKey> seen;
    std::vector<const HirExpr*> found;
    for (std::uint32_t instance = 0; instance < program.functions.size(); ++instance) {
        found.clear();
        collect_closures(program.functions[instance].body, found);
        for (const HirExpr* expr : found) {
            const auto* closure = expr->kind.get_if<HirExprKind::Closure>();
            const bool plain = expr->ty.value < program.program.types.size() &&
                               program.program.types[expr->ty.value].is<CanonicalType::Function>();
            if (!seen.insert(ClosureKey{instance, closure->id}).second) {
                if (plain) {
                    for (ClosureInfo& record : records) {
                        if (record.instance == instance && record.id == closure->id) record.plain_code = true;
                    }
                }
                continue;
            }
            records.push_back(ClosureInfo{closure, instance, expr->span, closure->id, plain, expr->ty});
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const ClosureInfo& a, const ClosureInfo& b) {
        return std::pair(a.id, a.instance) < std::pair(b.id, b.instance);
    });
    return records;
}

std::map<ClosureKey, std::string> closure_link_names(const std::vector<ClosureInfo>& records) {
    std::map<ClosureId, std::size_t> instances_per_id;
    for (const ClosureInfo& record : records) ++instances_per_id[record.id];
    std::map<ClosureKey, std::string> names;
    for (const ClosureInfo& record : records) {
        std::string name = "__quarn_closure_" + std::to_string(record.id.value);
        if (instances_per_id[record.id] > 1) name += "_" + std::to_string(record.instance);
        names.emplace(ClosureKey{record.instance, record.id}, std::move(name));
    }
    return names;
}

// Step 9.1: the function of a closure, built from its enclosing instance.
LoweringFunction closure_function(const ConcreteHirFunction& enclosing, const ClosureInfo& record,
                                  std::uint32_t instance) {
    const HirExprKind::Closure& closure = *record.closure;
    LoweringFunction function;
    function.type_args = enclosing.type_args;
    function.symbol = enclosing.symbol;
    function.name = enclosing.name;
    function.params = closure.params;
    std::set<LocalId> parameters;
    for (const HirLocal& param : closure.params) parameters.insert(param.id);
    function.locals = enclosing.locals;
    for (HirLocal& local : function.locals) local.parameter = parameters.contains(local.id);
    function.body = &closure.body;
    function.span = record.span;
    function.instance = instance;
    function.result = closure.result;
    function.convention = quarn_ast::CallConvention::Quarn;
    return function;
}

// The function that drops what a closure owns: the closure's drops over its environment, then
// the release of each closure it captured by move; no parameters, no result.
Lowered<LoweringFunction> closure_release_function(const ConcreteHirProgram& program,
                                                   const ConcreteHirFunction& enclosing, const ClosureInfo& record,
                                                   std::uint32_t instance) {
    LoweringFunction function = closure_function(enclosing, record, instance);
    function.params.clear();
    for (HirLocal& local : function.locals) local.parameter = false;
    function.body = &record.closure->drops;
    function.released_captures = captured_closures(program.program.types, record.closure->captures);
    const auto& types = program.program.types;
    const auto unit = std::ranges::find_if(types, [](const CanonicalType& type) { return type.is<CanonicalType::Unit>(); });
    if (unit == types.end()) {
        return std::unexpected(NativeMirError::make("closure release needs the unit type", "E_NATIVE_MIR_CLOSURE"));
    }
    function.result = TypeId{static_cast<std::uint32_t>(unit - types.begin())};
    return function;
}

}  // namespace

LoweringFunction LoweringFunction::of_instance(const ConcreteHirFunction& function) {
    LoweringFunction lowered;
    lowered.type_args = function.type_args;
    lowered.symbol = function.symbol;
    lowered.name = function.name;
    lowered.params = function.params;
    lowered.locals = function.locals;
    lowered.body = &function.body;
    lowered.span = function.span;
    lowered.instance = function.id.value;
    lowered.result = function.result;
    lowered.convention = function.convention;
    lowered.interrupt = function.interrupt;
    return lowered;
}

Lowered<NativeMirProject> lower_program_to_native_mir_with_link_names(const ConcreteHirProgram& program,
                                                                      const std::map<SymbolId, std::string>& link_names) {
    ProgramLayouts layouts(program.program);
    LoweringNames names;
    NativeMirProject project;

    // Names of functions and globals.
    names.functions = function_link_names(program, link_names);
    for (const HirGlobal& global : program.globals) names.globals.try_emplace(global.symbol, global.name);

    // Globals, in program order.
    for (const HirGlobal& global : program.globals) {
        auto lowered = lower_global(layouts, global);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        project.globals.push_back(std::move(*lowered));
    }

    // The string pool and the closures, in one walk order over the instances.
    std::vector<std::string> pool;
    std::set<std::string, std::less<>> seen;
    for (const ConcreteHirFunction& function : program.functions) collect_string_literals(function.body, pool, seen);
    const std::vector<ClosureInfo> closures = closure_records(program);
    names.closures = closure_link_names(closures);
    for (const ClosureInfo& record : closures) {
        const ClosureKey key{record.instance, record.id};
        if (record.plain_code) names.closure_functions.emplace(key, names.closures.at(key) + "_fn");
        if (!record.closure->drops.empty()) {
            names.closure_releases.emplace(key, names.closures.at(key) + "_release");
            names.environment_release_words = true;
        }
    }
    // A closure that captured another by move owns it: its release releases that one too.
    if (names.environment_release_words) {
        for (const ClosureInfo& record : closures) {
            if (!captured_closures(layouts.types(), record.closure->captures).empty()) {
                const ClosureKey key{record.instance, record.id};
                names.closure_releases.try_emplace(key, names.closures.at(key) + "_release");
            }
        }
    }
    for (const ClosureInfo& record : closures) {
        if (names.closure_releases.contains(ClosureKey{record.instance, record.id})) {
            names.owning_closure_types.insert(record.ty);
        }
    }
    for (std::size_t i = 0; i < pool.size(); ++i) {
        names.strings.emplace(pool[i], "__quarn_string_" + std::to_string(i));
    }

    // Pooled literals follow the program's globals.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const std::string& literal = pool[i];
        if (literal.size() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(NativeMirError::make("native string literal exceeds target object limits",
                                                        "E_NATIVE_MIR_STRING_SIZE"));
        }
        NativeMirGlobal global;
        global.name = "__quarn_string_" + std::to_string(i);
        global.bytes.assign(literal.begin(), literal.end());
        if (global.bytes.empty()) global.bytes.push_back(0);
        global.size = static_cast<std::uint32_t>(global.bytes.size());
        global.align = 1;
        global.is_mutable = false;
        project.globals.push_back(std::move(global));
    }

    LoweringContext context;
    context.program = &program;
    context.layouts = &layouts;
    context.names = &names;
    for (const HirGlobal& global : program.globals) context.globals.try_emplace(global.symbol, &global);
    context.deferred = quarn_hir::executable::deferred_blocks(program);

    // Function instances (external declarations have no body; calls use their link name).
    for (const ConcreteHirFunction& function : program.functions) {
        if (function.declaration_only) continue;
        auto lowerer = FunctionLowerer::make(context, LoweringFunction::of_instance(function));
        if (!lowerer) return std::unexpected(std::move(lowerer.error()));
        auto lowered = std::move(*lowerer).lower();
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        project.functions.push_back(std::move(*lowered));
    }

    // Closures, after all instances: each receives its environment address first.
    for (const ClosureInfo& record : closures) {
        const ConcreteHirFunction& enclosing = program.functions[record.instance];
        auto lowerer = FunctionLowerer::make(context, closure_function(enclosing, record, record.instance));
        if (!lowerer) return std::unexpected(std::move(lowerer.error()));
        lowerer->closure_environment = lowerer->new_register(MachineType::Pointer);
        auto environment = closure_environment_layout(layouts, record.closure->captures, record.span,
                                                      names.environment_release_words);
        if (!environment) return std::unexpected(std::move(environment.error()));
        lowerer->captures = std::move(environment->captures);
        auto lowered = std::move(*lowerer).lower();
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        lowered->name = names.closures.at(ClosureKey{record.instance, record.id});
        project.functions.push_back(std::move(*lowered));
    }

    // What a closure owns is dropped by a function of its own over the same environment, called
    // when the closure ends (see release_closure).
    for (const ClosureInfo& record : closures) {
        const auto release = names.closure_releases.find(ClosureKey{record.instance, record.id});
        if (release == names.closure_releases.end()) continue;
        const ConcreteHirFunction& enclosing = program.functions[record.instance];
        auto function = closure_release_function(program, enclosing, record, record.instance);
        if (!function) return std::unexpected(std::move(function.error()));
        auto lowerer = FunctionLowerer::make(context, std::move(*function));
        if (!lowerer) return std::unexpected(std::move(lowerer.error()));
        lowerer->closure_environment = lowerer->new_register(MachineType::Pointer);
        auto environment = closure_environment_layout(layouts, record.closure->captures, record.span, true);
        if (!environment) return std::unexpected(std::move(environment.error()));
        lowerer->captures = std::move(environment->captures);
        auto lowered = std::move(*lowerer).lower();
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        lowered->name = release->second;
        project.functions.push_back(std::move(*lowered));
    }

    // A capture-free closure used as a `fn` value is plain code: the same body once more, as a
    // function without the environment parameter, so that a `fn` call reaches it directly.
    for (const ClosureInfo& record : closures) {
        if (!record.plain_code) continue;
        if (!record.closure->captures.empty()) {
            return std::unexpected(unsupported(record.span, "capturing closure as a function value"));
        }
        const ConcreteHirFunction& enclosing = program.functions[record.instance];
        auto lowerer = FunctionLowerer::make(context, closure_function(enclosing, record, record.instance));
        if (!lowerer) return std::unexpected(std::move(lowerer.error()));
        auto lowered = std::move(*lowerer).lower();
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        lowered->name = names.closure_functions.at(ClosureKey{record.instance, record.id});
        project.functions.push_back(std::move(*lowered));
    }

    // Every name is fixed and every body lowered: check the whole program.
    project.pointer_bytes = static_cast<std::uint8_t>(program.program.layout.pointer_size & 0xFF);
    if (auto checked = project.validate(); !checked) return std::unexpected(std::move(checked.error()));
    return project;
}

}  // namespace quarn_native::native_mir_lower
