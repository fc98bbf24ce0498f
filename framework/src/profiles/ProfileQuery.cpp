// The query text of a test: quoting tokens, splitting and rewriting the text
// in the monitor's token layout, and decoding Base64 fields.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "LumoBase64.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"
#include "ProfileReaderInternal.h"

namespace lumo_profile {

namespace {

// A field's text as it goes between the token's quotes. The profile's own
// escapes ("^^" for a "^", "^\"" for a quote, "^" before any character) are
// kept as written, so the query parsers read them as profiles are written.
// Only what would end the token early is escaped: a quote that no "^"
// escapes, and a "^" at the very end (it would escape the closing quote);
// both are then taken literally, and no field can shift the tokens after it.
std::string Escaped(const std::string &raw)
{
    std::string out;
    out.reserve(raw.size() + 2);
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '^') {
            out += '^';
            out += i + 1 < raw.size() ? raw[++i] : '^';
        } else if (c == '"') {
            out += "^\"";
        } else {
            out += c;
        }
    }
    return out;
}

bool IsSpecialToken(const char *token)
{
    static const char *const kPrefixes[] = {"cookie:", "DynName(", "DynNVP(", "Set-Cookie:"};
    for (const char *prefix : kPrefixes) {
        if (strncasecmp(token, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

} // namespace

void AppendQuotedToken(std::string &dest, const std::string &raw)
{
    if (!dest.empty())
        dest += ' ';
    dest += '"';
    dest += Escaped(raw);
    dest += '"';
}

size_t QuotedTokenLength(const std::string &dest, const std::string &raw)
{
    return (dest.empty() ? 0 : 1) + 2 + Escaped(raw).size();
}

bool AppendLimited(std::string &text, const std::string &token, int blanks, size_t limit)
{
    const size_t blank_count = blanks > 0 ? size_t(blanks) : 0;
    if (text.size() + token.size() + 2 + blank_count < limit) {
        text.append(blank_count, ' ');
        text += '"';
        text += token;
        text += '"';
        return true;
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to append token to query text");
    LumoZepMsgLog(LumoZepMSG_ERROR, "Query length so far=%d, length of next token=%d, max total=%d",
                  int(text.size()), int(token.size()), int(limit));
    return false;
}

int TokeniseQuery(std::string &query, const QueryLayout &layout, bool *too_few)
{
    if (too_few != nullptr)
        *too_few = false;

    std::vector<std::string> main_tokens;
    std::vector<std::string> special_tokens;
    std::vector<char> token(PROFILE_TOKEN_SIZE);
    int position = 0;
    int quoted = 0;
    while (LumoPl_parser(0, token.data(), int(token.size()), query.c_str(), " \t\r\n", "", "\"'", '^',
                         nullptr, &position, &quoted) == 0) {
        if (!quoted && token[0] == '#')
            break;
        (IsSpecialToken(token.data()) ? special_tokens : main_tokens).emplace_back(token.data());
    }
    const int main_count = int(main_tokens.size());
    const int special_count = int(special_tokens.size());

    if (!layout.classify) {
        const int count = main_count + special_count;
        if (too_few != nullptr)
            *too_few = count < layout.min_tokens;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "tokenise_query: %d tokens", count);
        return count;
    }

    // Core and proxy positions must all be present, or the ranges would
    // overlap and the name-value count turn negative.
    const int needed = std::max(layout.min_tokens, layout.core_tokens + layout.proxy_tokens);
    if (main_count < needed) {
        if (too_few != nullptr)
            *too_few = true;
        return 2 + main_count + special_count;
    }

    const int core_end = layout.core_tokens;
    const int proxy_begin = main_count - layout.proxy_tokens;
    LumoZepMsgLog(LumoZepMSG_DEBUG,
                  "tokenise_query: %d core tokens, %d proxy tokens, %d name-value tokens, %d special tokens",
                  core_end, layout.proxy_tokens, proxy_begin - core_end, special_count);

    std::string core_text;
    std::string proxy_text;
    std::string special_text;
    std::string nvp_text;
    for (int i = 0; i < core_end; ++i) {
        if (!AppendLimited(core_text, main_tokens[size_t(i)], i == 0 ? 0 : 1, PROFILE_QUERY_LIMIT))
            return -1;
    }
    for (int i = proxy_begin; i < main_count; ++i) {
        if (!AppendLimited(proxy_text, main_tokens[size_t(i)], 1, PROFILE_QUERY_LIMIT))
            return -1;
    }
    for (const std::string &special : special_tokens) {
        if (!AppendLimited(special_text, special, 1, PROFILE_QUERY_LIMIT))
            return -1;
    }
    int accepted = 0;
    for (int i = core_end; i < proxy_begin; ++i) {
        const std::string &nvp = main_tokens[size_t(i)];
        const size_t used = core_text.size() + proxy_text.size() + special_text.size() + nvp_text.size();
        if (used + nvp.size() + 3 > PROFILE_QUERY_LIMIT - 1) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Values of form parameters too long: using first %d parameters",
                          accepted);
            break;
        }
        if (!AppendLimited(nvp_text, nvp, 1, PROFILE_NVP_LIMIT))
            return -1;
        ++accepted;
    }
    query = core_text + proxy_text + nvp_text + special_text;
    return 2 + layout.core_tokens + layout.proxy_tokens + accepted + special_count;
}

std::string CollectedValue(const std::string &text)
{
    const size_t start = text.find_first_not_of('\n');
    return start == std::string::npos ? std::string() : text.substr(start);
}

std::string Trimmed(const std::string &text)
{
    static const char kBlanks[] = " \t\r\n";
    const size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

} // namespace lumo_profile

extern "C" int tokenise_query(char *query, size_t size, const QueryLayout *layout, int *too_few)
{
    if (too_few != nullptr)
        *too_few = 0;
    if (query == nullptr || layout == nullptr || size == 0)
        return -1;
    std::string text(query, strnlen(query, size));
    bool short_of = false;
    const int count = lumo_profile::TokeniseQuery(text, *layout, &short_of);
    if (too_few != nullptr)
        *too_few = short_of ? 1 : 0;
    if (count < 0 || short_of || !layout->classify)
        return count;
    if (text.size() >= size)
        return -1;
    memcpy(query, text.c_str(), text.size() + 1);
    return count;
}

extern "C" int append_token(char *text, const char *token, int *counter, int blanks, size_t limit)
{
    if (text == nullptr || token == nullptr)
        return -1;
    std::string extended(text, strnlen(text, limit));
    if (!lumo_profile::AppendLimited(extended, token, blanks, limit))
        return -1;
    memcpy(text, extended.c_str(), extended.size() + 1);
    if (counter != nullptr)
        ++*counter;
    return 1;
}

extern "C" char *decrypt_field(const char *text, size_t length)
{
    if (text == nullptr || strnlen(text, length) < 2)
        return nullptr;
    unsigned char *decoded = nullptr;
    size_t decoded_length = 0;
    if (lumo_base64_decode(text, strnlen(text, length), &decoded, &decoded_length) != 0)
        return nullptr;
    // The decoder ends its bytes with a zero byte, so the text stops at the
    // first zero byte of the value, if any.
    return reinterpret_cast<char *>(decoded);
}
