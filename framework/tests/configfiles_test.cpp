// Configuration files: profile names and paths, the directory scan, and the
// change detection and (re)reading of entries, each case in a forked child
// with its own install directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "LumoMonitor.h"
#include "LumoZep.h"
#include "MonitorHarness.h"
#include "Scheduler.h"

using namespace harness;

namespace {

const QueryLayout kLayout = {"test", 0, 0, 0, 3, 3, -1, QUERY_TALLY_BASE, 28, 0};

// Refuses tests whose query names the host "refused".
int ParseQuery(QueryNode *node)
{
    // A node without query text is accepted. The search includes the quotes, so the whole name has
    // to match: "refused2" would pass. The -1 gets the test dropped while its file is read, as the
    // malformed-file case shows.
    const char *query = query_node_get(node, QUERY_SLOT_QUERY);
    return query != nullptr && std::strstr(query, "\"refused\"") != nullptr ? -1 : 0;
}

int NoTest(QueryNode *) { return 0; }

// InitFramework installs this by address, so it has to outlive the framework's use of it; hence a
// constant at namespace scope. ParseQuery is the hook through which a case has a test turned down.
const MonitorDefinition kDefinition = {"test", "TEST", nullptr, nullptr, &kLayout,
                                       ParseQuery, NoTest, nullptr, nullptr};

// Copies the items, so the result stays valid after FreeTexts. It suits lists whose items are
// NUL-terminated strings, not lists of config file entries.
std::vector<std::string> Texts(List list)
{
    std::vector<std::string> out;
    for (void *item = ListFirst(list); item != nullptr; item = ListNext(item))
        out.emplace_back(static_cast<const char *>(item));
    return out;
}

// Each item is one ListAlloc block that holds the text and its NUL, so that FreeTexts can hand it
// to ListFree.
List TextList(const std::vector<std::string> &texts)
{
    List list = ListCreate();
    for (const std::string &t : texts) {
        auto *item = static_cast<char *>(ListAlloc(unsigned(t.size() + 1)));
        std::memcpy(item, t.c_str(), t.size() + 1);
        ListInsertAfter(list, item, ListTail(list));
    }
    return list;
}

void FreeTexts(List list) { ListDestroy(list, ListFree, nullptr); }

// Core library with the log in {home}/log/vdx/test.log at Debug level, the
// connection thread mutex and the definition.
void InitFramework(const Home &home)
{
    // ASSERT macros return from the enclosing function, so this helper has to be void. The message
    // properties are set before setupMessageLog because the cases count lines in that very file.
    ASSERT_EQ(LumoZepInitialise("test", "test"), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("MessageLog", home.Path("log/vdx/test.log").c_str()), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("MessageLevel", "debug"), LumoZepOK);
    ASSERT_EQ(setupMessageLog(), 0);
    ASSERT_EQ(createMonitorMutexes(), 0);
    setMonitorDefinition(&kDefinition);
}

// A list with one entry for the file `path` (profile name `name`).
List OneEntry(const std::string &path, const std::string &name)
{
    List paths = TextList({path});
    List names = TextList({name});
    List files = configFileListCreate(paths, names);
    FreeTexts(paths);
    FreeTexts(names);
    return files;
}

ConfigFileEntry *First(List files) { return static_cast<ConfigFileEntry *>(ListFirst(files)); }

// Gives 0 both for an empty list and for an entry without tests, so cases that must tell these
// apart also check ListNumItems or queries.
size_t Tests(List files)
{
    ConfigFileEntry *entry = First(files);
    return entry != nullptr && entry->queries != nullptr ? ListNumItems(entry->queries) : 0;
}

// Counts over the whole log since the case began, so expected numbers are running totals.
// "Reading" with its capital does not occur in "Re-reading", which keeps the two messages apart.
size_t LogCount(const Home &home, const std::string &text)
{
    return CountOf(ReadFile(home.Path("log/vdx/test.log")), text);
}

void SetTimes(const std::string &path, const struct timespec &mtime)
{
    const struct timespec times[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// EXPECT is used because ASSERT does not compile in a function that returns a value; after a
// failed stat the zero-initialised struct yields time 0.
struct timespec Mtime(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

// A slash or a leading dot makes a name invalid, while a blank inside quotes is accepted. The
// child does the work and the parent reads the log it leaves on disk.
TEST(ConfigFiles, ProfileNamesNeverLeaveTheProfileDirectory)
{
    Home home;
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitFramework(home);
        List names = splitWords("good ../up \"a/b\" .hidden 'two words'");
        ASSERT_NE(names, nullptr);
        EXPECT_EQ(Texts(names), (std::vector<std::string>{"good", "../up", "a/b", ".hidden", "two words"}));
        // profilePaths also removes the refused names from its argument: five words go in, two
        // paths come out and two names remain.
        List paths = profilePaths(names);
        const std::string dir = home.Root() + "/vdx/profiles/active/";
        EXPECT_EQ(Texts(paths), (std::vector<std::string>{dir + "good.xml", dir + "two words.xml"}));
        EXPECT_EQ(Texts(names), (std::vector<std::string>{"good", "two words"}))
            << "names stay in step with their paths";
        FreeTexts(paths);
        FreeTexts(names);
    }));
    const std::string log = ReadFile(home.Path("log/vdx/test.log"));
    for (const char *name : {"../up", "a/b", ".hidden"})
        EXPECT_NE(log.find(std::string("Ignoring profile ") + name + " - invalid profile name"), std::string::npos);
}

TEST(ConfigFiles, DirectoryScanTakesOnlyXmlProfileFiles)
{
    Home home;
    // Of these names a.xml alone passes: the suffix must come last and in lower case, and a
    // leading dot rules a file out.
    for (const char *name : {"a.xml", "a.xml.bak", ".c.xml", "notes.txt", "b.XML"})
        WriteFile(home.Path(std::string("vdx/profiles/active/") + name), "<x/>");
    // Shows the two stages: the scan goes by name and returns d.xml, then mergeConfigFiles leaves
    // it out because it is a directory.
    std::filesystem::create_directories(home.Path("vdx/profiles/active/d.xml"));
    std::filesystem::create_directories(home.Path("vdx/profiles/active/default"));
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitFramework(home);
        List paths = scanProfilesDirectory();
        ASSERT_NE(paths, nullptr);
        std::vector<std::string> found = Texts(paths);
        std::sort(found.begin(), found.end());
        const std::string dir = home.Root() + "/vdx/profiles/active/";
        EXPECT_EQ(found, (std::vector<std::string>{dir + "a.xml", dir + "d.xml"}));

        List files = ListCreate();
        ASSERT_EQ(mergeConfigFiles(files, paths), 0);
        ASSERT_EQ(mergeConfigFiles(files, paths), 0); // a known path is not added twice
        ASSERT_EQ(ListNumItems(files), 1u) << "a directory is no profile";
        EXPECT_STREQ(First(files)->profile, "a");
        EXPECT_STREQ(First(files)->path, (dir + "a.xml").c_str());
        FreeTexts(paths);
        configFileListFree(files);
    }));
}

// A change is any new modification time (to the nanosecond), size or file:
// rewrites within the same second and replacements by rename are noticed.
TEST(ConfigFiles, EveryNewVersionOfAFileIsReadAgain)
{
    Home home;
    const std::string path = home.Profile("p");
    WriteFile(path, ProfileXml({{"one"}, {"two"}}));
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitFramework(home);
        List files = OneEntry(path, "p");
        // The second argument is the mode: 0 for named profiles, 1 for all profiles, which matters
        // when a file disappears.
        checkConfigFiles(files, 0);
        ASSERT_EQ(Tests(files), 2u);
        EXPECT_EQ(LogCount(home, "Reading configuration file " + path), 1u);

        checkConfigFiles(files, 0);
        EXPECT_EQ(LogCount(home, "Re-reading configuration file " + path), 0u) << "unchanged";

        // Same second, another nanosecond.
        struct timespec t = Mtime(path);
        // Picks a value that is sure to differ: 5 becomes 6, and another value, such as 123,
        // becomes 5.
        t.tv_nsec = t.tv_nsec == 5 ? 6 : 5;
        SetTimes(path, t);
        checkConfigFiles(files, 0);
        EXPECT_EQ(LogCount(home, "Re-reading configuration file " + path), 1u);
        EXPECT_EQ(LogCount(home, "Information: Configuration file " + path + " has changed"), 1u);

        // Replaced by rename with the same size and time: a new inode.
        const std::string fresh = path + ".new";
        // These host names are as long as "one" and "two", which keeps the size equal. The old
        // file still exists while this one is written, so the two cannot share an inode.
        WriteFile(fresh, ProfileXml({{"six"}, {"ten"}}));
        // The time is copied before the rename, so the next check finds the same size and
        // modification time and has to notice the new inode.
        SetTimes(fresh, Mtime(path));
        ASSERT_EQ(std::filesystem::file_size(fresh), std::filesystem::file_size(path));
        ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
        checkConfigFiles(files, 0);
        EXPECT_EQ(LogCount(home, "Re-reading configuration file " + path), 2u);
        ASSERT_EQ(Tests(files), 2u);
        // The old version had two tests as well, so the count alone proves nothing; the host name
        // shows that the list comes from the new file.
        auto *node = static_cast<QueryNode *>(ListFirst(First(files)->queries));
        EXPECT_NE(std::strstr(query_node_get(node, QUERY_SLOT_QUERY), "six"), nullptr);

        configFileListFree(files);
    }));
}

TEST(ConfigFiles, RemovedFilesAreDroppedOrKeptByMode)
{
    Home home;
    const std::string path = home.Profile("p");
    WriteFile(path, ProfileXml({{"one"}}));
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitFramework(home);
        // A named profile stays, without tests, and is read when it is back.
        List files = OneEntry(path, "p");
        checkConfigFiles(files, 0);
        ASSERT_EQ(Tests(files), 1u);
        std::filesystem::remove(path);
        checkConfigFiles(files, 0);
        ASSERT_EQ(ListNumItems(files), 1u);
        EXPECT_EQ(First(files)->queries, nullptr);
        EXPECT_EQ(LogCount(home, "Information: Configuration file " + path + " has been removed"), 1u);
        checkConfigFiles(files, 0);
        EXPECT_EQ(LogCount(home, "Information: Configuration file " + path + " has been removed"), 1u) << "reported once";
        WriteFile(path, ProfileXml({{"one"}, {"two"}}));
        checkConfigFiles(files, 0);
        EXPECT_EQ(Tests(files), 2u);
        // A file that returns is logged as "Reading", not "Re-reading"; the 2 is the read at the
        // start plus this one.
        EXPECT_EQ(LogCount(home, "Reading configuration file " + path), 2u);
        configFileListFree(files);

        // In all-profiles mode the entry goes (a later scan may find it again).
        files = OneEntry(path, "p");
        checkConfigFiles(files, 1);
        std::filesystem::remove(path);
        checkConfigFiles(files, 1);
        EXPECT_EQ(ListNumItems(files), 0u);
        configFileListFree(files);
    }));
}

TEST(ConfigFiles, NamedProfileThatCannotBeOpenedIsKeptAndRetried)
{
    Home home;
    const std::string path = home.Profile("p");
    // A directory cannot be read as a file even by root, whereas permission bits would not stop
    // root.
    std::filesystem::create_directories(path); // something in its place that cannot be read
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitFramework(home);
        List files = OneEntry(path, "p");
        checkConfigFiles(files, 0);
        checkConfigFiles(files, 0);
        ASSERT_EQ(ListNumItems(files), 1u);
        EXPECT_EQ(Tests(files), 0u);
        const std::string log = ReadFile(home.Path("log/vdx/test.log"));
        EXPECT_EQ(CountOf(log, "Error: Failed to open configuration file " + path), 1u) << "reported once";
        // The shorter text is also part of the error line, so 2 means one line with the "Error: "
        // prefix and one without it.
        EXPECT_EQ(CountOf(log, "Failed to open configuration file " + path), 2u) << "tried each check";

        std::filesystem::remove(path);
        WriteFile(path, ProfileXml({{"one"}}));
        checkConfigFiles(files, 0);
        EXPECT_EQ(Tests(files), 1u);
        configFileListFree(files);
    }));
}

TEST(ConfigFiles, MalformedFileKeepsEarlierTestsAndRefusedTestsAreDropped)
{
    Home home;
    const std::string path = home.Profile("p");
    std::string xml = ProfileXml({{"one"}, {"refused"}, {"three"}, {"lost"}});
    // The text is cut just before lost's host and continued with a wrong end tag, so the first
    // three tests are complete and lost is still open when parsing fails.
    xml = xml.substr(0, xml.find("<host>lost</host>")) + "<host>lost</hst>\n";
    WriteFile(path, xml);
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        InitFramework(home);
        List files = OneEntry(path, "p");
        checkConfigFiles(files, 0);
        ASSERT_EQ(Tests(files), 2u) << "one and three; refused is dropped, lost never completed";
        std::vector<std::string> hosts;
        for (void *item = ListFirst(First(files)->queries); item != nullptr; item = ListNext(item))
            hosts.emplace_back(query_node_get(static_cast<QueryNode *>(item), QUERY_SLOT_QUERY));
        EXPECT_NE(hosts[0].find("\"one\""), std::string::npos);
        EXPECT_NE(hosts[1].find("\"three\""), std::string::npos);
        configFileListFree(files);
    }));
    const std::string log = ReadFile(home.Path("log/vdx/test.log"));
    EXPECT_NE(log.find("Failed to parse profile's monitor details"), std::string::npos);
    // The number is where the broken tag falls in the layout ProfileXml writes, so a change to
    // that layout moves it.
    EXPECT_NE(log.find("mismatched tag at line 15"), std::string::npos) << log;
}

} // namespace
