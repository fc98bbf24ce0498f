/*
 * Temporary folders for tests: a private directory removed with its
 * contents, and an install tree (TARNHOME) with the folders our programs use.
 *
 *   testsupport::InstallTree home("lumo_bridge", {"vdx/datalogs/default"});
 *   home.Path("etc/vdx/props/bridge.props");
 *
 *   testsupport::EnvironmentHome home("LUMO_HOME", "conduit_home", {"var"});
 */
#ifndef LUMO_TEST_SUPPORT_TEMP_TREE_H
#define LUMO_TEST_SUPPORT_TEMP_TREE_H

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp) named <prefix>-XXXXXX, removed
// with its contents on destruction; throws SupportError when it cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "lumo-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    const std::string &Root() const { return path_; }
    std::string Path(const std::string &name) const { return path_ + "/" + name; }
    // Writes `text` to `name` below the directory (see WriteFile) and gives
    // its full path.
    std::string Write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// A temporary directory that the environment variable `variable` names while
// it lives, with `folders` made below it; the variable is put back as it was
// on destruction. `reread` (when given) runs once the variable is set and
// again once it is put back, for libraries that read it only once.
class EnvironmentHome : public TempDir {
public:
    EnvironmentHome(const std::string &variable, const std::string &prefix,
                    const std::vector<std::string> &folders = {}, std::function<void()> reread = {});
    ~EnvironmentHome();

private:
    std::string variable_;
    bool hadValue_ = false;
    std::string previous_;
    std::function<void()> reread_;
};

// A temporary install tree: etc/vdx/props, log/vdx and var/vdx, plus `more`
// folders below the root.
class InstallTree : public TempDir {
public:
    explicit InstallTree(const std::string &prefix = "lumo-home", const std::vector<std::string> &more = {});
};

// Makes etc/vdx/props, log/vdx, var/vdx and `more` below `root`.
void MakeInstallFolders(const std::string &root, const std::vector<std::string> &more = {});

} // namespace testsupport

#endif
