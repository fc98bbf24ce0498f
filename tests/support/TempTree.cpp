#include "TempTree.h"

#include "TestFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {

TempDir::TempDir(const std::string &prefix)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw SupportError("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void MakeInstallFolders(const std::string &root, const std::vector<std::string> &more)
{
    for (const char *dir : {"etc/vdx/props", "log/vdx", "var/vdx"})
        std::filesystem::create_directories(root + "/" + dir);
    for (const std::string &dir : more)
        std::filesystem::create_directories(root + "/" + dir);
}

InstallTree::InstallTree(const std::string &prefix, const std::vector<std::string> &more) : TempDir(prefix)
{
    MakeInstallFolders(path(), more);
}

} // namespace testsupport
