#include "quarn_hir/modules/source.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "quarn_frontend/client.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_hir/modules/shift.hpp"
#include "quarn_hir/modules/walk.hpp"
#include "quarn_module/stdlib.hpp"
#include "quarn_parser/parser.hpp"
#include "support/file.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_hir::source {

namespace fs = std::filesystem;

namespace {

constexpr quarn_ast::Span kNoPosition{1, 1};

// The loader's messages quote their user text where they build it (display for paths,
// quoted_text for aliases and module names), since a path may rightly be longer than a name.
Diagnostics fail(std::string_view code, quarn_ast::Span span, std::string message) {
    Diagnostics out;
    out.push_back(Diagnostic{std::move(message), std::string(code), span});
    return out;
}

// The file name: the last normal component, ignoring trailing separators and "."
// components; nothing when the path ends in ".." or has no normal component.
std::optional<std::string> file_name(const std::string& text) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

// The file stem: the file name without its final extension; a name whose only '.' is its first
// character keeps it.
std::optional<std::string> file_stem(const fs::path& path) {
    auto name = file_name(path.native());
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

// Number of lines as positions count them: a text ending in a line feed has no line after it.
std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (text.back() == '\n' ? 0 : 1);
}

// Turns an import text into the relative file path it names: texts with a separator or ending in
// ".qrn" are used as written, other texts are dotted module names. When the last component has
// no extension, ".qrn" is added to it; trailing separators and "." components after it are
// dropped then, so "lib/" (or the dotted "lib.") names lib.qrn, not a directory lib.qrn/.
std::string relative_import_path(std::string_view text) {
    std::string rel(text);
    const bool as_written = text.find('/') != std::string_view::npos ||
                            text.find('\\') != std::string_view::npos || text.ends_with(".qrn");
    if (!as_written) std::replace(rel.begin(), rel.end(), '.', '/');
    // The last normal component is rel[start, end).
    std::size_t end = rel.size();
    std::size_t start = end;
    for (;;) {
        while (end > 0 && rel[end - 1] == '/') --end;
        const auto slash = end == 0 ? std::string::npos : rel.rfind('/', end - 1);
        start = slash == std::string::npos ? 0 : slash + 1;
        if (end - start == 1 && rel[start] == '.') {
            end = start;
            continue;
        }
        break;
    }
    const std::string_view last = std::string_view(rel).substr(start, end - start);
    if (last.empty() || last == "..") return rel;
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) return rel;  // has an extension
    rel.resize(end);
    rel += ".qrn";
    return rel;
}

// The largest line of any position in a tree: statements, expressions (closure bodies
// included), patterns, parameters, captures, arms and named arguments. It follows the fields
// by name, so every node kind that holds positions or children is covered without a list of
// kinds to keep up to date. Recursion follows the tree's nesting, which the parser bounds.
class MaxLine : public TreeContainers<MaxLine> {
public:
    using TreeContainers<MaxLine>::visit;
    std::uint64_t max = 0;

    void visit(const quarn_ast::Stmt& stmt) {
        std::visit([&](const auto& node) { fields(node); }, stmt.node);
    }
    void visit(const quarn_ast::Expr& expr) {
        std::visit([&](const auto& node) { fields(node); }, expr.node);
    }
    void visit(const quarn_ast::Span& span) { max = std::max(max, span.line); }
    void visit(const quarn_ast::Pattern& pattern) { visit(pattern.span()); }
    void visit(const quarn_ast::MatchArm& arm) {
        visit(arm.pattern);
        visit(arm.body);
        visit(arm.span);
    }
    void visit(const quarn_ast::Param& param) { visit(param.span); }
    void visit(const quarn_ast::StructField& field) { visit(field.span); }
    void visit(const quarn_ast::EnumVariant& variant) { visit(variant.span); }
    void visit(const quarn_ast::Capture& capture) { visit(capture.span); }
    void visit(const quarn_ast::NamedArgument& argument) {
        visit(argument.value);
        visit(argument.span);
    }

private:
    template <class Node>
    void fields(const Node& n) {
        if constexpr (requires { n.span; }) visit(n.span);
        for_each_child(n, [this](const auto& child) { visit(child); });
    }
};

struct CollectedImport {
    std::string text;
    std::string alias;
    quarn_ast::Span span;
};

// One module whose own imports are being resolved and loaded.
struct Frame {
    fs::path path;
    std::vector<quarn_ast::Stmt> statements;
    std::vector<CollectedImport> imports;
    std::size_t next = 0;
    std::map<std::string, std::string> aliases;  // alias -> import text as written
    std::vector<PendingImport> pending;
};

// The state of one load: finished modules by path, and the chain of modules being loaded,
// kept as an explicit stack so that a long import chain cannot exhaust the native stack.
class Loader {
public:
    std::map<fs::path, PendingModule, PathLess> loaded;
    // After a failure: the imported module whose own lines the diagnostic counts in (its
    // lexical, syntax or comptime error, or a fault of one of its imports).
    std::optional<fs::path> failed_module;

    // Loads the module at `path` and everything it imports, depth first. A failure whose
    // position lies in a module file other than the root's names that file.
    std::expected<void, LoadFailure> load(const fs::path& path,
                                          std::optional<quarn_ast::Program> program) {
        root_ = path;
        auto entered = enter(path, std::move(program));
        if (!entered) return std::unexpected(failure(std::move(entered.error())));
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next == top.imports.size()) {
                if (auto done = finish(); !done) return std::unexpected(failure(std::move(done.error())));
                continue;
            }
            const CollectedImport site = top.imports[top.next++];
            auto target = resolve(top, site);
            // An import's fault lies at the import, in the importing module.
            if (!target) return std::unexpected(failure(std::move(target.error()), top.path));
            if (!*target) continue;
            top.pending.push_back(PendingImport{site.alias, **target});
            // May push a new frame; `top` is not used past this point.
            auto child = enter(**target, std::nullopt);
            if (!child) {
                // A module file that cannot be taken as a whole (unreadable, not UTF-8, too large)
                // has no line of its own to show: the fault lies at the import that names it, in
                // the importing module, which a failed enter leaves on top of the stack.
                if (is_file_fault(child.error())) {
                    for (auto& diagnostic : child.error()) diagnostic.span = site.span;
                    return std::unexpected(failure(std::move(child.error()), stack_.back().path));
                }
                return std::unexpected(failure(std::move(child.error())));
            }
        }
        return {};
    }

private:
    std::vector<Frame> stack_;
    std::map<fs::path, std::size_t, PathLess> on_stack_;  // path -> index in stack_
    fs::path root_;

    LoadFailure failure(Diagnostics diagnostics, std::optional<fs::path> module = std::nullopt) {
        if (!module) module = failed_module;
        if (module && *module == root_) module.reset();
        failed_module = module;
        return LoadFailure{std::move(diagnostics), std::move(module)};
    }

    // Starts loading one module: cycle, already-loaded and count checks, reading, tokenising,
    // parsing and comptime expansion; then pushes it on the loading stack.
    std::expected<void, Diagnostics> enter(const fs::path& path,
                                           std::optional<quarn_ast::Program> program) {
        if (auto it = on_stack_.find(path); it != on_stack_.end()) {
            std::string chain;
            for (std::size_t i = it->second; i < stack_.size(); ++i) {
                chain += display(stack_[i].path);
                chain += " -> ";
            }
            chain += display(path);
            // A long cycle keeps its ends: where it starts and the module that closes it.
            return std::unexpected(fail(
                "E_MODULE_CYCLE", kNoPosition,
                quarn_support::printable_message("ImportError: circular import detected; local module cycle: " + chain,
                                                 quarn_support::kMessageTextLimit)));
        }
        if (loaded.contains(path)) return {};
        if (loaded.size() >= kMaxModules) {
            return std::unexpected(fail("E_MODULE_LIMIT", kNoPosition,
                                        "module graph exceeds " + std::to_string(kMaxModules) +
                                            " modules"));
        }
        std::vector<quarn_ast::Stmt> statements;
        if (program) {
            statements = std::move(program->stmts);
        } else {
            auto parsed = read_and_parse(path);
            if (!parsed) {
                if (lies_in_text(parsed.error())) failed_module = path;
                return std::unexpected(std::move(parsed.error()));
            }
            statements = std::move(*parsed);
        }
        auto expanded = ctfe::expand_comptime_program(std::move(statements));
        if (!expanded) {
            failed_module = path;
            return std::unexpected(std::move(expanded.error()));
        }
        if (auto lines = check_statement_lines(path, *expanded); !lines) return lines;

        Frame frame;
        frame.path = path;
        frame.statements = std::move(*expanded);
        for (const auto& site : collect_imports(frame.statements)) {
            frame.imports.push_back(
                CollectedImport{std::string(site.text), std::string(site.alias), site.span});
        }
        on_stack_.emplace(path, stack_.size());
        stack_.push_back(std::move(frame));
        return {};
    }

    // Resolves one collected import of `module`: nothing for an import that loads nothing (a
    // repeated identical import, a standard module), else the canonical path of the local module.
    std::expected<std::optional<fs::path>, Diagnostics> resolve(Frame& module,
                                                                const CollectedImport& site) {
        if (auto it = module.aliases.find(site.alias); it != module.aliases.end()) {
            if (it->second == site.text) return std::nullopt;
            return std::unexpected(fail(
                "E_DUPLICATE_IMPORT_ALIAS", site.span,
                "ImportError: duplicate import alias: " + quarn_support::quoted_text(site.alias) +
                    "; duplicate import alias `" + quarn_support::quoted_text(site.alias) + "` in `" +
                    display(module.path) + "`"));
        }
        module.aliases.emplace(site.alias, site.text);

        if (quarn_module::stdlib::is_standard_module_path(site.text)) {
            if (!quarn_module::stdlib::stdlib_exports(site.text)) {
                return std::unexpected(fail("E_HOST_MODULE", site.span,
                                            "ImportError: standard module not found: " +
                                                quarn_support::quoted_text(site.text)));
            }
            return std::nullopt;
        }
        if (site.text.find("://") != std::string::npos) {
            return std::unexpected(
                fail("E_NETWORK_IMPORT", site.span, "network and URL imports are forbidden"));
        }
        // On this platform only a leading root directory makes a path rooted. The dotted form
        // is checked again after conversion: ".etc.x" would otherwise become "/etc/x.qrn".
        const std::string relative = relative_import_path(site.text);
        if (site.text.starts_with('/') || relative.starts_with('/')) {
            return std::unexpected(
                fail("E_ABSOLUTE_IMPORT", site.span, "module imports must be relative"));
        }
        fs::path base = module.path.parent_path();
        if (base.empty()) base = ".";
        auto canonical = canonical_file(base / relative, site.span.line, site.span.col);
        if (!canonical) {
            return std::unexpected(fail("E_UNRESOLVED_IMPORT", site.span,
                                        "ImportError: local module not found: " +
                                            quarn_support::quoted_path(site.text)));
        }
        return std::optional<fs::path>(std::move(*canonical));
    }

    // Ends the module on top of the stack: pops it, sorts its imports, names it and records it
    // as loaded.
    std::expected<void, Diagnostics> finish() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        on_stack_.erase(frame.path);
        std::stable_sort(frame.pending.begin(), frame.pending.end(),
                         [](const PendingImport& a, const PendingImport& b) {
                             if (a.alias != b.alias) return a.alias < b.alias;
                             return compare_paths(a.path, b.path) < 0;
                         });
        auto name = file_stem(frame.path);
        if (!name || name->empty() || !quarn_support::is_valid_utf8(*name)) {
            return std::unexpected(fail("E_MODULE_NAME", kNoPosition,
                                        "`" + display(frame.path) + "` has no UTF-8 module name"));
        }
        loaded.emplace(std::move(frame.path),
                       PendingModule{std::move(*name), std::move(frame.statements),
                                     std::move(frame.pending)});
        return {};
    }

    // Whether a failure of read_and_parse lies in the module's text (a lexical or syntax error),
    // rather than in the file as a whole.
    static bool lies_in_text(const Diagnostics& diagnostics) {
        return !diagnostics.empty() && (diagnostics.front().code == "E_LEX" || diagnostics.front().code == "E_PARSE");
    }

    // Whether a failure of enter concerns the module file as a whole: it could not be read, is
    // not UTF-8 or is too large (before or after its comptime expansion).
    static bool is_file_fault(const Diagnostics& diagnostics) {
        return !diagnostics.empty() &&
               (diagnostics.front().code == "E_MODULE_READ" || diagnostics.front().code == "E_MODULE_SIZE");
    }

    static std::expected<std::vector<quarn_ast::Stmt>, Diagnostics> read_and_parse(
        const fs::path& path) {
        std::error_code error;
        (void)fs::status(path, error);
        if (error) {
            return std::unexpected(fail("E_MODULE_READ", kNoPosition,
                                        "cannot inspect `" + display(path) +
                                            "`: " + std::string(error_kind_name(error))));
        }
        // The read itself is bounded: at most one byte more than the limit is ever read.
        auto bytes = quarn_support::read_file_bounded(path, kMaxModuleBytes);
        if (!bytes) {
            if (bytes.error().kind == quarn_support::ReadFileError::Kind::TooLarge) {
                return std::unexpected(fail("E_MODULE_SIZE", kNoPosition,
                                            "`" + display(path) + "` exceeds " +
                                                std::to_string(kMaxModuleBytes) + " bytes"));
            }
            return std::unexpected(fail("E_MODULE_READ", kNoPosition,
                                        "cannot read `" + display(path) + "` as UTF-8: " +
                                            std::string(error_kind_name(bytes.error().error))));
        }
        if (!quarn_support::is_valid_utf8(*bytes)) {
            return std::unexpected(fail("E_MODULE_READ", kNoPosition,
                                        "cannot read `" + display(path) +
                                            "` as UTF-8: InvalidData"));
        }
        if (count_lines(*bytes) > kMaxModuleLines) {
            return std::unexpected(fail("E_MODULE_SIZE", kNoPosition,
                                        "`" + display(path) + "` exceeds " +
                                            std::to_string(kMaxModuleLines) + " lines"));
        }
        auto tokens = quarn_frontend::tokenize(*bytes);
        if (!tokens) {
            const auto& lex = tokens.error();
            return std::unexpected(fail("E_LEX", quarn_ast::Span{lex.line, lex.column},
                                        display(path) + ": " +
                                            quarn_support::printable_message(
                                                lex.message, quarn_frontend::kEscapedMessageLimit)));
        }
        auto program = quarn_parser::parse_program(std::move(*tokens));
        if (!program) {
            const auto& parse = program.error();
            return std::unexpected(fail("E_PARSE", quarn_ast::Span{parse.line, parse.col},
                                        display(path) + ": " + parse.message));
        }
        return std::move(program->stmts);
    }

    // A program given as statements (a session's text) has no file whose lines were counted;
    // generated code counts at the line of its block (shift.hpp).
    static std::expected<void, Diagnostics> check_statement_lines(
        const fs::path& path, const std::vector<quarn_ast::Stmt>& statements) {
        MaxLine lines;
        lines.visit(statements);
        if (lines.max > kMaxModuleLines) {
            return std::unexpected(fail("E_MODULE_SIZE", kNoPosition,
                                        "`" + display(path) + "` exceeds " +
                                            std::to_string(kMaxModuleLines) +
                                            " lines after comptime expansion"));
        }
        return {};
    }
};

std::expected<LoadedProject, LoadFailure> load_project_root_located(
    const fs::path& root, std::optional<quarn_ast::Program> program) {
    Loader loader;
    if (auto done = loader.load(root, std::move(program)); !done) {
        return std::unexpected(std::move(done.error()));
    }
    std::map<fs::path, ModuleId, PathLess> ids;
    for (const auto& [path, module] : loader.loaded) {
        ids.emplace(path, static_cast<ModuleId>(ids.size()));
    }
    LoadedProject loaded;
    executable::ProjectInput& project = loaded.input;
    project.root = ids.at(root);
    for (auto& [path, module] : loader.loaded) {
        loaded.paths.push_back(path);
        executable::ProjectModuleInput input;
        input.id = static_cast<ModuleId>(project.modules.size());
        input.name = std::move(module.name);
        input.statements = std::move(module.statements);
        for (auto& import : module.imports) {
            input.imports.emplace_back(std::move(import.alias), ids.at(import.path));
        }
        project.modules.push_back(std::move(input));
    }
    return loaded;
}

std::expected<executable::ProjectInput, Diagnostics> load_project_root(
    const fs::path& root, std::optional<quarn_ast::Program> program) {
    auto loaded = load_project_root_located(root, std::move(program));
    if (!loaded) return std::unexpected(std::move(loaded.error().diagnostics));
    return std::move(loaded->input);
}

}  // namespace

std::strong_ordering compare_paths(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        // std::string::compare orders bytes as unsigned values.
        const int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (ia == a.end() && ib == b.end()) return std::strong_ordering::equal;
    return ia == a.end() ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::string display(const fs::path& path) {
    // Separators are shown as '/'; a byte outside UTF-8 is written as `\xNN`, as in every message.
    std::string out = path.native();
    std::replace(out.begin(), out.end(), '\\', '/');
    return quarn_support::quoted_path(out);
}

std::string_view error_kind_name(std::error_code error) {
    return quarn_support::io_error_kind_name(quarn_support::io_error_kind(error));
}

std::expected<fs::path, Diagnostics> canonical_file(const fs::path& path, std::uint64_t line,
                                                    std::uint64_t column) {
    const quarn_ast::Span at{line, column};
    std::error_code error;
    fs::path canonical;
    if (path.empty()) {
        // The library refuses an empty path as invalid; the system's realpath finds no such file.
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        canonical = fs::canonical(path, error);
    }
    if (error) {
        return std::unexpected(fail("E_UNRESOLVED_IMPORT", at,
                                    "cannot resolve `" + display(path) +
                                        "`: " + std::string(error_kind_name(error))));
    }
    const auto status = fs::status(canonical, error);
    if (error) {
        return std::unexpected(fail("E_UNRESOLVED_IMPORT", at,
                                    "cannot resolve `" + display(path) +
                                        "`: " + std::string(error_kind_name(error))));
    }
    if (!fs::is_regular_file(status)) {
        return std::unexpected(
            fail("E_MODULE_NOT_FILE", at, "`" + display(canonical) + "` is not a file"));
    }
    return canonical;
}

std::vector<ImportSite> collect_imports(const std::vector<quarn_ast::Stmt>& statements) {
    std::vector<ImportSite> sites;
    for_each_statement(statements, [&](const quarn_ast::Stmt& stmt) {
        if (const auto* import = std::get_if<quarn_ast::ImportStmt>(&stmt.node)) {
            sites.push_back(ImportSite{import->path, import->alias, import->span});
        }
    });
    return sites;
}

std::expected<executable::ProjectInput, Diagnostics> load_source_project(const fs::path& path) {
    auto root = canonical_file(path, 1, 1);
    if (!root) return std::unexpected(std::move(root.error()));
    return load_project_root(*root, std::nullopt);
}

std::expected<LoadedProject, LoadFailure> load_source_project_with_paths(const fs::path& path) {
    auto root = canonical_file(path, 1, 1);
    if (!root) return std::unexpected(LoadFailure{std::move(root.error()), std::nullopt});
    return load_project_root_located(*root, std::nullopt);
}

std::expected<executable::ProjectInput, LoadFailure> load_source_project_located(const fs::path& path) {
    auto loaded = load_source_project_with_paths(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->input);
}

namespace {

// The root of a project whose root text never was a file: a relative path is joined to the
// current directory.
fs::path program_root(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    if (error) cwd = ".";
    return cwd / path;
}

std::vector<fs::path> loaded_paths(const Loader& loader) {
    std::vector<fs::path> paths;
    paths.reserve(loader.loaded.size());
    for (const auto& entry : loader.loaded) paths.push_back(entry.first);
    return paths;
}

std::expected<std::vector<fs::path>, Diagnostics> project_paths(const fs::path& root,
                                                                std::optional<quarn_ast::Program> program) {
    Loader loader;
    if (auto done = loader.load(root, std::move(program)); !done) {
        return std::unexpected(std::move(done.error().diagnostics));
    }
    return loaded_paths(loader);
}

}  // namespace

ProjectFiles load_source_project_files(const fs::path& path) {
    ProjectFiles files;
    auto root = canonical_file(path, 1, 1);
    if (!root) return files;
    Loader loader;
    if (auto done = loader.load(*root, std::nullopt); !done) {
        files.failed_module = std::move(loader.failed_module);
        return files;
    }
    files.paths = loaded_paths(loader);
    return files;
}

std::expected<std::vector<fs::path>, Diagnostics> load_source_project_paths(const fs::path& path) {
    auto root = canonical_file(path, 1, 1);
    if (!root) return std::unexpected(std::move(root.error()));
    return project_paths(*root, std::nullopt);
}

std::expected<std::vector<fs::path>, Diagnostics> load_source_project_paths_from_program(
    const fs::path& path, quarn_ast::Program program) {
    return project_paths(program_root(path), std::move(program));
}

std::expected<executable::ProjectInput, Diagnostics> load_source_project_from_program(
    const fs::path& path, quarn_ast::Program program) {
    return load_project_root(program_root(path), std::move(program));
}

std::expected<LoadedProject, LoadFailure> load_source_project_with_paths_from_program(const fs::path& path,
                                                                                    quarn_ast::Program program) {
    return load_project_root_located(program_root(path), std::move(program));
}

}  // namespace quarn_hir::source
