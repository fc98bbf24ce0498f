/*
 * An output module library loaded with dlopen, its four entry points driven
 * the way the bridge's dispatch thread drives them, each call's error text
 * taken over as the bridge takes it. Free of the test framework, so the
 * benches load modules through it too.
 */
#ifndef LUMO_LOADED_MODULE_H
#define LUMO_LOADED_MODULE_H

#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

#include "LumoModule.h"
#include "Quill.h"

namespace lumo::moduletest {

class LoadedModule {
public:
    // Loads path with all symbols bound at once and binds the entry points.
    explicit LoadedModule(const std::string &path, const char *propFile = nullptr)
    {
        info_.propFile = propFile != nullptr ? strdup(propFile) : nullptr;
        info_.data = nullptr;
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char *why = dlerror();
            loadError_ = why != nullptr ? why : "unknown";
            return;
        }
        init_ = reinterpret_cast<LumoModuleInitFunc>(dlsym(handle_, LUMO_MODULE_INIT_NAME));
        customise_ = reinterpret_cast<LumoModuleCustomiseFunc>(dlsym(handle_, LUMO_MODULE_CUSTOMISE_NAME));
        send_ = reinterpret_cast<LumoModuleSendFunc>(dlsym(handle_, LUMO_MODULE_SEND_NAME));
        shutdown_ = reinterpret_cast<LumoModuleShutdownFunc>(dlsym(handle_, LUMO_MODULE_SHUTDOWN_NAME));
        if (!init_ || !customise_ || !send_ || !shutdown_)
            loadError_ = "an entry point is missing";
    }
    ~LoadedModule()
    {
        std::free(error_);
        std::free(info_.propFile);
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    bool Loaded() const { return loadError_.empty(); }
    const std::string &LoadError() const { return loadError_; }
    privateInfo &Info() { return info_; }

    int Init() { return Call([&] { return init_(&info_, &error_); }); }
    int Customise(QUILLHANDLE event) { return Call([&] { return customise_(&info_, &error_, event); }); }
    int Send() { return Call([&] { return send_(&info_, &error_); }); }
    int Shutdown() { return Call([&] { return shutdown_(&info_, &error_); }); }

    // customiseEvent then, when it succeeds, sendEvent: one offer of an item.
    int Offer(QUILLHANDLE event)
    {
        int customised = Customise(event);
        return customised == LUMO_MODULE_SUCCESS ? Send() : customised;
    }

    // The error text the last call left, taken over as the bridge does ("" for none).
    const std::string &LastError() const { return lastError_; }

private:
    template <typename F>
    int Call(F call)
    {
        int result = call();
        lastError_ = error_ != nullptr ? error_ : "";
        std::free(error_);
        error_ = nullptr;
        return result;
    }

    void *handle_ = nullptr;
    std::string loadError_;
    privateInfo info_{};
    char *error_ = nullptr;
    std::string lastError_;
    LumoModuleInitFunc init_ = nullptr;
    LumoModuleCustomiseFunc customise_ = nullptr;
    LumoModuleSendFunc send_ = nullptr;
    LumoModuleShutdownFunc shutdown_ = nullptr;
};

} // namespace lumo::moduletest

#endif
