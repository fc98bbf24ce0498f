/*
 * Content-matching throughput: 50 expressions of the kind tests carry, each
 * matched against every line of a generated 1 MB HTML page, as lines per
 * second (lines x expressions / time):
 *   - through a regular-expression collection (compiled once, matcher cache
 *     kept across lines, as the page reader uses it);
 *   - through LumoRegExec (a fresh matcher per call);
 * beside `grep -E -c` run once per expression over the same page in a file
 * (process start included: that is what a per-expression tool costs), and
 * beside grep's matching alone (its time on an empty file subtracted).
 * The matching-line counts of both are compared as a sanity check. Each
 * path is timed in pairs with grep, the order alternating; the rows give
 * the medians of the pairs with their spread.
 * Usage: regex_bench [page-bytes]   (default 1048576)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LumoRegexp.h"
#include "RegexpCollection.h"
#include "paired_rounds.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Written so that they mean the same in this syntax and in POSIX extended
// syntax (no braces, no classes).
const char *const kExpressions[] = {
    "<title>[^<]*</title>",
    "Welcome to",
    "[Ee]rror [0-9]+",
    "HTTP/1\\.[01] 200",
    "Service (is )?(up|down)",
    "href=\"/products/[a-z0-9-]+\\.html\"",
    "price: \\$[0-9]+\\.[0-9][0-9]",
    "^<!DOCTYPE html>",
    "</html>$",
    "session[_-]?id=[A-Za-z0-9]+",
    "[0-9]+ items? in (your )?cart",
    "Copyright (c) 20[0-9][0-9]",
    "maintenance|outage|degraded",
    "class=\"(nav|menu|footer)[a-z-]*\"",
    "<script[^>]*src=\"[^\"]*\\.js\"",
    "[a-z0-9._-]+@[a-z0-9.-]+\\.[a-z]+",
    "Last updated: [A-Z][a-z]+ [0-9]+",
    "Out of stock",
    "(GET|POST) /api/v[0-9]+/",
    "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+",
    "<meta name=\"description\"",
    "id=\"main-content\"",
    "Logged in as [a-z]+",
    "Total: [0-9,]+\\.[0-9]+",
    "<form[^>]*action=\"/login\"",
    "Order #[0-9]+ confirmed",
    "((a|b)+c)+d",
    "x+x+y",
    "font-family: [^;]*;",
    "background(-color)?: #[0-9a-f]+",
    "<img [^>]*alt=\"\"",
    "data-id=\"[0-9]+\"",
    "Page [0-9]+ of [0-9]+",
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]+ ",
    "utm_source=[a-z]+",
    "search results for .*",
    "zzzz not present",
    "^[ ]*<li>",
    "</div>[ ]*</div>[ ]*</div>",
    "\\.png\"",
    "Server error",
    "[Cc]heckout",
    "javascript:void\\(0\\)",
    "<h[1-6]>[^<]+</h[1-6]>",
    "width=\"[0-9]+\" height=\"[0-9]+\"",
    "aria-label=\"[^\"]+\"",
    "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]",
    "(foo|bar|baz)qux",
    "nonce=\"[A-Za-z0-9+/=]+\"",
    "(.*a)(.*b)(.*c)(.*d)z",
};
constexpr size_t kExpressionCount = sizeof kExpressions / sizeof kExpressions[0];
static_assert(kExpressionCount == 50, "the measure is for 50 expressions");

// A page shaped like a shop's HTML: head, scripts, navigation, product lists,
// prose, tables, footer; deterministic.
std::vector<std::string> MakePage(size_t bytes)
{
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *words[] = {"the", "service", "delivers", "fast", "reliable", "results", "for",
                           "every", "customer", "order", "with", "care", "and", "support",
                           "network", "monitor", "page", "status", "latest", "news"};
    auto sentence = [&] {
        std::string s;
        const int n = 6 + pick(14);
        for (int i = 0; i < n; ++i) {
            if (i)
                s += ' ';
            s += words[pick(20)];
        }
        return s + ".";
    };
    std::vector<std::string> lines = {"<!DOCTYPE html>", "<html lang=\"en\">", "<head>",
                                      "<title>Acme Store - Welcome to Acme</title>",
                                      "<meta name=\"description\" content=\"Acme store\">"};
    size_t total = 0;
    for (const auto &l : lines)
        total += l.size() + 1;
    while (total < bytes) {
        std::string l;
        switch (pick(12)) {
        case 0:
            l = "<script type=\"text/javascript\" src=\"/static/js/app" + std::to_string(pick(99)) +
                ".js\" nonce=\"Zm9vYmFy" + std::to_string(pick(9999)) + "==\"></script>";
            break;
        case 1:
            l = "  <li class=\"nav-item\"><a href=\"/products/item-" + std::to_string(pick(5000)) +
                ".html\" aria-label=\"Product " + std::to_string(pick(5000)) + "\">Item</a></li>";
            break;
        case 2:
            l = "<div class=\"product\" data-id=\"" + std::to_string(pick(100000)) +
                "\"><span>price: $" + std::to_string(pick(500)) + "." + std::to_string(10 + pick(90)) +
                "</span></div>";
            break;
        case 3:
            l = "<p>" + sentence() + " " + sentence() + "</p>";
            break;
        case 4:
            l = "<img src=\"/images/banner" + std::to_string(pick(50)) + ".png\" width=\"" +
                std::to_string(100 + pick(900)) + "\" height=\"" + std::to_string(50 + pick(400)) +
                "\" alt=\"\">";
            break;
        case 5:
            l = "      </div>    </div>  </div>";
            break;
        case 6:
            l = "<td>" + std::to_string(pick(24)) + ":" + std::to_string(10 + pick(50)) + ":" +
                std::to_string(10 + pick(50)) + "</td><td>10.0." + std::to_string(pick(255)) + "." +
                std::to_string(pick(255)) + "</td>";
            break;
        case 7:
            l = "<h" + std::to_string(1 + pick(6)) + ">" + sentence() + "</h2>";
            break;
        case 8:
            l = "<a href=\"javascript:void(0)\" class=\"menu-toggle\">Menu</a>";
            break;
        case 9:
            l = "  <style>body { font-family: Helvetica, Arial, sans-serif; background-color: #" +
                std::to_string(100000 + pick(800000)) + "; }</style>";
            break;
        case 10:
            l = "<!-- contact sales" + std::to_string(pick(99)) + "@acme.example.com for orders -->";
            break;
        default:
            l = "    <span>" + std::to_string(pick(20)) + " items in your cart</span> <a href=\"/checkout\">Checkout</a>";
            break;
        }
        total += l.size() + 1;
        lines.push_back(std::move(l));
    }
    lines.push_back("<footer class=\"footer-main\">Copyright (c) 2024 Acme</footer>");
    lines.push_back("</html>");
    return lines;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// grep -E -c for one expression over the file; -1 when grep cannot be run.
long GrepCount(const char *expression, const char *path)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char *argv[] = {const_cast<char *>("grep"), const_cast<char *>("-E"), const_cast<char *>("-c"),
                    const_cast<char *>("-e"), const_cast<char *>(expression),
                    const_cast<char *>(path), nullptr};
    char *envp[] = {const_cast<char *>("LC_ALL=C"), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, "grep", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    char buffer[64] = {};
    size_t have = 0;
    ssize_t n;
    while (have < sizeof buffer - 1 && (n = read(out[0], buffer + have, sizeof buffer - 1 - have)) > 0)
        have += static_cast<size_t>(n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return -1;
    return atol(buffer);
}

} // namespace

int main(int argc, char **argv)
{
    const size_t bytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : (1u << 20);
    if (bytes == 0) {
        fprintf(stderr, "usage: regex_bench [page-bytes]\n");
        return 2;
    }
    const std::vector<std::string> lines = MakePage(bytes);
    const double work = static_cast<double>(lines.size()) * kExpressionCount;

    char path[] = "/tmp/regex_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    std::string page;
    for (const auto &l : lines)
        page += l + "\n";
    if (write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
        perror("write");
        close(fd);
        unlink(path);
        return 1;
    }
    close(fd);

    // Through the collection: one entry per expression; a matched entry is
    // reset so that every line is tried, as grep -c does.
    std::vector<long> ours(kExpressionCount, 0);
    auto collectionRun = [&] {
        const Clock::time_point start = Clock::now();
        for (size_t e = 0; e < kExpressionCount; ++e) {
            ours[e] = 0;
            RegexpCollection *c = regexpCollectionCreate(1);
            regexpCollectionAdd(c, "e", kExpressions[e]);
            for (const auto &l : lines) {
                if (regexpCollectionMatch(c, l.c_str()) > 0) {
                    ++ours[e];
                    regexpCollectionReset(c);
                }
            }
            regexpCollectionDestroy(&c);
        }
        return work / Seconds(start);
    };

    // Through the C interface: a fresh matcher per line.
    long execMatches = 0;
    auto execRun = [&] {
        execMatches = 0;
        const Clock::time_point start = Clock::now();
        for (size_t e = 0; e < kExpressionCount; ++e) {
            LumoRegexp *re = LumoRegComp(kExpressions[e]);
            for (const auto &l : lines)
                execMatches += LumoRegExec(re, l.c_str());
            LumoRegFree(re);
        }
        return work / Seconds(start);
    };

    std::vector<long> grep(kExpressionCount, 0);
    std::vector<double> grepRuns; // seconds of each run of the 50 greps
    auto grepRun = [&] {
        const Clock::time_point start = Clock::now();
        for (size_t e = 0; e < kExpressionCount; ++e)
            grep[e] = GrepCount(kExpressions[e], path);
        const double seconds = Seconds(start);
        grepRuns.push_back(seconds);
        return work / seconds;
    };
    // Pairs with grep, the order alternating: the rows give the medians of
    // the pairs with their spread.
    constexpr int kPairs = 3;
    benchpairs::Pairs collectionPairs, execPairs;
    for (int pair = 0; pair < kPairs; ++pair) {
        double c, x, g;
        if (pair % 2 == 0) {
            c = collectionRun();
            x = execRun();
            g = grepRun();
        } else {
            g = grepRun();
            x = execRun();
            c = collectionRun();
        }
        collectionPairs.Add(c, g);
        execPairs.Add(x, g);
    }
    unlink(path);

    // grep's start-up and compile cost, the same 50 runs over an empty file.
    char emptyPath[] = "/tmp/regex_bench_empty_XXXXXX";
    const int emptyFd = mkstemp(emptyPath);
    double startupSeconds = 0;
    if (emptyFd >= 0) {
        close(emptyFd);
        const Clock::time_point start = Clock::now();
        for (size_t e = 0; e < kExpressionCount; ++e)
            GrepCount(kExpressions[e], emptyPath);
        startupSeconds = Seconds(start);
        unlink(emptyPath);
    }

    long oursTotal = 0;
    int mismatches = 0;
    for (size_t e = 0; e < kExpressionCount; ++e) {
        oursTotal += ours[e];
        if (grep[e] != ours[e]) {
            ++mismatches;
            fprintf(stderr, "count differs for %s: ours %ld, grep %ld\n", kExpressions[e], ours[e], grep[e]);
        }
    }
    if (execMatches != oursTotal)
        fprintf(stderr, "LumoRegExec counted %ld matching lines, the collection %ld\n", execMatches, oursTotal);

    const std::string collection = benchpairs::Text(collectionPairs.Measured(), "%.0f");
    const std::string exec = benchpairs::Text(execPairs.Measured(), "%.0f");
    const std::string grepText = benchpairs::Text(collectionPairs.Baseline(), "%.0f");
    printf("page: %zu lines, %zu bytes; %zu expressions; %ld matching line-expression pairs; %d pairs with grep "
           "(order alternating), median (min-max)\n",
           lines.size(), page.size(), kExpressionCount, oursTotal, kPairs);
    printf("%-36s %s lines/s   grep -E -c per expr %s lines/s   ratio %s\n", "collection (matcher kept per entry)",
           collection.c_str(), grepText.c_str(), benchpairs::Text(collectionPairs.Ratio(), "%.3f").c_str());
    printf("%-36s %s lines/s   grep -E -c per expr %s lines/s   ratio %s\n", "LumoRegExec (matcher per call)",
           exec.c_str(), grepText.c_str(), benchpairs::Text(execPairs.Ratio(), "%.3f").c_str());
    // The lines scripts/bench sums up.
    printf("ROW regular expressions, collection (lines/s) | %s lines/s | %s lines/s | grep -E -c per expression "
           "on the same page | %s\n",
           collection.c_str(), grepText.c_str(), benchpairs::Text(collectionPairs.Ratio(), "%.3f").c_str());
    printf("ROW regular expressions, LumoRegExec (lines/s) | %s lines/s | %s lines/s | grep -E -c per "
           "expression on the same page | %s\n",
           exec.c_str(), benchpairs::Text(execPairs.Baseline(), "%.0f").c_str(),
           benchpairs::Text(execPairs.Ratio(), "%.3f").c_str());
    // Informational: grep's median run less its start-up, beside the
    // collection's median.
    const double grepSeconds = benchpairs::SpreadOf(grepRuns).median;
    if (startupSeconds > 0 && grepSeconds > startupSeconds) {
        const double grepMatchRate = work / (grepSeconds - startupSeconds);
        const double collectionRate = collectionPairs.Measured().median;
        printf("%-38s %14.0f lines/s   %-22s %14.0f lines/s   ratio %.3f\n",
               "collection (matcher kept per entry)", collectionRate, "grep less start-up",
               grepMatchRate, collectionRate / grepMatchRate);
    } else {
        printf("grep less start-up: not measurable (start-up took as long as the whole run)\n");
    }
    if (mismatches > 0) {
        printf("%d expressions counted differently from grep\n", mismatches);
        return 1;
    }
    return 0;
}
