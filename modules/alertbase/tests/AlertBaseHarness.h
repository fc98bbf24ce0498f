/*
 * Test support for the event-server module: a child process per case with
 * its own install directory, the module loaded as the bridge loads it, the
 * probe stand-in's trace, and event and watch trees.
 */
#ifndef ALERTBASE_HARNESS_H
#define ALERTBASE_HARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "LumoDmr.h"
#include "LumoModule.h"
#include "LumoZep.h"
#include "Quill.h"
#include "QuillSerial.h"

namespace abtest {

using Fields = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- A child process per case ----

// Runs body in a forked child (the module and the core library keep
// process-wide state) and expects it to pass; the wait is bounded.
inline void InChild(const std::function<void()> &body, int seconds = 60)
{
    const int status = testsupport::RunInChild(body, std::chrono::seconds(seconds));
    EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << "child status " << status;
}

// Polls done() every few milliseconds for at most `seconds`.
inline bool WaitFor(const std::function<bool()> &done, int seconds = 20)
{
    return testsupport::WaitFor(done, std::chrono::seconds(seconds));
}

using testsupport::ReadFile;
using testsupport::WriteFile;

// ---- Install directory, core library and trace ----

// A fresh install directory with the rules file, a module properties file,
// the trace and control files of the probe stand-in, and the core library
// started as the bridge starts it (log in bridge.log at Debug level).
class Home {
public:
    explicit Home(const std::string &props = "Server: \"EVENTS\"\n")
    {
        dir_ = tree_.Root();
        testsupport::MakeInstallFolders(dir_, {"etc/vdx/rules"});
        WriteFile(RulesPath(), "# rules of the test\n");
        WriteFile(PropsPath(), props);
        setenv("TARNHOME", dir_.c_str(), 1);
        /* The module takes its thread and mutex calls from the program,
         * as from the bridge: keep libLumoDmr a dependency of this one. */
        (void)LumoDmr_getversion();
        setenv("LUMO_PROBE_TRACE", TracePath().c_str(), 1);
        setenv("LUMO_PROBE_CONTROL", ControlPath().c_str(), 1);
        EXPECT_EQ(LumoZepInitialise("bridge", "bridge test"), LumoZepOK);
        EXPECT_EQ(LumoZepPropSetValue("MessageLevel", "debug"), LumoZepOK);
        // The log reopens its MessageLog file when that is missing.
        EXPECT_EQ(LumoZepPropSetValue("MessageLog", LogPath().c_str()), LumoZepOK);
        // A stream of its MessageLog file belongs to the log from here on.
        LumoZepMsgSetStream(fopen(LogPath().c_str(), "a"));
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
    }
    ~Home()
    {
        LumoZepMsgSetStream(stderr);
    }
    Home(const Home &) = delete;
    Home &operator=(const Home &) = delete;

    std::string Dir() const { return dir_; }
    std::string PropsPath() const { return dir_ + "/etc/vdx/props/alertbase.props"; }
    std::string RulesPath() const { return dir_ + "/etc/vdx/rules/alertbase.rules"; }
    std::string TracePath() const { return dir_ + "/trace"; }
    std::string ControlPath() const { return dir_ + "/control"; }
    std::string LogPath() const { return dir_ + "/bridge.log"; }

    // Tells the probe stand-in which failures to show ("" for none).
    void Control(const std::string &words) const { WriteFile(ControlPath(), words); }
    std::string Log() const { return ReadFile(LogPath()); }

private:
    testsupport::TempDir tree_{"lumo_alertbase"};
    std::string dir_;
};

inline std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 't')
            out += '\t';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// The trace's complete lines, fields unescaped.
inline std::vector<Fields> ReadTrace(const std::string &path)
{
    std::vector<Fields> lines;
    std::string text = ReadFile(path);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        Fields fields;
        std::stringstream split(text.substr(start, end - start));
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(Unescape(field));
        lines.push_back(fields);
    }
    return lines;
}

inline std::vector<Fields> Named(const std::vector<Fields> &lines, const std::string &call)
{
    std::vector<Fields> found;
    for (const auto &line : lines)
        if (!line.empty() && line[0] == call)
            found.push_back(line);
    return found;
}

inline Fields CallNames(const std::vector<Fields> &lines)
{
    Fields names;
    for (const auto &line : lines)
        names.push_back(line.empty() ? "" : line[0]);
    return names;
}

// ---- The module, loaded as the bridge loads it ----

class Module {
public:
    explicit Module(const char *propFile)
    {
        handle_ = dlopen(ALERTBASE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << "dlopen: " << dlerror();
            return;
        }
        init_ = reinterpret_cast<LumoModuleInitFunc>(dlsym(handle_, LUMO_MODULE_INIT_NAME));
        customise_ = reinterpret_cast<LumoModuleCustomiseFunc>(dlsym(handle_, LUMO_MODULE_CUSTOMISE_NAME));
        send_ = reinterpret_cast<LumoModuleSendFunc>(dlsym(handle_, LUMO_MODULE_SEND_NAME));
        shutdown_ = reinterpret_cast<LumoModuleShutdownFunc>(dlsym(handle_, LUMO_MODULE_SHUTDOWN_NAME));
        EXPECT_TRUE(init_ && customise_ && send_ && shutdown_);
        info_.propFile = propFile != nullptr ? strdup(propFile) : nullptr;
    }
    ~Module() { free(info_.propFile); }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    int Init() { return Take(init_(&info_, &error_)); }
    int Customise(QUILLHANDLE tree) { return Take(customise_(&info_, &error_, tree)); }
    int Send() { return Take(send_(&info_, &error_)); }
    int Shutdown() { return Take(shutdown_(&info_, &error_)); }
    // Customise, then send when customise took the tree (as the bridge does).
    int Offer(QUILLHANDLE tree) { return Customise(tree) == 1 ? Send() : -1; }

    // The error text the last call left ("" for none); the harness frees it
    // as the bridge does.
    const std::string &LastError() const { return lastError_; }

private:
    int Take(int result)
    {
        lastError_ = error_ != nullptr ? error_ : "";
        free(error_);
        error_ = nullptr;
        return result;
    }

    void *handle_ = nullptr;
    LumoModuleInitFunc init_ = nullptr;
    LumoModuleCustomiseFunc customise_ = nullptr;
    LumoModuleSendFunc send_ = nullptr;
    LumoModuleShutdownFunc shutdown_ = nullptr;
    privateInfo info_{nullptr, nullptr};
    char *error_ = nullptr;
    std::string lastError_;
};

// ---- Trees ----

struct TreeDeleter {
    void operator()(Quill *tree) const { Quill_destroy(tree); }
};
using Tree = std::unique_ptr<Quill, TreeDeleter>;

inline void SetText(QUILLHANDLE node, const std::string &name, const std::string &value)
{
    EXPECT_EQ(Quill_setProperty(node, name.c_str(), value.c_str(), STRING_TYPE), QUILL_OK);
}

inline void SetNumber(QUILLHANDLE node, const std::string &name, long value)
{
    EXPECT_EQ(Quill_setProperty(node, name.c_str(), &value, NUMBER_TYPE), QUILL_OK);
}

// A result event: "event" with a "data" child holding the properties.
inline Tree MakeEvent(const Pairs &data)
{
    Tree event(Quill_create("event"));
    QUILLHANDLE node = Quill_create("data");
    EXPECT_EQ(Quill_addQuill(event.get(), node), QUILL_OK);
    for (const auto &p : data)
        SetText(node, p.first, p.second);
    return event;
}

// A status event as the framework posts it (severity as a number).
inline Tree MakeWatch(const char *summary, long severity, const char *service)
{
    Tree watch(Quill_create("watch"));
    if (summary != nullptr)
        SetText(watch.get(), "summary", summary);
    SetNumber(watch.get(), "severity", severity);
    if (service != nullptr)
        SetText(watch.get(), "service", service);
    return watch;
}

// The tree as the bridge hands it over: serialised and read back, so every
// property is a text.
inline Tree ReadBack(QUILLHANDLE tree)
{
    quillDATA *bytes = Quill_serialiseQuill(tree);
    EXPECT_NE(bytes, nullptr);
    Tree back(Quill_quilliseDATA(bytes));
    Quill_DATAFree(bytes);
    EXPECT_NE(back.get(), nullptr);
    return back;
}

// The elements an alert must get: for every node with a type, from the root
// down in child order, its text properties whose names do not begin with "_".
inline void CollectElements(QUILLHANDLE node, Pairs &out)
{
    const char *type = Quill_getQuillType(node);
    if (type != nullptr && type[0] != '\0') {
        char **names = nullptr;
        int count = Quill_createPropertyNamesArray(node, &names);
        for (int i = 0; i < count; ++i) {
            const char *value = static_cast<const char *>(Quill_getProperty(node, names[i], STRING_TYPE));
            if (value != nullptr && names[i][0] != '\0' && names[i][0] != '_')
                out.emplace_back(names[i], value);
        }
        free(names);
    }
    QuillIterator *it = QuillIterator_create(QUILL_CHILDREN_ITERATOR, node);
    for (QUILLHANDLE child = QuillIterator_getFirst(it); child != nullptr; child = QuillIterator_getNext(it))
        CollectElements(child, out);
    QuillIterator_destroy(&it);
}

inline Pairs ExpectedElements(QUILLHANDLE tree)
{
    Pairs out;
    CollectElements(tree, out);
    return out;
}

} // namespace abtest

#endif
