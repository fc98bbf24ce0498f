// Start and end of the IPDR mapping: enrichment, parse, check and build.
#include <cerrno>
#include <cstring>
#include <string>

#include "LumoZepMsg.h"
#include "readers.h"
#include "enrichment.h"
#include "ipdr_mapping_internal.h"

// Starts and stops the mapping. A full start runs the enrichment hook, then reads the record file
// into the shared mapping table and builds the templates, and gives up at the first stage that
// fails; the parse-only pair leaves enrichment out. Both starts clear the failure cause and end in
// the same parse-and-build step, which releases older templates first. A failed stage leaves one
// text behind for the caller to fetch. The state is global, so a new parse replaces the table of
// the one before.
int gMappingFlushTokens = 0;

namespace {
// Every enrichment rule, in order, on one token set.
void EnrichAll(name_value_pair_container *tokens) { enrich(-998, tokens); }
} // namespace

namespace vexo::mapping {
message_container gMappingMessageContainer;
mapping_enrichment_apply_fn gEnrichmentApply = EnrichAll;
} // namespace vexo::mapping

namespace {

// These hooks can be replaced through ipdr_mapping_set_enrichment; a null init or finalise hook is
// skipped.
mapping_enrichment_init_fn gEnrichmentInit = initialise_enrichment_rules_no_context;
mapping_enrichment_finalise_fn gEnrichmentFinalise = finialise_enrichment_rules;

// What made the last start fail, for the caller to repeat.
std::string gFailureCause;

// Keeps the cause of a failed step: the record file's first refusal when
// there was one, else the Error line the step logged last.
void NoteFailure(const char *refusal)
{
    if (refusal != nullptr && *refusal != '\0') {
        gFailureCause = refusal;
        return;
    }
    // The fallback takes the newest Error line, so a caller must come here before it logs a
    // summary Error of its own, or the summary would be kept instead of the cause.
    char last[512] = "";
    LumoZepMsgLastError(last, sizeof last);
    gFailureCause = last;
}

// Record files come from configuration: a path that climbs out of its
// folder ("..") is refused.
bool PathClimbs(const char *path)
{
    std::string text = path;
    size_t start = 0;
    // Looks at one path component at a time: "a/../b" gives "a" and then "..", which is refused,
    // while "a..b/c" passes because neither component is exactly two dots.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

// Parse, check and build; the log lines carry `step` ("initialising" or
// "initialise_ipdr_mapping_parse_only").
int ParseAndBuild(const char *path, const char *step, bool plainStepNames)
{
    using namespace vexo::mapping;
    const std::string prefix = std::string("MAPPING - ") + step + " - ";
    if (plainStepNames)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%sPARSE", prefix.c_str());
    // Must come before the parse: PrepareSlot zeroes each slot it fills, and a template pointer
    // still held there would be lost without being freed.
    ReleaseTemplates(); // templates of an earlier start
    ResetTable();
    if (path == nullptr || *path == '\0' || PathClimbs(path)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%sPARSE - refused mapping file %s", prefix.c_str(),
                      path != nullptr ? path : "");
        NoteFailure(nullptr);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%sPARSE - mapping file %s", prefix.c_str(), path);
    gMappingFilePath = path;
    if (pull_records_from_file(path, _mapping_record_handler, _mapping_error_handler) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%sPARSE - unable to read mapping file %s - %s", prefix.c_str(), path,
                      std::strerror(errno));
        NoteFailure(nullptr);
        gInitialiseMappingOK = 1;
    }
    if (gInitialiseMappingOK != 0) {
        // A read failure has stored its cause just above; a refusal found by the handlers has not,
        // so it is fetched here.
        if (gFailureCause.empty())
            NoteFailure(gFirstRefusal.c_str());
        LumoZepMsgLog(LumoZepMSG_ERROR, "%sPARSE - failed for mapping file %s", prefix.c_str(), path);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%sBUILD", prefix.c_str());
    if (BuildTemplates() != 0) {
        NoteFailure(gFirstRefusal.c_str());
        LumoZepMsgLog(LumoZepMSG_ERROR, "%sBUILD - failed", prefix.c_str());
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%sBUILD - succeeded", prefix.c_str());
    DumpMappings();
    return 0;
}

} // namespace

extern "C" {

// The pointer leads into a global string, so copy the text if it must outlive the next start. It
// is empty after a start that worked.
const char *ipdr_mapping_failure_cause(void)
{
    return gFailureCause.c_str();
}

void ipdr_mapping_set_enrichment(mapping_enrichment_init_fn init, mapping_enrichment_apply_fn apply,
                                 mapping_enrichment_finalise_fn finalise)
{
    gEnrichmentInit = init;
    vexo::mapping::gEnrichmentApply = apply;
    gEnrichmentFinalise = finalise;
}

int initialise_ipdr_mapping_no_context(module_props *props)
{
    using namespace vexo::mapping;
    // BuildOne uses this for a Period that is not a literal, so it has to be set before the build.
    // The parse-only start leaves it as it was.
    gDefaultPeriod = global_period;
    std::memset(&gMappingMessageContainer, 0, sizeof gMappingMessageContainer);
    gMappingMessageContainer.type = MESSAGE_TYPE_IPDR_WRITE;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - initialising");
    LumoZepMsgLog(LumoZepMSG_WARNING, "MAPPING - initialising - flushing tokens");
    gMappingFlushTokens = 1;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - initialising - ENRICHMENT");
    gFailureCause.clear();
    if (gEnrichmentInit != nullptr && gEnrichmentInit(props) != 0) {
        // enrichment_rules_refusal speaks for the built-in rules only; with another init hook the
        // cause is the last Error line.
        NoteFailure(gEnrichmentInit == initialise_enrichment_rules_no_context ? enrichment_rules_refusal() : nullptr);
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - initialising - ENRICHMENT - failed");
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - initialising - ENRICHMENT - ok");
    return ParseAndBuild(props != nullptr ? props->rgchMappingfile : nullptr, "initialising", true);
}

int initialise_ipdr_mapping_parse_only(const char *path)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - initialise_ipdr_mapping_parse_only");
    gFailureCause.clear();
    return ParseAndBuild(path, "initialise_ipdr_mapping_parse_only", false);
}

void finalise_ipdr_mapping(void)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - finalising");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - finalising - ENRICHMENT");
    if (gEnrichmentFinalise != nullptr)
        gEnrichmentFinalise();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - finalising - MAPPINGS");
    vexo::mapping::ReleaseTemplates();
}

void finalise_ipdr_mapping_parse_only(void)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - finalise_ipdr_mapping_parse_only");
    // The parse-only start never ran the enrichment init hook, so its finalise hook is not called
    // here either.
    vexo::mapping::ReleaseTemplates();
}

} // extern "C"
