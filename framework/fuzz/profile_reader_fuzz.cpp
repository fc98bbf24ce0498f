// Input: a profile file from outside, read as the monitors read theirs.
// The first byte picks the monitor's layout (bits 0-1: https, http, rping)
// and how expat gets the file (bits 2-7: 0 whole 8192-byte blocks, else
// blocks of that many bytes, so texts are cut at every place); the rest is
// the file. Reading must never crash, leak or hang, and every test read must
// classify and free cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Dvc.h"
#include "ElementList.h"
#include "LumoZep.h"
#include "LumoZepMsg.h"
#include "ProfileReader.h"
#include "QueryNode.h"

namespace {

FILE *g_null = nullptr;

const QueryLayout *Layout(uint8_t selector)
{
    switch (selector & 3) {
    case 0:
        return &QUERY_LAYOUT_HTTPS;
    case 1:
        return &QUERY_LAYOUT_HTTP;
    default:
        return &QUERY_LAYOUT_RPING;
    }
}

void Classify(const QueryNode *node, List elements)
{
    DvcResult result{};
    classifyDvc(node->dvc, elements, &result);
    if (result.status < DVC_UNKNOWN || result.status > DVC_FAILED)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every message is formatted (debug level) but none is kept.
    g_null = fopen("/dev/null", "w");
    LumoZepMsgSetStream(g_null != nullptr ? g_null : stderr);
    LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t selector = data[0];
    FILE *file = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (file == nullptr)
        return 0;
    List list = xml_read_config_blocks(file, "fuzz", "/fuzz/profile.xml", Layout(selector), selector >> 2);
    fclose(file);
    if (list == nullptr)
        return 0;

    List elements = ListCreate();
    list_pairs_add(&elements, "totalTime", "3", 1);
    list_pairs_add(&elements, "status", "200", 1);
    list_pairs_add(&elements, "message", "OK", 1);
    for (void *item = ListFirst(list); item != nullptr; item = ListNext(item)) {
        const auto *node = static_cast<const QueryNode *>(item);
        if (node->dvc != nullptr)
            Classify(node, elements);
    }
    list_pairs_free(elements);
    free_query_list(list);
    return 0;
}
