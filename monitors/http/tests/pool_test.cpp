// The page pool: duplicates, the page limit, head-of-queue pages, on-demand
// workers, and a poll whose workers cannot start. The worker function here
// only records the pages it is given.
#include "query_test_support.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "HttpTest.h"

namespace {

using namespace std::chrono_literals;

// The initialiser runs the registration before main(), so the environment is in place when the
// first test starts. GoogleTest owns the object and deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new querytest::CoreEnvironment);

// What the fake worker saw.
struct Recorder {
    // Guards the fields below while workers run. Tests read them without the lock only after
    // CollectAll() has drained the pool, and set holdFirst before the pool exists.
    std::mutex mutex;
    // Used in both directions: the worker announces firstStarted and the test announces released.
    // Both sides wait on a flag, so a notification sent before the wait begins is not lost.
    std::condition_variable changed;
    std::vector<std::string> fetched;
    std::set<pthread_t> threads;
    int running = 0;
    int maxRunning = 0;
    bool holdFirst = false; // the first page waits until released
    bool released = false;
    bool firstStarted = false;
};
// A worker receives nothing but its page, so it finds the recorder through this pointer, which
// must be set before the first page is queued.
Recorder *g_recorder = nullptr;

void RecordingWorker(PageBlock *page)
{
    Recorder &r = *g_recorder;
    std::unique_lock<std::mutex> lock(r.mutex);
    // Must be read before the push_back below; under the same lock, just one page per recorder can
    // see an empty list.
    const bool first = r.fetched.empty();
    r.fetched.push_back(page->url);
    r.threads.insert(pthread_self());
    r.maxRunning = std::max(r.maxRunning, ++r.running);
    if (first && r.holdFirst) {
        r.firstStarted = true;
        r.changed.notify_all();
        // The wait gives up the mutex, so the test can take it to set released. The 10 s bound
        // lets the worker go on even if a failed test never releases it.
        r.changed.wait_for(lock, 10s, [&] { return r.released; });
    }
    // Sleeping with the lock held would keep the other workers out, and maxRunning could not show
    // how many overlap.
    lock.unlock();
    std::this_thread::sleep_for(5ms); // long enough for pages to pile up
    lock.lock();
    --r.running;
    page->status = 200;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { g_recorder = &recorder_; }
    void TearDown() override
    {
        // The pool goes first, because its workers dereference g_recorder. A test that shuts the
        // pool down itself sets pool_ to null to avoid a second shutdown.
        if (pool_ != nullptr)
            ShutdownFetchPage(pool_);
        g_recorder = nullptr;
    }
    void MakePool(int slots, int limit = HTTP_PAGE_LIMIT)
    {
        pool_ = InitFetchPage(RecordingWorker, nullptr, limit, slots);
        ASSERT_NE(pool_, nullptr);
    }
    void Queue(const std::string &url, int head = 0, int type = PAGE_GET)
    {
        PageBlock *page = AllocFetchPage(pool_);
        ASSERT_NE(page, nullptr);
        page->url = strdup(url.c_str());
        page->pageType = type;
        // Comes last because a worker may pick up the page at once, so its URL and type must
        // already be set.
        AddFetchPage(page, head);
    }
    // Every finished page: its URL, status and message.
    std::vector<std::string> CollectAll()
    {
        std::vector<std::string> out;
        // Relies on null meaning that no page is outstanding, not merely that none is finished
        // yet.
        while (PageBlock *page = GetFetchPageResult(pool_)) {
            out.push_back(std::string(page->url) + " " + std::to_string(page->status) +
                          (page->message != nullptr ? std::string(" ") + page->message : ""));
            FreeFetchPage(page);
        }
        return out;
    }

    Recorder recorder_;
    FetchPageHandle *pool_ = nullptr;
};

TEST_F(PoolTest, SameUrlIsFetchedOnceExceptForPosts)
{
    MakePool(3);
    for (int i = 0; i < 3; ++i)
        Queue("http://h/img.gif");
    Queue("http://h/form", 0, PAGE_POST);
    Queue("http://h/form", 0, PAGE_POST);
    const auto results = CollectAll();
    // Five pages were queued: the three GETs of one URL give one result and each POST gives its
    // own, so 1 + 2 = 3. Dropped duplicates are not reported.
    EXPECT_EQ(results.size(), 3u);
    EXPECT_EQ(std::count(recorder_.fetched.begin(), recorder_.fetched.end(), "http://h/img.gif"), 1);
    EXPECT_EQ(std::count(recorder_.fetched.begin(), recorder_.fetched.end(), "http://h/form"), 2);
    EXPECT_NE(querytest::CoreEnvironment::instance->Log().find("Already downloaded http://h/img.gif"), std::string::npos);
}

TEST_F(PoolTest, UncachedUrlIsFetchedAgain)
{
    MakePool(1);
    Queue("http://h/a");
    PageBlock *page = GetFetchPageResult(pool_);
    ASSERT_NE(page, nullptr);
    // Without this call the second Queue() would count as a duplicate, leaving nothing to collect
    // and one fetch instead of two.
    UncacheFetchPage(page);
    FreeFetchPage(page);
    Queue("http://h/a");
    EXPECT_EQ(CollectAll().size(), 1u);
    EXPECT_EQ(recorder_.fetched.size(), 2u);
}

TEST_F(PoolTest, NoMoreWorkersThanSlotsAndOneForOnePage)
{
    MakePool(2);
    Queue("http://h/only");
    EXPECT_EQ(CollectAll().size(), 1u);
    EXPECT_EQ(recorder_.threads.size(), 1u);

    for (int i = 0; i < 10; ++i)
        Queue("http://h/obj" + std::to_string(i));
    EXPECT_EQ(CollectAll().size(), 10u);
    // The set also holds the thread of the first page, so the bound covers all 11 pages. It is
    // only an upper bound, as one quick worker may empty the queue alone.
    EXPECT_LE(recorder_.threads.size(), 2u);
    EXPECT_LE(recorder_.maxRunning, 2);
}

TEST_F(PoolTest, PagesOverTheLimitAreReportedWithoutAFetch)
{
    MakePool(2, 3);
    for (int i = 1; i <= 4; ++i)
        Queue("http://h/p" + std::to_string(i));
    const auto results = CollectAll();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(recorder_.fetched.size(), 3u);
    // Searched for instead of indexed, since two workers may finish in any order.
    EXPECT_NE(std::find(results.begin(), results.end(),
                        "http://h/p4 -1 Too many page elements in page. Use GET request."),
              results.end());
}

TEST_F(PoolTest, HeadPageIsFetchedBeforeEarlierQueuedPages)
{
    // With one slot, holding the first page blocks the only worker, so the later pages stay queued
    // until release.
    recorder_.holdFirst = true;
    MakePool(1);
    Queue("http://h/first");
    {
        std::unique_lock<std::mutex> lock(recorder_.mutex);
        // Without this wait /first might still be queued when /redirect is put at the head, and
        // would be overtaken.
        ASSERT_TRUE(recorder_.changed.wait_for(lock, 10s, [&] { return recorder_.firstStarted; }));
    }
    Queue("http://h/link1");
    Queue("http://h/link2");
    Queue("http://h/redirect", 1);
    {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        recorder_.released = true;
        recorder_.changed.notify_all();
    }
    EXPECT_EQ(CollectAll().size(), 4u);
    const std::vector<std::string> expected = {"http://h/first", "http://h/redirect", "http://h/link1",
                                               "http://h/link2"};
    EXPECT_EQ(recorder_.fetched, expected);
}

TEST_F(PoolTest, MethodsGoOutInUpperCase)
{
    auto node = querytest::MakeNode(querytest::QueryFields{}.Tokens());
    MakePool(1);
    // FetchPageMethod() depends on the page type and on the command in this node, which the loop
    // below changes case by case.
    pool_->query = node.get();
    PageBlock *page = AllocFetchPage(pool_);
    struct Case {
        int type;
        const char *command;
        const char *method;
    };
    // Only PAGE_HEAD follows the command here: "head" gives HEAD, an empty one GET. PAGE_POST
    // stays POST despite "get", and form discovery stays GET despite "post".
    const Case cases[] = {{PAGE_HEAD, "head", "HEAD"}, {PAGE_HEAD, "", "GET"}, {PAGE_POST, "get", "POST"},
                          {PAGE_GETALL, "getall", "GET"}, {PAGE_FORM_DISCOVERY, "post", "GET"}};
    for (const Case &c : cases) {
        page->pageType = c.type;
        query_node_set(node.get(), HTTP_SLOT_COMMAND, c.command);
        EXPECT_STREQ(FetchPageMethod(page), c.method) << c.command;
    }
    FreeFetchPage(page);
    // Shut down here and not in TearDown(), because node is destroyed when the body ends and
    // pool_->query would then dangle.
    ShutdownFetchPage(pool_);
    pool_ = nullptr;
}

TEST_F(PoolTest, ShutdownFreesPagesStillQueued)
{
    recorder_.holdFirst = true;
    MakePool(1);
    Queue("http://h/held");
    {
        std::unique_lock<std::mutex> lock(recorder_.mutex);
        ASSERT_TRUE(recorder_.changed.wait_for(lock, 10s, [&] { return recorder_.firstStarted; }));
    }
    Queue("http://h/never");
    {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        recorder_.released = true;
        recorder_.changed.notify_all();
    }
    // Takes one of the two results, leaving the other page for the shutdown to deal with.
    PageBlock *page = GetFetchPageResult(pool_);
    ASSERT_NE(page, nullptr);
    FreeFetchPage(page);
    ShutdownFetchPage(pool_); // the second page may still be queued or done
    pool_ = nullptr;
}

// A form's ACTION goes where the page that carried it says: against that
// page's URL and BASE, not the query's host and page.
TEST_F(PoolTest, FormTargetResolvesAgainstTheCarryingPage)
{
    MakePool(1);
    struct Case {
        const char *pageUrl;
        const char *base;
        const char *action;
        const char *target;
    };
    // A relative action replaces the last path segment and keeps host and port: login.html becomes
    // submit.cgi under /app/. A leading slash replaces the whole path, an empty action gives the
    // page itself, and a base takes the place of the page's URL.
    const Case cases[] = {
        {"http://other.example:8080/app/login.html", nullptr, "submit.cgi", "http://other.example:8080/app/submit.cgi"},
        {"http://other.example:8080/app/login.html", nullptr, "/auth", "http://other.example:8080/auth"},
        {"http://other.example:8080/app/login.html", nullptr, "", "http://other.example:8080/app/login.html"},
        {"https://secure.example/a/b.html", nullptr, "c", "https://secure.example/a/c"},
        {"http://other.example/app/login.html", "http://base.example/forms/", "go", "http://base.example/forms/go"},
    };
    for (const Case &c : cases) {
        PageBlock *page = AllocFetchPage(pool_);
        page->url = strdup(c.pageUrl);
        page->baseHref = c.base != nullptr ? strdup(c.base) : nullptr;
        HtmlForm form{};
        form.processed = 1;
        form.action = const_cast<char *>(c.action);
        // Starts at a value that is neither 1 (https) nor 0 (http), so a call that leaves it unset
        // fails the check.
        int scheme = -1;
        char *target = formTargetURL(page, &form, &scheme);
        ASSERT_NE(target, nullptr) << c.pageUrl << " " << c.action;
        EXPECT_STREQ(target, c.target) << c.pageUrl << " " << c.action;
        EXPECT_EQ(scheme, strncmp(c.target, "https", 5) == 0 ? 1 : 0) << c.target;
        free(target);
        FreeFetchPage(page);
    }
}

// A poll whose worker cannot start: threads get a stack no process can map,
// so every start fails. The queued page comes back failed instead of
// leaving the collector waiting for it.
TEST(PoolNoThreads, QueuedPageIsReportedAsFailed)
{
    // Empties the stdio buffers so the child does not inherit pending output and print it a second
    // time.
    fflush(nullptr);
    // The default thread attributes belong to the whole process, so they are changed in a child to
    // spare the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30); // never hang the test run
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 2^46 bytes is 64 TiB; the cast is needed because the shift would overflow an int.
        pthread_attr_setstacksize(&attr, size_t(1) << 46);
        pthread_setattr_default_np(&attr);
        Recorder recorder;
        g_recorder = &recorder;
        FetchPageHandle *pool = InitFetchPage(RecordingWorker, nullptr, HTTP_PAGE_LIMIT, 3);
        if (pool == nullptr)
            _exit(2);
        PageBlock *page = AllocFetchPage(pool);
        page->url = strdup("http://h/main");
        page->mainPage = 1;
        AddFetchPage(page, 0);
        PageBlock *result = GetFetchPageResult(pool);
        const bool failed = result != nullptr && result->status == -1 && result->message != nullptr &&
                            strcmp(result->message, HTTP_NOT_FETCHED_MESSAGE) == 0 && result->mainPage == 1;
        FreeFetchPage(result);
        // The failed page must be reported once, after which the pool counts as empty and the
        // collector does not wait.
        const bool drained = GetFetchPageResult(pool) == nullptr;
        ShutdownFetchPage(pool);
        // _exit() skips the exit handlers and static destructors copied from the parent. Code 0
        // means all checks held, 1 that one failed, 2 that no pool was made.
        _exit(failed && drained && recorder.fetched.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // If the collector hangs, the child's alarm ends it with SIGALRM, which fails here with the
    // signal number.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
