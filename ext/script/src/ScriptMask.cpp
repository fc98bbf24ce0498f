// What a run produced, as the caller may see it: the caller's mask first,
// then the cut, so a cut can never leave part of a secret in clear.
#include "ScriptLibrary.h"
#include "ScriptWire.h"

#include <cstdlib>

namespace lumo::script {

static_assert(SCRIPT_ERROR_MAX == wire::kErrorTextMax && SCRIPT_SECRET_MAX == wire::kSecretMax,
              "the runner sends what the library's bounds need");

bool MaskThenCut(const ScriptContext *context, const std::string &text, size_t max, std::string &shown,
                 size_t &left)
{
    shown.clear();
    left = 0;
    // The mask takes texts: each piece between NUL bytes is masked on its
    // own (a secret holds no NUL), and a NUL shows as "\0".
    for (size_t from = 0;;) {
        const size_t nul = text.find('\0', from);
        const std::string piece = text.substr(from, nul == std::string::npos ? std::string::npos : nul - from);
        if (context->mask != nullptr) {
            char *masked = context->mask(piece.c_str(), context->mask_data);
            if (masked == nullptr) {
                shown.clear();
                return false;
            }
            shown += masked;
            free(masked);
        } else {
            shown += piece;
        }
        if (nul == std::string::npos)
            break;
        shown += "\\0";
        from = nul + 1;
    }
    if (shown.size() > max) {
        left = shown.size() - max;
        shown.resize(max);
    }
    return true;
}

} // namespace lumo::script
