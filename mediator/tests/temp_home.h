// A temporary support-library home (LUMO_HOME with its var/ folder) for one
// test; removed with everything in it afterwards.
#ifndef CONDUIT_TEST_TEMP_HOME_H
#define CONDUIT_TEST_TEMP_HOME_H

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "mediator_constants.h"

class TempHome {
public:
    TempHome()
    {
        char tmpl[] = "/tmp/conduit_home_XXXXXX";
        const char *made = mkdtemp(tmpl);
        dir_ = made != nullptr ? made : "/tmp";
        mkdir((dir_ + "/var").c_str(), 0700);
        setenv("LUMO_HOME", dir_.c_str(), 1);
        initialise_mediator_constants();
    }
    ~TempHome()
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
        unsetenv("LUMO_HOME");
        initialise_mediator_constants();
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

#endif
