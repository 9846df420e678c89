#include "quarn_embed/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "quarn_frontend/client.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/project.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_interp/concrete/closure.hpp"
#include "quarn_parser/parser.hpp"
#include "support/file.hpp"
#include "support/path_bytes.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_embed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportHead = "import \"";

std::string span_text(quarn_ast::Span span) {
    return std::to_string(span.line) + ":" + std::to_string(span.col);
}

template <class Positioned>
std::string positioned_text(std::string_view kind, const Positioned& error) {
    return quarn_support::concat(kind, ": ", error.label, " at ", span_text(error.span), ": ", error.msg);
}

QuarnError io_error(fs::path path, std::string msg) {
    return QuarnError{IoError{std::move(path), std::move(msg)}};
}

// A path with a NUL byte names no file: the system would take it cut at the NUL.
std::expected<void, QuarnError> whole_path(const fs::path& path) {
    if (quarn_support::path_has_nul(path.native())) {
        return std::unexpected(io_error(path, std::string(quarn_support::kPathNulMessage)));
    }
    return {};
}

// Reads a program file as the module loader does: regular files only (a device or FIFO would
// never end or never answer) and never more than the loader's size bound.
std::expected<std::string, QuarnError> read_program_file(const fs::path& file) {
    using Kind = quarn_support::ReadFileError::Kind;
    constexpr std::size_t kLimit = quarn_hir::source::kMaxModuleBytes;
    if (auto whole = whole_path(file); !whole) return std::unexpected(std::move(whole.error()));
    auto bytes = quarn_support::read_regular_file_bounded(file, kLimit);
    if (!bytes) {
        std::error_code ignored;
        if (bytes.error().kind == Kind::TooLarge) {
            return std::unexpected(io_error(file, quarn_support::concat("exceeds ", kLimit, " bytes")));
        }
        if (bytes.error().kind == Kind::NotRegular && !fs::is_directory(file, ignored)) {
            return std::unexpected(io_error(file, "is not a file"));
        }
        const std::error_code error = bytes.error().kind == Kind::NotRegular
                                          ? std::error_code(EISDIR, std::generic_category())
                                          : bytes.error().error;
        return std::unexpected(io_error(file, quarn_support::os_error_text(error)));
    }
    if (!quarn_support::is_valid_utf8(*bytes)) {
        return std::unexpected(io_error(file, "stream did not contain valid UTF-8"));
    }
    return std::move(*bytes);
}

// The path from `root` to `target`, component by component, or nothing when the two do not
// share their first component.
std::optional<fs::path> relative_by_components(const fs::path& root, const fs::path& target) {
    const std::vector<fs::path> from(root.begin(), root.end());
    const std::vector<fs::path> to(target.begin(), target.end());
    if (from.empty() != to.empty()) return std::nullopt;
    if (!from.empty() && from.front() != to.front()) return std::nullopt;
    std::size_t shared = 0;
    while (shared < from.size() && shared < to.size() && from[shared] == to[shared]) ++shared;
    fs::path relative;
    for (std::size_t i = shared; i < from.size(); ++i) relative /= "..";
    for (std::size_t i = shared; i < to.size(); ++i) relative /= to[i];
    return relative;
}

// The rewritten form of one import line, or nothing when the line is not one.
std::expected<std::optional<std::string>, QuarnError> rewrite_import_line(std::string_view line, const fs::path& base,
                                                                         const fs::path& root) {
    const std::string_view trimmed = quarn_support::trim_whitespace(line);
    const std::size_t indent = static_cast<std::size_t>(trimmed.data() - line.data());
    const std::string_view rest = line.substr(indent);
    if (!rest.starts_with(kImportHead)) return std::nullopt;
    const std::size_t close = rest.find('"', kImportHead.size());
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view import_text = rest.substr(kImportHead.size(), close - kImportHead.size());

    const fs::path joined = base / fs::path(std::string(import_text));
    if (auto whole = whole_path(joined); !whole) return std::unexpected(std::move(whole.error()));
    std::error_code error;
    const fs::path target = fs::canonical(joined, error);
    if (error) return std::unexpected(io_error(joined, quarn_support::os_error_text(error)));
    const auto relative = relative_by_components(root, target);
    if (!relative) return std::unexpected(io_error(target, "import target is on a different filesystem root"));

    std::string path_text = quarn_support::utf8_lossy(relative->native());
    for (char& c : path_text) {
        if (c == '\\') c = '/';
    }
    std::string out(line.substr(0, indent));
    out += kImportHead;
    out += path_text;
    out += rest.substr(close);
    return out;
}

// A module's path as an error's label: absolute beside an absolute root label, else relative to `cwd`.
std::string module_label(const std::string& root_label, const fs::path& module, const fs::path& cwd) {
    const fs::path base = fs::path(root_label).is_absolute() ? fs::path() : cwd;
    return quarn_hir::project::module_display_path(module, base);
}

// The error with a merged position (module n's lines moved up by n * 1,000,000) moved into the
// module it belongs to, one of `modules` (canonical paths in module order). In the root module it
// keeps its label and counts the root's own lines; in an imported module it is labelled with that
// module's path, shown like the root: absolute beside an absolute root label, else relative to
// `cwd`. A position of no module stays as it is. An error in generated code is moved to the
// `comptime` block that generated it, its message naming the place in the generated text.
QuarnError in_module(QuarnError error, const std::vector<fs::path>& modules, const fs::path& root,
                     const fs::path& cwd) {
    auto move = [&](auto& positioned) {
        const auto at = quarn_hir::project::source_position(positioned.span, modules.size());
        positioned.span = quarn_ast::Span{at.line, at.column};
        positioned.msg = quarn_hir::project::located_message(positioned.msg, at);
        if (!at.module) return;
        const fs::path& module = modules[*at.module];
        if (module == root) return;
        positioned.label = module_label(positioned.label, module, cwd);
    };
    if (auto* type = std::get_if<TypeError>(&error.kind)) move(*type);
    if (auto* runtime = std::get_if<RuntimeError>(&error.kind)) move(*runtime);
    return error;
}

}  // namespace

std::string QuarnError::text() const {
    struct Visitor {
        std::string operator()(const IoError& e) const {
            return quarn_support::concat("IoError: ", display_path(e.path), ": ", e.msg);
        }
        std::string operator()(const LexError& e) const { return positioned_text("LexError", e); }
        std::string operator()(const ParseError& e) const { return positioned_text("ParseError", e); }
        std::string operator()(const TypeError& e) const { return positioned_text("TypeError", e); }
        std::string operator()(const RuntimeError& e) const { return positioned_text("RuntimeError", e); }
    };
    // The message quotes what the program and its files hold: it reaches a terminal escaped and
    // bounded.
    return quarn_support::printable_message(std::visit(Visitor{}, kind));
}

std::string display_path(const fs::path& path) { return path.native(); }

std::expected<fs::path, QuarnError> normalize_existing_dir(const fs::path& path) {
    if (auto whole = whole_path(path); !whole) return std::unexpected(std::move(whole.error()));
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::unexpected(io_error(path, quarn_support::os_error_text(error)));
    if (!fs::is_directory(canonical, error)) return std::unexpected(io_error(canonical, "not a directory"));
    return canonical;
}

std::expected<std::string, QuarnError> normalize_fragment_imports(std::string_view fragment, const fs::path& base,
                                                                 const fs::path& root) {
    auto base_dir = normalize_existing_dir(base);
    if (!base_dir) return std::unexpected(std::move(base_dir.error()));
    auto root_dir = normalize_existing_dir(root);
    if (!root_dir) return std::unexpected(std::move(root_dir.error()));

    std::string result;
    result.reserve(fragment.size());
    std::size_t start = 0;
    while (start < fragment.size()) {
        const std::size_t newline = fragment.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? fragment.size() : newline + 1;
        const std::string_view line = fragment.substr(start, end - start);
        auto rewritten = rewrite_import_line(line, *base_dir, *root_dir);
        if (!rewritten) return std::unexpected(std::move(rewritten.error()));
        result += *rewritten ? std::string_view(**rewritten) : line;
        start = end;
    }
    return result;
}

std::string append_source(std::string_view accumulated, std::string_view fragment) {
    std::string joined;
    joined.reserve(accumulated.size() + fragment.size() + 2);
    joined += accumulated;
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined += fragment;
    if (joined.empty() || joined.back() != '\n') joined += '\n';
    return joined;
}

std::expected<quarn_ast::Program, QuarnError> parse_source(std::string_view label, std::string_view text) {
    // Tokens from the front end.
    auto tokens = quarn_frontend::tokenize(text);
    if (!tokens) {
        const auto& e = tokens.error();
        return std::unexpected(QuarnError{LexError{std::string(label), e.message, quarn_ast::Span{e.line, e.column}}});
    }
    // The syntax tree.
    auto parsed = quarn_parser::parse_program(std::move(*tokens));
    if (!parsed) {
        const auto& e = parsed.error();
        return std::unexpected(QuarnError{ParseError{std::string(label), e.message, quarn_ast::Span{e.line, e.col}}});
    }
    // comptime blocks run and their declarations spliced in.
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(parsed->stmts));
    if (!expanded) return std::unexpected(hir_error(label, std::move(expanded.error())));
    return quarn_ast::Program{std::move(*expanded)};
}

namespace {

// Analysis and monomorphisation of a loaded project: the shared back half of every analysis.
std::expected<quarn_hir::executable::ConcreteHirProject, QuarnError> analyze_input(
    const quarn_hir::executable::ProjectInput& input, std::string_view label) {
    auto canonical =
        quarn_hir::executable::analyze_project(input, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
    if (!canonical) return std::unexpected(hir_error(label, std::move(canonical.error())));
    auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
    if (!concrete) return std::unexpected(hir_error(label, {std::move(concrete.error())}));
    return std::move(*concrete);
}

std::expected<quarn_hir::executable::ConcreteHirProject, QuarnError> analyze_loaded(
    std::expected<quarn_hir::executable::ProjectInput, quarn_hir::Diagnostics> loaded, std::string_view label) {
    if (!loaded) return std::unexpected(hir_error(label, std::move(loaded.error())));
    return analyze_input(*loaded, label);
}

using quarn_hir::executable::HirStatement;
using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteSession;

// The statement the builder lowers a top-level statement of the entry block to, or nothing for a
// statement that is not part of the entry (declarations, imports, comptime blocks).
std::optional<HirStatement::Tag> entry_tag(const quarn_ast::Stmt& statement) {
    using Kind = quarn_ast::StmtKind;
    using Tag = HirStatement::Tag;
    switch (statement.kind()) {
        case Kind::Let: return Tag::Let;
        case Kind::Assign:
        case Kind::Store: return Tag::Assign;
        case Kind::Return: return Tag::Return;
        case Kind::If: return Tag::If;
        case Kind::While: return Tag::While;
        case Kind::For: return Tag::For;
        case Kind::Match: return Tag::Match;
        case Kind::Defer: return Tag::Defer;
        case Kind::Break: return Tag::Break;
        case Kind::Continue: return Tag::Continue;
        case Kind::Expr: return Tag::Expr;
        case Kind::Comptime:
        case Kind::FnDef:
        case Kind::Import:
        case Kind::StructDef:
        case Kind::EnumDef:
        case Kind::Const:
        case Kind::Static: return std::nullopt;
    }
    return std::nullopt;
}

std::string module_key(const fs::path& path) { return path.native(); }

// Lines the entry of `project` up with the top-level statements of the loaded modules it was
// made from. Merging keeps every module's statements in order, module after module in the order
// the modules' globals are set (initialization_order), and drops
// the declarations (among them every let it turns into a static); the builder lowers each
// remaining statement to one entry statement and appends the block's end work. A statement at
// an index of its module below `ran`'s count for that module has run already.
EntryLayout lay_out_entry(const quarn_hir::source::LoadedProject& loaded,
                          const quarn_hir::executable::ConcreteHirProject& project,
                          const std::map<std::string, std::size_t>& ran) {
    const auto& modules = loaded.input.modules;
    if (loaded.paths.size() != modules.size()) {
        throw std::logic_error("loaded project has a path count unlike its module count");
    }
    std::set<std::string> made_static;
    for (const auto& module : modules) {
        if (module.id == loaded.input.root) made_static = quarn_hir::project::root_lets_made_static(module);
    }

    struct Origin {
        std::size_t module;
        std::size_t statement;
        HirStatement::Tag tag;
    };
    std::vector<Origin> origins;
    // Per module, the statement declaring each global's name (a later declaration wins, as in
    // merging).
    std::vector<std::map<std::string, std::size_t, std::less<>>> declared(modules.size());
    EntryLayout layout;
    for (const quarn_hir::ModuleId m : quarn_hir::project::initialization_order(loaded.input)) {
        const auto& module = modules[m];
        const bool root = module.id == loaded.input.root;
        for (std::size_t i = 0; i < module.statements.size(); ++i) {
            const quarn_ast::Stmt& statement = module.statements[i];
            if (const auto* let = std::get_if<quarn_ast::LetStmt>(&statement.node);
                let != nullptr && (!root || made_static.contains(let->name))) {
                declared[m].insert_or_assign(let->name, i);
                continue;
            }
            if (const auto* global = std::get_if<quarn_ast::StaticStmt>(&statement.node)) {
                declared[m].insert_or_assign(global->name, i);
            } else if (const auto* constant = std::get_if<quarn_ast::ConstStmt>(&statement.node)) {
                declared[m].insert_or_assign(constant->name, i);
            }
            if (const auto tag = entry_tag(statement)) origins.push_back(Origin{m, i, *tag});
        }
        layout.module_statements[module_key(loaded.paths[m])] = module.statements.size();
    }
    for (const auto& path : loaded.paths) layout.modules.push_back(module_key(path));

    const auto& entry = project.program.entry;
    const auto& ranges = project.program.entry_ranges;
    // The builder lowers each kept statement to one entry statement of its own, in order, with
    // the work it puts around it (an operand made before it, a value dropped after it): any other
    // shape is a fault of this program, not of the fragment.
    const auto misaligned = [] {
        throw std::logic_error("the program's entry does not match its top-level statements");
    };
    if (origins.size() != ranges.size()) misaligned();
    std::size_t next = 0;
    for (std::size_t k = 0; k < origins.size(); ++k) {
        const Origin& origin = origins[k];
        const quarn_hir::executable::EntryStatementRange& range = ranges[k];
        if (range.begin != next || range.own < range.begin || range.own >= range.end || range.end > entry.size()) {
            misaligned();
        }
        next = range.end;
        // An expression statement whose value needs dropping keeps it in a local of its own.
        const HirStatement::Tag tag = entry[range.own].tag();
        if (tag != origin.tag && !(origin.tag == HirStatement::Tag::Expr && tag == HirStatement::Tag::Let)) misaligned();
        const DeclarationKey key{module_key(loaded.paths[origin.module]), origin.statement};
        const auto done = ran.find(key.module);
        const bool fresh = done == ran.end() || origin.statement >= done->second;
        if (fresh) {
            for (std::size_t i = range.begin; i < range.end; ++i) layout.fresh.push_back(i);
        }
        // The variables the statement keeps: the one a let declares, or the hidden ones the
        // builder made for a deferred block (what it took by `move`), in order.
        std::size_t hidden = 0;
        for (std::size_t i = range.begin; i < range.end; ++i) {
            const auto* let = entry[i].get_if<HirStatement::Let>();
            if (let == nullptr) continue;
            if (i == range.own && origin.tag == HirStatement::Tag::Let) {
                layout.variables.emplace(let->local, key);
            } else if (origin.tag == HirStatement::Tag::Defer) {
                layout.variables.emplace(let->local, DeclarationKey{key.module, key.statement, ++hidden});
                // A block deferred while the program had no drop function read the variable
                // itself: what it holds is that variable's value.
                const auto* source = let->value.kind.get_if<quarn_hir::executable::HirExprKind::Local>();
                if (!fresh && source != nullptr) layout.held_from.emplace(let->local, source->local);
            }
        }
        layout.entry_statements.insert(layout.entry_statements.end(), range.end - range.begin, key);
    }
    layout.statements = next;

    for (const auto& global : project.program.globals) {
        DeclarationKey key{"global " + global.name, 0};
        const auto module = project.symbol_modules.find(global.symbol);
        const auto name = project.symbol_names.find(global.symbol);
        if (module != project.symbol_modules.end() && name != project.symbol_names.end() &&
            module->second < declared.size()) {
            const auto at = declared[module->second].find(name->second);
            if (at != declared[module->second].end()) key = DeclarationKey{module_key(loaded.paths[module->second]), at->second};
        }
        layout.globals.emplace(global.symbol, std::move(key));
    }
    return layout;
}

// The session's cells by declaration, `from` numbering the session, with the declarations whose
// value is set (an initialised global, a variable whose let ran).
struct KeptCells {
    std::map<DeclarationKey, ConcreteCellRef> cells;
    std::set<DeclarationKey> initialized;
};

KeptCells kept_cells(const ConcreteSession& session, const EntryLayout& from) {
    KeptCells kept;
    for (const auto& [symbol, cell] : session.globals) {
        const auto key = from.globals.find(symbol);
        if (key == from.globals.end()) continue;
        kept.cells.insert_or_assign(key->second, cell);
        if (session.initialized_globals.contains(symbol)) kept.initialized.insert(key->second);
    }
    // Other variables of the top-level frame belonged to blocks that have ended.
    for (const auto& [local, cell] : session.top_locals) {
        const auto key = from.variables.find(local);
        if (key == from.variables.end()) continue;
        kept.cells.insert_or_assign(key->second, cell);
        kept.initialized.insert(key->second);
    }
    return kept;
}

// A session numbered for `to`'s project holding the cells of `kept` (shared, not copied): a
// global whose declaration was a top-level variable so far takes over that variable's cell.
ConcreteSession renumbered(const KeptCells& kept, const EntryLayout& to) {
    ConcreteSession session;
    for (const auto& [symbol, key] : to.globals) {
        const auto cell = kept.cells.find(key);
        if (cell == kept.cells.end()) continue;
        session.globals.emplace(symbol, cell->second);
        if (kept.initialized.contains(key)) session.initialized_globals.insert(symbol);
    }
    for (const auto& [local, key] : to.variables) {
        auto cell = kept.cells.find(key);
        if (const auto source = to.held_from.find(local); cell == kept.cells.end() && source != to.held_from.end()) {
            if (const auto from = to.variables.find(source->second); from != to.variables.end()) cell = kept.cells.find(from->second);
        }
        if (cell != kept.cells.end()) session.top_locals.emplace(local, cell->second);
    }
    return session;
}

// Empties the cells of a session that a successful run has replaced, so that a cell holding
// itself through its value is freed too.
void empty_cells(ConcreteSession& session) {
    for (const auto& [symbol, cell] : session.globals) {
        if (cell) cell->clear();
    }
    for (const auto& [local, cell] : session.top_locals) {
        if (cell) cell->clear();
    }
}

}  // namespace

std::expected<quarn_hir::executable::ConcreteHirProject, QuarnError> analyze_concrete_program(
    const fs::path& root_file, quarn_ast::Program program, std::string_view label) {
    return analyze_loaded(quarn_hir::source::load_source_project_from_program(root_file, std::move(program)), label);
}

std::expected<quarn_hir::executable::ConcreteHirProject, QuarnError> analyze_concrete_file(const fs::path& path,
                                                                                          std::string_view label) {
    return analyze_loaded(quarn_hir::source::load_source_project(path), label);
}

QuarnError hir_error(std::string_view label, std::vector<quarn_hir::Diagnostic> diagnostics) {
    quarn_hir::Diagnostic first =
        diagnostics.empty()
            ? quarn_hir::Diagnostic{"canonical analysis failed without a diagnostic", "E_HIR", quarn_ast::Span{1, 1}}
            : std::move(diagnostics.front());
    std::string written = quarn_hir::project::names_as_written(first.message);
    std::string msg = first.code == "E_UNKNOWN_SYMBOL" ? std::move(written)
                                                       : quarn_support::concat(first.code, ": ", written);
    // Generated code is named by its block (a module's merged line is split later, in_module).
    const auto at = quarn_hir::project::source_position(first.span, 0);
    TypeError error{std::string(label), quarn_hir::project::located_message(msg, at), quarn_ast::Span{at.line, at.column}};
    return QuarnError{std::move(error)};
}

std::expected<QuarnRuntime, QuarnError> QuarnRuntime::with_current_dir(const fs::path& dir) {
    auto canonical = normalize_existing_dir(dir);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return from_current_dir_unchecked(std::move(*canonical));
}

QuarnRuntime QuarnRuntime::from_current_dir_unchecked(fs::path dir) {
    QuarnRuntime runtime;
    runtime.root_file_ = dir / "<embed>";
    runtime.cwd_ = std::move(dir);
    return runtime;
}

std::expected<void, QuarnError> QuarnRuntime::run_source(std::string_view label, std::string_view source) {
    auto ran = run_source_inner(label, source, false);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
}

std::expected<RunOutput, QuarnError> QuarnRuntime::run_source_capture(std::string_view label,
                                                                      std::string_view source) {
    return run_source_inner(label, source, true);
}

std::expected<RunOutput, QuarnError> QuarnRuntime::run_source_inner(std::string_view label, std::string_view source,
                                                                    bool capture) {
    return run_source_inner_with_args(label, source, capture, {}, cwd_);
}

std::expected<RunOutput, QuarnError> QuarnRuntime::run_source_inner_with_args(std::string_view label,
                                                                             std::string_view source, bool capture,
                                                                             std::vector<std::string> args,
                                                                             const fs::path& base_dir) {
    // Imports of the fragment resolve next to the virtual root file.
    const fs::path root_dir = root_file_.has_parent_path() ? root_file_.parent_path() : fs::path(".");
    auto fragment = normalize_fragment_imports(source, base_dir, root_dir);
    if (!fragment) return std::unexpected(std::move(fragment.error()));
    // The whole program so far plus this fragment, so positions count over all of it.
    std::string joined = append_source(accumulated_source_, *fragment);
    auto program = parse_source(label, joined);
    if (!program) return std::unexpected(std::move(program.error()));
    auto loaded = quarn_hir::source::load_source_project_with_paths_from_program(root_file_, std::move(*program));
    if (!loaded) return std::unexpected(load_error(std::move(loaded.error()), label));
    auto project = analyze_input(loaded->input, label);
    if (!project) return std::unexpected(in_fragment_modules(std::move(project.error()), label, joined));
    EntryLayout layout = lay_out_entry(*loaded, *project, layout_.module_statements);

    // The kept state, numbered for this project; only the statements not run yet run. The run
    // works on copies, so the kept cells stay as they are unless it succeeds.
    ConcreteSession session = renumbered(kept_cells(concrete_session_, layout_), layout);
    session.memory = std::move(concrete_session_.memory);
    session.memory_values = std::move(concrete_session_.memory_values);
    // The values kept take this analysis's numbering and their closures its code, on a copy: the
    // kept ones stay as they are unless the run succeeds. The copy's closures keep owning what
    // they own; what they leave when the copy is let go of goes to a queue nothing runs (the run
    // works on copies of them).
    const auto stale_drops = quarn_interp::Rc<quarn_interp::concrete::ClosureDropQueue>::make();
    std::optional<ConcreteSession> rebound;
    if (project_) {
        rebound = session.deep_clone(stale_drops);
        rebind_session(*rebound, BoundAnalysis{*project_, layout_}, BoundAnalysis{*project, layout}, stale_drops);
    }
    ConcreteSession& running = rebound ? *rebound : session;
    auto ran = quarn_interp::concrete::execute_concrete_entry_statements(running, *project, layout.fresh,
                                                                         std::move(args));
    if (!ran) {
        concrete_session_.memory = std::move(session.memory);
        concrete_session_.memory_values = std::move(session.memory_values);
        return std::unexpected(run_error(ran.error(), label, joined));
    }
    // Commit.
    if (rebound) empty_cells(session);
    concrete_session_ = std::move(running);
    accumulated_source_ = std::move(joined);
    layout_ = std::move(layout);
    project_ = std::move(*project);
    last_label_ = std::string(label);
    return RunOutput{capture ? std::move(ran->output) : std::string()};
}

std::expected<RunOutput, QuarnError> QuarnRuntime::end_session() {
    std::expected<RunOutput, QuarnError> result = RunOutput{};
    if (project_) {
        std::vector<std::size_t> end_work;
        for (std::size_t k = layout_.statements; k < project_->program.entry.size(); ++k) end_work.push_back(k);
        if (!end_work.empty()) {
            auto ran = quarn_interp::concrete::execute_concrete_entry_statements(concrete_session_, *project_,
                                                                                 end_work, {});
            if (ran) {
                result = RunOutput{std::move(ran->output)};
            } else {
                result = std::unexpected(run_error(ran.error(), last_label_, accumulated_source_));
            }
        }
    }
    // Nothing of the session stays. A cell holding itself through its value is emptied so that
    // it is freed as well.
    for (const auto& [symbol, cell] : concrete_session_.globals) {
        if (cell) cell->clear();
    }
    for (const auto& [local, cell] : concrete_session_.top_locals) {
        if (cell) cell->clear();
    }
    concrete_session_ = ConcreteSession::make_default();
    accumulated_source_.clear();
    layout_ = EntryLayout{};
    project_.reset();
    last_label_.clear();
    return result;
}

QuarnError QuarnRuntime::run_error(const quarn_interp::concrete::RuntimeError& error, std::string_view label,
                                   std::string_view joined) const {
    return in_fragment_modules(QuarnError{RuntimeError{std::string(label), quarn_hir::project::names_as_written(error.message),
                                                       quarn_ast::Span{error.line, error.column}}},
                               label, joined);
}

QuarnError QuarnRuntime::load_error(quarn_hir::source::LoadFailure failure, std::string_view label) const {
    QuarnError error = hir_error(label, std::move(failure.diagnostics));
    // A fault of an imported module's own text is counted in that module's lines, not merged ones.
    if (!failure.module || *failure.module == root_file_) return error;
    if (auto* type = std::get_if<TypeError>(&error.kind)) type->label = module_label(type->label, *failure.module, cwd_);
    return error;
}

QuarnError QuarnRuntime::in_fragment_modules(QuarnError error, std::string_view label, std::string_view joined) const {
    // Only on the failure path: the text parsed once already, so the modules are listed again
    // from it rather than kept from every successful run.
    auto program = parse_source(label, joined);
    if (!program) return error;
    auto modules = quarn_hir::source::load_source_project_paths_from_program(root_file_, std::move(*program));
    if (!modules) return error;
    return in_module(std::move(error), *modules, root_file_, cwd_);
}

std::expected<RunOutput, QuarnError> QuarnRuntime::run_file_inner_with_args(const fs::path& path, bool capture,
                                                                           std::vector<std::string> args) {
    const fs::path file = resolve(path);
    auto text = read_program_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    const fs::path base = file.has_parent_path() ? file.parent_path() : fs::path(".");
    return run_source_inner_with_args(display_path(file), *text, capture, std::move(args), base);
}

std::expected<void, QuarnError> QuarnRuntime::check_file(const fs::path& path) const {
    const fs::path file = resolve(path);
    if (auto whole = whole_path(file); !whole) return std::unexpected(std::move(whole.error()));
    auto project = analyze_concrete_file(file, display_path(file));
    if (!project) {
        std::error_code error;
        const fs::path root = fs::canonical(file, error);
        auto modules = quarn_hir::source::load_source_project_paths(file);
        if (error || !modules) return std::unexpected(std::move(project.error()));
        return std::unexpected(in_module(std::move(project.error()), *modules, root, cwd_));
    }
    return {};
}

std::expected<void, QuarnError> QuarnRuntime::set_current_dir(const fs::path& path) {
    auto dir = normalize_existing_dir(resolve(path));
    if (!dir) return std::unexpected(std::move(dir.error()));
    cwd_ = std::move(*dir);
    return {};
}

fs::path QuarnRuntime::resolve(const fs::path& path) const { return path.is_absolute() ? path : cwd_ / path; }

}  // namespace quarn_embed
