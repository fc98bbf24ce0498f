// What the socket library's line reads hand out of a byte stream: the model
// that the plain and the SSL read tests check the reads against.
#ifndef LUMO_SOCKET_LINE_PIECES_H
#define LUMO_SOCKET_LINE_PIECES_H

#include "LumoSocket.h"

#include <algorithm>
#include <string>
#include <vector>

namespace sockettest {

struct LinePiece {
    int taken;        // bytes the read takes from the stream
    std::string text; // what it hands out: without trailing CR and LF
};

// The reads of `stream` with output size `size`, in order: each up to and
// including the next line feed, never more than min(size - 2, 4095) bytes.
inline std::vector<LinePiece> linePieces(const std::string &stream, int size)
{
    const size_t longest = std::min<size_t>(size_t(size - 2), TCPSOCKET_BUFFER_SIZE - 1);
    std::vector<LinePiece> pieces;
    for (size_t at = 0; at < stream.size();) {
        const size_t lineFeed = stream.find('\n', at);
        const size_t taken = std::min((lineFeed == std::string::npos ? stream.size() : lineFeed + 1) - at, longest);
        std::string text = stream.substr(at, taken);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        pieces.push_back({int(taken), text});
        at += taken;
    }
    return pieces;
}

} // namespace sockettest

#endif
