// Keeping secrets out of the message log when elements are logged.
#include "ForwardInternal.h"

#include <cctype>
#include <cstring>

namespace lumo::forward {

// Matches substrings regardless of case, so "AuthUser" is caught by "auth". Harmless names such as
// "monkey" match as well, which costs only their value in the log.
bool NameSuggestsSecret(const char *name)
{
    if (name == nullptr)
        return false;
    static const char *const kWords[] = {"pass", "pwd", "secret", "token", "auth", "cookie",
                                         "community", "credential", "key", "ntlm"};
    std::string lower(name);
    // tolower is undefined for negative values other than EOF, hence the cast for characters above
    // 127.
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *word : kWords) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string LoggableValue(const char *name, const char *value)
{
    if (value == nullptr)
        return std::string();
    // An eight-character password appears as "<8 bytes>".
    if (NameSuggestsSecret(name))
        return "<" + std::to_string(std::strlen(value)) + " bytes>";
    return value;
}

std::string PrefixedName(const char *prefix, const char *name, std::size_t limit)
{
    std::string result = prefix != nullptr ? prefix : "";
    result += name != nullptr ? name : "";
    // The limit covers prefix and name together: "previous" and "status" with limit 10 give
    // "previousst".
    if (result.size() > limit)
        result.resize(limit);
    return result;
}

} // namespace lumo::forward
