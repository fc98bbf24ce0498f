// Reading and writing over real loopback connections: line pieces, the
// results at the end of the stream, time-outs, large transfers, and what
// the log may show of the bytes.
#include "SocketLinePieces.h"
#include "SocketTestSupport.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

using namespace sockettest;

namespace {

struct Expected {
    int result;
    const char *text;
};

struct ReadCase {
    const char *name;
    std::string sent;  // then the peer closes
    int size;          // output buffer size
    int closedFlag;
    std::vector<Expected> reads;
};

class SocketReadTest : public ::testing::Test {
protected:
    void SetUp() override { setAddressProperties(0, ""); }
    void TearDown() override { TCPsocketClose(&sock_); }

    void open(LoopbackPeer &peer, double timeout = 5.0)
    {
        ASSERT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", peer.port(), timeout, nullptr, nullptr, nullptr), 0)
            << strerror(errno);
    }

    TCPsocket sock_{};
};

TEST_F(SocketReadTest, LinesPiecesAndEndOfStream)
{
    const std::vector<ReadCase> cases = {
        {"lines, last without line feed, flag 0", "one\r\ntwo\n\nlast", 4096, 0,
         {{5, "one"}, {4, "two"}, {1, ""}, {4, "last"}, {0, ""}, {0, ""}}},
        {"lines, last without line feed, flag 1", "one\r\ntwo\n\nlast", 4096, 1,
         {{5, "one"}, {4, "two"}, {1, ""}, {4, "last"}, {-1, ""}, {-1, ""}}},
        // The read that meets the close gives 0 with either flag; only the
        // reads after it give -1 with flag 1.
        {"close after a full line, flag 1", "only\n", 4096, 1, {{5, "only"}, {0, ""}, {-1, ""}}},
        {"close after a full line, flag 0", "only\n", 4096, 0, {{5, "only"}, {0, ""}, {0, ""}}},
        {"nothing sent", "", 4096, 0, {{0, ""}, {0, ""}}},
        {"long line in pieces of size - 2", "abcdefghij\nk\n", 6, 0,
         {{4, "abcd"}, {4, "efgh"}, {3, "ij"}, {2, "k"}, {0, ""}}},
        {"piece boundary inside CR LF", "ab\r\ncd\n", 5, 0, {{3, "ab"}, {1, ""}, {3, "cd"}, {0, ""}}},
        {"unterminated tail longer than the output", "abcdefg", 5, 1,
         {{3, "abc"}, {3, "def"}, {1, "g"}, {-1, ""}}},
        {"several line ends stripped", "x\r\r\n\n", 4096, 0, {{4, "x"}, {1, ""}, {0, ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        peer.sendAndClose(c.sent);
        open(peer);
        peer.join();  // everything sent and the connection closed
        std::vector<char> out(size_t(c.size), 'Z');
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const int r = TCPsocketReadLine(&sock_, out.data(), c.size, c.closedFlag);
            EXPECT_EQ(r, c.reads[i].result) << "read " << i;
            if (r > 0) {
                EXPECT_STREQ(out.data(), c.reads[i].text) << "read " << i;
            }
        }
        TCPsocketClose(&sock_);
    }
}

TEST_F(SocketReadTest, ReadSlotIsTheLineReadWithFlagZero)
{
    LoopbackPeer peer;
    peer.sendAndClose("a\n");
    open(peer);
    ASSERT_EQ(sock_.readFunction, &TCPsocketRead);
    ASSERT_EQ(sock_.writeFunction, &TCPsocketWrite);
    EXPECT_EQ(sock_.socketType, TCPSOCKET_TYPE_TCP);
    EXPECT_EQ(sock_.ssl, nullptr);
    char out[64];
    EXPECT_EQ(sock_.readFunction(&sock_, out, sizeof(out)), 2);
    EXPECT_EQ(sock_.readFunction(&sock_, out, sizeof(out)), 0);
    EXPECT_EQ(sock_.readFunction(&sock_, out, sizeof(out)), 0);
}

TEST_F(SocketReadTest, SilentPeerTimesOutAndLaterDataIsKept)
{
    LoopbackPeer peer;
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    peer.serve([&](int fd) {
        sendAll(fd, "partial");
        char go;
        pollfd p{release[0], POLLIN, 0};
        if (poll(&p, 1, 10000) > 0 && read(release[0], &go, 1) == 1)
            sendAll(fd, " line\n");
    });
    open(peer, 0.3);
    char out[128];
    errno = 0;
    EXPECT_EQ(TCPsocketRead(&sock_, out, sizeof(out)), -2);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(TCPsocketSelectRead(&sock_), -2);
    EXPECT_NE(logText().find("Timeout reached while selecting socket"), std::string::npos);

    ASSERT_EQ(write(release[1], "g", 1), 1);
    EXPECT_EQ(TCPsocketRead(&sock_, out, sizeof(out)), 13);
    EXPECT_STREQ(out, "partial line");
    close(release[0]);
    close(release[1]);
}

// Megabytes across many receives, lines of every length up to what the
// buffer holds: every line comes back in order, and every byte is counted.
TEST_F(SocketReadTest, LargeTransferArrivesIntact)
{
    std::string payload;
    std::string expected;
    for (int i = 0; payload.size() < (8u << 20); ++i) {
        const std::string line = std::to_string(i) + ":" + std::string(size_t(i % 4000), char('a' + i % 26));
        payload += line + "\r\n";
        expected += line + "\n";
    }
    LoopbackPeer peer;
    peer.sendAndClose(payload);
    open(peer, 10.0);

    std::string rebuilt;
    rebuilt.reserve(expected.size());
    char out[4096];
    long total = 0;
    int r;
    while ((r = TCPsocketRead(&sock_, out, sizeof(out))) > 0) {
        total += r;
        rebuilt += out;
        rebuilt += "\n";
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(total, long(payload.size()));
    EXPECT_EQ(rebuilt.size(), expected.size());
    EXPECT_TRUE(rebuilt == expected);
}

// Many short and long lines arriving in pieces of every size, read with
// output sizes that change from read to read: each read takes exactly what
// the line rules give (up to and including the next line feed, never more
// than size - 2 bytes nor than the buffer holds), wherever the receives cut
// the stream.
TEST_F(SocketReadTest, LinesAcrossReceivePiecesFollowTheLineRules)
{
    std::mt19937 random(515);
    std::string stream;
    while (stream.size() < 300000) {
        const int kind = int(random() % 10);
        const size_t length = kind < 6 ? random() % 40 : kind < 9 ? random() % 600 : random() % 9000;
        for (size_t i = 0; i < length; ++i)
            stream += char('!' + random() % 90);
        stream += random() % 4 == 0 ? "\r\n" : "\n";
    }
    stream += "tail without a line feed";

    LoopbackPeer peer;
    peer.serve([&stream](int fd) {
        std::mt19937 pieces(99);
        size_t at = 0;
        for (int n = 0; at < stream.size(); ++n) {
            const size_t piece = std::min<size_t>(stream.size() - at, 1 + pieces() % 5000);
            if (!sendAll(fd, stream.substr(at, piece)))
                return;
            at += piece;
            if (n % 40 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    open(peer, 10.0);

    const int sizes[] = {3, 5, 17, 64, 300, 4096, 4097, 5000, 9000};
    char out[9000];
    size_t at = 0;
    for (int n = 0; at < stream.size(); ++n) {
        const int size = sizes[random() % std::size(sizes)];
        const size_t longest = std::min<size_t>(size_t(size - 2), TCPSOCKET_BUFFER_SIZE - 1);
        const size_t lineFeed = stream.find('\n', at);
        const size_t toEnd = (lineFeed == std::string::npos ? stream.size() : lineFeed + 1) - at;
        const size_t taken = std::min(toEnd, longest);
        std::string text = stream.substr(at, taken);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const int r = TCPsocketRead(&sock_, out, size);
        ASSERT_EQ(r, int(taken)) << "read " << n << " at " << at << " size " << size;
        ASSERT_EQ(std::string(out), text) << "read " << n << " at " << at;
        at += taken;
    }
    EXPECT_EQ(TCPsocketRead(&sock_, out, sizeof(out)), 0);
}

// Lines around the 4096-byte line buffer, with either line end, and line
// ends that arrive in a later receive than their line: the pieces depend on
// the bytes and the output size only, however large the receives are.
TEST_F(SocketReadTest, LinesAtTheLineBufferEdgeSplitAsTheBufferSays)
{
    using Sends = std::vector<std::string>; // sent one by one, with a pause between
    const auto line = [](size_t n, char c) { return std::string(n, c); };
    const struct {
        const char *name;
        Sends sends;
    } cases[] = {
        {"4095, 4096, 4097 and 10000 bytes, LF",
         {line(4095, 'a') + "\n" + line(4096, 'b') + "\n" + line(4097, 'c') + "\n" + line(10000, 'd') + "\nend\n"}},
        {"4095, 4096, 4097 and 10000 bytes, CR LF",
         {line(4095, 'a') + "\r\n" + line(4096, 'b') + "\r\n" + line(4097, 'c') + "\r\n" + line(10000, 'd') +
          "\r\nend"}},
        {"CR LF split across receives", {"short\r", "\nnext\r", "\n" + line(4093, 'e') + "\r", "\ntail\n"}},
        {"line end of a long line in the next receive", {line(4094, 'f'), "\n", line(8190, 'g'), "\r\n", "x"}},
        {"many lines in one receive, then a partial one", {line(100, 'h') + "\n" + line(5000, 'i'), line(50, 'j') + "\n"}},
    };
    for (const auto &c : cases) {
        std::string stream;
        for (const std::string &piece : c.sends)
            stream += piece;
        for (int size : {3, 100, 4095, 4096, 4097, 4098, 9000}) {
            SCOPED_TRACE(std::string(c.name) + ", size " + std::to_string(size));
            LoopbackPeer peer;
            const Sends sends = c.sends;
            peer.serve([sends](int fd) {
                for (const std::string &piece : sends) {
                    if (!sendAll(fd, piece))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            open(peer);
            const std::vector<LinePiece> pieces = linePieces(stream, size);
            std::vector<char> out(static_cast<size_t>(size), 0);
            for (size_t i = 0; i < pieces.size(); ++i) {
                const int r = TCPsocketRead(&sock_, out.data(), size);
                ASSERT_EQ(r, pieces[i].taken) << "read " << i;
                ASSERT_EQ(std::string(out.data()), pieces[i].text) << "read " << i;
            }
            EXPECT_EQ(TCPsocketRead(&sock_, out.data(), size), 0);
            TCPsocketClose(&sock_);
        }
    }
}

TEST_F(SocketReadTest, WriteSendsEverythingAndNeverLogsTheBytes)
{
    const std::string secret = "Authorization: Basic c2VjcmV0LXBhc3N3b3Jk\r\n";
    std::string data = "GET / HTTP/1.0\r\n" + secret;
    while (data.size() < (4u << 20))
        data += std::string(1000, 'x') + "\r\n";
    LoopbackPeer peer;
    std::string received;
    peer.serve([&](int fd) { received = receiveAll(fd); });
    open(peer, 10.0);
    EXPECT_EQ(TCPsocketWrite(&sock_, data.data(), int(data.size())), 0);
    EXPECT_EQ(TCPsocketClose(&sock_), 0);
    peer.join();
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";

    const std::string log = logText();
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
    EXPECT_NE(log.find("Sending " + std::to_string(data.size()) + " bytes"), std::string::npos);
    EXPECT_NE(log.find("Finished sending"), std::string::npos);
}

TEST_F(SocketReadTest, WriteToAPeerThatNeverReadsTimesOut)
{
    LoopbackPeer peer;
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    peer.serve([&](int) {
        pollfd p{release[0], POLLIN, 0};
        poll(&p, 1, 20000);
    });
    open(peer, 0.3);
    const std::string block(1 << 20, 'y');
    int r = 0;
    for (int i = 0; i < 512 && r == 0; ++i)  // at most 512 MB, far past any socket buffer
        r = TCPsocketWrite(&sock_, block.data(), int(block.size()));
    EXPECT_EQ(r, -2);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(write(release[1], "g", 1), 1);
    close(release[0]);
    close(release[1]);
}

TEST_F(SocketReadTest, ReadsAndWritesOnAClosedRecordFail)
{
    TCPsocket closed{};
    char out[16];
    EXPECT_EQ(TCPsocketRead(&closed, out, sizeof(out)), -1);
    EXPECT_EQ(TCPsocketWrite(&closed, "x", 1), -1);
    EXPECT_EQ(TCPsocketSelectRead(&closed), -1);
    LoopbackPeer peer;
    peer.sendAndClose("x\n");
    open(peer);
    EXPECT_EQ(TCPsocketRead(&sock_, out, 2), -1) << "an output of fewer than 3 bytes holds no piece";
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SocketReadTest, NumberedRepliesAndCheckedReads)
{
    struct ReplyCase {
        const char *sent;
        int number;
        const char *text;
    };
    const ReplyCase cases[] = {
        {"220 ready\r\n", 220, "ready"},
        {"220-welcome\r\n230-more\r\n331 not yet\r\n230 done here\r\n", 230, "done here"},
        {"530 no\r\n", 530, "no"},
        {"hello\r\n", -1, ""},
        {"2200 long\r\n", -1, ""},
        {"220-open but the peer leaves\r\n", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        LoopbackPeer peer;
        peer.sendAndClose(c.sent);
        open(peer);
        char text[64] = "";
        EXPECT_EQ(readNumberedReply(&sock_, text, sizeof(text)), c.number);
        if (c.number > 0) {
            EXPECT_STREQ(text, c.text);
        }
        TCPsocketClose(&sock_);
    }

    LoopbackPeer peer;
    peer.sendAndClose("");
    open(peer);
    char out[16];
    const char *message = nullptr;
    EXPECT_EQ(socketReadChecked(&sock_, out, sizeof(out), &message), 0);
    EXPECT_STREQ(message, "Connection closed unexpectedly");
    EXPECT_NE(logText().find("Connection closed by foreign host"), std::string::npos);
}

} // namespace
