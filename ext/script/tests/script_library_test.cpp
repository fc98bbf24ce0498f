// The script library: inputs, outputs, callbacks, errors, the sandbox, the
// time limit of a run, the script file checks and SNMP without an agent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoScript.h"
#include "ScriptLibrary.h"

namespace {

namespace fs = std::filesystem;

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lumo-script-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        ExpectQuietRunner();
        scriptEnd(context_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Write(const std::string &name, const std::string &text)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // A runner writes to its standard error only when it is at fault (a
    // sanitizer's report, a library's complaint): no test expects that.
    void ExpectQuietRunner() const
    {
        if (context_ != nullptr && context_->diagnostics != nullptr)
            ADD_FAILURE() << "the runner wrote to its standard error: " << context_->diagnostics;
    }
    ScriptContext *Start(const std::string &text, long limitMs = 5000)
    {
        ExpectQuietRunner();
        scriptEnd(context_);
        context_ = scriptStart(Write("test.s", text).c_str(), 0);
        if (context_ != nullptr)
            context_->time_limit_ms = limitMs;
        return context_;
    }
    void AddInput(const char *name, const char *value)
    {
        auto *pair = static_cast<ScriptPair *>(ListAlloc(sizeof(ScriptPair)));
        pair->name = strdup(name);
        pair->value = strdup(value);
        ListInsertAfter(context_->input, pair, ListTail(context_->input));
    }
    std::vector<std::pair<std::string, std::string>> Outputs() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (void *item = ListFirst(context_->output); item != nullptr; item = ListNext(item)) {
            auto *pair = static_cast<ScriptPair *>(item);
            out.emplace_back(pair->name, pair->value);
        }
        return out;
    }
    std::string Error() const { return context_->error != nullptr ? context_->error : ""; }

    std::string dir_;
    ScriptContext *context_ = nullptr;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', from)) {
        parts.push_back(text.substr(from, bar - from));
        from = bar + 1;
    }
    parts.push_back(text.substr(from));
    return parts;
}

TEST_F(ScriptTest, InputsReachTheScriptAndOutputsComeBackInOrder)
{
    ASSERT_NE(Start("output('host', input.host)\n"
                    "output('size', tonumber(input.packetSize) * 2)\n"
                    "output('missing', tostring(input.nothing))\n"
                    "output('host', 'again ' .. input.host)\n"),
              nullptr);
    AddInput("host", "10.0.0.1");
    AddInput("packetSize", "100");
    ASSERT_EQ(scriptParse(context_), 1) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"host", "again 10.0.0.1"}, {"size", "200"}, {"missing", "nil"}}));
    EXPECT_EQ(context_->error, nullptr);
}

int Reverse(void *handle, const char *text, void *slot)
{
    std::string reversed(text);
    std::reverse(reversed.begin(), reversed.end());
    return makeTokenHandler(handle, slot, reversed.c_str());
}

int Refuse(void *, const char *, void *) { return 0; }

TEST_F(ScriptTest, CallbacksAreCallableAndTheirResultsReturn)
{
    ASSERT_NE(Start("output('r', reverse('abc'))\noutput('n', reverse(12))\n"), nullptr);
    ASSERT_EQ(scriptAddCallback(context_, "reverse", Reverse, 2), 1);
    EXPECT_EQ(scriptAddCallback(context_, "bad", Reverse, 3), 0);
    ASSERT_EQ(scriptParse(context_), 1) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"r", "cba"}, {"n", "21"}}));

    // A handle that is not a running call's is refused.
    char *slot = nullptr;
    EXPECT_EQ(makeTokenHandler(&slot, &slot, "x"), 0);

    ASSERT_NE(Start("output('before', 1)\nrefuse('x')\noutput('after', 1)\n"), nullptr);
    ASSERT_EQ(scriptAddCallback(context_, "refuse", Refuse, 2), 1);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("callback refuse failed"), std::string::npos) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"before", "1"}}));
}

TEST_F(ScriptTest, ErrorsBecomeTheErrorText)
{
    ASSERT_NE(Start("output('a', 1)\nerror('agent said no')\n"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("test.s:2: agent said no"), std::string::npos) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"a", "1"}}));

    // An error value that is not a text leaves no error text.
    ASSERT_NE(Start("error({})"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_EQ(context_->error, nullptr);

    // A script that does not compile still gives a context.
    ASSERT_NE(Start("output('a',"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("test.s:"), std::string::npos) << Error();
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(ScriptTest, EveryKindOfEndlessScriptIsStoppedAtTheTimeLimit)
{
    const char *const limit = "time limit of 300 ms reached";
    const struct {
        const char *script;
        const char *error;  // one of these texts, "|" between them
    } cases[] = {
        {"while true do end", limit},
        // A pcall inside the script cannot swallow the stop.
        {"while true do pcall(function() while true do end end) end", limit},
        {"while true do sleep(50) end", limit},
        {"local t = {} while true do t[#t + 1] = string.rep('x', 1000) end",
         "not enough memory|time limit of 300 ms reached"},
        {"local function f() return 1 + f() end f()", "stack overflow|not enough memory|time limit of 300 ms reached"},
        // Finalisers and error handlers run without the instruction count.
        {"setmetatable({}, {__gc = function() while true do end end})\n"
         "local t = {} for i = 1, 1e9 do t[i % 100] = {} end",
         limit},
        {"local s = snmp.session{peer = '127.0.0.1'}\n"
         "getmetatable(s).__gc = function() while true do end end\n"
         "s = nil local t = {} for i = 1, 1e9 do t[i % 100] = {} end",
         limit},
        {"xpcall(function() while true do end end, function() while true do end end)", limit},
        {"do local x <close> = setmetatable({}, {__close = function() while true do end end}) end", limit},
        // Long work inside one library call.
        {"string.find(string.rep('a', 1000), string.rep('.-', 20) .. 'b')", limit},
        {"string.gsub(string.rep('a', 1000), string.rep('.-', 20) .. 'b', '')", limit},
        {"string.rep('', math.maxinteger)", limit},
        {"table.move({}, 1, math.maxinteger // 2, 2)", limit},
    };
    for (const auto &c : cases) {
        ASSERT_NE(Start(c.script, 300), nullptr);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scriptParse(context_), 0) << c.script;
        // A bound far above the limit: the run must end, not end quickly.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.script;
        bool expected = false;
        for (const std::string &text : Split(c.error))
            expected = expected || Error().find(text) != std::string::npos;
        EXPECT_TRUE(expected) << c.script << ": " << Error();
    }
    // A finaliser left for the interpreter's close never runs: the runner
    // does not close it. (The script itself ends at once; the limit leaves
    // room for a runner that a loaded machine starts late.)
    ASSERT_NE(Start("setmetatable({}, {__gc = function() while true do end end}) output('a', 1)", 20000), nullptr);
    EXPECT_EQ(scriptParse(context_), 1) << Error();
}

// A caller's mask that hides `data` wherever it stands.
char *MaskSecret(const char *text, void *data)
{
    const std::string secret = static_cast<const char *>(data);
    std::string masked = text;
    for (size_t at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at))
        masked.replace(at, secret.size(), "<hidden>");
    return strdup(masked.c_str());
}

TEST_F(ScriptTest, TheMaskSeesTheErrorTextWholeBeforeItIsCut)
{
    // The secret before, across and just past the cut at 4096 bytes: what
    // is kept is the masked text cut, never a part of the secret.
    char secret[] = "c0mmunity";
    for (const size_t at : {4080u, 4090u, 4095u, 4096u}) {
        ASSERT_NE(Start("error(string.rep('x', " + std::to_string(at) + ") .. 'c0mmunity tail', 0)"), nullptr);
        context_->mask = MaskSecret;
        context_->mask_data = secret;
        EXPECT_EQ(scriptParse(context_), 0);
        const std::string expected = (std::string(at, 'x') + "<hidden> tail").substr(0, SCRIPT_ERROR_MAX);
        EXPECT_EQ(Error(), expected) << at;
    }
}

TEST_F(ScriptTest, TheLibrarysOwnWordsAreNotMasked)
{
    // A secret that is also a word or figure of the library's own texts:
    // only what the script produced is masked.
    const struct {
        const char *script;
        long limitMs;
        const char *secret;
        const char *error;
    } cases[] = {
        {"while true do end", 300, "300", "time limit of 300 ms reached"},
        // Ends at the cap, far before the limit.
        {"local t = {} while true do t[#t + 1] = {} end", 120000, "memory", "not enough memory"},
        {"error('waited 300 ms for memory', 0)", 300, "300", "waited <hidden> ms for memory"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(Start(c.script, c.limitMs), nullptr);
        context_->mask = MaskSecret;
        context_->mask_data = const_cast<char *>(c.secret);
        EXPECT_EQ(scriptParse(context_), 0) << c.script;
        EXPECT_EQ(Error(), c.error) << c.script;
    }
}

TEST(RunnerErrorsTest, TheMaskSeesTheRunnersErrorsWholeBeforeTheyAreCut)
{
    // What a runner wrote, the secret across the 8 KiB cut and a NUL byte
    // before it: the secret is never shown in part.
    char secret[] = "Value9secret";
    ScriptContext context{};
    context.mask = MaskSecret;
    context.mask_data = secret;
    for (const size_t at : {8180u, 8188u, 8191u, 8192u}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const std::string written = std::string("a\0b", 3) + std::string(at - 3, 'x') + secret + " and more\n";
        ASSERT_EQ(write(ends[1], written.data(), written.size()), ssize_t(written.size()));
        close(ends[1]);
        char *text = lumo::script::ReadRunnerErrors(&context, ends[0], 42);
        close(ends[0]);
        ASSERT_NE(text, nullptr);
        const std::string shown = std::string("a\\0b") + std::string(at - 3, 'x') + "<hidden> and more\n";
        const std::string kept = shown.substr(0, SCRIPT_DIAGNOSTICS_MAX);
        EXPECT_EQ(std::string(text), "runner 42: " + kept + " [" + std::to_string(shown.size() - kept.size()) +
                                         " more bytes left out]")
            << at;
        free(text);
    }
}

TEST_F(ScriptTest, CleanUpRunsAfterTheTimeLimit)
{
    // The clean-up gets the part of the limit kept for it, after an error
    // or the limit; the run's own outcome stays. (A limit of 4 s keeps a
    // second for it: the phases' ends are fixed, and a loaded machine may
    // stop the script late.)
    ASSERT_NE(Start("finally(function() sleep(20) output('cleaned', 'yes') end)\nwhile true do end", 4000), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("time limit of 4000 ms reached"), std::string::npos) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"cleaned", "yes"}}));
    ASSERT_NE(Start("finally(function() output('cleaned', 'yes') end)\nerror('stop', 0)"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_EQ(Error(), "stop");
    EXPECT_EQ(Outputs(), (Pairs{{"cleaned", "yes"}}));
    // A clean-up that loops is stopped too, at the limit's end, and the
    // run's own outcome stays (its script part has 3 s to start and end).
    ASSERT_NE(Start("finally(function() while true do end end)", 4000), nullptr);
    EXPECT_EQ(scriptParse(context_), 1) << Error();
}

TEST_F(ScriptTest, OutputsCountAgainstTheRunsMemory)
{
    // One output over the size allowed is refused by name.
    ASSERT_NE(Start("output('small', 1)\noutput('big', string.rep('x', 70000))\n"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("output big is 70000 bytes, more than the 65536 allowed"), std::string::npos) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"small", "1"}}));
    // All outputs together have a bound of their own.
    ASSERT_NE(Start("local v = string.rep('x', 60000)\nfor i = 1, 1000 do output('o' .. i, v .. i) end\n"),
              nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("outputs of more than 1048576 bytes in all"), std::string::npos) << Error();
    size_t kept = 0;
    for (const auto &[name, value] : Outputs())
        kept += name.size() + value.size();
    EXPECT_LE(kept, size_t(1) << 20);
    // Outputs and the interpreter's own memory share the run's cap. The
    // limit is far beyond what building 63 MiB takes on a loaded machine:
    // the run must end at the cap, not at the clock.
    ASSERT_NE(Start("local keep = string.rep('y', 63 << 20)\nlocal v = string.rep('x', 60000)\n"
                    "for i = 1, 16 do output('o' .. i, v .. i) end\n",
                    120000),
              nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("not enough memory"), std::string::npos) << Error();
    // A name set again replaces its value and its size.
    ASSERT_NE(Start("local v = string.rep('x', 65000)\n"
                    "for i = 1, 100 do output('same', v .. i) end\n"),
              nullptr);
    EXPECT_EQ(scriptParse(context_), 1) << Error();
    EXPECT_EQ(Outputs().size(), 1u);
}

TEST_F(ScriptTest, WhatARunHandsTheLibraryIsBoundedLikeTheRun)
{
    // A name set again counts again, so endless replacement ends; so do
    // endless callback calls. What was kept before stays.
    const struct {
        const char *script;
        const char *error;
    } cases[] = {
        {"for i = 1, 999 do output('o' .. i, i) end\nwhile true do output('o999', 'again') end",
         "more than 1000 outputs"},
        {"while true do reverse('abc') end", "more than 1000 callback calls"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(Start(c.script, 120000), nullptr);
        ASSERT_EQ(scriptAddCallback(context_, "reverse", Reverse, 2), 1);
        EXPECT_EQ(scriptParse(context_), 0) << c.script;
        EXPECT_NE(Error().find(c.error), std::string::npos) << Error();
    }
    EXPECT_EQ(Outputs().size(), 0u);
}

TEST_F(ScriptTest, TheSandboxHasNoWayToTheSystem)
{
    ASSERT_NE(Start("for _, name in ipairs{'io', 'require', 'dofile', 'loadfile', 'load', 'package', "
                    "'debug', 'collectgarbage', 'print'} do output(name, tostring(_G[name])) end\n"
                    "output('os.execute', tostring(os.execute))\n"
                    "output('os.remove', tostring(os.remove))\n"
                    "output('os.time', type(os.time))\n"
                    // Warnings go nowhere: the runner's standard error is
                    // for its own faults.
                    "warn('@on') warn('a warning')\n"),
              nullptr);
    ASSERT_EQ(scriptParse(context_), 1) << Error();
    EXPECT_EQ(context_->diagnostics, nullptr) << context_->diagnostics;
    for (const auto &[name, value] : Outputs()) {
        if (name == "os.time")
            EXPECT_EQ(value, "function");
        else
            EXPECT_EQ(value, "nil") << name;
    }
    // A precompiled chunk is not taken.
    ASSERT_NE(Start(std::string("\x1bLua", 4) + "garbage"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("binary"), std::string::npos) << Error();
}

TEST_F(ScriptTest, RunsStartedTogetherDrawDifferentRandomNumbers)
{
    // Scripts name their rows on a router with math.random: two runs of one
    // second must not draw the same numbers.
    std::vector<std::string> drawn;
    for (int run = 0; run < 3; ++run) {
        ASSERT_NE(Start("output('n', math.random(0, 999999999))"), nullptr);
        ASSERT_EQ(scriptParse(context_), 1) << Error();
        drawn.push_back(Outputs().at(0).second);
    }
    EXPECT_TRUE(drawn[0] != drawn[1] || drawn[1] != drawn[2]) << drawn[0];
}

TEST_F(ScriptTest, ScriptFilesAreCheckedBeforeUse)
{
    const std::string target = Write("real.s", "output('a', 1)");
    EXPECT_EQ(scriptStart((dir_ + "/missing.s").c_str(), 0), nullptr);
    fs::create_symlink(target, dir_ + "/link.s");
    EXPECT_EQ(scriptStart((dir_ + "/link.s").c_str(), 0), nullptr);
    fs::create_directory(dir_ + "/folder.s");
    EXPECT_EQ(scriptStart((dir_ + "/folder.s").c_str(), 0), nullptr);
    EXPECT_EQ(scriptStart(target.c_str(), 1), nullptr);
    context_ = scriptStart(target.c_str(), 0);
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(scriptParse(context_), 1);
}

// A UDP port on loopback that nobody answers on.
int SilentPort(int &fd)
{
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

TEST_F(ScriptTest, SnmpWaitsAreBounded)
{
    ASSERT_EQ(Initialise_Mib_Processing(nullptr), 1);
    int fd = -1;
    const std::string port = std::to_string(SilentPort(fd));
    // The session's own timeout.
    ASSERT_NE(Start("local s = snmp.session{peer='127.0.0.1', port=" + port +
                        ", community='hush', timeout=200, retries=1}\n"
                        "s:get('1.3.6.1.2.1.1.1.0')\n",
                    5000),
              nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("SNMP get 1.3.6.1.2.1.1.1.0: no answer from the agent"), std::string::npos) << Error();
    EXPECT_EQ(Error().find("hush"), std::string::npos);
    // The run's time limit cuts a longer wait short.
    ASSERT_NE(Start("local s = snmp.session{peer='127.0.0.1', port=" + port +
                        ", timeout=60000, retries=5}\n"
                        "while true do pcall(s.get, s, '1.3.6.1.2.1.1.1.0') end\n",
                    400),
              nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("time limit of 400 ms reached"), std::string::npos) << Error();
    // A wait the limit cuts short ends in the limit, whatever request was
    // in flight, and the clean-up still runs (in the second it keeps).
    for (const char *request : {"s:get('1.3.6.1.2.1.1.1.0')", "s:set{{'1.3.6.1.2.1.1.5.0', 's', 'x'}}"}) {
        ASSERT_NE(Start("local s = snmp.session{peer='127.0.0.1', port=" + port +
                            ", timeout=60000, retries=1}\n"
                            "finally(function() output('cleaned', 'yes') end)\n" +
                            request + "\n",
                        4000),
                  nullptr);
        EXPECT_EQ(scriptParse(context_), 0);
        EXPECT_NE(Error().find("time limit of 4000 ms reached"), std::string::npos) << request << ": " << Error();
        EXPECT_EQ(Outputs(), (Pairs{{"cleaned", "yes"}})) << request;
    }
    // Bad arguments are script errors.
    ASSERT_NE(Start("snmp.session{peer='127.0.0.1', port=" + port + "}:set{{'1.3.6.1', 'i', 'x'}}\n"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("value not usable for type i"), std::string::npos) << Error();
    close(fd);
}

TEST_F(ScriptTest, SetRequestsAreCheckedBeforeTheyAreBuilt)
{
    ASSERT_EQ(Initialise_Mib_Processing(nullptr), 1);
    int fd = -1;
    const std::string session =
        "local s = snmp.session{peer='127.0.0.1', port=" + std::to_string(SilentPort(fd)) + ", timeout=100, retries=0}\n";
    // Variables made on demand by __index, each a new table of new texts,
    // with garbage enough that the collector runs while the set reads them.
    const std::string fed = "local function fed(count, value) return setmetatable({}, {\n"
                            "  __len = function() return count end,\n"
                            "  __index = function(_, i) local junk = {} for j = 1, 2000 do junk[j % 50] = {j} end\n"
                            "    return {string.format('1.3.6.1.4.1.99999.%d.%s', i, string.rep('7.', 20) .. '0'), "
                            "'s', value} end}) end\n";
    const struct {
        std::string script;
        std::string error;
    } cases[] = {
        {"s:set(fed(3, 'v'))",
         "SNMP set 1.3.6.1.4.1.99999.1.7.7.7.7.7.7.7.7.7.7.7.7.7.7.7.7.7.7.7.7.0: no answer from the agent"},
        {"s:set(fed(1e9, string.rep('x', 60000)))", "SNMP set: 1000000000 variables, more than the 128 allowed"},
        {"s:set(fed(1, string.rep('x', 16385)))", "value of 16385 bytes, more than the 16384 allowed"},
        {"s:set(fed(5, string.rep('x', 16384)))", "SNMP set: request of more than 65536 bytes"},
        {"s:set{}", "SNMP set: no variables"},
        // What net-snmp would hold counts against the run's memory.
        {"local keep = string.rep('y', 60 << 20)\ns:set(fed(1, 'v'))", "not enough memory"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(Start(session + fed + c.script, 120000), nullptr);
        EXPECT_EQ(scriptParse(context_), 0) << c.script;
        EXPECT_NE(Error().find(c.error), std::string::npos) << c.script << ": " << Error();
    }
    // Within the bounds, a request of the largest size is built and sent.
    ASSERT_NE(Start(session + fed + "s:set(fed(4, string.rep('x', 16000)))", 120000), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("no answer from the agent"), std::string::npos) << Error();
    close(fd);
}

TEST_F(ScriptTest, OnlyTheDocumentedTypeLettersReachNetSnmp)
{
    ASSERT_EQ(Initialise_Mib_Processing(nullptr), 1);
    int fd = -1;
    const std::string session =
        "local s = snmp.session{peer='127.0.0.1', port=" + std::to_string(SilentPort(fd)) + ", timeout=100, retries=0}\n";
    // BITS sets the bit its value names, far outside any buffer.
    for (const char *value : {"4100", "2000000000"}) {
        ASSERT_NE(Start(session + "s:set{{'1.3.6.1.2.1.1.5.0', 'b', '" + value + "'}}"), nullptr);
        EXPECT_EQ(scriptParse(context_), 0);
        EXPECT_NE(Error().find("SNMP set 1.3.6.1.2.1.1.5.0: type b not allowed, only i u s x d o a t"),
                  std::string::npos)
            << Error();
    }
    // Every other byte and text is refused before net-snmp sees it; each
    // documented letter with a value of its kind is sent.
    ASSERT_NE(Start(session + "local refused, sent = 0, 0\n"
                              "for c = 0, 255 do local t = string.char(c)\n"
                              "  if not ('iusxdoat'):find(t, 1, true) then\n"
                              "    local ok, err = pcall(s.set, s, {{'1.3.6.1.2.1.1.5.0', t, '4100'}})\n"
                              "    if not ok and err:find('not allowed, only i u s x d o a t', 1, true) then\n"
                              "      refused = refused + 1 end end end\n"
                              "for _, t in ipairs{'', 'bb', 'ib'} do\n"
                              "  if not pcall(s.set, s, {{'1.3.6.1.2.1.1.5.0', t, '1'}}) then refused = refused + 1 end end\n"
                              "for _, v in ipairs{{'i', '1'}, {'u', '1'}, {'s', 'x'}, {'x', '41'}, {'d', '65'},\n"
                              "    {'o', '1.3.6'}, {'a', '127.0.0.1'}, {'t', '100'}} do\n"
                              "  local ok, err = pcall(s.set, s, {{'1.3.6.1.2.1.1.5.0', v[1], v[2]}})\n"
                              "  if err:find('no answer from the agent', 1, true) then sent = sent + 1 end end\n"
                              "output('refused', refused) output('sent', sent)\n"),
              nullptr);
    ASSERT_EQ(scriptParse(context_), 1) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"refused", std::to_string(256 - 8 + 3)}, {"sent", "8"}}));
    close(fd);
}

TEST_F(ScriptTest, ASessionClosedDuringACallFailsThatCall)
{
    ASSERT_EQ(Initialise_Mib_Processing(nullptr), 1);
    int fd = -1;
    const std::string session = "local s = snmp.session{peer='127.0.0.1', port=" + std::to_string(SilentPort(fd)) +
                                ", timeout=100, retries=0}\n"
                                "finally(function() output('cleaned', 'yes') end)\n";
    const std::string row = "{'1.3.6.1.2.1.1.5.0', 's', 'v'}";
    // Memory filled so far that a request's share no longer fits, and a
    // finaliser that closes the session left as garbage: the collection
    // that finds the request's memory runs it in the middle of the call.
    const std::string closingGarbage = "local junk = {string.rep('x', 1 << 20)}\n"
                                       "for i = 2, 55 do junk[i] = junk[1] .. i end\n"
                                       "setmetatable({}, {__gc = function() s:close() end})\n"
                                       "junk = nil\n";
    const std::string cases[] = {
        "s:set(setmetatable({}, {__len = function() s:close() return 1 end, __index = function() return " + row +
            " end}))",
        "s:set(setmetatable({}, {__len = function() return 1 end, __index = function() s:close() return " + row +
            " end}))",
        "s:set{{'1.3.6.1.2.1.1.5.0', 's', setmetatable({}, {__tostring = function() s:close() return 'v' end})}}",
        closingGarbage + "s:get('1.3.6.1.2.1.1.1.0')",
        closingGarbage + "s:getnext('1.3.6.1.2.1.1.1.0')",
        "local rows = {" + row + "}\n" + closingGarbage + "s:set(rows)",
    };
    for (const std::string &call : cases) {
        // The script catches the error and goes on.
        ASSERT_NE(Start(session + "local ok, err = pcall(function()\n" + call + "\nend)\noutput('caught', err)\n",
                        120000),
                  nullptr);
        ASSERT_EQ(scriptParse(context_), 1) << call << ": " << Error();
        const Pairs outputs = Outputs();
        ASSERT_EQ(outputs.size(), 2u) << call;
        EXPECT_NE(outputs[0].second.find("SNMP session is closed"), std::string::npos) << call << ": " << outputs[0].second;
        EXPECT_EQ(outputs[1], (std::pair<std::string, std::string>{"cleaned", "yes"})) << call;
    }
    close(fd);
}

TEST_F(ScriptTest, TextsNetSnmpWouldCopyAreBoundedFirst)
{
    ASSERT_EQ(Initialise_Mib_Processing(nullptr), 1);
    int fd = -1;
    const std::string port = std::to_string(SilentPort(fd));
    const std::string session = "local s = snmp.session{peer='127.0.0.1', port=" + port + ", timeout=100, retries=0}\n";
    const struct {
        std::string script;
        std::string error;
    } cases[] = {
        {"local c = string.rep('c', 10 << 20)\nlocal all = {}\n"
         "for i = 1, 20 do all[i] = snmp.session{peer='127.0.0.1', port=" + port + ", community=c} end",
         "SNMP community of 10485760 bytes, more than the 256 allowed"},
        {"snmp.session{peer='127.0.0.1', port=" + port + ", community=string.rep('c', 257)}",
         "SNMP community of 257 bytes, more than the 256 allowed"},
        {session + "s:get(string.rep('1.', 10 << 20) .. '1')", "SNMP get: OID of 20971521 bytes, more than the 4096 allowed"},
        {session + "s:getnext(string.rep('1.', 2049) .. '1')", "SNMP getnext: OID of 4099 bytes, more than the 4096 allowed"},
        {session + "s:set{{string.rep('1.', 2049) .. '1', 's', 'v'}}", "SNMP set: OID of 4099 bytes, more than the 4096 allowed"},
        // Within the bounds, the request is sent.
        {"snmp.session{peer='127.0.0.1', port=" + port + ", timeout=100, retries=0, community=string.rep('c', 256)}"
         ":get('1.3.6.1.2.1.1.1.0')",
         "SNMP get 1.3.6.1.2.1.1.1.0: no answer from the agent"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(Start(c.script, 120000), nullptr);
        EXPECT_EQ(scriptParse(context_), 0) << c.script;
        EXPECT_NE(Error().find(c.error), std::string::npos) << c.script << ": " << Error();
    }
    close(fd);
}

TEST_F(ScriptTest, MemoryACaughtErrorLeftIsCollectedForSnmp)
{
    ASSERT_EQ(Initialise_Mib_Processing(nullptr), 1);
    int fd = -1;
    // After a memory error the script caught, its garbage is no reason to
    // refuse the requests that follow.
    ASSERT_NE(Start("local s = snmp.session{peer='127.0.0.1', port=" + std::to_string(SilentPort(fd)) +
                        ", timeout=100, retries=0}\n"
                        "pcall(function() local t = {} while true do t[#t + 1] = string.rep('x', 1 << 16) .. #t end end)\n"
                        "for i = 1, 3 do local ok, err = pcall(s.get, s, '1.3.6.1.2.1.1.1.0')\n"
                        "  if not err:find('no answer from the agent', 1, true) then error(err, 0) end end\n",
                    120000),
              nullptr);
    EXPECT_EQ(scriptParse(context_), 1) << Error();
    close(fd);
}

TEST_F(ScriptTest, AnOutputHoldingANulFailsTheRun)
{
    // The caller gets texts: "7\0x" would read as 7.
    ASSERT_NE(Start("output('a', 1)\noutput('averageRTT', '7\\0x')\n"), nullptr);
    EXPECT_EQ(scriptParse(context_), 0);
    EXPECT_NE(Error().find("output averageRTT holds a NUL byte"), std::string::npos) << Error();
    EXPECT_EQ(Outputs(), (Pairs{{"a", "1"}}));
}

} // namespace
