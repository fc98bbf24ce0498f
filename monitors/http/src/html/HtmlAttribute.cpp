// Tag names and attribute values out of a tag text.
#include "HtmlInternal.h"
#include "UrlInternal.h"

#include <cstdlib>
#include <new>

namespace lumo::html {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

std::string_view TagName(std::string_view tag)
{
    size_t end = tag.empty() || tag[0] != '/' ? 0 : 1;
    while (end < tag.size() && !IsBlank(tag[end]) && tag[end] != '/')
        ++end;
    return tag.substr(0, end);
}

bool TagNameIs(std::string_view tag, std::string_view name)
{
    const std::string_view own = TagName(tag);
    return own.size() == name.size() && lumo::http::StartsWithNoCase(own, name);
}

namespace {

// A quoted value from just after its opening quote: the position of the
// closing quote (not preceded by a backslash), or npos.
size_t ClosingQuote(std::string_view tag, size_t from, char quote)
{
    for (size_t i = from; i < tag.size(); ++i) {
        if (tag[i] == quote && tag[i - 1] != '\\')
            return i;
    }
    return std::string_view::npos;
}

// An unquoted value from its first character: where it ends (the next blank
// not preceded by a backslash, or the end of the tag text).
size_t UnquotedEnd(std::string_view tag, size_t from)
{
    for (size_t i = from; i < tag.size(); ++i) {
        if (IsBlank(tag[i]) && (i == from || tag[i - 1] != '\\'))
            return i;
    }
    return tag.size();
}

bool IsNameEnd(char c)
{
    return IsBlank(c) || c == '=' || c == '/';
}

} // namespace

// Walks the attributes one by one, so a name is never found inside a longer
// name (DATASRC is not SRC) or inside another attribute's value.
std::optional<std::string> AttributeValue(std::string_view tag, std::string_view attribute)
{
    size_t pos = TagName(tag).size();
    while (pos < tag.size()) {
        while (pos < tag.size() && (IsBlank(tag[pos]) || tag[pos] == '/'))
            ++pos;
        if (pos >= tag.size())
            break;
        const size_t nameStart = pos;
        // A stray "=" stands for an attribute without a name.
        if (tag[pos] == '=')
            ++pos;
        while (pos < tag.size() && !IsNameEnd(tag[pos]))
            ++pos;
        const std::string_view name = tag.substr(nameStart, pos - nameStart);
        const bool wanted = name.size() == attribute.size() && lumo::http::StartsWithNoCase(name, attribute);

        size_t look = pos;
        while (look < tag.size() && IsBlank(tag[look]))
            ++look;
        if (look >= tag.size() || tag[look] != '=') {
            // An attribute without a value.
            if (wanted)
                return std::nullopt;
            continue;
        }
        pos = look + 1;
        while (pos < tag.size() && IsBlank(tag[pos]))
            ++pos;
        if (pos >= tag.size())
            return std::nullopt;
        std::string_view value;
        if (tag[pos] == '"' || tag[pos] == '\'') {
            const size_t close = ClosingQuote(tag, pos + 1, tag[pos]);
            if (close == std::string_view::npos)
                return std::nullopt; // the rest of the tag is inside the open quote
            value = tag.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        } else {
            const size_t end = UnquotedEnd(tag, pos);
            value = tag.substr(pos, end - pos);
            pos = end;
        }
        if (wanted)
            return std::string(value);
    }
    return std::nullopt;
}

} // namespace lumo::html

extern "C" char *getAttributeValue(const char *tag, const char *attribute)
{
    if (tag == nullptr || attribute == nullptr)
        return nullptr;
    try {
        const std::optional<std::string> value = lumo::html::AttributeValue(tag, attribute);
        return value ? lumo::http::CopyToHeap(*value) : nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
