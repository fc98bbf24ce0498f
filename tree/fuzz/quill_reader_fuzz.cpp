// libFuzzer target for the serialised-tree reader. Each input is read twice:
// as it comes (the trailer check must refuse damage), and as a body with a
// correct trailer appended, so the record parser itself is exercised. A tree
// that is accepted must write and read back stably.
#include "Quill.h"
#include "QuillCrc.h"
#include "QuillSerial.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::string serialise(QUILLHANDLE t)
{
    quillDATA *d = Quill_serialiseQuill(t);
    check(d && d->data_size > 0, "an accepted tree must serialise");
    std::string s(d->buffer, static_cast<size_t>(d->data_size));
    Quill_DATAFree(d);
    return s;
}

QUILLHANDLE readExact(const std::string &bytes)
{
    // An allocation of exactly the input's size: reads beyond it are ASan findings.
    std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    quillDATA d{static_cast<int>(bytes.size()), copy.get()};
    return Quill_quilliseDATA(&d);
}

void exercise(const std::string &bytes)
{
    QUILLHANDLE t1 = readExact(bytes);
    if (!t1)
        return;
    char small[64];
    size_t full = Quill_toString(t1, small, sizeof small);
    check(std::strlen(small) == (full < sizeof small ? full : sizeof small - 1), "text cut");
    std::string b1 = serialise(t1);
    // The reader reverses each property chain, so the second generation
    // matches the first only after another write and read.
    QUILLHANDLE t2 = readExact(b1);
    check(t2 != nullptr, "written bytes must read back");
    QUILLHANDLE t3 = readExact(serialise(t2));
    check(t3 != nullptr, "rewritten bytes must read back");
    check(serialise(t3) == b1, "round trip must be stable");
    Quill_destroy(t1);
    Quill_destroy(t2);
    Quill_destroy(t3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::string raw(reinterpret_cast<const char *>(data), size);
    exercise(raw);
    char trailer[QUILL_TRAILER_SIZE];
    std::snprintf(trailer, sizeof trailer, "S%.11" PRIu32 "M", LumoCrc32(0, data, size));
    exercise(raw + std::string(trailer, sizeof trailer));
    return 0;
}
