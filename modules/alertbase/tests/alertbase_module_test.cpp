// The event-server module driven as the bridge drives it, against the probe
// library stand-in, whose trace shows what reached the event server.
#include <algorithm>

#include "AlertBaseHarness.h"
#include "ZepProbe.h"

using namespace abtest;

namespace {

// An event with every kind of property the module must tell apart.
Tree RichEvent()
{
    // The time value is used twice: it sets both occurrence times, and it is also an ordinary
    // element because its name does not begin with "_". The tab, newline and percent signs in
    // resultString must arrive unchanged.
    Tree event = MakeEvent({{"type", "http"},
                            {"host", "a"},
                            {"_urls_", "x"},
                            {"_nolog_", ""},
                            {"time", "1700000000"},
                            {"resultString", "tab\there, line\nthere, 100% %s"}});
    QUILLHANDLE data = Quill_getQuillByPath(event.get(), "data");
    // Stored as a number, so the walk passes over it in the tree built in memory. After ReadBack
    // it is the text "7" and becomes an element.
    SetNumber(data, "count", 7);
    QUILLHANDLE page = Quill_create("page");
    Quill_addQuill(data, page);
    SetText(page, "url", "http://a/");
    SetText(page, "_body_", "not an element");
    // The empty type makes the walk skip this node's properties, so ghost must not turn up
    // although its name and value are both usable.
    QUILLHANDLE untyped = Quill_create("");
    Quill_addQuill(data, untyped);
    SetText(untyped, "ghost", "never");
    return event;
}

// Gives each call as "name=value", the form Flatten gives the expected pairs. Fields 3 and 4 hold
// the name and value, after the call, its result and the session; at() throws on a line that is
// too short.
Fields ElementCalls(const std::vector<Fields> &lines)
{
    Fields out;
    for (const auto &line : Named(lines, "ZepElementCreateAndSet"))
        out.push_back(line.at(3) + "=" + line.at(4));
    return out;
}

// Keeps the order of the pairs, so comparing with ElementCalls checks the order of the walk as
// well as its content.
Fields Flatten(const Pairs &pairs)
{
    Fields out;
    for (const auto &p : pairs)
        out.push_back(p.first + "=" + p.second);
    return out;
}

TEST(AlertBaseModule, EventBecomesOneAlertWithTheCallsInOrder)
{
    // The same event as built in memory and as the bridge hands it over
    // (read back from bytes: every property, the number too, is a text).
    for (bool readBack : {false, true}) {
        SCOPED_TRACE(readBack ? "read back from bytes" : "built in memory");
        InChild([readBack] {
            Home home;
            Module module(home.PropsPath().c_str());
            ASSERT_EQ(module.Init(), 1);
            EXPECT_EQ(module.LastError(), "");

            Tree built = RichEvent();
            // In the in-memory case built is empty after the move, so everything below has to use
            // event.
            Tree event = readBack ? ReadBack(built.get()) : std::move(built);
            // Worked out from the very tree that is offered, since the two forms differ: RichEvent
            // gives type, host, time, resultString and url in memory, and count as a sixth once
            // read back.
            Pairs expected = ExpectedElements(event.get());
            Fields expectedFlat = Flatten(expected);
            ASSERT_EQ(module.Customise(event.get()), 1);
            ASSERT_EQ(module.Send(), 1);

            // A second event without a time still goes out, without times,
            // and carries only its own elements.
            Tree plain = MakeEvent({{"host", "b"}});
            Tree second = readBack ? ReadBack(plain.get()) : std::move(plain);
            ASSERT_EQ(module.Offer(second.get()), 1);
            ASSERT_EQ(module.Shutdown(), 1);

            auto lines = ReadTrace(home.TracePath());
            std::string home_ = home.Dir();
            Fields calls = CallNames(lines);
            // The start makes fifteen calls, entries 0 to 14, so the first event's calls begin at
            // entry 15. A call added to the start sequence shifts the indexes used below.
            Fields start(calls.begin(), calls.begin() + 15);
            EXPECT_EQ(start, (Fields{"ZepInitialise", "ZepMonitorInitialise", "ZepPropSetValue", "ZepPropSetValue",
                                     "ZepPropSetValue", "ZepPropSetValue", "ZepArgumentProcess", "ZepMsgSetLevel",
                                     "ZepMsgSetStream", "ZepSessionCreate", "ZepMsgSetLevel", "ZepMsgSetStream",
                                     "ZepSessionConnect", "ZepSessionReadRulesFile", "ZepPropGetValue"}));
            EXPECT_EQ(lines[0], (Fields{"ZepInitialise", "1", "alertbase", " FEEDRELAY monitor - Version 0.0\n"}));
            EXPECT_EQ(lines[2], (Fields{"ZepPropSetValue", "1", "MessageLog", home_ + "/log/vdx/alertbase.log"}));
            // The properties path is the one handed to Module, while the rules path is the fixed
            // place under the install directory where Home wrote its file.
            EXPECT_EQ(lines[3], (Fields{"ZepPropSetValue", "1", "PropsFile", home.PropsPath()}));
            EXPECT_EQ(lines[4], (Fields{"ZepPropSetValue", "1", "RulesFile", home.RulesPath()}));
            // Home put the core library at debug level, and the probe library is expected to get
            // the same level, here as a property and at entry 7 as a number.
            EXPECT_EQ(lines[5], (Fields{"ZepPropSetValue", "1", "MessageLevel", "debug"}));
            EXPECT_EQ(lines[7], (Fields{"ZepMsgSetLevel", "1", std::to_string(LumoZepMSG_DEBUG)}));
            EXPECT_EQ(lines[12][3], "Server");
            // The quotes around EVENTS in the properties file are not part of the value that
            // reaches the connect call.
            EXPECT_EQ(lines[12][4], "EVENTS");
            EXPECT_EQ(lines[13][3], "RulesFile");
            EXPECT_EQ(lines[14][2], "Buffering");

            // First event: times, one element per text property not
            // beginning with "_" of every typed node, rules, send.
            size_t at = 15;
            EXPECT_EQ(lines[at], (Fields{"ZepAlertSetFieldValue", "1", "1", "FirstOccurrence", "1700000000"}));
            EXPECT_EQ(lines[at + 1], (Fields{"ZepAlertSetFieldValue", "1", "1", "LastOccurrence", "1700000000"}));
            at += 2;
            // With five elements, at is 17 here: entries 17 to 21 are the elements, 22 the rules
            // call and 23 the send, and the second event begins at 24.
            std::vector<Fields> first(lines.begin() + at, lines.begin() + at + expected.size());
            EXPECT_EQ(ElementCalls(first), expectedFlat);
            at += expected.size();
            EXPECT_EQ(lines[at], (Fields{"ZepSessionProcess", "1", "1", std::to_string(expected.size())}));
            EXPECT_EQ(lines[at + 1], (Fields{"ZepSessionSendAlert", "1", "1",
                                             "elements=" + std::to_string(expected.size()),
                                             "FirstOccurrence=1700000000", "LastOccurrence=1700000000"}));
            at += 2;
            // An element comes straight after the first send, with no ZepAlertSetFieldValue
            // between them: a missing time is logged but does not stop the event.
            EXPECT_EQ(lines[at], (Fields{"ZepElementCreateAndSet", "1", "1", "host", "b"}));
            // One element and no time fields show that nothing of the first alert was carried
            // over. The entry skipped in between is the rules call.
            EXPECT_EQ(lines[at + 2], (Fields{"ZepSessionSendAlert", "1", "1", "elements=1"}));
            Fields end(calls.begin() + at + 3, calls.end());
            // Without buffering there is no flush thread, so the shutdown flushes once, where a
            // buffered session does so twice.
            EXPECT_EQ(end, (Fields{"ZepSessionFlush", "ZepSessionDisconnect", "ZepSessionDestroy"}));

            // What the walk must and must not pick out, stated plainly.
            auto has = [&](const std::string &element) {
                return std::find(expectedFlat.begin(), expectedFlat.end(), element) != expectedFlat.end();
            };
            EXPECT_TRUE(has("host=a"));
            EXPECT_TRUE(has("url=http://a/"));
            EXPECT_TRUE(has("resultString=tab\there, line\nthere, 100% %s"));
            // True only for the tree read back, where the number has become text.
            EXPECT_EQ(has("count=7"), readBack);
            for (const char *never : {"_urls_=x", "_nolog_=", "_body_=not an element", "ghost=never"})
                EXPECT_FALSE(has(never)) << never;
        });
    }
}

TEST(AlertBaseModule, StartRefusalsAndTheirErrorTexts)
{
    // An empty errorText stands for a refusal that is only logged. The connection and rules
    // failures give the caller a text as well, whose wording is not quite that of the log line.
    struct Case {
        const char *name;
        std::function<void(const Home &)> prepare;
        const char *propFile; // null: the home's properties file
        const char *errorText;
        const char *logLine;
    };
    const Case cases[] = {
        {"no properties file setting", [](const Home &) {}, "", "",
         "AQB MODULE: Please provide a properties file for the alert base module"},
        {"properties file NONE", [](const Home &) {}, "NONE", "",
         "AQB MODULE: Please provide a properties file for the alert base module"},
        {"unreadable properties file", [](const Home &) {}, "/nonexistent/alertbase.props", "",
         "AQB MODULE: Failed to process properties"},
        {"event server unreachable", [](const Home &h) { h.Control("fail-connect"); }, nullptr,
         "Failed to connect to alert base - aborting", "AQB MODULE: Failed to connect to Alert base - aborting"},
        {"rules file missing", [](const Home &h) { std::filesystem::remove(h.RulesPath()); }, nullptr,
         "Failed to read rules - aborting", "AQB MODULE: Failed to read rules - aborting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Home home;
            // Runs after Home has set everything up and before Init, so the fault is already in
            // place when the module starts.
            c.prepare(home);
            // Three settings are told apart: null takes the home's own file, an empty string
            // becomes a null propFile below, and other text is passed on as it is.
            std::string propFile = c.propFile != nullptr ? c.propFile : home.PropsPath();
            {
                // The inner block destroys this Module but does not unload the library, because
                // the destructor has no dlclose. State left over by the failed Init would
                // therefore still be there for the start that follows.
                Module module(propFile.empty() ? nullptr : propFile.c_str());
                EXPECT_EQ(module.Init(), 0);
                EXPECT_EQ(module.LastError(), c.errorText);
            }
            EXPECT_NE(home.Log().find(c.logLine), std::string::npos) << home.Log();
            // A failed start leaves nothing behind: a good start follows.
            home.Control("");
            // Puts back the rules file that one case removed. An empty file is enough for a start.
            WriteFile(home.RulesPath(), "");
            Module again(home.PropsPath().c_str());
            EXPECT_EQ(again.Init(), 1);
            EXPECT_EQ(again.Shutdown(), 1);
        });
    }
}

// Both objects load the same library file, and dlopen gives them the same loaded copy, so they
// share its process-wide state. That is how the second Init can notice the first.
TEST(AlertBaseModule, OnlyOneInstancePerProcess)
{
    InChild([] {
        Home home;
        Module first(home.PropsPath().c_str());
        Module second(home.PropsPath().c_str());
        ASSERT_EQ(first.Init(), 1);
        EXPECT_EQ(second.Init(), 0);
        // This refusal leaves no error text for the bridge; the reason is found only in the log.
        EXPECT_EQ(second.LastError(), "");
        EXPECT_NE(home.Log().find("AQB MODULE: Can only run one alert base module at a time - exiting"),
                  std::string::npos);
        ASSERT_EQ(first.Shutdown(), 1);
        // The shutdown of the first instance frees the place, and the object that was refused can
        // start without being loaded again.
        EXPECT_EQ(second.Init(), 1);
        EXPECT_EQ(second.Shutdown(), 1);
    });
}

// Store-and-forward: whatever the event server does not take makes sendEvent
// fail, and the same event offered again goes out whole once it recovers.
TEST(AlertBaseModule, EventNotTakenStaysForRetry)
{
    struct Case {
        const char *name;
        const char *failure; // control word while the server misbehaves
        int failedSends;     // sends attempted while it does
    };
    const Case cases[] = {
        {"server refuses", "refuse-send", 3},
        {"connection lost", "down", 1}, // later attempts cannot connect, so build nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Home home;
            Module module(home.PropsPath().c_str());
            ASSERT_EQ(module.Init(), 1);
            // Three text properties make three elements, the time among them, which explains the
            // elements=3 expected of the delivered alert.
            Tree event = ReadBack(MakeEvent({{"host", "a"}, {"service", "web"}, {"time", "5"}}).get());

            home.Control(c.failure);
            // Each attempt must give 0 and not -1: customise takes the tree even when it cannot
            // connect, and send then reports the failure, so that the event is kept and not
            // dropped.
            for (int attempt = 0; attempt < 3; ++attempt)
                EXPECT_EQ(module.Offer(event.get()), 0) << "attempt " << attempt;
            home.Control("");
            EXPECT_EQ(module.Offer(event.get()), 1);
            ASSERT_EQ(module.Shutdown(), 1);

            auto lines = ReadTrace(home.TracePath());
            auto sends = Named(lines, "ZepSessionSendAlert");
            // The last successful send is added to the failed ones: four in all when the server
            // refuses, two when the connection is lost.
            ASSERT_EQ(sends.size(), static_cast<size_t>(c.failedSends + 1));
            // Field 1 of a trace line is the result of the call, and "1" stands for success.
            for (int i = 0; i < c.failedSends; ++i)
                EXPECT_NE(sends[i][1], "1");
            // The delivered alert holds the event once, not its retries too.
            EXPECT_EQ(sends.back(), (Fields{"ZepSessionSendAlert", "1", "1", "elements=3", "FirstOccurrence=5",
                                            "LastOccurrence=5"}));
            EXPECT_NE(home.Log().find("AQB MODULE: Failed to send event to Alert base"), std::string::npos);
        });
    }
}

TEST(AlertBaseModule, RejectedByRulesIsDroppedAndLeavesNothingBehind)
{
    InChild([] {
        Home home;
        Module module(home.PropsPath().c_str());
        ASSERT_EQ(module.Init(), 1);
        home.Control("fail-process");
        // A result of 0 from customise means the tree was not taken, so no send follows and the
        // event is not offered again. This differs from a server failure, where customise returns
        // 1 and send returns 0.
        EXPECT_EQ(module.Customise(MakeEvent({{"host", "a"}, {"extra", "x"}}).get()), 0);
        home.Control("");
        EXPECT_EQ(module.Offer(MakeEvent({{"host", "b"}}).get()), 1);
        ASSERT_EQ(module.Shutdown(), 1);
        auto sends = Named(ReadTrace(home.TracePath()), "ZepSessionSendAlert");
        ASSERT_EQ(sends.size(), 1u);
        // Had the rejected alert's host and extra stayed in the session, this alert would hold
        // three elements instead of one.
        EXPECT_EQ(sends[0][3], "elements=1");
        EXPECT_NE(home.Log().find("AQB MODULE: Failed to process event - The rules rejected the alert"),
                  std::string::npos);
    });
}

TEST(AlertBaseModule, WatchSeverityAndText)
{
    struct Case {
        const char *name;
        std::function<Tree()> make;
        const char *severity;
    };
    const Case cases[] = {
        {"number in memory", [] { return MakeWatch("disk 100% full %s%n", 4, "VDX"); }, "4"},
        {"text read back", [] { return ReadBack(MakeWatch("disk 100% full %s%n", 4, "VDX").get()); }, "4"},
        {"not a number", [] {
             // The number is replaced by a text without digits, which parseDecimal refuses, so
             // watchSeverity falls back to 0 and the watch still goes out.
             Tree w = MakeWatch("disk 100% full %s%n", 0, "VDX");
             SetText(w.get(), "severity", "high");
             return w;
         }, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Home home;
            Module module(home.PropsPath().c_str());
            ASSERT_EQ(module.Init(), 1);
            Tree watch = c.make();
            EXPECT_EQ(module.Offer(watch.get()), 1);
            ASSERT_EQ(module.Shutdown(), 1);
            auto lines = ReadTrace(home.TracePath());
            auto watches = Named(lines, "ZepProbeWatch");
            ASSERT_EQ(watches.size(), 1u);
            // The percent signs have to arrive as written, which shows that the summary is never
            // used as a format string. The service name is put in front of it.
            EXPECT_EQ(watches[0], (Fields{"ZepProbeWatch", "1", "1", c.severity, " VDX service - disk 100% full %s%n"}));
            // A watch travels by its own probe call and must not also be sent as an alert.
            EXPECT_TRUE(Named(lines, "ZepSessionSendAlert").empty());
        });
    }
}

TEST(AlertBaseModule, WatchNotTakenStaysForRetryAndOneWithoutSummarySendsNothing)
{
    InChild([] {
        Home home;
        Module module(home.PropsPath().c_str());
        ASSERT_EQ(module.Init(), 1);
        // Read back from bytes, so the severity 5 reaches the probe by way of the text branch of
        // watchSeverity.
        Tree watch = ReadBack(MakeWatch("Going Down ...", 5, "bridge").get());
        home.Control("refuse-send");
        // As with events, 0 means taken but not delivered, which lets the same tree be offered
        // again below.
        EXPECT_EQ(module.Offer(watch.get()), 0);
        home.Control("");
        EXPECT_EQ(module.Offer(watch.get()), 1);
        EXPECT_NE(home.Log().find("AQB MODULE: Failed to send MonitorWatch 'Going Down ...' to AlertBase"),
                  std::string::npos);

        Tree silent = ReadBack(MakeWatch(nullptr, 2, "VDX").get());
        // A watch without a summary counts as done, although nothing is sent. A failure here would
        // make the bridge keep a watch that can never go out.
        EXPECT_EQ(module.Offer(silent.get()), 1);
        ASSERT_EQ(module.Shutdown(), 1);
        auto watches = Named(ReadTrace(home.TracePath()), "ZepProbeWatch");
        // One line for the refused attempt and one for the delivered retry; the watch without a
        // summary adds none.
        ASSERT_EQ(watches.size(), 2u);
        EXPECT_EQ(watches[0][1], std::to_string(ZepERROR_REFUSED));
        EXPECT_EQ(watches[1], (Fields{"ZepProbeWatch", "1", "1", "5", " bridge service - Going Down ..."}));
    });
}

TEST(AlertBaseModule, MissingTreeAndUnknownRoot)
{
    InChild([] {
        Home home;
        Module module(home.PropsPath().c_str());
        ASSERT_EQ(module.Init(), 1);
        // A missing tree is taken and the send that follows succeeds with nothing to deliver,
        // whereas the unknown root type further down is turned away with 0.
        EXPECT_EQ(module.Customise(nullptr), 1);
        EXPECT_EQ(module.Send(), 1);
        Tree other(Quill_create("report"));
        EXPECT_EQ(module.Customise(other.get()), 0);
        ASSERT_EQ(module.Shutdown(), 1);
        std::string log = home.Log();
        EXPECT_NE(log.find("AQB MODULE: Quill is null - can't customise"), std::string::npos);
        EXPECT_NE(log.find("AQB MODULE: Ignoring Event"), std::string::npos);
        EXPECT_NE(log.find("report"), std::string::npos);
        EXPECT_TRUE(Named(ReadTrace(home.TracePath()), "ZepSessionSendAlert").empty());
    });
}

// The module finds the probe library beside itself ($ORIGIN), whatever the
// loading program's own search path says.
TEST(AlertBaseModule, FindsProbeLibraryBesideItself)
{
    InChild([] {
        Home home;
        std::string dir = home.Dir() + "/modules";
        std::filesystem::create_directories(dir);
        // Both libraries are copied to a fresh directory, so the probe library found there cannot
        // be mistaken for the one at its build path.
        std::filesystem::copy_file(ALERTBASE_MODULE_PATH, dir + "/libLumoModuleAlertBase.so");
        std::filesystem::copy_file(ZEP_LIBRARY_PATH, dir + "/libZep_r.so");
        // RTLD_NOW resolves the symbols at once, so if the probe library were not found the load
        // would fail here and not at a later call.
        void *module = dlopen((dir + "/libLumoModuleAlertBase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        // RTLD_NOLOAD loads nothing and returns a handle only for a library already in the
        // process. It thus tells which copy the module brought in: the one beside it, and not the
        // one at ZEP_LIBRARY_PATH.
        EXPECT_NE(dlopen((dir + "/libZep_r.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_EQ(dlopen(ZEP_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    });
}

} // namespace
