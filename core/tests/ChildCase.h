/*
 * Test support for process-wide state: each case runs in a forked child with
 * its own install directory, and every wait is bounded (the pieces come from
 * the test-support library).
 */
#ifndef LUMO_CORE_TESTS_CHILD_CASE_H
#define LUMO_CORE_TESTS_CHILD_CASE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CapturedLog.h"
#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace childcase {

using testsupport::ExitedWith;
using testsupport::FileLines;
using testsupport::ReadFile;
using testsupport::RedirectStderr;
using testsupport::RunInChild;
using testsupport::WaitChildBounded;
using testsupport::WaitFor;
using testsupport::WriteFile;

#define EXPECT_CHILD_PASSES(...)                                                                    \
    do {                                                                                            \
        int child_status_ = ::childcase::RunInChild(__VA_ARGS__);                                   \
        EXPECT_TRUE(::childcase::ExitedWith(child_status_, 0)) << "child status " << child_status_; \
    } while (0)

// A fixture with a fresh install directory (TARNHOME) per test, removed after.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<testsupport::TempDir>("lumo_core");
        home_ = dir_->path();
        setenv("TARNHOME", home_.c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }

    std::string Path(const std::string &name) const { return home_ + "/" + name; }

    std::string home_;

private:
    std::unique_ptr<testsupport::TempDir> dir_;
};

} // namespace childcase

#endif
