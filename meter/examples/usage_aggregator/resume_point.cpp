// The usage aggregator's resume point: published-period mark, then position.
#include "resume_point.h"

#include "LumoZepMsg.h"

// Keeps two marks in a state store and passes the input position to the file tracker. A successful
// load must come before save, which writes through the store that load sets up. note_published
// changes memory only, so its marks are lost unless save follows.
ResumePoint::~ResumePoint()
{
    if (loaded_)
        state_store_finalise(&store_);
}

bool ResumePoint::load(const char *input_path)
{
    if (state_store_initialise(&store_, input_path, MARK_COUNT) == nullptr)
        return false;
    loaded_ = true;
    // A nonzero result is not a failure here: both marks stay 0 and published() is false for
    // period ends above 0.
    if (state_store_load(&store_) == 0) {
        published_end_ = static_cast<time_t>(state_store_get_variable(&store_, MARK_PUBLISHED_END));
        published_records_ = static_cast<long>(state_store_get_variable(&store_, MARK_PUBLISHED_RECORDS));
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "USAGE AGGREGATOR - resuming after period end %ld (%ld records published)",
                  static_cast<long>(published_end_), published_records_);
    return true;
}

void ResumePoint::note_published(time_t period_end)
{
    // The end only moves forward: after 7200, noting 3600 still counts a record but keeps 7200.
    if (period_end > published_end_)
        published_end_ = period_end;
    ++published_records_;
    pending_ = true;
}

bool ResumePoint::save(file_tracking *input, off_t position)
{
    // Seconds since the epoch and record counts are whole numbers far below
    // 2^53: a double holds them exactly.
    state_store_put_variable(&store_, MARK_PUBLISHED_END, static_cast<double>(published_end_));
    state_store_put_variable(&store_, MARK_PUBLISHED_RECORDS, static_cast<double>(published_records_));
    if (state_store_save(&store_) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "USAGE AGGREGATOR - cannot save the published-period mark %s",
                      store_.stateStoreFilename);
        return false;
    }
    // If this fails, the mark is already stored and pending_ stays set.
    if (set_position_tracking_at(input, position) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "USAGE AGGREGATOR - cannot save the input position %lld in %s",
                      static_cast<long long>(position), input->trackfilename);
        return false;
    }
    pending_ = false;
    return true;
}
