// Content lines against the poll's regular expressions, and the release of
// a discovered form.
#include "HttpResponse.h"

#include <cstdlib>

extern "C" void matchContentLine(PageBlock *page, const char *line)
{
    if (page == nullptr || line == nullptr || page->handle == nullptr)
        return;
    FetchPageHandle *handle = page->handle;
    RegexpCollection *collection = handle->regexps;
    if (collection == nullptr || __atomic_load_n(&handle->allDecided, __ATOMIC_ACQUIRE) != 0)
        return;
    // The workers of one poll share the collection: one matches at a time.
    if (handle->contentLock != nullptr)
        LumoMutexLock(handle->contentLock);
    if (__atomic_load_n(&handle->allDecided, __ATOMIC_ACQUIRE) == 0) {
        regexpCollectionMatch(collection, line);
        if (collection->matched + collection->failed == collection->count)
            __atomic_store_n(&handle->allDecided, 1, __ATOMIC_RELEASE);
    }
    if (handle->contentLock != nullptr)
        LumoMutexUnlock(handle->contentLock);
}

extern "C" void freeForm(HtmlForm *form)
{
    if (form == nullptr)
        return;
    free(form->name);
    free(form->action);
    for (int i = 0; i < HTML_FORM_MAX_FIELDS; ++i) {
        free(form->fieldNames[i]);
        free(form->fieldValues[i]);
    }
    free(form);
}
