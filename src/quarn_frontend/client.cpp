#include "quarn_frontend/client.hpp"

#include <cctype>

namespace quarn_frontend {

FrontendError FrontendError::lexical(quarn_lexer::LexError error) {
    FrontendError e;
    e.kind = Kind::Lexical;
    e.lex = std::move(error);
    return e;
}

namespace {
FrontendError with_message(FrontendError::Kind kind, std::string message) {
    FrontendError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}
}  // namespace

FrontendError FrontendError::discovery(std::string message) { return with_message(Kind::Discovery, std::move(message)); }
FrontendError FrontendError::identity(std::string message) { return with_message(Kind::Identity, std::move(message)); }
FrontendError FrontendError::execution(std::string message) { return with_message(Kind::Execution, std::move(message)); }
FrontendError FrontendError::protocol_error(std::string text) { return with_message(Kind::Protocol, std::move(text)); }

std::string_view FrontendError::kind_name() const {
    switch (kind) {
        case Kind::Lexical: return "lexical";
        case Kind::Discovery: return "discovery";
        case Kind::Identity: return "identity";
        case Kind::Execution: return "execution";
        case Kind::Protocol: return "protocol";
    }
    return "execution";
}

std::string FrontendError::display() const {
    if (kind == Kind::Lexical) return lex.message;
    return message;
}

quarn_lexer::LexError FrontendError::into_lex_error() const {
    if (kind == Kind::Lexical) return lex;
    std::string upper(kind_name());
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return quarn_lexer::LexError{"E_FRONTEND_" + upper + ": " + display(), 1, 1};
}

std::expected<std::vector<quarn_lexer::Token>, quarn_lexer::LexError> tokenize(std::string_view source) {
    auto tokens = tokenize_detailed(source);
    if (!tokens) return std::unexpected(tokens.error().into_lex_error());
    return std::move(*tokens);
}

std::expected<std::vector<quarn_lexer::Token>, FrontendError> tokenize_detailed(std::string_view source) {
    auto config = FrontendConfig::from_environment();
    if (!config) return std::unexpected(std::move(config.error()));
    return tokenize_with_config(source, *config);
}

std::expected<FrontendConfig, FrontendError> FrontendConfig::from_environment() {
    return std::unexpected(FrontendError::execution("self-hosted frontend client is not available yet"));
}

std::expected<std::vector<quarn_lexer::Token>, FrontendError> tokenize_with_config(
    std::string_view, const FrontendConfig&) {
    return std::unexpected(FrontendError::execution("self-hosted frontend client is not available yet"));
}

}  // namespace quarn_frontend
