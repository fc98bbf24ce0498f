// The page fetch's hook into HTML discovery: body lines of a page block
// become new page blocks of the same poll, the BASE href and the form land
// in the page block, and a tag cut by the line reader's piece size is read
// whole.
//
// The page pool is replaced by FakePagePool below: it records the blocks
// that the hook queues instead of fetching them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "HttpHtml.h"
#include "CapturedLog.h"
#include "html_test_environment.h"
#include "HttpResponse.h"
#include "LumoZepInit.h"
#include "LumoZepProp.h"
#include "QueryNode.h"

namespace {

// ---- FakePagePool: the pool calls the hook makes ----

struct FakePagePool {
    std::vector<PageBlock *> queued;
    std::vector<int> heads;
} fakePool;

void FreeForm(HtmlForm *form)
{
    if (form == nullptr)
        return;
    free(form->name);
    free(form->action);
    for (int i = 0; i < form->fieldCount; ++i) {
        free(form->fieldNames[i]);
        free(form->fieldValues[i]);
    }
    free(form);
}

} // namespace

extern "C" PageBlock *AllocFetchPage(FetchPageHandle *handle)
{
    PageBlock *page = static_cast<PageBlock *>(calloc(1, sizeof(PageBlock)));
    page->handle = handle;
    page->status = -1;
    page->schemeFlag = -1;
    page->contentLength = -1;
    return page;
}

extern "C" void FreeFetchPage(PageBlock *page)
{
    if (page == nullptr)
        return;
    free(page->url);
    free(page->baseHref);
    FreeForm(page->form);
    free(page);
}

extern "C" void AddFetchPage(PageBlock *page, int head)
{
    fakePool.queued.push_back(page);
    fakePool.heads.push_back(head);
}

namespace {

const std::string kFixtures = LUMO_HTML_FIXTURES;

const auto *kEnvironment = ::testing::AddGlobalTestEnvironment(new htmltest::CoreEnvironment("htmlpagetest"));

std::string ReadFixture(const std::string &name)
{
    std::ifstream in(kFixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A poll's query and handle, and one page of it.
class Poll : public ::testing::Test {
protected:
    void SetUp() override
    {
        query_ = init_query_node(QUERY_LAYOUT_HTTPS.first_nvp, &QUERY_LAYOUT_HTTPS);
        ASSERT_NE(query_, nullptr);
        ASSERT_EQ(query_node_set(query_, QUERY_SLOT_HOST, "www.test"), 0);
        handle_.query = query_;
        page_ = AllocFetchPage(&handle_);
        page_->url = strdup("http://www.test/links.html");
        page_->schemeFlag = 0;
        page_->proxied = 1;
    }
    void TearDown() override
    {
        for (PageBlock *queued : fakePool.queued)
            FreeFetchPage(queued);
        fakePool = FakePagePool{};
        FreeFetchPage(page_);
        free_query_node(query_);
    }

    void Scan(const std::string &text, const char *path)
    {
        HtmlScanState state{};
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            htmlScanPageLine(page_, &state, line.data(), "www.test", 80, path);
    }

    QueryNode *query_ = nullptr;
    FetchPageHandle handle_{};
    PageBlock *page_ = nullptr;
};

TEST_F(Poll, LinkedObjectsBecomePagesOfTheSamePoll)
{
    page_->pageType = PAGE_GETALL;
    Scan(ReadFixture("links.html"), "/links.html");

    std::vector<std::string> expected;
    std::istringstream in(ReadFixture("links.expected"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#')
            expected.push_back(line.substr(0, 2) + "http://www.test" + line.substr(2));
    }
    std::vector<std::string> found;
    for (size_t i = 0; i < fakePool.queued.size(); ++i) {
        const PageBlock *queued = fakePool.queued[i];
        found.push_back(std::to_string(queued->pageType) + " " + queued->url);
        EXPECT_EQ(queued->handle, &handle_);
        EXPECT_EQ(queued->schemeFlag, 0);
        EXPECT_EQ(queued->proxied, 1);
        EXPECT_EQ(fakePool.heads[i], 0);
    }
    EXPECT_EQ(found, expected);
}

TEST_F(Poll, BaseAndFormLandInThePageBlock)
{
    page_->pageType = PAGE_GETALL;
    Scan(ReadFixture("base.html"), "/base.html");
    ASSERT_NE(page_->baseHref, nullptr);
    EXPECT_STREQ(page_->baseHref, "http://www.test/media/");

    ASSERT_EQ(query_node_set(query_, HTTP_SLOT_FORM_NAME, "login"), 0);
    page_->pageType = PAGE_FORM_DISCOVERY;
    Scan(ReadFixture("form.html"), "/form.html");
    ASSERT_NE(page_->form, nullptr);
    EXPECT_STREQ(page_->form->name, "login");
    EXPECT_STREQ(page_->form->action, "/login.cgi");
    EXPECT_EQ(page_->form->fieldCount, 5);
}

// The line reader hands a long line out in pieces of HTTP_LINE_SIZE - 2
// characters; a tag cut between two pieces is still one tag, while a real
// line end inside a tag separates two words.
TEST_F(Poll, ATagCutBetweenPiecesOfALongLine)
{
    page_->pageType = PAGE_GETALL;
    const size_t piece = HTTP_LINE_SIZE - 2;
    std::string line(piece - 6, ' ');
    line += "<img src=\"cut.gif\"><img src=\"next.gif\">";
    HtmlScanState state{};
    std::string first = line.substr(0, piece);
    std::string second = line.substr(piece);
    ASSERT_EQ(first.substr(first.size() - 6), "<img s");
    htmlScanPageLine(page_, &state, first.data(), "www.test", 80, "/p.html");
    htmlScanPageLine(page_, &state, second.data(), "www.test", 80, "/p.html");
    ASSERT_EQ(fakePool.queued.size(), 2u);
    EXPECT_STREQ(fakePool.queued[0]->url, "http://www.test/cut.gif");

    // A response that ended inside a tag leaves nothing for the next one.
    std::string open = "<img src=\"stale";
    htmlScanPageLine(page_, &state, open.data(), "www.test", 80, "/p.html");
    HtmlScanState fresh{};
    std::string rest = ".gif\"> <img src=\"fresh.gif\">";
    htmlScanPageLine(page_, &fresh, rest.data(), "www.test", 80, "/p.html");
    ASSERT_EQ(fakePool.queued.size(), 3u);
    EXPECT_STREQ(fakePool.queued[2]->url, "http://www.test/fresh.gif");
}

} // namespace
