// Declaration collection: the prelude enums, module-level symbols, and passes 1 and 2.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

void Analyzer::install_prelude_enum(std::string_view name, const std::vector<std::string>& generic_params,
                                    const std::vector<std::pair<std::string, std::vector<std::string>>>& variants) {
    constexpr quarn_ast::Span kPreludeSpan{1, 1};
    const SymbolId id = next_symbol_id();
    symbols.insert_or_assign(std::string(name), id);
    const GenericDefId generic = next_generic_id();

    TypeDefKind::Enum kind;
    kind.variants.reserve(variants.size());
    std::uint32_t discriminant = 0;
    for (const auto& [variant_name, payload_names] : variants) {
        VariantDef variant;
        variant.id = next_variant_id();
        variant.name = variant_name;
        for (const auto& payload : payload_names) variant.payload.emplace_back(quarn_ast::NamedType{payload});
        variant.discriminant = discriminant++;
        variant.span = kPreludeSpan;
        kind.variants.push_back(std::move(variant));
    }

    TypeDef def;
    def.symbol = id;
    def.generic = generic;
    def.name = std::string(name);
    def.is_public = true;
    def.generic_params = generic_params;
    def.kind = std::move(kind);
    def.span = kPreludeSpan;
    type_defs.push_back(std::move(def));
}

std::optional<SymbolId> Analyzer::symbol(std::string_view name, quarn_ast::Span span) {
    if (symbols.contains(name)) {
        diagnostic("E_DUPLICATE_SYMBOL", span, "duplicate module symbol `" + std::string(name) + "`");
        return std::nullopt;
    }
    const SymbolId id = next_symbol_id();
    symbols.emplace(std::string(name), id);
    return id;
}

// Pass 1.
void Analyzer::collect(const std::vector<quarn_ast::Stmt>&) {}

// Pass 2.
void Analyzer::check_type_definitions() {}

}  // namespace quarn_hir
