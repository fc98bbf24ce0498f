/*
 * Helpers the datalog tests share: an xmllint verdict on a file, the
 * immutable attribute that makes a folder unwritable even for root, and the
 * sequence numbers of a file's datalog lines.
 * Needs lumo_test_support linked.
 */
#ifndef LUMO_DATALOG_TEST_FILES_H
#define LUMO_DATALOG_TEST_FILES_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "TestFiles.h"
#include "XmlCheck.h"

namespace datalogtest {

// "" when the file is well-formed XML, else what xmllint said.
using testsupport::XmlProblems;

// Sets or clears the immutable attribute of a folder: nothing can then be
// made, removed or renamed in it, not even by root. False when the file
// system (or the caller's rights) cannot do it.
inline bool SetImmutable(const std::string &folder, bool on)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

// The "seq" values of the datalog lines of a text whose valuelist is
// time|totalTime|serviceLevel|resultString|seq|sender|.
inline std::vector<long> SeqsIn(const std::string &text)
{
    std::vector<long> seqs;
    for (const std::string &line : testsupport::Lines(text)) {
        if (line.rfind("<datalogelement>", 0) != 0)
            continue;
        size_t at = 0;
        for (int bar = 0; bar < 4 && at != std::string::npos; ++bar)
            at = line.find('|', at + 1);
        if (at != std::string::npos)
            seqs.push_back(std::atol(line.c_str() + at + 1));
    }
    return seqs;
}

// The whole header of a datalog file of "seqtest" events (BridgeHarness.h's
// SequencedEvent with its template).
inline const std::string kSeqHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"seqtest\">\n"
                                      "<valuelist>time|totalTime|serviceLevel|resultString|seq|sender|</valuelist>\n"
                                      "<unitlist>EpocTime|Seconds|SLAValue|String|count|name|</unitlist>\n";

// "" when every number below count is in seqs exactly once, else the
// numbers found another number of times. A sender whose wait for an
// acknowledgement ran out sends that event again, which the bridge then
// stores twice: up to sentAgain numbers may be found twice.
inline std::string EachOnce(const std::vector<long> &seqs, long count, long sentAgain)
{
    std::map<long, int> seen;
    for (long seq : seqs)
        ++seen[seq];
    std::string wrong;
    long twice = 0;
    for (long seq = 0; seq < count && wrong.size() < 400; ++seq)
        if (seen[seq] == 2 && twice < sentAgain)
            ++twice;
        else if (seen[seq] != 1)
            wrong += " " + std::to_string(seq) + "x" + std::to_string(seen[seq]);
    return wrong;
}

} // namespace datalogtest

#endif
