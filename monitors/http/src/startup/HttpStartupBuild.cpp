// The records of the two programs and the one in force.
#include "HttpBuild.h"

#include "HttpUrl.h"

#include <atomic>

extern "C" {

const HttpBuild HTTP_BUILD_HTTPS = {
    1, "https", "HTTPS (OPENSLL 0.9.7c)", "HTTPS", "1", 1, &QUERY_LAYOUT_HTTPS,
};

const HttpBuild HTTP_BUILD_HTTP = {
    0, "http", "HTTP (OPENSLL 0.9.7c)", "HTTP", "0", 0, &QUERY_LAYOUT_HTTP,
};

} // extern "C"

namespace {
// Chosen once before start-up; read by every thread afterwards.
std::atomic<const HttpBuild *> g_build{&HTTP_BUILD_HTTPS};
} // namespace

extern "C" void httpSelectBuild(const HttpBuild *build)
{
    if (build == nullptr)
        build = &HTTP_BUILD_HTTPS;
    g_build.store(build);
    httpSetBuildScheme(build->https);
}

extern "C" const HttpBuild *httpBuild(void) { return g_build.load(); }
