/*
 * Temporary folders for tests: a private directory removed with its
 * contents, and an install tree (TARNHOME) with the folders our programs use.
 *
 *   testsupport::InstallTree home("lumo_bridge", {"vdx/datalogs/default"});
 *   home.Path("etc/vdx/props/bridge.props");
 */
#ifndef LUMO_TEST_SUPPORT_TEMP_TREE_H
#define LUMO_TEST_SUPPORT_TEMP_TREE_H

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

private:
    std::string path_;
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
