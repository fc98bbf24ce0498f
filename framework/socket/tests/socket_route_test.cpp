// Host routes, host lookups and the host name's address, each case in a
// forked child inside network, mount and host-name namespaces of its own:
// only its own loopback, its own hosts and resolver files, its own routing
// table. The machine's real routing table and resolver are never touched.
#include "SocketTestSupport.h"

#include <atomic>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <memory>
#include <vector>

using namespace sockettest;

namespace {

// Handed to runInChild by each case below; the exact refusal goes to skipThisCase in
// enterPrivateNetwork, with the errno text.
const char *const kSkipReason =
    "SKIPPED LOUDLY: no private network namespace can be made here (unshare of the network, mount "
    "and host-name namespaces refused), so host routes and lookups are not exercised";

// Used twice in enterPrivateNetwork, as the name set in the namespace and as the hosts entry for
// 127.0.0.9. The two must agree for localHostAddress to find 127.0.0.9.
constexpr const char *kHostName = "lumohost";

// Makes one hosts line of 4407 characters: 17 for the address and name, then 150 aliases of 28 to
// 30 characters with their leading space. NameLookups needs an entry this long to show that a
// lookup is not cut off by a fixed buffer.
std::string bigAliasLine()
{
    std::string line = "127.0.0.8 bigname";
    for (int i = 0; i < 150; ++i)
        line += " alias-number-" + std::to_string(i) + ".example.test";
    return line;
}

void writeText(const std::string &path, const std::string &text)
{
    // The stream is closed when the function returns, so the text is in the file before the caller
    // bind-mounts it.
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Enters the private namespaces and sets them up. False (the case is then
// skipped, or has failed) when that cannot be done.
bool enterPrivateNetwork()
{
    // The three namespaces are entered in one call, before any file, mount or interface is
    // touched, so a refusal leaves nothing to undo. A false return means the caller must return at
    // once, since what follows in a case would act on the machine's own network.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
        skipThisCase(std::string("unshare: ") + strerror(errno));
        return false;
    }
    // A new mount namespace starts with the propagation of the old one. Without making the whole
    // tree private first, the bind mounts below could spread back and cover the machine's own /etc
    // files.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skipThisCase(std::string("private mounts: ") + strerror(errno));
        return false;
    }
    // The process id keeps the files of one child apart from those of another under the shared
    // home directory.
    const std::string dir = CoreEnvironment::instance->home() + "/ns-" + std::to_string(getpid());
    fs::create_directories(dir);
    writeText(dir + "/hosts", "127.0.0.1 localhost\n127.0.0.9 " + std::string(kHostName) + "\n" +
                                  bigAliasLine() + "\n");
    // Any name not in the hosts file is asked of a resolver on this
    // namespace's own loopback, where nothing listens.
    writeText(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // Joined by &&, so a failed first mount skips the second and errno still belongs to the one
    // that failed. The mounts are left in place, as they vanish with the child's namespace.
    const bool mounted =
        mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
        mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) {
        // Without its own resolver file a lookup could leave the machine.
        skipThisCase(std::string("bind mounts over /etc: ") + strerror(errno));
        return false;
    }
    // Seen in this host-name namespace alone, hence the earlier CLONE_NEWUTS.
    EXPECT_EQ(sethostname(kHostName, strlen(kHostName)), 0) << strerror(errno);

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A fresh network namespace has its loopback interface down, and until it is up no 127.x.x.x
    // address can be reached.
    ifreq request{};
    snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
    // The flags are read first and IFF_UP is added to them, so the others are written back
    // unchanged. The comma expression puts that change between the two ioctl calls, and the &&
    // leaves the flags alone if the read failed.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = short(request.ifr_flags | IFF_UP), ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    EXPECT_TRUE(up) << "loopback up: " << strerror(errno);
    // HasFailure also catches the non-fatal sethostname check above, so a case does not run on a
    // half-made setup.
    return up && !::testing::Test::HasFailure();
}

// The result is in network byte order, ready for s_addr and for comparison with what resolveHost
// returns. Text that is not an IPv4 address gives 0, because the structure starts zeroed.
in_addr_t addressOf(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// True when this namespace's main routing table has a host route to `to`.
bool kernelHasRoute(const char *to)
{
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        char name[64];
        unsigned destination = 0;
        if (sscanf(line.c_str(), "%63s %X", name, &destination) == 2 && destination == addressOf(to))
            return true;
    }
    return false;
}

// Adds a host route the way an administrator would, outside the library.
int addRouteByHand(const char *to, const char *gateway)
{
    rtentry route{};
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = addressOf(to);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_addr.s_addr = addressOf(gateway);
    // The route fields are plain sockaddr, the same size as sockaddr_in, so the addresses are
    // copied in as bytes.
    memcpy(&route.rt_dst, &d, sizeof(d));
    memcpy(&route.rt_gateway, &g, sizeof(g));
    // RTF_HOST makes it a route to one address, with no mask needed. RTF_GATEWAY is not set.
    route.rt_flags = RTF_UP | RTF_HOST;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int r = ioctl(fd, SIOCADDRT, &route);
    close(fd);
    return r;
}

// Listeners on 127.0.0.1 upwards; connections wait in their backlogs.
std::vector<std::unique_ptr<LoopbackPeer>> listeners(int count)
{
    // Held by pointer so that each peer stays at one place while the vector grows. The caller must
    // keep the vector for as long as it connects.
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
    for (int i = 0; i < count; ++i)
        peers.push_back(std::make_unique<LoopbackPeer>(("127.0.0." + std::to_string(1 + i)).c_str(), 64));
    return peers;
}

std::string remoteName(int i) { return "127.0.0." + std::to_string(2 + i); }

// A record with a socket that is not connected, aimed at `remote`: enough
// for the route calls, and needs no peer. (Some network stacks send
// everything on a route through its gateway, so connections are made only
// to the gateway's own address, 127.0.0.1.)
TCPsocket aimedRecord(const std::string &remote)
{
    // Zeroed, so routeFlag is 0 and the record holds no route until useLocalInterface gives it
    // one. The caller ends it with TCPsocketClose.
    TCPsocket s{};
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    s.remote.sin_family = AF_INET;
    s.remote.sin_port = htons(80);
    s.remote.sin_addr.s_addr = addressOf(remote.c_str());
    snprintf(s.host, sizeof(s.host), "%s", remote.c_str());
    s.timeout = 1.0;
    return s;
}

TEST(SocketRouteTest, ConnectionsToOneHostShareOneRoute)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(1, "127.0.0.1");
            auto peers = listeners(1);
            // A baseline: without it, the later checks could pass on a route that was there from
            // the start.
            ASSERT_FALSE(kernelHasRoute("127.0.0.1"));
            TCPsocket a{}, b{};
            ASSERT_EQ(TCPsocketOpenPlain(&a, "127.0.0.1", peers[0]->port(), 5.0, nullptr, nullptr), 0);
            ASSERT_EQ(TCPsocketOpenPlain(&b, "127.0.0.1", peers[0]->port(), 5.0, nullptr, nullptr), 0);
            EXPECT_EQ(a.routeFlag, 1);
            EXPECT_EQ(b.routeFlag, 1);
            EXPECT_TRUE(kernelHasRoute("127.0.0.1"));
            EXPECT_EQ(a.local.sin_addr.s_addr, addressOf("127.0.0.1"));
            EXPECT_EQ(b.local.sin_addr.s_addr, addressOf("127.0.0.1")) << "a shared route binds too";
            // Shows that the second open found the first one's entry instead of adding a route of
            // its own.
            EXPECT_NE(logText().find("127.0.0.1: Route from 127.0.0.1 already exists"), std::string::npos);

            EXPECT_EQ(TCPsocketClose(&a), 0);
            // The first close gives up one share; the kernel route has to outlast it because b
            // still relies on it.
            EXPECT_TRUE(kernelHasRoute("127.0.0.1")) << "still used by the second connection";
            EXPECT_EQ(TCPsocketClose(&b), 0);
            EXPECT_FALSE(kernelHasRoute("127.0.0.1")) << "the last close deletes it";
            // Closing b already gave its share back, so a second release has to be reported and
            // must not lower a count again.
            EXPECT_EQ(releaseLocalRoute(&b), -1) << "no route held any more";
        },
        kSkipReason);
}

TEST(SocketRouteTest, ASixthRouteIsRefusedNotLeaked)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(1, "127.0.0.1");
            const LogWindow log;
            std::vector<TCPsocket> socks;
            for (int i = 0; i <= SOCKET_ROUTE_ENTRIES; ++i)
                socks.push_back(aimedRecord(remoteName(i)));
            for (int i = 0; i < SOCKET_ROUTE_ENTRIES; ++i) {
                EXPECT_EQ(useLocalInterface(&socks[size_t(i)]), 0) << i;
                EXPECT_EQ(socks[size_t(i)].routeFlag, 1) << i;
                EXPECT_TRUE(kernelHasRoute(remoteName(i).c_str())) << i;
            }
            const std::string sixth = remoteName(SOCKET_ROUTE_ENTRIES);
            // The -1 reports the missing route, yet the bind has been done, as the local address
            // below shows. A caller must not read it as an unusable socket.
            EXPECT_EQ(useLocalInterface(&socks.back()), -1);
            EXPECT_EQ(socks.back().routeFlag, 0);
            EXPECT_FALSE(kernelHasRoute(sixth.c_str())) << "no route that the table could not give back";
            EXPECT_EQ(localAddressOf(socks.back().fd), "127.0.0.1") << "bound all the same";
            EXPECT_NE(logText().find(sixth + ": Route table full, no route added from 127.0.0.1"),
                      std::string::npos);

            // The refused record is closed along with the others. Its routeFlag is 0, so the close
            // must not try to give back a route; the log check below would catch that.
            for (auto &s : socks)
                EXPECT_EQ(TCPsocketClose(&s), 0);
            for (int i = 0; i <= SOCKET_ROUTE_ENTRIES; ++i)
                EXPECT_FALSE(kernelHasRoute(remoteName(i).c_str())) << i;
            EXPECT_EQ(log.text().find("which never added"), std::string::npos);

            // The table is free again.
            TCPsocket again = aimedRecord(sixth);
            EXPECT_EQ(useLocalInterface(&again), 0);
            EXPECT_TRUE(kernelHasRoute(sixth.c_str()));
            EXPECT_EQ(TCPsocketClose(&again), 0);
            EXPECT_FALSE(kernelHasRoute(sixth.c_str()));
        },
        kSkipReason);
}

TEST(SocketRouteTest, ARouteTheKernelRefusesHoldsNoEntryAndIsNotDeleted)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(1, "127.0.0.1");
            // The same destination and gateway as the library will ask for, which makes the
            // library's own request a duplicate that the kernel refuses.
            ASSERT_EQ(addRouteByHand(remoteName(0).c_str(), "127.0.0.1"), 0) << strerror(errno);

            TCPsocket theirs = aimedRecord(remoteName(0));
            EXPECT_EQ(useLocalInterface(&theirs), -1);
            EXPECT_EQ(theirs.routeFlag, 0);
            // The two spaces after "from" belong to the logged message, so the match must keep
            // them.
            EXPECT_NE(logText().find(remoteName(0) + ": Failed to add route from  127.0.0.1 - "),
                      std::string::npos);
            EXPECT_EQ(TCPsocketClose(&theirs), 0);
            EXPECT_TRUE(kernelHasRoute(remoteName(0).c_str())) << "a route this library did not add stays";

            // The refused attempt left every entry free.
            std::vector<TCPsocket> socks;
            // Index 0 is left out because its route was added by hand. This asks for exactly as
            // many routes as there are entries, so if the refused attempt had kept one, the last
            // call would return -1.
            for (int i = 1; i <= SOCKET_ROUTE_ENTRIES; ++i) {
                socks.push_back(aimedRecord(remoteName(i)));
                EXPECT_EQ(useLocalInterface(&socks.back()), 0) << i;
            }
            for (auto &s : socks)
                EXPECT_EQ(TCPsocketClose(&s), 0);
        },
        kSkipReason);
}

// Many threads opening and closing connections to one host: every open
// finds or adds the route, and a close that deletes the route finishes
// before another open can add it again.
TEST(SocketRouteTest, OpeningAndClosingFromManyThreadsKeepsTableAndKernelInStep)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(1, "127.0.0.1");
            const LogWindow log;
            LumoZepMsgSetLevel(LumoZepMSG_WARNING);  // thousands of debug lines otherwise
            auto peers = listeners(1);
            const int port = peers[0]->port();
            // Accept and drop, so the backlog never fills.
            std::atomic<bool> stop{false};
            std::thread acceptor([&] {
                while (!stop) {
                    // The 50 ms limit lets the thread look at stop again when no connection comes;
                    // a blocking accept would hang the join after the last worker ends.
                    pollfd p{peers[0]->listenFd(), POLLIN, 0};
                    if (poll(&p, 1, 50) > 0) {
                        const int fd = accept(peers[0]->listenFd(), nullptr, nullptr);
                        if (fd >= 0)
                            close(fd);
                    }
                }
            });
            std::atomic<int> withoutRoute{0}, failedOpens{0}, failedCloses{0};
            std::vector<std::thread> workers;
            // Eight threads with 250 rounds each make 2000 opens. The count of users keeps falling
            // to zero and rising again, which is where an add and a delete can cross.
            for (int t = 0; t < 8; ++t)
                workers.emplace_back([&] {
                    for (int i = 0; i < 250; ++i) {
                        TCPsocket s{};
                        if (TCPsocketOpenPlain(&s, "127.0.0.1", port, 5.0, nullptr, nullptr) != 0) {
                            failedOpens++;
                            continue;
                        }
                        // Counted here and checked after the joins, so the threads share nothing
                        // but atomic counters. An open that succeeded without its share of the
                        // route shows up only in this flag.
                        if (s.routeFlag != 1)
                            withoutRoute++;
                        if (TCPsocketClose(&s) != 0)
                            failedCloses++;
                    }
                });
            for (auto &w : workers)
                w.join();
            // Set after the workers are joined, since they need the acceptor to keep draining the
            // backlog until their last open.
            stop = true;
            acceptor.join();
            LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
            EXPECT_EQ(failedOpens.load(), 0);
            EXPECT_EQ(withoutRoute.load(), 0);
            EXPECT_EQ(failedCloses.load(), 0);
            EXPECT_FALSE(kernelHasRoute("127.0.0.1"));
            // An add that overtook an unfinished delete would meet the old route in the kernel, be
            // refused and leave this message.
            EXPECT_EQ(log.text().find("Failed to add route"), std::string::npos);
        },
        kSkipReason, std::chrono::seconds(100));
}

TEST(SocketRouteTest, NoLocalInterfaceMeansNoRoute)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(1, "");
            auto peers = listeners(1);
            TCPsocket s{};
            ASSERT_EQ(TCPsocketOpenPlain(&s, "127.0.0.1", peers[0]->port(), 5.0, nullptr, nullptr), 0);
            EXPECT_EQ(s.routeFlag, 0);
            // The record's own copy stays zero when no bind was asked for; it is not filled with
            // the source the system chose.
            EXPECT_EQ(s.local.sin_addr.s_addr, 0u);
            EXPECT_FALSE(kernelHasRoute("127.0.0.1"));
            EXPECT_EQ(TCPsocketClose(&s), 0);
        },
        kSkipReason);
}

// The host name resolves to 127.0.0.9 here: an unconfigured connection must
// not be bound to it, but keep the source the system picks.
TEST(SocketRouteTest, TheHostNameAddressIsNotBound)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            auto peers = listeners(1);
            for (const char *ipAddress : {"", "0.0.0.0"}) {
                SCOPED_TRACE(ipAddress);
                setAddressProperties(0, ipAddress);
                TCPsocket s{};
                ASSERT_EQ(TCPsocketOpenPlain(&s, "127.0.0.1", peers[0]->port(), 5.0, nullptr, nullptr), 0);
                EXPECT_EQ(localAddressOf(s.fd), "127.0.0.1");
                EXPECT_EQ(s.local.sin_addr.s_addr, 0u);
                EXPECT_EQ(TCPsocketClose(&s), 0);
            }
            setAddressProperties(0, "");
            char *own = localHostAddress();
            ASSERT_NE(own, nullptr);
            EXPECT_STREQ(own, "127.0.0.9");
            free(own);
        },
        kSkipReason);
}

TEST(SocketRouteTest, NameLookups)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(0, "");
            EXPECT_EQ(resolveHost("localhost"), addressOf("127.0.0.1"));
            EXPECT_NE(logText().find("localhost: Looking up database entry ..."), std::string::npos);
            // An answer far larger than a fixed work area.
            EXPECT_EQ(resolveHost("bigname"), addressOf("127.0.0.8"));
            // The last of the 150 aliases, at the far end of the line, so it is found only if the
            // whole entry was read.
            EXPECT_EQ(resolveHost("alias-number-149.example.test"), addressOf("127.0.0.8"));

            // Cleared so that the EINVAL below must come from this call. The return value 0 is the
            // sign of failure.
            errno = 0;
            EXPECT_EQ(resolveHost("no-such-host.invalid"), 0u);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_NE(logText().find("no-such-host.invalid: Unable to locate host entry"), std::string::npos);

            TCPsocket s{};
            // Neither a real time nor the -1 that marks a step not completed, so a value left
            // unwritten would be noticed.
            long double lookup = -5, connectTime = -5;
            errno = 0;
            EXPECT_EQ(TCPsocketOpen(&s, "no-such-host.invalid", 80, 5.0, &lookup, &connectTime, nullptr), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(lookup, -1);
            EXPECT_EQ(connectTime, -1);
            EXPECT_EQ(s.fd, 0);

            auto peers = listeners(1);
            // The port is the listener's, but the address is not, so the name is found and the
            // connect is refused. That is why lookup now holds a real time of zero or more, unlike
            // in the failed lookup above.
            ASSERT_EQ(TCPsocketOpen(&s, "bigname", peers[0]->port(), 5.0, &lookup, &connectTime, nullptr), -1)
                << "bigname is 127.0.0.8, where nothing listens";
            EXPECT_EQ(errno, ECONNREFUSED);
            EXPECT_GE(lookup, 0);
        },
        kSkipReason);
}

// A name server on the namespace's loopback that answers every A query with
// 127.0.0.1 after `delay`; it stops after `life`.
class SlowNameServer {
public:
    SlowNameServer(std::chrono::milliseconds delay, std::chrono::seconds life)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Done before the thread starts, so ready_ is settled when serve reads it, and queries
        // sent after the constructor returns already find a bound socket. If the bind fails, serve
        // ends at once.
        ready_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        thread_ = std::thread([this, delay, life] { serve(delay, life); });
    }
    ~SlowNameServer()
    {
        // The order matters: the thread must see stop_ and be joined before the descriptor is
        // closed, or it could still poll or answer on it. The wait is up to one poll of 100 ms, or
        // the rest of a delay already begun.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ready() const { return ready_; }

private:
    void serve(std::chrono::milliseconds delay, std::chrono::seconds life)
    {
        const auto end = std::chrono::steady_clock::now() + life;
        while (ready_ && !stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            // Shorter than a DNS header, so the fixed positions written below would not all exist
            // in the reply.
            if (n < 12)
                continue;
            // Sleeps in the serving thread, so queries are answered one at a time and later ones
            // wait longer than the delay.
            std::this_thread::sleep_for(delay);
            // Header with the query's id, "response, recursion available",
            // one question (copied) and one answer pointing at its name.
            std::string reply(reinterpret_cast<char *>(query), size_t(n));
            // The first two bytes are left as received, because a resolver drops a reply whose id
            // does not match its query.
            reply[2] = char(0x81);
            reply[3] = char(0x80);
            reply[6] = 0;
            reply[7] = 1;
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            // The sixteen bytes follow the copied question, and the last four are the address
            // 127.0.0.1.
            reply.append(reinterpret_cast<const char *>(answer), sizeof(answer));
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
        }
    }

    int fd_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SocketRouteTest, ALookupOverTheLimitTimesOut)
{
    runInChild(
        [] {
            if (!enterPrivateNetwork())
                return;
            setAddressProperties(0, "");
            // The 700 ms lie between the 0.25 s limit given to the open and the 1 s timeout in
            // resolv.conf. The resolver would still get its answer, so the failure below comes
            // from the limit itself.
            SlowNameServer server(std::chrono::milliseconds(700), std::chrono::seconds(5));
            ASSERT_TRUE(server.ready()) << strerror(errno);
            TCPsocket s{};
            long double lookup = -5, connectTime = -5;
            errno = 0;
            EXPECT_EQ(TCPsocketOpen(&s, "slowhost.test", 80, 0.25, &lookup, &connectTime, nullptr), -1);
            EXPECT_EQ(errno, ETIMEDOUT);
            // Exactly the limit is reported, not the measured wait, which could be nearer to 0.7.
            EXPECT_NEAR(double(lookup), 0.25, 1e-9) << "the lookup time is the limit";
            EXPECT_EQ(connectTime, -1);
            EXPECT_EQ(s.fd, 0);
        },
        kSkipReason);
}

} // namespace
