// The working state of one poll, shared by the poll's files.
#ifndef LUMO_HTTP_TEST_INTERNAL_H
#define LUMO_HTTP_TEST_INTERNAL_H

#include <string>
#include <vector>

#include "HttpPage.h"
#include "List.h"
#include "QueryNode.h"

namespace lumo::http {

struct PollState {
    QueryNode *node = nullptr;
    std::string host;
    List elements = nullptr;          // the result; forwarded at the end
    List results = nullptr;           // finished page blocks
    FetchPageHandle *pool = nullptr;
    std::vector<long double> threadTimes;
    bool datalog = false;
    bool processExecutionTime = true;
    long double start = -1.0L;
    bool formPending = false;
    bool mainSeen = false;            // the main page came back from the pool
    bool mainGood = false;            // ... with a good status of its own
    bool anyBad = false;
    double good = 0.0;
    int urlCount = 0;
    unsigned long totalBytes = 0;
    std::string urlList, timeList, unitList;
    int serverPosted = 0;
    int lastModifiedPosted = 0;
};

// Turns the finished pages into elements (they are freed on the way).
void ReportPages(PollState &poll);
// The summary elements after the pages.
void AddSummary(PollState &poll);

} // namespace lumo::http

#endif
