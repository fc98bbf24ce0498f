// The dynamic-pair and saved-page tests' process set-up: a private install
// directory (TARNHOME), the core library, and the message log in a file at
// debug level so the tests can read what was logged.
#ifndef LUMO_HTTP_DYNSAVE_ENVIRONMENT_H
#define LUMO_HTTP_DYNSAVE_ENVIRONMENT_H

#include "CapturedLog.h"
#include "LumoZep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dynsave {

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        log_ = std::make_unique<testsupport::CapturedLog>("dynsavetest", "dynamic pair and saved page tests");
        ASSERT_TRUE(log_->ok());
        instance = this;
    }
    void TearDown() override { log_.reset(); }
    const std::string &Home() const { return log_->Home(); }
    // Everything logged since the last call.
    std::string TakeLog() { return log_->Take(); }
    inline static CoreEnvironment *instance = nullptr;

private:
    std::unique_ptr<testsupport::CapturedLog> log_;
};

inline std::string TakeLog()
{
    return CoreEnvironment::instance->TakeLog();
}

} // namespace dynsave

#endif
