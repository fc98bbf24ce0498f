/*
 * Points the library's message log at a file that a test can read back, and sets up a private
 * install directory for a whole test program. CapturedLog creates the directory, exports it as
 * TARNHOME, initialises the library and then opens a MessageLogFile inside it. Reads go through
 * Text(), which rereads the whole file; Take() and WaitFor() build on it.
 */
#include "CapturedLog.h"

#include "TestFiles.h"

#include "LumoZep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testsupport {

MessageLogFile::MessageLogFile(const std::string &path) : previousLevel_(LumoZepMsgGetLevel())
{
    file_ = path.empty() ? tmpfile() : fopen(path.c_str(), "w+");
    // On failure the stream and level stay as they were, and ok() reports false.
    if (file_ == nullptr)
        return;
    LumoZepMsgSetStream(file_);
    LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
}

MessageLogFile::MessageLogFile(int level) : MessageLogFile(std::string())
{
    // previousLevel_ was read before the delegated constructor set Debug, so the destructor still
    // restores the caller's level.
    LumoZepMsgSetLevel(level);
}

bool MessageLogFile::WaitFor(const std::string &text, std::chrono::milliseconds timeout) const
{
    return testsupport::WaitFor([&] { return Has(text); }, timeout);
}

MessageLogFile::~MessageLogFile()
{
    LumoZepMsgSetStream(stderr);
    LumoZepMsgSetLevel(previousLevel_);
    if (file_ != nullptr)
        fclose(file_);
}

std::string MessageLogFile::Text() const
{
    std::string text;
    if (file_ == nullptr)
        return text;
    fflush(file_);
    char buffer[4096];
    for (off_t at = 0;;) {
        // pread leaves the file offset alone, so reading does not move where the log writes next.
        const ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
        at += n;
    }
    return text;
}

std::string MessageLogFile::Take()
{
    const std::string all = Text();
    const std::string text = all.size() > taken_ ? all.substr(taken_) : std::string();
    taken_ = all.size();
    return text;
}

CapturedLog::CapturedLog(const std::string &program, const std::string &description, bool capture)
    : capture_(capture)
{
    std::string pattern = "/tmp/lumo-" + program + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        return;
    home_ = buffer.data();
    owner_ = getpid();
    setenv("TARNHOME", home_.c_str(), 1);
    if (LumoZepInitialise(program.c_str(), description.c_str()) != LumoZepOK)
        return;
    initialised_ = true;
    if (capture_)
        log_ = std::make_unique<MessageLogFile>(home_ + "/" + program + ".log");
}

CapturedLog::~CapturedLog()
{
    // The stream goes back to standard error before the directory holding the log is removed.
    log_.reset();
    std::error_code ignored;
    if (!home_.empty() && getpid() == owner_)
        std::filesystem::remove_all(home_, ignored);
}

void RedirectStderr(const std::string &path)
{
    fflush(stderr);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // The copy on fd 2 does not carry O_CLOEXEC, so programs started later inherit it.
    dup2(fd, 2);
    close(fd);
}

} // namespace testsupport
