// The community as a secret, the router type as a file name and the
// formatascii callback.
#include "RpingMonitor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "LumoScript.h"
#include "RpingInternal.h"

namespace {

std::string Mask(const std::string &secret)
{
    return secret.empty() ? std::string() : "<" + std::to_string(secret.size()) + " bytes>";
}

char *HeapCopy(const std::string &text)
{
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy != nullptr)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int Digits(size_t n)
{
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

bool Alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the community stands in `text` as a token: wherever a letter or
// digit of it meets the text around it, that neighbour is no letter or
// digit. Any punctuation bounds it (":", "=", "/", ".", "-", ...), so it
// is found in fields, addresses and URLs; inside a longer word or number
// it is not the community.
std::vector<size_t> Occurrences(const std::string &text, const std::string &community)
{
    std::vector<size_t> found;
    if (community.empty())
        return found;
    const bool openStart = !Alphanumeric(community.front());
    const bool openEnd = !Alphanumeric(community.back());
    for (size_t at = text.find(community); at != std::string::npos;) {
        const size_t after = at + community.size();
        if ((openStart || at == 0 || !Alphanumeric(text[at - 1])) &&
            (openEnd || after >= text.size() || !Alphanumeric(text[after]))) {
            found.push_back(at);
            at = text.find(community, after);
        } else {
            at = text.find(community, at + 1);
        }
    }
    return found;
}

// `text` with each occurrence of the community masked and the rest passed
// through `show`.
template <typename Show> std::string Rewrite(const std::string &text, const std::string &community, Show show)
{
    const std::string masked = Mask(community);
    std::string result;
    size_t from = 0;
    for (const size_t at : Occurrences(text, community)) {
        show(result, text.substr(from, at - from));
        result += masked;
        from = at + community.size();
    }
    show(result, text.substr(from));
    return result;
}

} // namespace

namespace lumo::rping {

std::string Scrub(const std::string &text, const std::string &community)
{
    return Rewrite(text, community, [](std::string &out, const std::string &piece) { out += piece; });
}

char *ScrubbedCopy(const char *text, void *community)
{
    try {
        return HeapCopy(Scrub(text, *static_cast<const std::string *>(community)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

bool HoldsCommunity(const std::string &text, const std::string &community)
{
    return !Occurrences(text, community).empty();
}

std::string Shown(const std::string &text, const std::string &community)
{
    constexpr size_t kShownMax = 200;
    std::string shown = Rewrite(text, community, [](std::string &out, const std::string &piece) {
        for (const char c : piece) {
            if (Alphanumeric(c) || c == '_' || c == '.' || c == '-') {
                out += c;
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02X", unsigned(static_cast<unsigned char>(c)));
                out += hex;
            }
        }
    });
    // Cut once masked: a cut cannot uncover the community.
    if (shown.size() > kShownMax)
        shown = shown.substr(0, kShownMax) + "...";
    return shown;
}

} // namespace lumo::rping

extern "C" char *rpingMaskCommunity(const char *community)
{
    try {
        return HeapCopy(Mask(community != nullptr ? community : ""));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" char *rpingMaskedQueryText(const QueryNode *node)
{
    try {
        bool failed = false;
        const std::vector<std::string> tokens =
            lumo::rping::SplitQuery(query_node_get(node, QUERY_SLOT_QUERY), &failed);
        std::string text;
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0)
                text += ' ';
            text += '"';
            text += i == 3 ? Mask(tokens[i]) : tokens[i];
            text += '"';
        }
        return HeapCopy(text);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" int rpingScriptName(const char *routerType, char *name, size_t size)
{
    if (routerType == nullptr || name == nullptr)
        return 0;
    const size_t length = strlen(routerType);
    if (length < 1 || length > RPING_ROUTER_TYPE_MAX || length >= size)
        return 0;
    for (size_t i = 0; i < length; ++i) {
        char c = routerType[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return 0;
        name[i] = c;
    }
    name[length] = '\0';
    return 1;
}

extern "C" char *rpingFormatAscii(const char *text)
{
    // A string table index (RFC 2578, 7.7): the length, then each byte as an
    // unsigned number. Bytes that would pass the cap are left out and the
    // length counts only those written.
    try {
        const auto *bytes = reinterpret_cast<const unsigned char *>(text != nullptr ? text : "");
        const size_t length = strlen(reinterpret_cast<const char *>(bytes));
        std::string body;
        size_t taken = 0;
        for (size_t i = 0; i < length; ++i) {
            char piece[8];
            const int pieceLength = snprintf(piece, sizeof piece, ".%u", unsigned(bytes[i]));
            if (size_t(Digits(i + 1)) + body.size() + size_t(pieceLength) > RPING_FORMATASCII_MAX)
                break;
            body += piece;
            taken = i + 1;
        }
        return HeapCopy(std::to_string(taken) + body);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" int formatascii(void *handle, const char *text, void *slot)
{
    char *result = rpingFormatAscii(text);
    if (result == nullptr)
        return 0;
    const int delivered = makeTokenHandler(handle, slot, result);
    free(result);
    return delivered == 1 ? 1 : 0;
}
