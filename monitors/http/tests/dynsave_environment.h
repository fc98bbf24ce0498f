// The dynamic-pair and saved-page tests' process set-up: a private install
// directory (TARNHOME), the core library, and the message log in a file at
// debug level so the tests can read what was logged.
#ifndef LUMO_HTTP_DYNSAVE_ENVIRONMENT_H
#define LUMO_HTTP_DYNSAVE_ENVIRONMENT_H

#include "LumoZep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dynsave {

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/lumo-http-dynsave-XXXXXX";
        const char *made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        home_ = made;
        setenv("TARNHOME", home_.c_str(), 1);
        ASSERT_EQ(LumoZepInitialise("dynsavetest", "dynamic pair and saved page tests"), LumoZepOK);
        logPath_ = home_ + "/test.log";
        log_ = fopen(logPath_.c_str(), "a");
        ASSERT_NE(log_, nullptr);
        LumoZepMsgSetStream(log_);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        instance = this;
    }
    void TearDown() override
    {
        LumoZepMsgSetStream(stderr);
        if (log_ != nullptr)
            fclose(log_);
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    const std::string &Home() const { return home_; }
    // Everything logged since the last call.
    std::string TakeLog()
    {
        fflush(log_);
        std::ifstream in(logPath_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(logRead_));
        std::ostringstream out;
        out << in.rdbuf();
        const std::string text = out.str();
        logRead_ += text.size();
        return text;
    }
    inline static CoreEnvironment *instance = nullptr;

private:
    std::string home_;
    std::string logPath_;
    FILE *log_ = nullptr;
    size_t logRead_ = 0;
};

inline std::string TakeLog()
{
    return CoreEnvironment::instance->TakeLog();
}

} // namespace dynsave

#endif
