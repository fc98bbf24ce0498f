// The HTML tests' process set-up: a private install directory, the core
// library and the GetLinkTags property (on), once for the test program; each
// test captures its own log.
#ifndef LUMO_HTTP_HTML_TEST_ENVIRONMENT_H
#define LUMO_HTTP_HTML_TEST_ENVIRONMENT_H

#include "CapturedLog.h"
#include "LumoZep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace htmltest {

class CoreEnvironment : public ::testing::Environment {
public:
    explicit CoreEnvironment(std::string program) : program_(std::move(program)) {}
    void SetUp() override
    {
        core_ = std::make_unique<testsupport::CapturedLog>(program_, "html tests", false);
        ASSERT_TRUE(core_->ok());
        ASSERT_EQ(LumoZepPropCreate("GetLinkTags", LumoZepTYPE_INT), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("GetLinkTags", 1), LumoZepOK);
    }
    void TearDown() override
    {
        LumoZepShutdown();
        core_.reset();
    }

private:
    std::string program_;
    std::unique_ptr<testsupport::CapturedLog> core_;
};

} // namespace htmltest

#endif
