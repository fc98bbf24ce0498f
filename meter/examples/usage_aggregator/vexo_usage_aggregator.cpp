/*
 * vexo_usage_aggregator: follows a growing file of token lines, maps each
 * line to IPDR records with the mapping templates of a record file,
 * aggregates the records per period and publishes each period's aggregated
 * records (message type 3) on the bus through the Rendezvous writer.
 *
 *   vexo_usage_aggregator [-grace S] [-tick S] [-status S] [-debug] PROPS INPUT
 *
 *   PROPS   module properties: "Mapping.File" (the record file), "Name",
 *           "TibRv.Daemon" ("tcp:HOST:PORT" of the bus server)
 *   INPUT   the token-line file ("time=SECONDS name=value ...", one event a
 *           line; see token_line.h). Lines without a time token, blank
 *           lines and malformed tokens are logged and skipped.
 *   -tick   seconds between expire ticks (1); -status between status ticks
 *           (60); -grace how late data may arrive after its period, in
 *           seconds (60); -debug logs at debug level.
 *   LUMO_HOME names the var directory of the files below.
 * Stops on SIGTERM or SIGINT; exit status 0, 1 on a failure (start-up,
 * a period that could not be published, a resume file that could not be
 * written), 2 for bad usage.
 *
 * Periods follow the data time of the lines (the "time" token), not the
 * clock: a period is complete, reaped and published when the first line of
 * a later period arrives, or when its expire countdown ((grace + tick +
 * rest of the period) expire ticks after its last line) runs out. Every
 * mapping of the record file must have the same Period, above 0. Lines of
 * the open period may come in any time order. A line of a period that was
 * published already (late, or read again after a crash), or of a period
 * before the open one, is discarded with a warning and counted in the stop
 * summary, so a period goes out once.
 *
 * Files in the var directory (INPUT's "/" and "\" become "_"):
 *   track<INPUT>   "<inode> <position>": the first line that is not yet in
 *                  a published period.
 *   state<INPUT>   "<end of the last published period> <records published> "
 *                  (the state store).
 * No pool file is kept: the lines of the open period are in INPUT itself,
 * and are read again from the saved position after a restart; the pool is
 * rebuilt from them exactly. (A pool file would have to change with the
 * position at every line, in one atomic step with it.)
 *
 * Order that makes a restart exact, on the one thread that holds the reader
 * lock (every line, tick and publication runs under it):
 *   1. a line of a later period arrives (or the countdown runs out); the
 *      aggregator reaps the period and each aggregated record is sent; each
 *      send returns only once the bus server has confirmed it;
 *   2. the mark "published up to the end of that period" is saved;
 *   3. the position of that later line (the first line of the open period;
 *      after a countdown, the end of what was read) is saved.
 * A kill before 1 starts: nothing was marked; the period is rebuilt from its
 * lines and published after the restart. Between 2 and 3: the older
 * position reads the published period's lines again and the mark discards
 * them. After 3: the restart begins at the open period. So no period is
 * lost, and none is repeated, except by a kill inside the publication
 * itself: from the first send of a period until its mark is renamed into
 * place (the period's confirmed sends and one small file write). Such a kill
 * publishes the period again, whole, after the restart: the records already
 * sent arrive twice, with the same subject, TimeStamp, Sequence and values,
 * so a subscriber that must count them once keys on those. Saving the mark
 * before the sends would turn that repeat into a loss.
 * A stop (SIGTERM) publishes nothing of the open period: its lines are read
 * again at the next start. A send the bus refuses is tried again every
 * 250 ms until it goes or the program is stopped (then the period is
 * published again, whole, at the next start).
 * Lines of the open period that were in a file rotated away (renamed,
 * truncated) cannot be read again: a crash before that period is published
 * loses them (logged when the rotation is seen).
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "LumoZepMsg.h"
#include "aggregator.h"
#include "file_tracking.h"
#include "ipdr_mapping.h"
#include "message_multiplexer.h"
#include "meter_constants.h"
#include "module_props.h"
#include "readers.h"
#include "resume_point.h"
#include "rv_writer.h"
#include "token_line.h"

namespace {

constexpr const char *kTimeToken = "time";
constexpr int kLineSize = 8192;
constexpr int kResendPauseMs = 250;
constexpr int kIdlePauseMs = 50;

volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

// Everything below is used under mediator_sub_reader_lock only (the reader
// thread, the ticker's dispatches, and the main thread once both ended).
struct Aggregator {
    file_tracking input{};
    ResumePoint resume;
    name_value_pair_container tokens{};
    int source = 0;
    off_t line_start = 0;  // start of the line being dispatched
    off_t held_from = -1;  // first line in an unpublished pool, or -1
    bool finalising = false;
    bool failed = false;
    long late_records = 0;
    long bad_lines = 0;
    time_t open_start = -1; // start of the latest period a record went to
};
Aggregator state;
std::atomic<bool> reader_ended{false};

// The position to resume from: the first held line, else all that was read.
off_t resume_position() { return state.held_from >= 0 ? state.held_from : state.input.bytes_read; }

void save_resume_point()
{
    if (!state.resume.pending() || state.failed)
        return;
    if (!state.resume.save(&state.input, resume_position()))
        state.failed = true;
}

// Type 2: a mapped record goes to its period's pool unless that period was
// published already. A record earlier than the latest one of the open
// period still belongs to it; one of a period before the open one that never
// had a record cannot be published any more. Both discards are counted.
void gate_mapped_record(message_container *message)
{
    const ipdr_header *header = message->ipdr->header;
    const time_t period = header->Period;
    const time_t start = header->TimeStamp / period * period;
    const time_t end = start + period;
    if (state.resume.published(end)) {
        ++state.late_records;
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "USAGE AGGREGATOR - record of the period ending %ld, published already - discarded",
                      static_cast<long>(end));
        return;
    }
    if (start < state.open_start) {
        ++state.late_records;
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "USAGE AGGREGATOR - record of the period ending %ld, before the open period - discarded",
                      static_cast<long>(end));
        return;
    }
    state.open_start = start;
    aggregator_handle_ipdr_message(message);
    if (state.held_from < 0)
        state.held_from = state.line_start;
}

// Type 3: one aggregated record of a reaped period goes on the bus.
void publish_aggregate(message_container *message)
{
    ipdr_record *record = message->ipdr;
    if (state.finalising) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "USAGE AGGREGATOR - open period kept for the next start, not published");
        return;
    }
    if (state.failed)
        return;
    int result;
    while ((result = _writeRVIpdrRecord(record)) == RV_WRITE_NOT_SENT) {
        if (time_to_stop != 0 || stop_requested != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "USAGE AGGREGATOR - stopped before the bus took the period at %ld - it is published "
                          "at the next start",
                          static_cast<long>(record->header->TimeStamp));
            state.failed = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kResendPauseMs));
    }
    // A record that can never be built (RV_WRITE_DROPPED) is counted by the
    // writer; offering it again would stop every later period.
    state.resume.note_published(record->header->TimeStamp + record->header->Period);
    state.held_from = -1;
}

// Type 4: the countdown may reap a period whose source went quiet.
void expire_tick(message_container *message)
{
    aggregator_handle_expire_message(message);
    save_resume_point();
}

void handle_line(const char *line)
{
    time_t data_time = 0;
    std::string error;
    if (token_line_parse(line, kTimeToken, &state.tokens, &data_time, &error) != 0) {
        clean_name_value_pair(&state.tokens);
        ++state.bad_lines;
        LumoZepMsgLog(LumoZepMSG_WARNING, "USAGE AGGREGATOR - line at %lld skipped: %s",
                      static_cast<long long>(state.line_start), error.c_str());
        return;
    }
    message_container message{data_time, MESSAGE_TYPE_TOKENS, state.source, &state.tokens, nullptr};
    reader_message_handler(&message);
    save_resume_point();
}

void *read_input(void *)
{
    static char line[kLineSize];
    bool skipping = false; // inside a line longer than the buffer
    while (time_to_stop == 0) {
        LumoMutexLock(mediator_sub_reader_lock);
        const bool was_open = state.input.handle != nullptr;
        int result = file_tracking_get_line(&state.input, line, sizeof line);
        if (result == 0) {
            size_t length = std::strlen(line);
            bool whole = length > 0 && line[length - 1] == '\n';
            state.line_start = state.input.bytes_read - static_cast<off_t>(length);
            if (skipping || !whole) {
                if (!skipping) {
                    ++state.bad_lines;
                    LumoZepMsgLog(LumoZepMSG_WARNING, "USAGE AGGREGATOR - line at %lld longer than %d characters skipped",
                                  static_cast<long long>(state.line_start), kLineSize - 1);
                }
                skipping = !whole;
            } else {
                handle_line(line);
            }
        } else if (was_open && state.input.handle == nullptr && state.held_from >= 0) {
            // The file was rotated or truncated: the held lines cannot be read
            // again; the new file's lines are, from its start.
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "USAGE AGGREGATOR - input rotated while a period was open - its earlier lines are not "
                          "read again after a crash");
            state.held_from = 0;
        }
        const bool stop = state.failed;
        LumoMutexUnlock(mediator_sub_reader_lock);
        if (stop)
            break;
        if (result != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePauseMs));
    }
    reader_ended = true;
    return nullptr;
}

// Every mapping must put its records in one period above 0, so one position
// tells where the open period starts.
bool one_period(time_t *period)
{
    if (gNumIpdrRecordMappings == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "USAGE AGGREGATOR - the record file has no mapping");
        return false;
    }
    *period = gMappings[0].mapped_record->header->Period;
    for (int i = 0; i < gNumIpdrRecordMappings; ++i) {
        time_t p = gMappings[i].mapped_record->header->Period;
        if (p <= 0 || p != *period) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "USAGE AGGREGATOR - mapping %d has Period %ld: every mapping needs the same Period above 0",
                          i, static_cast<long>(p));
            return false;
        }
    }
    return true;
}

bool positive_option(const char *name, const char *text, int *value)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v <= 0 || v > 86400 * 366) {
        std::fprintf(stderr, "vexo_usage_aggregator: %s needs a number of seconds above 0, not \"%s\"\n", name, text);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: vexo_usage_aggregator [-grace S] [-tick S] [-status S] [-debug] PROPS INPUT\n");
    return 2;
}

struct Settings {
    int grace = 60;
    int tick = 1;
    int status = 60;
    int level = LumoZepMSG_INFO;
    const char *props = nullptr;
    const char *input = nullptr;
};

bool parse_arguments(int argc, char **argv, Settings *s)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string option = argv[i];
        if (option == "-debug") {
            s->level = LumoZepMSG_DEBUG;
            continue;
        }
        int *target = option == "-grace" ? &s->grace : option == "-tick" ? &s->tick : option == "-status" ? &s->status : nullptr;
        if (target == nullptr || i + 1 >= argc)
            return false;
        if (!positive_option(argv[i], argv[i + 1], target))
            return false;
        ++i;
    }
    if (argc - i != 2)
        return false;
    s->props = argv[i];
    s->input = argv[i + 1];
    return true;
}

// Registers the road: tokens -> mapping -> gate -> aggregator -> bus.
void register_handlers()
{
    message_multiplexer_initialise();
    message_multiplexer_register_callback(MESSAGE_TYPE_TOKENS, mapping_process_tokens_message);
    message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, gate_mapped_record);
    message_multiplexer_register_callback(MESSAGE_TYPE_AGGREGATED, publish_aggregate);
    message_multiplexer_register_callback(MESSAGE_TYPE_EXPIRE, expire_tick);
    message_multiplexer_register_callback(MESSAGE_TYPE_STATUS, aggregator_handle_status_message);
}

} // namespace

int main(int argc, char **argv)
{
    Settings settings;
    if (!parse_arguments(argc, argv, &settings))
        return usage();
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    LumoZepMsgSetLevel(settings.level);

    initialise_meter_constants("vexo_usage_aggregator", "vexo_usage_aggregator", "local");
    module_props props{};
    props.rgchMessagelevel = settings.level;
    if (initialise_module_props_from_file(&props, settings.props) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "USAGE AGGREGATOR - cannot read the properties %s", settings.props);
        return 1;
    }
    global_tick_period = settings.tick;
    global_period = settings.status;
    global_grace_period = settings.grace;
    gCache = 1; // a reaped period's records are freed: keys do not pile up
    gHashTableSize = 101;
    // Lines of the open period may come out of time order; the gate above
    // keeps those of earlier periods out, so the pool never drops one.
    gStopBadTimeStamps = 0;
    gTimeStampInternal = 0; // the data time of each line
    global_current_time = std::time(nullptr);

    time_t period = 0;
    if (initialise_ipdr_mapping_no_context(&props) != 0 || !one_period(&period)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "USAGE AGGREGATOR - cannot use the record file %s", props.rgchMappingfile);
        finalise_ipdr_mapping();
        return 1;
    }
    if (initialiseRVWriter_no_context(&props) != 0) {
        finalise_ipdr_mapping();
        return 1;
    }
    int status = 0;
    if (aggregator_initialise(nullptr) != 0 || readers_initialise() != 0 ||
        initialise_name_value_pair_container(&state.tokens) != 0 || !state.resume.load(settings.input)) {
        status = 1;
    } else {
        initialise_file_tracking(&state.input, settings.input);
        file_tracking_set_startpos(&state.input, 0); // a new input is read from its first line
        register_handlers();
        state.source = reader_get_handle();
        LumoZepMsgLog(LumoZepMSG_INFO, "USAGE AGGREGATOR - following %s in periods of %ld s", settings.input,
                      static_cast<long>(period));
        if (ticker_start() != 0 || start_thread("usage reader", read_input, nullptr, &source_reader_finished) != 0)
            status = 1;
        while (status == 0 && stop_requested == 0 && !reader_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (finalise_readers() != 0) {
            // A thread still runs: leave everything to the process exit.
            LumoZepMsgLog(LumoZepMSG_ERROR, "USAGE AGGREGATOR - readers did not stop");
            std::_Exit(1);
        }
        if (state.failed)
            status = 1;
        // The open period stays unpublished: its lines are read again from the
        // saved position, which must not move to where reading stopped.
        state.finalising = true;
        file_tracking_set_postrack(&state.input, 1);
        finalise_file_tracking(&state.input);
        LumoZepMsgLog(LumoZepMSG_INFO,
                      "USAGE AGGREGATOR - stopped: %ld records published in all, %ld late records and %ld bad lines "
                      "discarded in this run",
                      state.resume.published_records(), state.late_records, state.bad_lines);
    }
    state.finalising = true;
    aggregator_finalise();
    finalise_name_value_pair_container(&state.tokens);
    message_multiplexer_finalise();
    finaliseRVWriter();
    finalise_ipdr_mapping();
    return status;
}
