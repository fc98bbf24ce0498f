// A temporary support-library home (LUMO_HOME with its var/ folder) for one
// test; removed with everything in it afterwards.
#ifndef CONDUIT_TEST_TEMP_HOME_H
#define CONDUIT_TEST_TEMP_HOME_H

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempTree.h"
#include "mediator_constants.h"

class TempHome : public testsupport::TempDir {
public:
    TempHome() : TempDir("conduit_home")
    {
        std::filesystem::create_directories(Path("var"));
        setenv("LUMO_HOME", path().c_str(), 1);
        initialise_mediator_constants();
    }
    ~TempHome()
    {
        unsetenv("LUMO_HOME");
        initialise_mediator_constants();
    }
    const std::string &dir() const { return path(); }
};

#endif
