// Captures the message log into memory for one test.
#ifndef CONDUIT_TEST_LOG_CAPTURE_H
#define CONDUIT_TEST_LOG_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "LumoZepMsg.h"

// Redirects the message log into an open_memstream buffer at a chosen level while the object
// lives, then points it at stderr and restores the saved level.
class LogCapture {
public:
    explicit LogCapture(int level = LumoZepMSG_DEBUG)
    {
        stream_ = open_memstream(&buffer_, &size_);
        old_level_ = LumoZepMsgGetLevel();
        LumoZepMsgSetStream(stream_);
        LumoZepMsgSetLevel(level);
    }
    ~LogCapture()
    {
        // Done before fclose, so the log is not left holding a closed stream.
        LumoZepMsgSetStream(stderr);
        LumoZepMsgSetLevel(old_level_);
        std::fclose(stream_);
        std::free(buffer_);
    }
    std::string text()
    {
        // buffer_ and size_ are brought up to date by a flush.
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }
    bool has(const std::string &needle) { return text().find(needle) != std::string::npos; }

private:
    FILE *stream_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
    int old_level_ = 0;
};

#endif
