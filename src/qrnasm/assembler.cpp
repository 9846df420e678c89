// The QRNASM64 assembler: size and line bounds, comment removal, the declaration pass, the
// encoding pass, the label checks and fixups, then the object.
#include "qrnasm/assembler.hpp"

#include <map>
#include <optional>
#include <variant>

#include "quarn_object/elf64/object64.hpp"
#include "support/text.hpp"

namespace quarn_native::qrnasm64 {
namespace {

using quarn_support::concat;
using quarn_support::trim_whitespace;
using x86_64::Condition;
using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

using Error = std::unexpected<std::string>;

// Used where no single source line is to blame, such as the line-count bound or a name declared
// both global and extern.
std::string plain_error(std::string_view message) { return concat("E_QRNASM64: ", message); }

// A message naming an echoed name: "{before}`{name}`{after}", the name cut to the length every
// message quotes so that a long one leaves the rest of the message on the line.
std::string quoted(std::string_view before, std::string_view name, std::string_view after = {}) {
    return concat(before, "`", quarn_support::quoted_text(name), "`", after);
}

// `statement` is a view into the source text, not a copy, so the source must outlive the vector
// that split_lines returns.
struct Line {
    std::uint32_t number = 0;
    std::string_view statement;  // comment removed, trimmed
};

// Cuts the line before a `;` that stands outside a double-quoted string.
std::string_view strip_comment(std::string_view line) {
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Handled before the quote test, so an escaped quote does not end the string. In `debug
        // "a\";b" ; x` the first `;` is still inside the string and the cut falls at the second.
        if (escaped) {
            escaped = false;
        } else if (c == '"') {
            in_string = !in_string;
        } else if (c == '\\') {
            // A backslash outside a string has no effect on the character after it.
            if (in_string) escaped = true;
        } else if (c == ';' && !in_string) {
            return line.substr(0, i);
        }
    }
    // Also reached when a string is left open: a `;` after the open quote stays in the line, and
    // parse_string then refuses `debug "a ; b` because it does not end in a quote.
    return line;
}

// The statements of the source, one per line (blank ones included), or the line-count error.
std::expected<std::vector<Line>, std::string> split_lines(std::string_view source) {
    std::vector<Line> lines;
    std::size_t start = 0;
    // An empty source gives no lines, and a final newline does not add a blank one: "ret\n" yields
    // one line.
    while (start < source.size()) {
        // Tested only while text remains, so a source of exactly kMaxLines lines passes and the
        // error comes with the first character beyond them.
        if (lines.size() == kMaxLines) return Error(plain_error("source exceeds the line-count bound"));
        const std::size_t feed = source.find('\n', start);
        std::string_view text = feed == std::string_view::npos ? source.substr(start)
                                                               : source.substr(start, feed - start);
        if (feed != std::string_view::npos && !text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        // The number is taken from the size before the push, so lines count from 1 and 0 stays
        // free to mean "no line" in encode_error. The comment goes first, so that the blanks
        // before it are trimmed too.
        lines.push_back({static_cast<std::uint32_t>(lines.size() + 1),
                         trim_whitespace(strip_comment(text))});
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return lines;
}

// The recognised statement forms, in the order they are tested.
enum class Form { Empty, Global, Extern, Label, Call, Jmp, Je, Jne, Cmp, Cli, Hlt, Ret, Debug, Other };

struct Statement {
    Form form = Form::Other;
    std::string_view operand;  // the name, immediate or string, trimmed
};

// Matching is by exact, case-sensitive text with one space after the keyword. `cmp eax,5` lacks
// the space after the comma and so becomes Other, as does a bare `call`, whose trailing space was
// trimmed. The operand is not checked here; that is left to the callers.
Statement recognise(std::string_view s) {
    auto rest = [&](std::size_t prefix) { return trim_whitespace(s.substr(prefix)); };
    if (s.empty()) return {Form::Empty, {}};
    if (s.starts_with("global ")) return {Form::Global, rest(7)};
    if (s.starts_with("extern ")) return {Form::Extern, rest(7)};
    // Tested after the declarations but before the instructions. `ret:` is thus a label named ret,
    // while `global a:` is a declaration whose operand `a:` later fails validate_identifier.
    if (s.ends_with(":")) return {Form::Label, trim_whitespace(s.substr(0, s.size() - 1))};
    if (s.starts_with("call ")) return {Form::Call, rest(5)};
    if (s.starts_with("jmp ")) return {Form::Jmp, rest(4)};
    if (s.starts_with("je ")) return {Form::Je, rest(3)};
    if (s.starts_with("jne ")) return {Form::Jne, rest(4)};
    if (s.starts_with("cmp eax, ")) return {Form::Cmp, rest(9)};
    if (s == "cli") return {Form::Cli, {}};
    if (s == "hlt") return {Form::Hlt, {}};
    if (s == "ret") return {Form::Ret, {}};
    if (s.starts_with("debug ")) return {Form::Debug, rest(6)};
    return {Form::Other, {}};
}

// Explicit ASCII ranges keep the result independent of the locale.
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_rest(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Everything the encoding pass produces.
struct Assembly {
    Encoder code = Encoder::make(kMaxCodeBytes);
    // Ordered by name, which also fixes the order in which assemble emits the defined symbols,
    // whatever their order in the source.
    std::map<std::string, std::uint64_t> labels;
    std::vector<Fixup> fixups;
    std::vector<object64::Relocation> relocations;
};

// Drops the encoder's success value, whatever its type, and turns a failure into a line error, so
// that simple instructions can return in one expression.
template <class T>
std::expected<void, std::string> encoded(const std::expected<T, x86_64::EncodeError>& result,
                                         std::uint32_t line) {
    if (!result) return Error(encode_error(line, result.error()));
    return {};
}

// Encodes one statement of the second pass.
std::expected<void, std::string> encode_statement(Assembly& out, const Line& line,
                                                  const std::set<std::string>& externs) {
    const Statement st = recognise(line.statement);
    const std::uint32_t n = line.number;
    // Shared by the three jump forms. The argument is evaluated before the body runs, so the
    // placeholder is already encoded when the name is checked; an error ends the whole assembly,
    // so no partial code gets out. The extern set is not consulted: a jump target must be a label
    // of this source.
    auto jump = [&](x86_64::FieldResult field) -> std::expected<void, std::string> {
        if (!field) return Error(encode_error(n, field.error()));
        if (auto ok = validate_identifier(st.operand, n); !ok) return ok;
        out.fixups.push_back({std::string(st.operand), n, *field});
        return {};
    };
    switch (st.form) {
        case Form::Empty:
        case Form::Global:
        case Form::Extern:
            return {};
        case Form::Label: {
            if (auto ok = validate_identifier(st.operand, n); !ok) return ok;
            // The current code length is the offset of whatever is encoded next. emplace leaves an
            // existing entry alone and reports false, which marks the duplicate.
            if (!out.labels.emplace(std::string(st.operand), out.code.length()).second) {
                return Error(error(n, quoted("duplicate label ", st.operand)));
            }
            return {};
        }
        case Form::Call: {
            if (auto ok = validate_identifier(st.operand, n); !ok) return ok;
            auto field = out.code.call_relative_placeholder();
            if (!field) return Error(encode_error(n, field.error()));
            if (externs.contains(std::string(st.operand))) {
                // PC32 stores symbol + addend - field address, while the processor counts from the
                // end of the 4-byte field; -4 makes up the difference. With the field at 0x11 and
                // the symbol at 0x40, the stored value is 0x2B, and 0x15 + 0x2B = 0x40.
                out.relocations.push_back({std::string(st.operand), *field, -4,
                                           object64::RelocationKind::R_X86_64_PC32,
                                           object64::Section::Text});
            } else {
                out.fixups.push_back({std::string(st.operand), n, *field});
            }
            return {};
        }
        case Form::Jmp:
            return jump(out.code.jump_relative_placeholder());
        case Form::Je:
            return jump(out.code.jump_if_placeholder(Condition::E));
        case Form::Jne:
            return jump(out.code.jump_if_placeholder(Condition::NE));
        case Form::Cmp: {
            auto value = parse_u32(st.operand, n);
            if (!value) return Error(value.error());
            // The cast keeps the 32 bits: 0xFFFFFFFF is passed as -1, which is the same pattern in
            // a Dword comparison.
            return encoded(out.code.alu_reg_imm(Register::RAX, static_cast<std::int32_t>(*value),
                                                OperandWidth::Dword, 7),
                           n);
        }
        case Form::Cli:
            return encoded(out.code.cli(), n);
        case Form::Hlt:
            return encoded(out.code.hlt(), n);
        case Form::Ret:
            return encoded(out.code.ret(), n);
        case Form::Debug: {
            auto text = parse_string(st.operand, n);
            if (!text) return Error(text.error());
            // The port is loaded once, ahead of the loop, because the loop's moves write only RAX.
            // Code around a `debug` statement must expect RAX and RDX to be overwritten; an empty
            // string still overwrites RDX.
            if (auto ok = encoded(out.code.mov_imm32(Register::RDX, 0xE9), n); !ok) return ok;
            for (std::uint8_t byte : *text) {
                if (auto ok = encoded(out.code.mov_imm32(Register::RAX, byte), n); !ok) return ok;
                if (auto ok = encoded(out.code.out8(), n); !ok) return ok;
            }
            return {};
        }
        case Form::Other:
            break;
    }
    return Error(error(n, quoted("unsupported statement ", line.statement)));
}

}  // namespace

std::string error(std::uint32_t line, std::string_view message) {
    return concat("E_QRNASM64: line ", line, ": ", message);
}

std::string encode_error(std::uint32_t line, const x86_64::EncodeError& failure) {
    const std::string text = x86_64::display(failure);
    return line == 0 ? plain_error(text) : error(line, text);
}

std::expected<void, std::string> validate_identifier(std::string_view name, std::uint32_t line) {
    // The emptiness test must come first, since front() on an empty view is undefined.
    bool ok = !name.empty() && is_ident_start(name.front());
    for (std::size_t i = 1; ok && i < name.size(); ++i) ok = is_ident_rest(name[i]);
    if (!ok) return Error(error(line, quoted("invalid identifier ", name)));
    return {};
}

std::expected<void, std::string> insert_declaration(std::set<std::string>& set,
                                                    std::string_view name, std::uint32_t line,
                                                    std::string_view kind) {
    // Validated before insertion, so the sets hold only well-formed names.
    if (auto ok = validate_identifier(name, line); !ok) return ok;
    if (!set.emplace(name).second) {
        return Error(error(line, quoted(concat("duplicate ", kind, " "), name)));
    }
    return {};
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text, std::uint32_t line) {
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    if (hex) text.remove_prefix(2);
    // The sign is looked for only after the prefix, so `0x+1F` is 31, but `+0x1F` is read as
    // decimal and fails at the `x`.
    if (text.starts_with("+")) text.remove_prefix(1);
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t value = 0;
    // Refuses a prefix or sign with no digits behind it, such as `0x` or `+`.
    bool ok = !text.empty();
    for (char c : text) {
        const int digit = hex ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            ok = false;
            break;
        }
        value = value * base + static_cast<std::uint64_t>(digit);
        // Checking after each digit also keeps the 64-bit accumulator from wrapping on long input.
        // 4294967295 passes; for 4294967296 the last step gives 429496729 * 10 + 6, one too many.
        if (value > 0xFFFFFFFFu) {
            ok = false;
            break;
        }
    }
    if (!ok) return Error(error(line, "expected a u32 immediate"));
    return static_cast<std::uint32_t>(value);
}

std::expected<std::vector<std::uint8_t>, std::string> parse_string(std::string_view text,
                                                                   std::uint32_t line) {
    // The length test stops a lone `"` from serving as both the opening and the closing quote.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return Error(error(line, "debug requires a quoted ASCII string"));
    }
    const std::string_view body = text.substr(1, text.size() - 2);
    std::vector<std::uint8_t> bytes;
    // An upper bound, since an escape turns two characters into one byte.
    bytes.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '\\') {
            // Happens for an operand such as `"ab\"`, where the last quote is taken as the
            // delimiter and the body ends in a bare backslash.
            if (i + 1 == body.size()) return Error(error(line, "debug string ends with an escape"));
            switch (body[++i]) {
                case '"': bytes.push_back('"'); break;
                case '\\': bytes.push_back('\\'); break;
                case 'n': bytes.push_back('\n'); break;
                case 'r': bytes.push_back('\r'); break;
                case 't': bytes.push_back('\t'); break;
                default: return Error(error(line, "unsupported debug string escape"));
            }
        } else if (c < 0x20 || c >= 0x7F) {
            return Error(error(line, "debug string must be printable ASCII plus escapes"));
        } else {
            bytes.push_back(c);
        }
    }
    return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> assemble(
    std::string_view source, const quarn_native::target::TargetSpec& target) {
    const auto none = quarn_native::target::parse_target("x86_64-quarn-none");
    if (!none || target != *none) {
        return Error(plain_error("QRNASM64 currently requires x86_64-quarn-none"));
    }
    if (source.size() > kMaxSourceBytes) return Error(std::string(kSourceSizeError));
    auto lines = split_lines(source);
    if (!lines) return Error(lines.error());

    // First pass: every declaration, wherever it stands.
    std::set<std::string> globals;
    std::set<std::string> externs;
    // This pass ends before any code is encoded, so a duplicate declaration near the end of the
    // source is reported ahead of a bad statement near its start.
    for (const Line& line : *lines) {
        const Statement st = recognise(line.statement);
        if (st.form == Form::Global) {
            if (auto ok = insert_declaration(globals, st.operand, line.number, "global"); !ok) {
                return Error(ok.error());
            }
        } else if (st.form == Form::Extern) {
            if (auto ok = insert_declaration(externs, st.operand, line.number, "extern"); !ok) {
                return Error(ok.error());
            }
        }
    }
    // A global must have a label here, whereas an extern is written as an undefined symbol, so one
    // name cannot be both. The set is sorted, so the first clash in name order is the one
    // reported.
    for (const std::string& name : globals) {
        if (externs.contains(name)) {
            return Error(plain_error(quoted("symbol ", name, " is both global and extern")));
        }
    }

    // Second pass: the code, the labels, the pending patches and the relocations.
    Assembly out;
    for (const Line& line : *lines) {
        // Needs the complete extern set: it decides whether a call becomes a relocation or a
        // fixup, even when the `extern` line comes after the call.
        if (auto ok = encode_statement(out, line, externs); !ok) return Error(ok.error());
    }
    for (const std::string& name : globals) {
        if (!out.labels.contains(name)) return Error(plain_error(quoted("global ", name, " has no label")));
    }
    // Labels fixed: patch the local calls and jumps.
    for (const Fixup& fixup : out.fixups) {
        // Looked up only now because a jump may refer to a label further down, whose offset was
        // unknown when the jump was encoded.
        const auto label = out.labels.find(fixup.name);
        if (label == out.labels.end()) {
            return Error(error(fixup.line, quoted("unresolved local symbol ", fixup.name)));
        }
        if (auto ok = out.code.patch_rel32(fixup.offset, label->second); !ok) {
            return Error(encode_error(fixup.line, ok.error()));
        }
    }

    object64::ObjectImage image;
    image.target = target;
    // Labels used only as jump targets become symbols as well, with Local binding unless declared
    // global.
    for (const auto& [name, offset] : out.labels) {
        image.symbols.push_back({name, object64::SymbolDefinition{object64::Section::Text, offset}, 0,
                                 globals.contains(name) ? object64::SymbolBinding::Global
                                                        : object64::SymbolBinding::Local,
                                 object64::SymbolKind::Function});
    }
    // An extern is listed even if nothing calls it. It has no definition, which leaves the name
    // for the linker to resolve.
    for (const std::string& name : externs) {
        image.symbols.push_back({name, std::nullopt, 0, object64::SymbolBinding::Global,
                                 object64::SymbolKind::Function});
    }
    image.relocations = std::move(out.relocations);
    // Taking the bytes consumes the encoder, so this must follow the last patch.
    image.sections[object64::Section::Text] =
        object64::SectionData{object64::FileBytes{std::move(out.code).take_bytes()}, 16};
    auto written = object64::write_relocatable(image);
    if (!written) return Error(written.error());
    return std::move(written->bytes);
}

}  // namespace quarn_native::qrnasm64
