/*
 * Where the usage aggregator resumes after a stop or a crash: the end of the
 * last period it has published (in the state store "state<input path>") and
 * the position of the first input line that is not yet in a published
 * period (in the input's position file "track<input path>"), both in the
 * support library's var directory and both replaced atomically (temporary
 * file and rename).
 *
 * The mark is saved before the position, so a crash between the two saves
 * leaves an older position with the newer mark: the lines read again then
 * belong to periods the mark already names, and are discarded.
 *
 * One instance; every call is made under the reader lock.
 */
#ifndef VEXO_USAGE_RESUME_POINT_H
#define VEXO_USAGE_RESUME_POINT_H

#include <sys/types.h>
#include <time.h>

#include "file_tracking.h"
#include "state_store.h"

class ResumePoint {
public:
    ResumePoint() = default;
    ~ResumePoint();
    ResumePoint(const ResumePoint &) = delete;
    ResumePoint &operator=(const ResumePoint &) = delete;

    // Names the state store after the input and loads the mark (none: 0).
    // false without memory.
    bool load(const char *input_path);

    // True when a period ending at `period_end` was published already.
    bool published(time_t period_end) const { return period_end <= published_end_; }
    // A record of the period ending at `period_end` went out.
    void note_published(time_t period_end);
    // Something went out since the last save.
    bool pending() const { return pending_; }

    // Saves the mark, then the input position `position` (the first line
    // not in a published period). false when either could not be written:
    // the caller must stop, as a restart would repeat what went out since.
    bool save(file_tracking *input, off_t position);

    time_t published_end() const { return published_end_; }
    long published_records() const { return published_records_; }

private:
    enum { MARK_PUBLISHED_END = 1, MARK_PUBLISHED_RECORDS = 2, MARK_COUNT = 2 };
    state_store store_{};
    bool loaded_ = false;
    bool pending_ = false;
    time_t published_end_ = 0;
    long published_records_ = 0;
};

#endif
