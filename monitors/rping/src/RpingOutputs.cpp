// What the monitor takes from a script's outputs: names that can only be
// element names, figures as the script gave them, an averageRTT that is
// a round-trip time.
#include <cmath>
#include <cstdlib>
#include <string>

#include "RpingInternal.h"

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Digits from `at`; how many.
size_t DigitsFrom(const std::string &text, size_t &at)
{
    const size_t from = at;
    while (at < text.size() && Digit(text[at]))
        ++at;
    return at - from;
}

bool NameCharacter(char c)
{
    return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
}

} // namespace

namespace lumo::rping {

bool ParseFigure(const std::string &text, long double *value)
{
    // sign, digits with an optional fraction, optional exponent; nothing
    // else (no blanks, hexadecimal, inf or nan).
    size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    size_t digits = DigitsFrom(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        digits += DigitsFrom(text, at);
    }
    if (digits == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            ++at;
        if (DigitsFrom(text, at) == 0)
            return false;
    }
    if (at != text.size())
        return false;
    *value = strtold(text.c_str(), nullptr);
    return true;
}

std::string ShownValue(const std::string &value, const std::string &community)
{
    long double figure = 0;
    return ParseFigure(value, &figure) ? value : Scrub(value, community);
}

std::string RefusedOutputName(const std::string &name, const std::string &community)
{
    bool safe = !name.empty() && name[0] != '_';
    for (const char c : name)
        safe = safe && NameCharacter(c);
    if (!safe)
        return "output name \"" + Shown(name, community) +
               "\" refused: letters, digits, _ . and - only, not beginning with _";
    if (HoldsCommunity(name, community))
        return "output name \"" + Shown(name, community) + "\" refused: it holds the community";
    return std::string();
}

std::string RefusedAverage(const std::string &value, long limitMs, const std::string &community)
{
    long double ms = 0;
    if (ParseFigure(value, &ms) && std::isfinite(ms) && ms >= 0 && ms <= static_cast<long double>(limitMs))
        return std::string();
    return "output averageRTT \"" + Shown(value, community) + "\" is not a time in milliseconds from 0 to " +
           std::to_string(limitMs);
}

} // namespace lumo::rping
