// State store: file name, text form, zero-fill, corrupt files, indexes,
// atomic replacement and locale-independent numbers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CapturedLog.h"
#include "LumoZepMsg.h"
#include "mediator_constants.h"
#include "state_store.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// Saves and reloads numbered variables through a state store whose file lies under var in a
// temporary home, checking both the values and the exact text on disk. Each test initialises a
// store with a name and a variable count, puts or loads values, and finalises it. The name
// determines the file, so two stores given the same name share saved state, which is how the
// reload tests work.
class StateStoreTest : public ::testing::Test {
protected:
    void SetUp() override { home_ = temp_.path(); }
    // Returns the whole file byte for byte. A file that cannot be opened gives an empty string,
    // the same as an empty file.
    std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testsupport::EnvironmentHome temp_{"LUMO_HOME", "conduit_home", {"var"},
                                       [] { initialise_mediator_constants(); }};
    std::string home_;
};

TEST_F(StateStoreTest, SaveWritesFixedPointValuesAndLoadReadsThemBack)
{
    state_store store;
    ASSERT_NE(nullptr, state_store_initialise(&store, "/data/in/file.log", 3));
    // Slashes in the name become underscores, so /data/in/file.log turns into
    // state_data_in_file.log directly under var instead of a nested path.
    EXPECT_EQ(home_ + "/var/state_data_in_file.log", store.stateStoreFilename);
    state_store_put_variable(&store, 1, 1);
    state_store_put_variable(&store, 2, 2.5);
    state_store_put_variable(&store, 3, 0);
    ASSERT_EQ(0, state_store_save(&store));
    // Values are written in index order with six decimals and a space after each one, including
    // the last.
    EXPECT_EQ("1.000000 2.500000 0.000000 ", read(store.stateStoreFilename));
    // The temporary file must be gone after a successful save.
    EXPECT_FALSE(std::ifstream(std::string(store.stateStoreFilename) + ".tmp").good());
    state_store_finalise(&store);

    // A second store with the same name and count starts without the values put above, so what it
    // returns has to come from the file.
    state_store again;
    state_store_initialise(&again, "/data/in/file.log", 3);
    EXPECT_EQ(0, state_store_load(&again));
    EXPECT_EQ(1.0, state_store_get_variable(&again, 1));
    EXPECT_EQ(2.5, state_store_get_variable(&again, 2));
    state_store_finalise(&again);
}

TEST_F(StateStoreTest, MissingOrCorruptValuesReadZeroOrTheirEarlierValue)
{
    struct Case {
        const char *content; // null: no file
        int result;
        double v1, v2, v3;
    };
    // Reading stops at the first text that is not a number: in "7.5 x 9 " the 9 is not moved into
    // slot 2 or 3, and both stay zero. Only the absent file gives result 1; empty, short and
    // corrupt files still load with 0. Exponents, negative numbers and a missing final space are
    // accepted.
    const Case cases[] = {
        {nullptr, 1, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"7.5 ", 0, 7.5, 0, 0},
        {"7.5 x 9 ", 0, 7.5, 0, 0},
        {"1e3 -2 3.25", 0, 1000, -2, 3.25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        state_store store;
        state_store_initialise(&store, "zero", 3);
        // All cases use the name "zero" and therefore one file; removing it keeps an earlier
        // case's content from reaching the case that expects no file.
        unlink(store.stateStoreFilename);
        if (c.content)
            std::ofstream(store.stateStoreFilename) << c.content;
        EXPECT_EQ(c.result, state_store_load(&store));
        EXPECT_EQ(c.v1, state_store_get_variable(&store, 1));
        EXPECT_EQ(c.v2, state_store_get_variable(&store, 2));
        EXPECT_EQ(c.v3, state_store_get_variable(&store, 3));
        state_store_finalise(&store);
    }
    // A value put before a load of a short file is kept.
    state_store store;
    state_store_initialise(&store, "zero", 2);
    // The file holds one number for two slots, so loading sets slot 1 to 5 and leaves this 42
    // untouched instead of zeroing it.
    state_store_put_variable(&store, 2, 42);
    std::ofstream(store.stateStoreFilename, std::ios::trunc) << "5 ";
    state_store_load(&store);
    EXPECT_EQ(5, state_store_get_variable(&store, 1));
    EXPECT_EQ(42, state_store_get_variable(&store, 2));
    state_store_finalise(&store);
}

TEST_F(StateStoreTest, IndexesOutsideOneToCountAreRefused)
{
    state_store store;
    state_store_initialise(&store, "idx", 2);
    // With a count of 2 the valid indexes are 1 and 2, so these are just below, negative and just
    // above. All three log the same "too high" wording, even 0 and -1.
    for (int index : {0, -1, 3}) {
        LogCapture log;
        EXPECT_EQ(0.0, state_store_get_variable(&store, index));
        state_store_put_variable(&store, index, 9);
        EXPECT_TRUE(log.Has("STATE_STORE - Trying to get variable with too high an index"));
        EXPECT_TRUE(log.Has("STATE_STORE - Trying to put variable with too high an index"));
    }
    // Shows that none of the refused puts of 9 landed in a valid slot.
    EXPECT_EQ(0.0, state_store_get_variable(&store, 1));
    EXPECT_EQ(0.0, state_store_get_variable(&store, 2));
    state_store_finalise(&store);
}

TEST_F(StateStoreTest, FailedSaveKeepsTheOldFile)
{
    state_store store;
    state_store_initialise(&store, "keep", 1);
    state_store_put_variable(&store, 1, 3);
    // Puts a good file in place first; without it the later comparison would have no old content
    // to protect.
    ASSERT_EQ(0, state_store_save(&store));
    // The temporary name is taken by a directory: the save cannot happen.
    mkdir((std::string(store.stateStoreFilename) + ".tmp").c_str(), 0700);
    state_store_put_variable(&store, 1, 4);
    // The failed save reports 1 and the file still holds 3, although the store in memory already
    // has 4.
    EXPECT_EQ(1, state_store_save(&store));
    EXPECT_EQ("3.000000 ", read(store.stateStoreFilename));
    state_store_finalise(&store);
}

TEST_F(StateStoreTest, NumbersIgnoreTheProcessLocale)
{
    // A locale with a decimal comma, compiled here so that the machine
    // needs none installed (its sources come with the locales package).
    std::string dir = home_ + "/locale";
    mkdir(dir.c_str(), 0700);
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.utf8' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    // glibc looks up locales in this directory when setlocale runs, so it must be set before that
    // call and can be removed right after. The result of localedef is not checked, because a
    // failed build shows up as a null return from setlocale.
    setenv("LOCPATH", dir.c_str(), 1);
    const char *set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    unsetenv("LOCPATH");
    ASSERT_NE(nullptr, set) << "no locale with a decimal comma (install the locales package)";
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.1f", 2.5);
    // Proves the comma is really in force; otherwise the test would pass without testing anything.
    ASSERT_STREQ("2,5", probe) << "the locale writes a decimal comma";
    state_store store;
    state_store_initialise(&store, "locale", 1);
    state_store_put_variable(&store, 1, 2.5);
    state_store_save(&store);
    std::string text = read(store.stateStoreFilename);
    // Overwrites the value so that 2.5 can only come back from the file. A load that followed the
    // locale would stop at the point in "2.500000" and give 2.
    state_store_put_variable(&store, 1, 0);
    state_store_load(&store);
    // The locale belongs to the whole process, so it is restored before the remaining checks,
    // which use the text and value already obtained.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ("2.500000 ", text);
    EXPECT_EQ(2.5, state_store_get_variable(&store, 1));
    state_store_finalise(&store);
}

} // namespace
