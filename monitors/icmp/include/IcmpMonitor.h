/*
 * The ICMP monitor program, pqa_m_icmp: its properties, the raw socket
 * set-up of both modes, the sending and receiving threads, the daemon run
 * loop with its configuration thread, and the one-shot test.
 *
 * Daemon mode: every active icmpelement of the configured profiles is a
 * host; one sending thread paces the echo requests of all hosts over one
 * raw socket (PingsPerSec), one receiving thread queues what the socket
 * reads, the main thread matches replies and sweeps timeouts, and a
 * configuration thread rereads changed profiles. Results go to the bridge as
 * "icmp" events. SIGTERM ends it with "Going Down ..." and exit status 1.
 *
 * One-shot mode (-transx): two lines on standard input (the 11-token query
 * and the service-level rules), one poll, result lines on standard output,
 * exit status 0; 1 with the three failure lines when the query cannot be
 * parsed or the socket cannot be set up.
 *
 * Privileges: raw ICMP sockets need root (the program checks the effective
 * user twice: before and after switching to UserID/GroupID).
 */
#ifndef LUMO_ICMP_MONITOR_H
#define LUMO_ICMP_MONITOR_H

#include <netinet/in.h>

#include <string>
#include <vector>

#include "IcmpEngine.h"
#include "IcmpProfile.h"
#include "LumoMonitor.h"
#include "Scheduler.h"

/* The program's main body (run inside daemonMain). Exit status: 1, except 0
 * after a completed one-shot test. */
int icmpMain(MonitorContext *context, int argc, char **argv);

/* ---- Socket set-up (both return 0, or -1 after logging why) ---- */

/* Daemon: socket, local address (IpAddress, "nobind", or this machine's
 * name; never a 127.0.0.x address), non-blocking, buffers, then the
 * configuration thread (allProfiles) and the receiving thread, and the
 * identifier. */
int icmpDaemonSocketSetup(IcmpEngine &engine, int allProfiles);
/* One-shot: socket, receive buffer, optional bind, the receiving thread and
 * an identifier seeded from the time and the process id. */
int icmpOneShotSocketSetup(IcmpEngine &engine);
/*
 * icmpOpenRawSocket - opens the raw ICMP socket early, on the main thread
 * before any other thread exists, so that the process can then give up
 * every capability but the network ones (icmpKeepNetworkCapabilities; the
 * process keeps its user). The set-ups use the socket opened here. 0, or -1
 * after logging why (the set-up then reports the failure).
 */
int icmpOpenRawSocket(IcmpEngine &engine);
/* Keeps only CAP_NET_RAW (and CAP_NET_ADMIN when `routes`) in every set,
 * for the calling thread and the threads it starts later. 0 or -1. */
int icmpKeepNetworkCapabilities(int routes);
/* Whether the process may open the raw socket: root, or a user that holds
 * CAP_NET_RAW (given by the service manager). */
int icmpMayOpenRawSocket();
/* Closes the socket after the threads have stopped. */
void icmpSocketClose(IcmpEngine &engine);

/* The local address to bind for IpAddress `text` (null or "": this
 * machine's name; "nobind": 0.0.0.0; a dotted address: itself); -1 when it
 * cannot be found. `invalid` receives 1 for a text that is none of these. */
int icmpLocalAddress(const char *text, in_addr_t *address, int *invalid);

/* ---- Threads ---- */

/* Starts and stops (bounded) the receiving and sending threads. Stopping
 * waits up to `seconds` for the thread to report it has stopped; 0 when it
 * did, -1 when it is still running (it is then left detached). */
int startReceivingThread(IcmpEngine &engine);
int stopReceivingThread(IcmpEngine &engine, int seconds);
int startSendingThread(IcmpEngine &engine);
int joinSendingThread(IcmpEngine &engine, int seconds);
/* The receiving thread's loop (runs until engineUsable is cleared or the
 * stop flag is set). */
void receivingThread(IcmpEngine &engine);
/* The sending thread's loop. */
void sendingThread(IcmpEngine &engine);

/* ---- Daemon run ---- */

/* One configuration file and its host entries. */
struct IcmpConfigFile {
    std::string profile;
    std::string path;
    FileStamp stamp {}; /* zero: never read */
    IcmpHostList hosts;
};

/* The configuration-file list (written only by the configuration thread,
 * under icmpConfigMutex). */
std::vector<IcmpConfigFile> &icmpConfigFiles();
std::recursive_mutex &icmpConfigMutex();

/* Profile / ConfigFile into the list, then the run. 1 after a normal run,
 * 0 when there is no configuration or the run failed. */
int getIcmpEvents(void);
/* 0 after a normal stop, -1 when the socket set-up failed. */
int runIcmpPolls(IcmpEngine &engine, int allProfiles);
/* Replies and timeouts while the sending thread runs. 0. */
int processReplyLoop(IcmpEngine &engine);
/* Rebuilds hostTable from every file's entries (at most 65535). The
 * number of hosts. Caller holds the configuration mutex. */
int rebuildHostTable(IcmpEngine &engine);
/* The run loop's rebuild after a change: under the configuration mutex,
 * rebuildHostTable, configChanged cleared and, with hosts, hostCount and
 * acceptReplies set before the mutex is released, so that a check never
 * frees an entry of the new table: it waits until the run loop clears
 * acceptReplies after the table's last poll. The number of hosts. */
int takeNewHostTable(IcmpEngine &engine);
/* One check of every file: reread changed ones, drop removed ones. */
void icmpCheckConfigFiles(IcmpEngine &engine);
/* Reads one file's entries and keeps the valid ones in place of those read
 * before (an entry read again with the same tokens keeps the note that its
 * failed lookup was said). 0, or -1 when it cannot be opened (the caller
 * drops it). */
int readIcmpConfigFile(IcmpConfigFile &file);
int countQueries(void);
void icmpSchedulerThread(IcmpEngine &engine, int allProfiles);
int startConfigThread(IcmpEngine &engine, int allProfiles);
int stopConfigThread(IcmpEngine &engine, int seconds);

/* ---- One-shot ---- */

/* One poll of `query` on the main thread. 0 when the poll ran (its result
 * is written), -1 on a set-up failure. */
int pingHost(IcmpEngine &engine, icmpQuery *query);
/* Host route over the local IpAddress for the one-shot poll (AddRoute).
 * Returns 1 when a route was added (remove it with removeHostRoute). */
int addHostRoute(int socket, in_addr_t host, in_addr_t *local);
int removeHostRoute(int socket, in_addr_t host, in_addr_t local);

/*
 * The stop signals and the one-shot route on every exit path.
 * icmpCatchStopSignals, the program's first step, makes SIGINT, SIGTERM and
 * SIGQUIT set the stop flag and remove an added one-shot route at once.
 * icmpOneShotStopsAtOnce, once the arguments say the test is one-shot (and
 * before standard input is read): from then on a signal writes the three
 * result lines "ICMP echo failed - Stopped by a signal" and exits with
 * status 1 at once; a signal that came earlier does so right here.
 * icmpOneShotPollStarts, as the poll starts: from then on the first signal
 * ends the poll (whose end writes the lines) and a second exits with status
 * 1, writing the lines first unless they are being written already.
 * Around SIOCADDRT: icmpRouteArm (with the SIOCDELRT entry) before it,
 * icmpRouteAdded after it succeeded (0 when a signal came meanwhile: the
 * caller removes the route itself); icmpRouteTake when the poll ends: 1 when
 * the caller must remove the route, 0 when a signal has done so.
 */
struct rtentry;
int icmpCatchStopSignals();
void icmpOneShotStopsAtOnce();
void icmpOneShotPollStarts();
void icmpRouteArm(int socket, const struct rtentry &removal);
int icmpRouteAdded();
int icmpRouteTake();
/* icmpClaimOneShotOutput - called before one-shot result lines are
 * written: returns once the caller may write them. Should a signal have
 * written its own lines first, it waits (bounded) for the handler to end
 * the process, so the lines never come out twice or cut off. Outside a
 * one-shot test it returns at once. */
void icmpClaimOneShotOutput();

#endif
