// Loading the configured output modules and starting their dispatch threads.
//
// Modules are opened by their full path after the bridge has switched to its
// run-as user. Each module finds its own libraries through its run path
// ($ORIGIN): the loader reads LD_LIBRARY_PATH only at process start, so
// changing it here would do nothing but race other threads' getenv.
#include "Bridge.h"
#include "ModuleHistory.h"
#include "ModuleRecord.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

#include "LumoDmr.h"
#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace lumo::bridge {

namespace {

constexpr int kPauseAfterStartMs = 999;
constexpr int kInitialisedPollMs = 20;

// Waits until every started module's initModule has returned (or the bridge
// is told to stop): true when all of them succeeded. The listener starts, and
// the service manager hears that the bridge is ready, only after that.
bool AllInitialised(const std::vector<std::unique_ptr<ModuleRecord>> &loaded)
{
    for (auto &record : loaded) {
        while (record->initialised.load() == 0 && !stopRequested())
            LumoCPUProtectWait(kInitialisedPollMs);
        if (record->initialised.load() != 1)
            return false;
    }
    return true;
}

// A STRING property, or false when it cannot be read (not logged: a slot's
// settings may be absent).
bool ReadText(const std::string &name, std::string &out)
{
    char *value = nullptr;
    if (LumoZepPropGetValue(name.c_str(), &value) != LumoZepOK)
        return false;
    out = value != nullptr ? value : "";
    std::free(value);
    return true;
}

std::string LibraryPath(const std::string &value, const std::string &modulePath)
{
    if (value.find('/') != std::string::npos)
        return value + ".so";
    return modulePath + "/" + value + ".so";
}

template <typename Function>
bool Bind(ModuleRecord &record, const char *name, Function &entry)
{
    entry = reinterpret_cast<Function>(findModuleSymbol(record.handle, name));
    if (entry != nullptr)
        return true;
    LumoZepMsgLog(LumoZepMSG_ERROR, "Cant find function %s for module %d on queue %d", name, record.clientId,
                  record.queueId);
    failStart("the module %s (Module%dSharedLib) has no function %s", record.name.c_str(), record.slot, name);
    return false;
}

// Opens one module library, registers its reader and binds its entry
// points; null (after logging why) when any of it fails.
std::unique_ptr<ModuleRecord> LoadOne(int slot, const std::string &path, const std::string &propFile,
                                      bool hasPropFile, int readerNumber)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Loading module %s", path.c_str());
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
        char reason[256];
        const int error = errno;
        const char *why = strerror_r(error, reason, sizeof reason);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to load module %s - %s", path.c_str(), why);
        failStart("the module file %s (Module%dSharedLib) cannot be loaded - %s", path.c_str(), slot, why);
        return nullptr;
    }
    void *handle = openModuleLibrary(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char *why = moduleLoadError();
        if (why != nullptr)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to load module %s. Reason %s", path.c_str(), why);
        else
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to load module %s. Reason unknown", path.c_str());
        failStart("the module file %s (Module%dSharedLib) cannot be loaded - %s", path.c_str(), slot,
                  why != nullptr ? why : "reason unknown");
        std::free(why);
        return nullptr;
    }

    auto record = std::make_unique<ModuleRecord>();
    record->slot = slot;
    record->name = path;
    record->handle = handle;
    record->queueId = bridgeQueue();
    record->clientId = safRegisterClientNumber(record->queueId, readerNumber);
    if (record->clientId < 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't register module %s with queue %d", path.c_str(), record->queueId);
        failStart("the module %s (Module%dSharedLib) cannot be given a reader of the queue", path.c_str(), slot);
        return nullptr;
    }
    if (!Bind(*record, LUMO_MODULE_INIT_NAME, record->initModule) ||
        !Bind(*record, LUMO_MODULE_CUSTOMISE_NAME, record->customiseEvent) ||
        !Bind(*record, LUMO_MODULE_SEND_NAME, record->sendEvent) ||
        !Bind(*record, LUMO_MODULE_SHUTDOWN_NAME, record->shutdownModule))
        return nullptr;

    record->priv = new privateInfo{hasPropFile ? strdup(propFile.c_str()) : nullptr, nullptr};
    return record;
}

} // namespace

std::vector<std::unique_ptr<ModuleRecord>> &modules()
{
    // Kept for the life of the process, never destroyed at exit: a module's
    // own threads may still look at its privateInfo until the very end.
    static auto *loaded = new std::vector<std::unique_ptr<ModuleRecord>>;
    return *loaded;
}

} // namespace lumo::bridge

using namespace lumo::bridge;

extern "C" void *openModuleLibrary(const char *path, int flags) { return dlopen(path, flags); }

extern "C" void *findModuleSymbol(void *handle, const char *name)
{
    dlerror(); // so a later moduleLoadError tells about this lookup only
    return dlsym(handle, name);
}

extern "C" char *moduleLoadError(void)
{
    const char *error = dlerror();
    return error != nullptr ? strdup(error) : nullptr;
}

extern "C" int loadModules(void)
{
    std::string modulePath;
    if (!ReadText("ModulePath", modulePath)) {
        LumoZepMsgLog(LumoZepMSG_INFO, "No default Module library path!");
        failStart("the setting ModulePath cannot be read");
        return 0;
    }

    // Every module is loaded and registered as a reader before any of them
    // starts, so a failed start never runs half of the modules.
    struct Configured {
        int slot;
        std::string path;
        std::string propFile;
        bool hasPropFile;
    };
    std::vector<Configured> configured;
    std::vector<std::pair<std::string, std::string>> identities;
    for (int slot = 0; slot < kMaxModules; ++slot) {
        const std::string prefix = "Module" + std::to_string(slot);
        std::string library;
        if (!ReadText(prefix + "SharedLib", library) || library.compare(0, 4, "NONE") == 0)
            continue;
        std::string propFile;
        const bool hasPropFile = ReadText(prefix + "PropFile", propFile) && !propFile.empty();
        configured.push_back({slot, LibraryPath(library, modulePath), propFile, hasPropFile});
        identities.emplace_back(configured.back().path, hasPropFile ? propFile : std::string());
    }
    // Each module reads under the number it had when the queue file was written.
    const std::vector<HistoryEntry> history = readModuleHistory();
    const std::vector<int> numbers = chooseReaderNumbers(history, identities);
    auto &loaded = modules();
    for (size_t i = 0; i < configured.size(); ++i) {
        const Configured &c = configured[i];
        auto record = LoadOne(c.slot, c.path, c.propFile, c.hasPropFile, numbers[i]);
        if (!record)
            return 0;
        loaded.push_back(std::move(record));
    }

    if (!recordModules(loaded, history))
        return 0;

    for (auto &record : loaded) {
        record->running.store(1);
        record->thread = std::thread(moduleThread, record.get());
        LumoCPUProtectWait(kPauseAfterStartMs);
    }
    if (!AllInitialised(loaded))
        return 0; // the module's failure is logged and recorded already

    const Settings &s = settings();
    LumoZepMsgLog(LumoZepMSG_INFO, "Started queue %s (%u bytes) with %d modules", s.qFile.c_str(), s.qSize,
                  static_cast<int>(loaded.size()));
    return 1;
}

extern "C" void joinModules(void)
{
    for (auto &record : modules())
        if (record->thread.joinable())
            record->thread.join();
}

extern "C" int modulesOweNothing(void)
{
    for (auto &record : modules())
        if (safGetItemFromQ(record->queueId, record->clientId) != nullptr)
            return 0;
    return 1;
}
