// Saved pages: splitting the page path, the layout of the saved tree and of
// the file, never overwriting, refusing names and links that would leave the
// output directory, and reporting failed writes.
#include "HttpSavePage.h"
#include "HttpUrl.h"
#include "PropertyTable.h"
#include "QueryNode.h"
#include "dynsave_environment.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// The initialiser runs before main, which registers the environment in time for RUN_ALL_TESTS.
// GoogleTest owns the object and deletes it, so nothing here may free it.
[[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new dynsave::CoreEnvironment);

namespace fs = std::filesystem;
using dynsave::TakeLog;

// The hook fits the page fetch's extension point as it is.
static_assert(std::is_same_v<decltype(&httpOpenSaveFile), decltype(HttpPageExtensions::openSaveFile)>);

// Reads in binary so that line ends are compared byte for byte. A missing file gives an empty
// string, just as an empty file does, so callers compare with or search for text that isn't empty.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sorted because directory iteration has no defined order. With the error_code overload a
// directory that can't be opened gives an empty list instead of an exception.
std::vector<std::string> Names(const fs::path &directory)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh directory per test, holding "out" (the output directory) and
// "outside" (which must stay empty).
class SaveTest : public ::testing::Test {
protected:
    // Clears what an aborted earlier run may have left and makes "outside", but deliberately
    // leaves out_ unmade: some tests check that a refused save doesn't create it, and others put a
    // link in its place.
    void SetUp() override
    {
        // The test's own name keeps the directories of different tests apart, so test names must
        // stay unique within this fixture.
        root_ = fs::path(dynsave::CoreEnvironment::instance->Home()) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_ / "outside");
        out_ = (root_ / "out").string();
        httpSetBuildScheme(1);
        TakeLog();
    }
    void TearDown() override
    {
        // The build scheme is global to the process. The layout test switches it to 0 for one
        // case, and a failed ASSERT there would leave it that way for whatever runs next.
        httpSetBuildScheme(1);
        // Checked after each test of the fixture, so a test that points a link or a ".." at
        // "outside" needs no check of its own for stray files there.
        EXPECT_TRUE(Names(root_ / "outside").empty()) << "a file was written outside the output directory";
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
    std::string out_;
};

// ---- splitOutputPage ----

struct SplitCase {
    const char *path;
    // 0 for a path that can be saved, -1 for a refused one; parts and file are compared only when
    // this is 0.
    int result;
    std::vector<std::string> parts;
    const char *file;
};

TEST(SplitOutputPage, CutsThePathIntoDirectoriesAndAFileName)
{
    // The query is cut off before the path is split: in "/a/b/f.html?x=1/y" the slash after "?"
    // makes no directory. It is also cut before names are judged, so "/a/.?x" is refused because
    // "." is what remains. An empty file name becomes index.html, and empty directory names from
    // doubled slashes are dropped.
    std::vector<SplitCase> cases = {
        {"/", 0, {}, "index.html"},
        {"/a/b/", 0, {"a", "b"}, "index.html"},
        {"/a/b/f.html?x=1/y", 0, {"a", "b"}, "f.html"},
        {"/x", 0, {}, "x"},
        {"//a//b", 0, {"a"}, "b"},
        {"a/b", 0, {"a"}, "b"},  // no leading "/": nothing is dropped
        {"/a/../b", -1, {}, nullptr},
        {"/./x", -1, {}, nullptr},
        {"/a/..", -1, {}, nullptr},
        {"/a/.?x", -1, {}, nullptr},
        {"/a\x01z/c", -1, {}, nullptr},
        {"/a/f\x7f", -1, {}, nullptr},
    };
    // Builds a path with exactly OUTPUT_MAX_DIRECTORIES directories, the most the parts array can
    // hold. With "/f" added it must still split; one more "/d" must be refused rather than written
    // past the end of the array.
    std::string deep;
    std::vector<std::string> deepParts;
    for (int i = 0; i < OUTPUT_MAX_DIRECTORIES; ++i) {
        deep += "/d";
        deepParts.push_back("d");
    }
    // SplitCase keeps a bare pointer, and the concatenated string dies at the end of the
    // statement, hence the strdup. The two copies are freed after the loop by their position, so
    // they must stay the last two cases.
    cases.push_back({strdup((deep + "/f").c_str()), 0, deepParts, "f"});
    cases.push_back({strdup((deep + "/d/f").c_str()), -1, {}, nullptr});
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(std::string(c.path).substr(0, 40));
        char *parts[OUTPUT_MAX_DIRECTORIES] = {};
        int count = 0;
        char *file = nullptr;
        EXPECT_EQ(splitOutputPage(c.path, parts, &count, &file), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::vector<std::string>(parts, parts + count), c.parts);
            ASSERT_NE(file, nullptr);
            EXPECT_STREQ(file, c.file);
        }
        // Called after refused paths as well, so it has to cope with whatever a split that stopped
        // halfway has left in parts, count and file.
        freeOutputPage(parts, &count, &file);
    }
    free(const_cast<char *>(cases[cases.size() - 2].path));
    free(const_cast<char *>(cases.back().path));
}

// ---- The saved file ----

TEST_F(SaveTest, SavedPageHoldsTheHeaderCommentAndTheBody)
{
    SavedPage *page = savedPageOpen(out_.c_str(), "shop", "127.0.0.1", 8080, "/a/b/f.html?sid=1");
    ASSERT_NE(page, nullptr);
    // Copied while the page is open, because savedPageClose sets page to null and the path is
    // still needed to read the file back.
    const std::string path = savedPagePath(page);
    for (const char *line : {"HTTP/1.1 200 OK", "Content-Type: text/html"})
        EXPECT_EQ(savedPageHeaderLine(page, line, strlen(line)), 0);
    // Ends the HTML comment that hides the response header from a browser. From here on the lines
    // are body text, and an empty body line is written as a bare newline.
    EXPECT_EQ(savedPageEndHeader(page), 0);
    for (const char *line : {"<html>", "", "</html>"})
        EXPECT_EQ(savedPageBodyLine(page, line, strlen(line)), 0);
    EXPECT_EQ(savedPageClose(&page), 0);
    EXPECT_EQ(page, nullptr);

    EXPECT_EQ(path, out_ + "/shop/https/127.0.0.1/8080/a/b/f.html");
    EXPECT_EQ(ReadFile(path), "<!--\nHTTP/1.1 200 OK\nContent-Type: text/html\n-->\n<html>\n\n</html>\n");
    struct stat status {};
    // lstat doesn't follow links, so a symbolic link at this path would fail the regular-file
    // check instead of passing as its target.
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ASSERT_EQ(lstat((out_ + "/shop/https/127.0.0.1/8080/a").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

struct LayoutCase {
    const char *url;
    int build;  // 1 HTTPS build, 0 HTTP build
    const char *relative;
};

TEST_F(SaveTest, TreeMirrorsProfileSchemeHostPortAndPath)
{
    const LayoutCase cases[] = {
        {"http://127.0.0.1:8080/", 1, "p/https/127.0.0.1/8080/index.html"},
        {"https://127.0.0.1/", 0, "p/http/127.0.0.1/443/index.html"},
        {"http://web.test/docs/", 1, "p/https/web.test/80/docs/index.html"},
        {"http://web.test/a/b/c.php?x=1&y=2", 1, "p/https/web.test/80/a/b/c.php"},
        {"http://web.test//a//e", 1, "p/https/web.test/80/a/e"},
    };
    // The cases share one output directory. Their relative paths must differ, or a later case
    // would find its name taken and get a path with a suffix.
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.url);
        httpSetBuildScheme(c.build);
        const char *header[] = {"HTTP/1.0 200 OK"};
        const char *body[] = {"x"};
        char *saved = nullptr;
        ASSERT_EQ(savePage(out_.c_str(), "p", c.url, header, 1, body, 1, &saved), 0);
        EXPECT_EQ(std::string(saved), out_ + "/" + c.relative);
        EXPECT_EQ(ReadFile(saved), "<!--\nHTTP/1.0 200 OK\n-->\nx\n");
        // savePage hands the path over as allocated memory that the caller frees.
        free(saved);
    }
}

TEST_F(SaveTest, ASecondCopyGetsTheTimeAndTheFirstIsKept)
{
    const char *body1[] = {"first"};
    const char *body2[] = {"second"};
    const char *body3[] = {"third"};
    std::vector<std::string> paths;
    for (const char **body : {body1, body2, body3}) {
        char *saved = nullptr;
        // No header lines at all still give the opening and closing comment marks, which is why
        // the expected files begin with "<!--\n-->\n".
        ASSERT_EQ(savePage(out_.c_str(), "p", "http://h.test/x", nullptr, 0, body, 1, &saved), 0);
        paths.emplace_back(saved);
        free(saved);
    }
    const std::string first = out_ + "/p/https/h.test/80/x";
    EXPECT_EQ(paths[0], first);
    EXPECT_EQ(ReadFile(first), "<!--\n-->\nfirst\n");
    // The dots of the first path are escaped so that they match only themselves. After it must
    // come "_", digits, a dot and six more digits, with an optional "_" and number at the end:
    // "x_12.000345" and "x_12.000345_1" both fit.
    const std::regex later(std::regex_replace(first, std::regex(R"([.])"), R"(\.)") + R"(_[0-9]+\.[0-9]{6}(_[0-9]+)?)");
    for (size_t i = 1; i < paths.size(); ++i) {
        EXPECT_TRUE(std::regex_match(paths[i], later)) << paths[i];
    }
    EXPECT_NE(paths[1], paths[2]);
    EXPECT_EQ(ReadFile(paths[1]), "<!--\n-->\nsecond\n");
    EXPECT_EQ(ReadFile(paths[2]), "<!--\n-->\nthird\n");
}

TEST_F(SaveTest, WorkersSavingTheSamePageAtOnceEachGetAFile)
{
    constexpr int kWorkers = 8;
    std::vector<std::string> paths(kWorkers);
    // -2 is neither success nor the failure value -1, so an element that no worker has set can't
    // pass for a result.
    std::vector<int> results(kWorkers, -2);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        // i is captured by value because the loop changes it while the thread runs. The vectors
        // were sized beforehand and each worker writes only its own element, so they need no lock.
        workers.emplace_back([&, i] {
            const std::string line = "copy " + std::to_string(i);
            const char *body[] = {line.c_str()};
            char *saved = nullptr;
            results[i] = savePage(out_.c_str(), "p", "http://h.test/same/page.html", nullptr, 0, body, 1, &saved);
            paths[i] = saved != nullptr ? saved : "";
            free(saved);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    // Two workers that were given the same path would shrink the set below eight. Reading each
    // file afterwards shows that no worker wrote into another's copy.
    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kWorkers));
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(ReadFile(paths[i]), "<!--\n-->\ncopy " + std::to_string(i) + "\n");
    }
}

// ---- Names and links that would leave the output directory ----

struct RefusedCase {
    // Label for the trace. Each case has one bad part and keeps the others plain, so a refusal can
    // be put down to that part.
    const char *what;
    const char *profile;
    const char *host;
    const char *path;
};

TEST_F(SaveTest, NamesThatAreNotPlainAreRefused)
{
    const RefusedCase cases[] = {
        {"profile ..", "..", "h", "/x"},
        {"profile .", ".", "h", "/x"},
        {"profile with /", "../outside", "h", "/x"},
        {"empty profile", "", "h", "/x"},
        {"host ..", "p", "..", "/x"},
        {"host with /", "p", "h/../../../outside", "/x"},
        {"host with a control byte", "p", "h\n", "/x"},
        {"path going up", "p", "h", "/../../../../../outside/x"},
        {"path file name ..", "p", "h", "/a/.."},
        {"path with a control byte", "p", "h", "/a\x1b[31m/x"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.what);
        char *file = nullptr;
        // The path builder and the call that opens the page are both tried, since each can be
        // called directly. On refusal the output pointer must stay null, so the caller has nothing
        // to free.
        EXPECT_EQ(buildOutputPath(out_.c_str(), c.profile, c.host, c.path, 80, &file), -1);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(savedPageOpen(out_.c_str(), c.profile, c.host, 80, c.path), nullptr);
    }
    // Nothing was made for any of them.
    EXPECT_FALSE(fs::exists(out_ + "/p"));
}

TEST_F(SaveTest, ALinkedDirectoryIsNotFollowed)
{
    // Someone has put a link where the host's directory would be made.
    fs::create_directories(out_ + "/p/https");
    // The link leads to an existing directory, so a check that merely asks whether the path is a
    // directory would accept it and the page would land in "outside".
    fs::create_directory_symlink(root_ / "outside", out_ + "/p/https/h.test");
    EXPECT_EQ(savedPageOpen(out_.c_str(), "p", "h.test", 80, "/x"), nullptr);
    EXPECT_NE(TakeLog().find("Ouput file creation for host h.test failed"), std::string::npos);
    EXPECT_EQ(makeOutputDirectory((out_ + "/p/https/h.test").c_str()), -1);
}

TEST_F(SaveTest, ALinkAtTheFileNameIsNeitherFollowedNorReplaced)
{
    fs::create_directories(out_ + "/p/https/h.test/80");
    // The target doesn't exist, so the link dangles. A plain creating open would follow it and
    // create "victim"; the name must instead count as taken, and the page gets a suffixed name
    // next to it.
    const fs::path target = root_ / "outside" / "victim";
    const fs::path link = out_ + "/p/https/h.test/80/x";
    fs::create_symlink(target, link);
    const char *body[] = {"page"};
    char *saved = nullptr;
    ASSERT_EQ(savePage(out_.c_str(), "p", "http://h.test/x", nullptr, 0, body, 1, &saved), 0);
    const std::string path(saved);
    free(saved);
    EXPECT_NE(path, link.string());
    // rfind with position 0 looks only at the start of the string, so this is a prefix test.
    EXPECT_EQ(path.rfind(link.string() + "_", 0), 0u) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(SaveTest, TheOutputDirectoryItselfMayBeALink)
{
    // The refusal of links covers what lies below the output directory. The directory itself is
    // the operator's choice and may be a link, with the returned path still spelled through it.
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", out_);
    char *file = nullptr;
    ASSERT_EQ(buildOutputPath(out_.c_str(), "p", "h.test", "/d/f", 80, &file), 0);
    EXPECT_EQ(std::string(file), out_ + "/p/https/h.test/80/d/f");
    free(file);
    EXPECT_TRUE(fs::is_directory(root_ / "real/p/https/h.test/80/d"));
}

// ---- Limits and failures ----

TEST_F(SaveTest, APathBeyondTheLimitIsRefusedBeforeAnythingIsMade)
{
    // Each name has 200 characters, below the usual 255-byte limit for one file name, so the
    // refusal comes from the total length and not from a single part.
    const std::string longName(200, 'n');
    std::string path;
    while (out_.size() + path.size() < OUTPUT_PATH_MAX)
        path += "/" + longName;
    char *file = nullptr;
    EXPECT_EQ(buildOutputPath(out_.c_str(), "p", "h.test", path.c_str(), 80, &file), -1);
    EXPECT_EQ(file, nullptr);
    EXPECT_NE(TakeLog().find("- Pathname too long"), std::string::npos);
    // The length is judged before the first directory is made; otherwise a refused page would
    // leave part of a tree behind.
    EXPECT_FALSE(fs::exists(out_));

    // The two lower-level functions check the length themselves and don't rely on buildOutputPath
    // having done so.
    const std::string tooLong(OUTPUT_PATH_MAX + 1, 'd');
    EXPECT_EQ(makeOutputDirectory(tooLong.c_str()), -1);
    FILE *stream = nullptr;
    EXPECT_EQ(openOutputFile(tooLong.c_str(), &stream), -1);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(SaveTest, AnOutputDirectoryThatCannotBeMadeIsReported)
{
    // Its parent is a plain file.
    std::ofstream(root_ / "plain") << "x";
    const std::string blocked = (root_ / "plain" / "out").string();
    EXPECT_EQ(savedPageOpen(blocked.c_str(), "p", "h.test", 80, "/x"), nullptr);
    EXPECT_NE(TakeLog().find("Directory creation for " + blocked + " failed"), std::string::npos);
    // A path that exists but isn't a directory is a failure, not a directory that was already
    // made.
    EXPECT_EQ(makeOutputDirectory((root_ / "plain").c_str()), -1);
}

TEST_F(SaveTest, AFailedWriteIsReported)
{
    // A file-size limit makes writes fail for root too; the child process
    // keeps the limit away from the rest of the tests.
    // The limit holds for every file, so the child logs to a new, small one.
    const std::string childLog = (root_ / "child.log").string();
    // Empties the stdio buffers before the fork, as the child would otherwise hold a copy of
    // pending output and could print it a second time.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FILE *log = fopen(childLog.c_str(), "w");
        if (log == nullptr)
            _exit(3);
        LumoZepMsgSetStream(log);
        // The default action of SIGXFSZ ends the process. Ignored, it lets the write past the
        // limit fail with EFBIG, which is the error path under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        // 64 lines of 1000 characters and a newline come to 64064 bytes, far over the 4096-byte
        // limit, so the failure can't hide in a buffer that is never written out.
        const std::string line(1000, 'b');
        std::vector<const char *> body(64, line.c_str());
        const int result = savePage(out_.c_str(), "p", "http://h.test/big", nullptr, 0, body.data(),
                                    static_cast<int>(body.size()), nullptr);
        // Exit code 0 means that savePage reported the failure, 1 that it didn't, and 3 that the
        // child's setup failed. _exit keeps the child from running the parent's exit handlers and
        // from flushing stdio, so the log line must have been written out by then.
        _exit(result == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failure was not reported";
    EXPECT_NE(ReadFile(childLog).find("Failed to write output file " + out_ + "/p/https/h.test/80/big"),
              std::string::npos);
}

TEST_F(SaveTest, OpenOutputFileNeverOverwrites)
{
    fs::create_directories(out_);
    const std::string path = out_ + "/kept.html";
    std::ofstream(path) << "old";
    FILE *file = nullptr;
    // A taken name isn't an error: the call succeeds with a file under another name, which is why
    // the directory ends up with two entries and "old" is intact.
    ASSERT_EQ(openOutputFile(path.c_str(), &file), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_GE(fputs("new", file), 0);
    EXPECT_EQ(closeOutputFile(&file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Names(out_).size(), 2u);
}

// ---- The page fetch's hook ----

TEST_F(SaveTest, HookSavesUnderTheConfiguredOutputDirectory)
{
    // The framework's output module defines OutputDirectory ({home}/var/vdx).
    static const bool defined = outputDefine() == 0;
    // The static makes outputDefine run once per process, even when the test is repeated.
    ASSERT_TRUE(defined);
    fs::create_directories(fs::path(dynsave::CoreEnvironment::instance->Home()) / "var");
    char *directory = nullptr;
    ASSERT_EQ(LumoZepPropGetValue("OutputDirectory", &directory), LumoZepOK);
    const std::string defaultDirectory(directory);
    free(directory);
    EXPECT_EQ(defaultDirectory, dynsave::CoreEnvironment::instance->Home() + "/var/vdx");

    // The property is global, so the default read above is put back at the end of the test.
    ASSERT_EQ(LumoZepPropSetValue("OutputDirectory", out_.c_str()), LumoZepOK);
    QueryNode *query = init_query_node(QUERY_LAYOUT_HTTPS.first_nvp, &QUERY_LAYOUT_HTTPS);
    ASSERT_NE(query, nullptr);
    ASSERT_EQ(query_node_set(query, QUERY_SLOT_PROFILE, "TRANSX"), 0);
    // The hook finds the profile by way of page, handle and query, so all three must be linked and
    // stay alive during the call. The profile "TRANSX" becomes the first directory below the
    // output directory.
    FetchPageHandle handle{};
    handle.query = query;
    PageBlock page{};
    page.handle = &handle;

    FILE *file = httpOpenSaveFile(&page, "127.0.0.1", "/shop/cart.html?id=3", 8443);
    ASSERT_NE(file, nullptr);
    // The hook just opens the file. The comment marks, the body and the fclose are left to the
    // caller.
    EXPECT_GE(fputs("<!--\n-->\nbody\n", file), 0);
    EXPECT_EQ(fclose(file), 0);
    EXPECT_EQ(ReadFile(out_ + "/TRANSX/https/127.0.0.1/8443/shop/cart.html"), "<!--\n-->\nbody\n");

    // Without a query there is no profile to save under.
    PageBlock orphan{};
    EXPECT_EQ(httpOpenSaveFile(&orphan, "127.0.0.1", "/x", 80), nullptr);
    free_query_node(query);
    LumoZepPropSetValue("OutputDirectory", defaultDirectory.c_str());
}

} // namespace
