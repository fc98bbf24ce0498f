// pqa_m_icmp: start-up, the two root checks, daemon mode and the one-shot
// test.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dvc.h"
#include "IcmpLog.h"
#include "IcmpMonitor.h"
#include "IcmpProperties.h"
#include "IcmpResult.h"
#include "LumoBridgeLink.h"
#include "LumoMonitor.h"
#include "LumoSocket.h"
#include "LumoStatus.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"
#include "PropertyTable.h"
#include "Transaction.h"

namespace {

constexpr const char *kDatalogFormat =
    "$lookupTime (seconds)|$averageRTT (seconds)|$minRTT (seconds)|$maxRTT (seconds)|$respondPercent (percentage)";
constexpr size_t kOneShotLineMax = 1024;

const PropertyTableRow kIcmpProperties[] = {
    {"SocketBufferSize", LumoZepTYPE_INT, "32", "-socketbuffersize",
     "The size of the receiving buffer on the socket in KB", PROPERTY_ARG_OPTION, nullptr},
    {"PingsPerSec", LumoZepTYPE_INT, "100", "-pingspersec",
     "The number of pings we attempt to send per second. (Default is 100)", PROPERTY_ARG_OPTION, nullptr},
    {"MaxPacketSize", LumoZepTYPE_INT, "64", "-maxpacketsize", "Maximum ICMP packet size (bytes)",
     PROPERTY_ARG_OPTION, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

void IcmpTransxDefaults()
{
    setTransxDefaults();
    if (LumoZepPropSetValue("SocketBufferSize", 32) != LumoZepOK)
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to set default value for property %s - %s", "SocketBufferSize", "set failed");
    if (LumoZepPropSetValue("PingsPerSec", 1) != LumoZepOK)
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to set default value for property %s - %s", "PingsPerSec", "set failed");
}

// The one-shot test is run by icmpMain itself; this only marks that the
// monitor has a transaction mode.
int NoFrameworkTransaction() { return 0; }

const MonitorDefinition kDefinition = {
    "icmp", "ICMP", kIcmpProperties, kDatalogFormat, nullptr, nullptr, nullptr, NoFrameworkTransaction,
    IcmpTransxDefaults,
};

// A start that failed leaves "pqa_m_icmp: Monitor start failed - " and its
// cause on standard error, which a service manager keeps. Once the log is a
// file the framework's line says it (the last Error line, once; a step of
// this body that logged none gives its message to the log first). Before
// that (a properties file that cannot be read), the cause is the Error line
// just written to standard error, or this body's message.
void SayStartFailed(const char *message)
{
    FILE *log = LumoZepMsgGetStream();
    if (log != nullptr && log != stderr) {
        if (LumoZepMsgLastError(nullptr, 0) == 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s", message);
        reportStartFailure();
        return;
    }
    char cause[1024];
    if (LumoZepMsgLastError(cause, sizeof cause) == 0)
        snprintf(cause, sizeof cause, "%s", message);
    fprintf(stderr, "%s: Monitor start failed - %s\n", program_invocation_short_name, cause);
    fflush(stderr);
}

// Staged exit: a message on standard error before the bridge link is up
// (with the start-failure line), else in the log; then the shutdown steps.
// Always 1.
int ExitMonitor(const char *message, bool shutdown)
{
    if (message != nullptr) {
        if (bridgeLinkIsStarted()) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s", message);
        } else {
            fprintf(stderr, "%s\n", message);
            SayStartFailed(message);
        }
    }
    if (shutdown)
        monitorShutdown();
    return 1;
}

// MaxPacketSize, checked to 28..4096.
void ReadMaxPacketSize()
{
    int size = 64;
    icmpReadInt("MaxPacketSize", &size);
    if (size < ICMP_MIN_PACKET || size > ICMP_MAX_PACKET) {
        ICMP_LOG(LumoZepMSG_WARNING, "Setting MaxPacketSize to %d - Value %d is outside %d and %d", 64, size, 28, 4096);
        size = 64;
        LumoZepPropSetValue("MaxPacketSize", 64);
    }
    icmpLimits().maxPacketSize = size;
}

void WriteFailureLines(const char *reason)
{
    const char separator = TRANSX_FIELD_SEPARATOR;
    icmpClaimOneShotOutput();
    printf("totalTime%c999999\nserviceLevel%c3\nresultString%c%s\n", separator, separator, separator, reason);
    fflush(stdout);
}

// The one-shot test; never returns.
[[noreturn]] void RunOneShot()
{
    ICMP_LOG(LumoZepMSG_DEBUG, "Running in -transx mode");
    ICMP_LOG(LumoZepMSG_DEBUG, "Start of ICMP TRANSX");
    IcmpResultSettings &settings = icmpResultSettings();
    settings.transactionMode = 1;
    icmpReadInt("FullHostInfo", &settings.fullHostInfo);

    char *query = nullptr;
    char *rules = nullptr;
    const int queryRead = transxReadLine(stdin, kOneShotLineMax, &query);
    const int rulesRead = queryRead == TRANSX_LINE_OK ? transxReadLine(stdin, kOneShotLineMax, &rules) : TRANSX_LINE_END;
    icmpQuery *entry = allocQuery(nullptr);
    if (queryRead != TRANSX_LINE_OK || (rulesRead != TRANSX_LINE_OK && rulesRead != TRANSX_LINE_END) ||
        entry == nullptr) {
        ICMP_LOG(LumoZepMSG_ERROR, "Parse TRANSX Query FAILED!");
        icmpClaimOneShotOutput();
        transxWriteParseFailure();
        transxExit(1);
    }
    query[strcspn(query, "\r\n")] = '\0';
    ICMP_LOG(LumoZepMSG_DEBUG, "Got Q%sQ", query);
    entry->entryText = query;
    free(query);
    // A missing or empty rule line is a rule line without records: the
    // classification then says the data is corrupted, as in every monitor's
    // transaction mode.
    if (rules == nullptr)
        rules = strdup("");
    if (rules != nullptr) {
        rules[strcspn(rules, "\r\n")] = '\0';
        ICMP_LOG(LumoZepMSG_DEBUG, "Got Q%sQ", rules);
        entry->dvc = processDvcInfo(rules);
        free(rules);
    }
    if (parseIcmpEntry(entry) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Parse TRANSX Query FAILED!");
        icmpClaimOneShotOutput();
        transxWriteParseFailure();
        transxExit(1);
    }
    IcmpEngine &engine = icmpEngine();
    if (icmpOneShotSocketSetup(engine) != 0) {
        WriteFailureLines("ICMP echo failed - Unable to set up the ICMP socket");
        transxExit(1);
    }
    // From here a stop signal ends the poll (and removes its host route at
    // once); the poll's end writes the lines.
    icmpOneShotPollStarts();
    ICMP_LOG(LumoZepMSG_DEBUG, "Going for pingHost()");
    const int ran = pingHost(engine, entry);
    ICMP_LOG(LumoZepMSG_DEBUG, "Returned from pingHost()");
    ICMP_LOG(LumoZepMSG_DEBUG, "End of ICMP TRANSX");
    // The threads stop before the socket closes.
    engine.engineUsable = 0;
    stopReceivingThread(engine, 5);
    icmpSocketClose(engine);
    if (ran != 0) {
        WriteFailureLines("ICMP echo failed - Unable to start the poll");
        transxExit(1);
    }
    if (entry->inPoll.load() == POLL_RUNNING) { // a stop signal ended the poll before its result
        WriteFailureLines("ICMP echo failed - Stopped by a signal");
        transxExit(1);
    }
    transxExit(0);
}

} // namespace

int getIcmpEvents(void)
{
    std::string profile, configFile;
    if (!icmpReadString("Profile", &profile) || !icmpReadString("ConfigFile", &configFile))
        return 0;
    std::vector<std::string> paths, names;
    int allProfiles = 0;
    auto outOfMemory = [](const char *line) {
        ICMP_LOG(LumoZepMSG_ERROR, "%s", line);
        sendInternalAlert("Out of memory.", 4);
        return 0;
    };
    if (!configFile.empty()) {
        List words = splitWords(configFile.c_str());
        if (words == nullptr)
            return outOfMemory("Failed to generate list of configuration files from ConfigFile property - Out of memory");
        for (void *item = ListFirst(words); item != nullptr; item = ListNext(item)) {
            std::string word = static_cast<const char *>(item);
            std::string unescaped;
            for (size_t i = 0; i < word.size(); ++i) {
                if (word[i] == '^' && i + 1 < word.size())
                    ++i;
                unescaped += word[i];
            }
            paths.push_back(unescaped);
            names.emplace_back();
        }
        ListDestroy(words, ListFree, nullptr);
    } else if (profile.empty()) {
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to locate any configuration files - Either Profile or ConfigFile must be set");
        return 0;
    } else if (profile == "*") {
        ICMP_LOG(LumoZepMSG_INFO, "Using all profiles available in %s%cvdx%cprofiles%cactive%c", LumoZepGetCORVAHOME(),
                 '/', '/', '/', '/');
        allProfiles = 1;
    } else {
        List words = splitWords(profile.c_str());
        if (words == nullptr)
            return outOfMemory("Failed to generate list of profiles - Out of memory");
        List list = profilePaths(words);
        std::vector<std::string> profileNames;
        for (void *item = ListFirst(words); item != nullptr; item = ListNext(item))
            if (profileNameIsSafe(static_cast<const char *>(item)))
                profileNames.emplace_back(static_cast<const char *>(item));
        ListDestroy(words, ListFree, nullptr);
        if (list == nullptr)
            return outOfMemory("Failed to generate list of profiles - Out of memory");
        size_t index = 0;
        for (void *item = ListFirst(list); item != nullptr; item = ListNext(item), ++index) {
            paths.emplace_back(static_cast<const char *>(item));
            names.push_back(index < profileNames.size() ? profileNames[index] : std::string());
        }
        ListDestroy(list, ListFree, nullptr);
    }
    {
        std::lock_guard<std::recursive_mutex> hold(icmpConfigMutex());
        std::vector<IcmpConfigFile> &files = icmpConfigFiles();
        files.clear();
        for (size_t i = 0; i < paths.size(); ++i) {
            if (paths[i].size() > CONFIG_PATH_MAX) {
                ICMP_LOG(LumoZepMSG_ERROR, "Ignoring configuration file %s - Pathname too long", paths[i].c_str());
                continue;
            }
            IcmpConfigFile file;
            file.profile = names[i].substr(0, CONFIG_PROFILE_MAX);
            file.path = paths[i];
            files.push_back(std::move(file));
        }
    }
    const int result = runIcmpPolls(icmpEngine(), allProfiles);
    ICMP_LOG(LumoZepMSG_DEBUG, "Waiting for configuration thread to exit...");
    stopConfigThread(icmpEngine(), 10);
    return result == 0 ? 1 : 0;
}

int icmpMain(MonitorContext *context, int argc, char **argv)
{
    setMonitorDefinition(&kDefinition);
    if (monitorInitialise(context, "icmp", "ICMP") != 0)
        return ExitMonitor("Failed to initialise", false);
    if (!icmpMayOpenRawSocket())
        return ExitMonitor("This monitor requires root privileges to run", true);
    if (monitorProcessArguments(argc, argv) != 0)
        return ExitMonitor("Failed to process arguments", true);
    if (transactionMode == 1)
        icmpOneShotStopsAtOnce();
    if (!icmpMayOpenRawSocket())
        return ExitMonitor("This monitor requires root privileges to run", true);
    if (socketSupportInit() != 0)
        return ExitMonitor("Failed to create mutex", true);

    // The raw socket is opened before any thread starts; then only the
    // network capabilities stay (the route ones only for a one-shot test
    // with AddRoute).
    int addRoute = 0;
    if (transactionMode == 1)
        icmpReadInt("AddRoute", &addRoute);
    if (icmpOpenRawSocket(icmpEngine()) == 0)
        icmpKeepNetworkCapabilities(addRoute != 0);

    if (transactionMode == 1)
        RunOneShot();

    installSignalHandlers();
    ICMP_LOG(LumoZepMSG_INFO, "Connecting ...");
    if (connectToBridge() != 0) {
        reportStartFailure();
        bridgeConnectFailed = 1;
        // The link's own Error line (a queue that cannot be opened, a port
        // out of range) is the reason: nothing has tried to connect yet.
        return ExitMonitor(nullptr, true);
    }
    watchQueueId = getQueueID();

    int minPoll = 60;
    if (icmpReadInt("MinPoll", &minPoll) && minPoll < 0) {
        ICMP_LOG(LumoZepMSG_WARNING, "Using a value of 60 for property MinPoll - Value given is invalid");
        minPoll = 60;
    }
    icmpLimits().minPoll = minPoll;
    parseDatalogFormat(nullptr);
    ReadMaxPacketSize();
    IcmpResultSettings &settings = icmpResultSettings();
    settings.transactionMode = 0;
    icmpReadInt("FullHostInfo", &settings.fullHostInfo);
    icmpMonitorNames();

    sendWatchEvent("icmp", getQueueID(), 0, "Running ...");
    ICMP_LOG(LumoZepMSG_INFO, "Starting ...");
    if (getIcmpEvents() == 0) {
        reportStartFailure(); // with its cause, logged by the set-up
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to get events");
        sendWatchEvent("icmp", getQueueID(), 4, "Unable to get events");
    }
    socketSupportTerm();
    return ExitMonitor(nullptr, true);
}
