// Loads each module named on the command line as the bridge does (all
// symbols bound at once) and binds its four entry points. This program
// carries no core or tree library and no run path of its own, so a load
// only succeeds when the module finds its libraries beside itself.
#include <cstdio>

#include <dlfcn.h>

int main(int argc, char **argv)
{
    const char *const entryPoints[] = {"initModule", "customiseEvent", "sendEvent", "shutdownModule"};
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        void *handle = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            std::fprintf(stderr, "cannot load %s: %s\n", argv[i], why != nullptr ? why : "unknown");
            ++failures;
            continue;
        }
        for (const char *name : entryPoints) {
            if (dlsym(handle, name) == nullptr) {
                std::fprintf(stderr, "%s lacks %s\n", argv[i], name);
                ++failures;
            }
        }
        std::printf("loaded %s\n", argv[i]);
    }
    return failures == 0 && argc > 1 ? 0 : 1;
}
