// Support utilities: directories under LUMO_HOME, dates, the stack, string
// helpers, sleep, assert and ROT13.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "date_functions.h"
#include "mediator_constants.h"
#include "mediator_misc.h"
#include "mediator_stack.h"
#include "string_functions.h"

namespace {

// Checks the support helpers through their return codes and the buffers they fill. The directory
// getters answer from what initialise_mediator_constants last read from LUMO_HOME, so each change
// of the variable is followed by a new call. A home with a .. part or of 600 characters gives 1
// and falls back to the default directories. The test ends with the variable unset and the
// defaults loaded, since this state outlives it.
TEST(MediatorDirs, FromLumoHome)
{
    setenv("LUMO_HOME", "/srv/m", 1);
    EXPECT_EQ(0, initialise_mediator_constants());
    EXPECT_STREQ("/srv/m", get_wyt_home_dir());
    EXPECT_STREQ("/srv/m/var/", get_wyt_var_dir());
    EXPECT_STREQ("/srv/m/log/", get_wyt_log_dir());
    EXPECT_STREQ("/srv/m/support/", get_wyt_support_dir());

    const std::string refused[] = {"/srv/../etc", "..", "/srv/m/..", std::string(600, 'a')};
    for (const std::string &home : refused) {
        setenv("LUMO_HOME", home.c_str(), 1);
        EXPECT_EQ(1, initialise_mediator_constants()) << home.substr(0, 20);
        EXPECT_STREQ("/opt/tarnwell/lumo/var/", get_wyt_var_dir());
    }
    setenv("LUMO_HOME", "/srv/m..x", 1); // ".." only as a whole path part
    EXPECT_EQ(0, initialise_mediator_constants());
    unsetenv("LUMO_HOME");
    EXPECT_EQ(0, initialise_mediator_constants());
    EXPECT_STREQ("/opt/tarnwell/lumo", get_wyt_home_dir());
}

TEST(MediatorDirs, BuildPathRefusesEscapes)
{
    char buf[64];
    EXPECT_EQ(0, mediator_build_path(buf, sizeof buf, "/srv/m/var/", "lookup/hosts.txt"));
    EXPECT_STREQ("/srv/m/var/lookup/hosts.txt", buf);
    // A refused path also leaves the buffer empty, so the path built just before does not linger
    // in it.
    for (const char *bad : {"../etc/passwd", "a/../../b", "/etc/passwd", ".."}) {
        EXPECT_EQ(1, mediator_build_path(buf, sizeof buf, "/srv/m/var/", bad)) << bad;
        EXPECT_STREQ("", buf);
    }
    // /srv/m/var/ is 11 characters; with file and the terminator 16 bytes are needed, more than
    // the 12 here.
    char small[12];
    EXPECT_EQ(1, mediator_build_path(small, sizeof small, "/srv/m/var/", "file"));
    EXPECT_EQ(0, mediator_build_path(buf, sizeof buf, "/srv/", "..hidden"));
}

TEST(MediatorDirs, CachedHomeAndArch)
{
    EXPECT_NE(nullptr, NGetQEL_HOME());
    const char *arch = NGetARCH();
    setenv("ARCH", "changed-later", 1);
    // Compares pointers: ARCH was changed after the first call, and the first answer is kept.
    EXPECT_EQ(arch, NGetARCH());
    EXPECT_STREQ(arch, NGetARCH());
}

TEST(Dates, Fields)
{
    // tm_year counts from 1900. Two digits from 80 up fall in the 1900s and those below 80 in the
    // 2000s, so 80 gives 80 and 79 gives 179; refused text leaves the -1 put there beforehand.
    struct YearCase {
        const char *text;
        int rc, tm_year;
    } years[] = {{"79", 0, 179}, {"80", 0, 80}, {"99", 0, 99}, {"00", 0, 100}, {"7", 1, -1}, {"x9", 1, -1}};
    for (auto &c : years) {
        struct tm tm {};
        tm.tm_year = -1;
        EXPECT_EQ(c.rc, df_getYearTwoDigits(c.text, &tm)) << c.text;
        EXPECT_EQ(c.tm_year, tm.tm_year) << c.text;
    }
    struct tm tm {};
    EXPECT_EQ(0, df_getMonthOfYear("dEc", &tm));
    EXPECT_EQ(11, tm.tm_mon);
    EXPECT_EQ(0, df_getMonthOfYear("Jan", &tm));
    EXPECT_EQ(0, tm.tm_mon);
    EXPECT_EQ(1, df_getMonthOfYear("Foo", &tm));
    EXPECT_EQ(0, df_getDayOfMonth("07", &tm));
    EXPECT_EQ(7, tm.tm_mday);
    EXPECT_EQ(1, df_getDayOfMonth("32", &tm));
    EXPECT_EQ(0, df_getTime("13:04:59", &tm));
    EXPECT_EQ(13, tm.tm_hour);
    EXPECT_EQ(4, tm.tm_min);
    EXPECT_EQ(59, tm.tm_sec);
    EXPECT_EQ(1, df_getTime("13:04", &tm));
}

TEST(Dates, CompileBanner)
{
    char a[32], b[32], c[32];
    // The text before the word on goes to a, the date up to the parenthesis to b, and the
    // parenthesised words without the last, x86, to c. The one size covers all three buffers.
    ASSERT_EQ(0, ParseCompileDate("meter 1.2 on Mar 05 2007 (host1 linux x86)", a, b, c, sizeof a));
    EXPECT_STREQ("meter 1.2", a);
    EXPECT_STREQ("Mar 05 2007", b);
    EXPECT_STREQ("host1 linux", c);
    EXPECT_EQ(1, ParseCompileDate("no markers here", a, b, c, sizeof a));
    char tiny[4];
    EXPECT_EQ(1, ParseCompileDate("meter 1.2 on Mar (x y z)", tiny, tiny, tiny, sizeof tiny));
}

TEST(Stack, LastInFirstOut)
{
    stack s;
    stack_initialize(&s);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(1, stack_push(&a, &s));
    EXPECT_EQ(1, stack_push(nullptr, &s));
    EXPECT_EQ(1, stack_push(&b, &s));
    EXPECT_EQ(1, stack_push(&c, &s));
    EXPECT_EQ(4, stack_size(&s));
    EXPECT_EQ(&c, stack_pop(&s));
    // Null is an ordinary item here: with c already popped, b and the null go, and a stays. On an
    // empty stack pop also gives null, so stack_size tells the two apart.
    stack_wipe(&s); // stops after popping the null
    EXPECT_EQ(1, stack_size(&s));
    EXPECT_EQ(&a, stack_pop(&s));
    EXPECT_EQ(nullptr, stack_pop(&s));
    EXPECT_EQ(0, stack_size(&s));
}

TEST(Strings, Helpers)
{
    const char *parts[] = {"a", "bc", "d"};
    char out[16];
    // The result is 7 for six characters, so the terminator is counted, yet joining nothing gives
    // 0. A buffer of 4 is too small and gives -1.
    EXPECT_EQ(7, sf_joinArray(parts, 3, ',', out, sizeof out));
    EXPECT_STREQ("a,bc,d", out);
    EXPECT_EQ(0, sf_joinArray(parts, 0, ',', out, sizeof out));
    EXPECT_STREQ("", out);
    char small[4];
    EXPECT_EQ(-1, sf_joinArray(parts, 3, ',', small, sizeof small));

    EXPECT_EQ(1, sf_startsWith("abc", ""));
    EXPECT_EQ(1, sf_startsWith("abc", "ab"));
    EXPECT_EQ(0, sf_startsWith("ab", "abc"));
    EXPECT_EQ(1, sf_endsWith("abc", "bc"));
    EXPECT_EQ(0, sf_endsWith("bc", "abc"));

    EXPECT_EQ(0, sf_replaceCharInString('.', "%2E", "a.b", out, sizeof out));
    EXPECT_STREQ("a%2Eb", out);
    EXPECT_EQ(1, sf_replaceCharInString('.', "0123456789", "a.b", small, sizeof small));
    char text[] = "a.b.c";
    sf_replaceCharInSameString('.', '_', text);
    EXPECT_STREQ("a_b_c", text);
    EXPECT_STREQ("A_B_C", stringToUpper(text));
    EXPECT_STREQ("a_b_c", stringToLower(text));

    EXPECT_EQ(1, isStringMemberOfArray("bc", parts, 3));
    EXPECT_EQ(0, isStringMemberOfArray("b", parts, 3));
    const char *set[] = {"d", "a"};
    // Gives indexes into parts of the entries also found in set, in the order of parts: a at 0, d
    // at 2, then -1 for the unused place. The order of set plays no part.
    int *idx = buildStringIndicesArray(parts, 3, set, 2);
    ASSERT_NE(nullptr, idx);
    EXPECT_EQ(0, idx[0]);
    EXPECT_EQ(2, idx[1]);
    EXPECT_EQ(-1, idx[2]);
    std::free(idx);

    char **dup = sf_duplicateStringArray(parts, 3);
    ASSERT_NE(nullptr, dup);
    std::swap(dup[0], dup[2]);
    sortStringArray(dup, 3);
    EXPECT_STREQ("a", dup[0]);
    EXPECT_STREQ("bc", dup[1]);
    EXPECT_STREQ("d", dup[2]);
    for (int i = 0; i < 3; ++i)
        std::free(dup[i]);
    std::free(dup);
}

TEST(Misc, Rot13)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"abc", "nop"}, {"ABC", "NOP"}, {"xyz-XYZ 0123!", "klm-KLM 0123!"}, {"", ""}};
    for (auto &c : cases) {
        char buf[32];
        rot13_rotate(c.in, buf, sizeof buf);
        EXPECT_STREQ(c.out, buf);
        char back[32];
        EXPECT_STREQ(c.in, mediator_crypt_de(mediator_crypt_en(c.in, buf, sizeof buf), back, sizeof back));
    }
    char small[3];
    rot13_rotate("abcdef", small, sizeof small);
    EXPECT_STREQ("no", small);
}

TEST(Misc, AssertAborts)
{
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program.
    EXPECT_DEATH(_debug_assert("x > 1", "file.c", 12), "Assertion failed: x > 1, file.c, line 12");
}

TEST(Misc, TokenizerEntry)
{
    char token[16];
    // position carries on from call to call. The first returns the text before the colon; the
    // second skips the blank and returns the quoted part without its quotes but with its inner
    // blank.
    int position = 0;
    EXPECT_EQ(0, Pl_parser_threadsafe(0, token, sizeof token, "key: \"a b\"", " \t", ":", "\"", '\0', nullptr,
                                      &position, nullptr));
    EXPECT_STREQ("key", token);
    int quoted = 0;
    EXPECT_EQ(0, Pl_parser_threadsafe(0, token, sizeof token, "key: \"a b\"", " \t", ":", "\"", '\0', nullptr,
                                      &position, &quoted));
    EXPECT_STREQ("a b", token);
    EXPECT_EQ(1, quoted);
}

} // namespace
