// Transaction mode's input: bounded lines, and the regular-expression block
// module that reads the test's expressions as an IFO frame.
#include "Transaction.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoSupport.h"
#include "LumoZepMsg.h"

extern "C" {
int transxRegexpsAllowed = 0;
}

namespace {

uint32_t GetLE32(const unsigned char *at)
{
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

} // namespace

extern "C" int transxReadLine(FILE *stream, size_t limit, char **line)
{
    if (line != nullptr)
        *line = nullptr;
    if (stream == nullptr || line == nullptr)
        return TRANSX_LINE_END;

    // One byte at a time: what follows the line (the framed block) stays in
    // the stream for the next reader.
    std::string text;
    bool nul = false;
    int c = EOF;
    while (text.size() < limit && (c = getc(stream)) != EOF) {
        nul = nul || c == '\0';
        text += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (text.empty())
        return TRANSX_LINE_END;
    if (text.back() != '\n' && text.size() >= limit) {
        // Full without a line end: the line is too long unless the input
        // ends right here.
        const int next = getc(stream);
        if (next != EOF) {
            ungetc(next, stream);
            return TRANSX_LINE_TOO_LONG;
        }
    }
    if (nul)
        return TRANSX_LINE_NUL;
    *line = strdup(text.c_str());
    return *line != nullptr ? TRANSX_LINE_OK : TRANSX_LINE_NO_MEMORY;
}

extern "C" int transxRegexpsDefine(void) { return 0; }

extern "C" int transxRegexpsEnable(void)
{
    transxRegexpsAllowed = 1;
    return 0;
}

extern "C" int transxRegexpsEnabled(void) { return transxRegexpsAllowed == 1 ? 1 : 0; }

extern "C" int transxRegexpsTerm(void) { return 0; }

extern "C" int transxRegexpsRead(QueryNode *node) { return transxRegexpsReadFrom(node, stdin); }

extern "C" int transxRegexpsReadFrom(QueryNode *node, FILE *stream)
{
    if (!transxRegexpsEnabled())
        return 1;
    if (node == nullptr || stream == nullptr)
        return -1;
    regexpCollectionDestroy(&node->regexps);

    const int first = getc(stream);
    if (first == EOF) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "NULL REGEXP collection received");
        return 0;
    }
    ungetc(first, stream);

    unsigned char *frame = readIfoBlob(stream, TRANSX_BLOCK_MAX);
    RegexpCollection *collection = nullptr;
    if (frame != nullptr) {
        if (ifoBlobLength(frame) >= 4)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "TRANSX MULTIPLE_REGEXPS %d",
                          static_cast<int32_t>(GetLE32(ifoBlobPayload(frame))));
        collection = regexpCollectionFromBlob(frame);
        free(frame);
    }
    if (collection == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to read the regular expression block");
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TRANSX MULTIPLE_REGEXPS %d", collection->count);
    node->regexps = collection;
    return 0;
}
