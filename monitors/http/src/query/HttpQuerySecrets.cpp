// Masking of a test's secrets: what may be shown of a query text or a
// name-value token in the log and in element values.
#include "HttpQuery.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "HttpQueryInternal.h"
#include "UrlInternal.h"

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string LowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return lower;
}

std::string Mask(std::string_view secret)
{
    return "<" + std::to_string(secret.size()) + " bytes>";
}

// A form field whose whole name (any case) is a password-like word. Only the
// whole name counts: "keyword", "author" and "monkey" are ordinary fields.
bool PasswordLikeName(std::string_view name)
{
    static const char *const kWords[] = {"password", "passwd", "pass", "pwd", "pin", "secret", "apikey", "token"};
    const std::string lower = LowerAscii(name);
    for (const char *word : kWords) {
        if (lower == word)
            return true;
    }
    return false;
}

// A user header that carries credentials or cookies: the standard ones, and
// API-key style headers ("X-Api-Key", "X-Auth-Token") whose name without "X-"
// and separators is a password-like word.
bool CredentialHeaderName(std::string_view name)
{
    static const char *const kHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    std::string lower = LowerAscii(name);
    for (const char *header : kHeaders) {
        if (lower == header)
            return true;
    }
    if (lower.rfind("x-", 0) == 0)
        lower.erase(0, 2);
    std::string joined;
    for (char c : lower) {
        if (c != '-' && c != '_')
            joined += c;
    }
    return joined == "authtoken" || PasswordLikeName(joined);
}

std::string MaskedToken(std::string_view token)
{
    // Cookies set by the profile: keep the keyword.
    for (std::string_view keyword : {std::string_view("set-cookie:"), std::string_view("cookie:")}) {
        if (StartsWithNoCase(token, keyword)) {
            std::string_view rest = token.substr(keyword.size());
            return rest.empty() ? std::string(token)
                                : std::string(token.substr(0, keyword.size())) + Mask(rest);
        }
    }
    // A user header "Name::value" that carries credentials: keep the name.
    const size_t header = token.find("::");
    if (header != std::string_view::npos && header > 0 && CredentialHeaderName(token.substr(0, header))) {
        std::string_view value = token.substr(header + 2);
        return value.empty() ? std::string(token) : std::string(token.substr(0, header + 2)) + Mask(value);
    }
    // A form pair whose name is a password-like word: keep the name.
    const size_t equals = token.find('=');
    if (equals != std::string_view::npos && equals > 0 && PasswordLikeName(token.substr(0, equals))) {
        std::string_view value = token.substr(equals + 1);
        return value.empty() ? std::string(token) : std::string(token.substr(0, equals + 1)) + Mask(value);
    }
    return std::string(token);
}

} // namespace

extern "C" int httpSecretPosition(int position)
{
    const int field = lumo::http::FieldOfPosition(position);
    return field == lumo::http::kFieldPassword || field == lumo::http::kFieldSslKeyPassword ||
           field == lumo::http::kFieldProxyPassword;
}

extern "C" char *httpMaskToken(const char *token)
{
    if (token == nullptr)
        return nullptr;
    try {
        return lumo::http::CopyToHeap(MaskedToken(token));
    } catch (...) {
        return nullptr;
    }
}

extern "C" char *httpMaskedQueryText(const QueryNode *node)
{
    try {
        const std::vector<std::string> tokens =
            lumo::http::SplitQueryText(query_node_get(node, QUERY_SLOT_QUERY));
        std::string text;
        for (size_t i = 0; i < tokens.size(); ++i) {
            const std::string &token = tokens[i];
            std::string shown;
            if (lumo::http::FieldOfPosition(int(i)) == lumo::http::kFieldCount)
                shown = MaskedToken(token);
            else if (httpSecretPosition(int(i)) && !token.empty())
                shown = Mask(token);
            else
                shown = token;
            if (i > 0)
                text += ' ';
            text += lumo::http::QuoteToken(shown);
        }
        return lumo::http::CopyToHeap(text);
    } catch (...) {
        return nullptr;
    }
}
