// libFuzzer target for the expression evaluator: any text gives a result and
// never ends the process.
#include "Quill.h"
#include "QuillExpr.h"

#include <cstdlib>
#include <string>

// Evaluates each input as an expression against one small tree and aborts when the result is null,
// NEXPR_EMPTY or outside the known types.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built on the first call and reused, so each run costs one evaluation; data holds two texts
    // and a number, one of each storable kind.
    static QUILLHANDLE tree = [] {
        QUILLHANDLE root = Quill_create("event");
        QUILLHANDLE d = Quill_create("data");
        Quill_setProperty(d, "a", "2.5", STRING_TYPE);
        Quill_setProperty(d, "b", "x", STRING_TYPE);
        long n = 7;
        Quill_setProperty(d, "n", &n, NUMBER_TYPE);
        Quill_addQuill(root, d);
        return root;
    }();
    std::string text(reinterpret_cast<const char *>(data), size);
    QuillExpressionResult *r = QuillExpression_evaluate(text.c_str(), tree);
    // NEXPR_ERROR passes, because arbitrary text is mostly not a valid expression.
    if (!r || r->type == NEXPR_EMPTY || r->type >= NEXPR_MAX)
        std::abort();
    (void)QuillExpressionResult_getNumericValue(r);
    QuillExpressionResult_destroy(&r);
    return 0;
}
