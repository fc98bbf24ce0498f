/*
 * Test support for output modules: loads a module library with dlopen and
 * drives its four entry points the way the bridge's dispatch thread does,
 * builds event and watch trees as monitors and the bridge make them, and
 * gives each test program one install directory and a captured message log.
 */
#ifndef LUMO_MODULE_HARNESS_H
#define LUMO_MODULE_HARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CapturedLog.h"
#include "ChildProcess.h"
#include "LoadedModule.h"
#include "LumoModule.h"
#include "LumoZepMsg.h"
#include "Quill.h"
#include "QuillSerial.h"
#include "TestFiles.h"

namespace lumo::moduletest {

// ---- Trees ----------------------------------------------------------------

struct TreeDeleter {
    void operator()(QUILLHANDLE tree) const { Quill_destroy(tree); }
};
using Tree = std::unique_ptr<struct _Quill, TreeDeleter>;

using Properties = std::vector<std::pair<std::string, std::string>>;

// The tree as the bridge hands it to a module: serialised as a monitor
// queues it and rebuilt from those bytes (so every property is a text).
inline Tree ThroughQueue(Tree tree)
{
    quillDATA *bytes = Quill_serialiseQuill(tree.get());
    EXPECT_NE(bytes, nullptr);
    EXPECT_GT(bytes != nullptr ? bytes->data_size : 0, 0);
    Tree rebuilt(bytes != nullptr ? Quill_quilliseDATA(bytes) : nullptr);
    Quill_DATAFree(bytes);
    EXPECT_NE(rebuilt, nullptr);
    return rebuilt;
}

// A result event: root "event" with one child "data" holding the properties
// as texts, in the given order.
inline Tree MakeEvent(const Properties &data)
{
    Tree event(Quill_create("event"));
    QUILLHANDLE child = Quill_create("data");
    EXPECT_EQ(Quill_addQuill(event.get(), child), QUILL_OK);
    for (const auto &[name, value] : data)
        EXPECT_EQ(Quill_setProperty(child, name.c_str(), value.c_str(), STRING_TYPE), QUILL_OK);
    return ThroughQueue(std::move(event));
}

// A status event: root "watch" with summary, severity (a number) and service.
inline Tree MakeWatch(const std::string &summary, long severity, const std::string &service)
{
    Tree watch(Quill_create("watch"));
    EXPECT_EQ(Quill_setProperty(watch.get(), "summary", summary.c_str(), STRING_TYPE), QUILL_OK);
    EXPECT_EQ(Quill_setProperty(watch.get(), "severity", &severity, NUMBER_TYPE), QUILL_OK);
    EXPECT_EQ(Quill_setProperty(watch.get(), "service", service.c_str(), STRING_TYPE), QUILL_OK);
    return ThroughQueue(std::move(watch));
}

// ---- Files -----------------------------------------------------------------

using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Permission bits of path, or -1.
inline int FileMode(const std::string &path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// ---- The install directory ----------------------------------------------------

// One install directory (TARNHOME) per test program: the core library reads
// it once per process. Removed when the program ends.
class ProcessHome : public ::testing::Environment {
public:
    static const std::string &Path()
    {
        static ProcessHome *home = [] {
            auto *made = new ProcessHome;
            ::testing::AddGlobalTestEnvironment(made);
            return made;
        }();
        return home->path_;
    }
    void TearDown() override { std::filesystem::remove_all(path_); }

private:
    ProcessHome()
    {
        char pattern[] = "/tmp/lumo_module_XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
        setenv("TARNHOME", path_.c_str(), 1);
    }
    std::string path_;
};

// The message log written to a file for one test, at Debug level; put back
// to standard error afterwards.
using LogCapture = testsupport::MessageLogFile;

// Runs body in a child process (limits set there stay there); true when the
// child ended normally with no failed expectation within 30 s.
inline bool PassesInChild(const std::function<void()> &body)
{
    return testsupport::ExitedWith(testsupport::RunInChild(body, std::chrono::seconds(30)), 0);
}

} // namespace lumo::moduletest

#endif
