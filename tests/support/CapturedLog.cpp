#include "CapturedLog.h"

#include "TestFiles.h"

#include "LumoZep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testsupport {

MessageLogFile::MessageLogFile(const std::string &path) : path_(path)
{
    file_ = fopen(path.c_str(), "w");
    if (file_ == nullptr)
        return;
    LumoZepMsgSetStream(file_);
    LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
}

MessageLogFile::~MessageLogFile()
{
    LumoZepMsgSetStream(stderr);
    LumoZepMsgSetLevel(LumoZepMSG_WARNING);
    if (file_ != nullptr)
        fclose(file_);
}

std::string MessageLogFile::Text() const
{
    if (file_ != nullptr)
        fflush(file_);
    return ReadFile(path_);
}

std::string MessageLogFile::Take()
{
    const std::string all = Text();
    const std::string text = all.size() > taken_ ? all.substr(taken_) : std::string();
    taken_ = all.size();
    return text;
}

CapturedLog::CapturedLog(const std::string &program, const std::string &description)
{
    std::string pattern = "/tmp/lumo-" + program + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        return;
    home_ = buffer.data();
    setenv("TARNHOME", home_.c_str(), 1);
    if (LumoZepInitialise(program.c_str(), description.c_str()) != LumoZepOK)
        return;
    log_ = std::make_unique<MessageLogFile>(home_ + "/" + program + ".log");
}

CapturedLog::~CapturedLog()
{
    log_.reset();
    std::error_code ignored;
    if (!home_.empty())
        std::filesystem::remove_all(home_, ignored);
}

void RedirectStderr(const std::string &path)
{
    fflush(stderr);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    dup2(fd, 2);
    close(fd);
}

} // namespace testsupport
