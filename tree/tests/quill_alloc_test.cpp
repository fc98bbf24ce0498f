// Memory failure part-way through serialising: the caller must get no item,
// never a shortened tree with a valid trailer. Links the library's objects to
// reach its allocation seam.
#include "QuillInternal.h"
#include "QuillSerial.h"
#include "RealisticTree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

int g_allowed = 0; // reallocations still allowed to succeed
int g_calls = 0;

void *failingRealloc(void *p, size_t n)
{
    ++g_calls;
    return g_allowed-- > 0 ? std::realloc(p, n) : nullptr;
}

struct SeamReset {
    ~SeamReset() { quill::setChunkedRealloc(nullptr); }
};

TEST(QuillAlloc, FailurePartWayGivesNoItem)
{
    SeamReset reset;
    QUILLHANDLE root = makeRealisticTree();
    // Large values so the buffer has to grow several times.
    QUILLHANDLE data = Quill_getQuillByPath(root, "data");
    for (int i = 0; i < 8; ++i)
        Quill_setProperty(data, ("page" + std::to_string(i)).c_str(), std::string(3000, 'p').c_str(),
                          STRING_TYPE);

    quill::setChunkedRealloc(failingRealloc);
    int failures = 0;
    for (int allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 64) << "serialising never succeeded";
        g_allowed = allowed;
        g_calls = 0;
        quillDATA *d = Quill_serialiseQuill(root);
        ASSERT_NE(d, nullptr);
        bool failed = g_calls > allowed;
        if (failed) {
            ++failures;
            EXPECT_EQ(d->data_size, 0) << "allowed " << allowed;
            EXPECT_EQ(d->buffer, nullptr) << "allowed " << allowed;
            Quill_DATAFree(d);
            continue;
        }
        ASSERT_GT(d->data_size, 0);
        QUILLHANDLE back = Quill_quilliseDATA(d);
        EXPECT_NE(back, nullptr);
        Quill_destroy(back);
        Quill_DATAFree(d);
        break;
    }
    EXPECT_GE(failures, 3); // the first buffer and at least two growths failed in turn
    Quill_destroy(root);
}

} // namespace
