/*
 * Makes temporary folders whose lifetime is that of an object. The derived classes rely on TempDir
 * having made the root before their own constructors add folders or set the environment.
 */
#include "TempTree.h"

#include "TestFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace testsupport {

TempDir::TempDir(const std::string &prefix)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw SupportError("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failures without throwing a filesystem error out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string &name, const std::string &text) const
{
    const std::string file = Path(name);
    WriteFile(file, text);
    return file;
}

EnvironmentHome::EnvironmentHome(const std::string &variable, const std::string &prefix,
                                 const std::vector<std::string> &folders, std::function<void()> reread)
    : TempDir(prefix), variable_(variable), reread_(std::move(reread))
{
    for (const std::string &dir : folders)
        std::filesystem::create_directories(Path(dir));
    // hadValue_ tells a variable that was unset from one set to an empty string. The value is
    // copied because setenv may invalidate the pointer.
    if (const char *value = getenv(variable_.c_str())) {
        hadValue_ = true;
        previous_ = value;
    }
    setenv(variable_.c_str(), path().c_str(), 1);
    if (reread_)
        reread_();
}

// Runs before the TempDir destructor, so the variable is restored and reread while the folder
// still exists.
EnvironmentHome::~EnvironmentHome()
{
    if (hadValue_)
        setenv(variable_.c_str(), previous_.c_str(), 1);
    else
        unsetenv(variable_.c_str());
    if (reread_)
        reread_();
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
