// The monitor's own property table; the two builds differ only in the
// default of SocketReadTcpErrorFlag.
#include "HttpQuery.h"

#include "HttpBuild.h"

#include <cstring>

namespace {

// Builds the table of properties the monitor accepts, with their defaults, command line options
// and help texts. A constant template holds the rows, and httpPropertyTable copies it into a
// static table, filling in the one default that depends on the build in force. Flag rows end with
// the value "1", while option rows end with null. The all-null row marks the end and has to stay
// last.
#define HTTP_PROPERTY_ROWS(SOCKET_READ_DEFAULT)                                                    \
    {"AllowDuplicateDownload", 1, "0", "-allowduplicatedownload",                                  \
     "Force pages get re-downloaded if found more than once", PROPERTY_ARG_FLAG, "1"},             \
    {"RelativeRedirects", 1, "0", "-relativeredirects",                                            \
     "Allow 301/302 Location fields to be relative instead of a full URI", PROPERTY_ARG_FLAG,      \
     "1"},                                                                                          \
    {"ForceHTMLParse", 1, "3", "-forcehtmlparse",                                                  \
     "Force pages that do not have Content-type: text/html to be parsed as HTML",                  \
     PROPERTY_ARG_FLAG, "1"},                                                                       \
    {"GetLinkTags", 1, "1", "-getlinktags", "Activates download of link tags", PROPERTY_ARG_FLAG,  \
     "1"},                                                                                          \
    {"GETALLThreadNum", 1, "3", "-getallthreadnum",                                                \
     "Number of threads to use in a GETALL (default 3 - max 5) ", PROPERTY_ARG_OPTION, nullptr},   \
    {"NoParseExtensions", 2, "gif,jpeg,jpg,png,mpg,mpeg,xpm,bmp,avi,img", "-noparseextensions",    \
     "Comma separated list of extensions that the monitor will not parse (just download)",         \
     PROPERTY_ARG_OPTION, nullptr},                                                                 \
    {"RFCPOST", 1, "0", "-rfcpost",                                                                \
     "Make the POST command comply to the RFC1945/RFC2068 requirements (most browsers do not)",    \
     PROPERTY_ARG_FLAG, "1"},                                                                       \
    {"GenerateProxyTokens", 1, "0", "-generateproxytokens",                                        \
     "Generate proxy tokens rather than overwriting $host and $port", PROPERTY_ARG_FLAG, "1"},     \
    {"SocketReadTcpErrorFlag", 1, SOCKET_READ_DEFAULT, "-socketreadtcperrorflag",                  \
     "Changes return value on error condition", PROPERTY_ARG_FLAG, "1"},                            \
    {"ProcessExecutionTime", 1, "1", "-processexecutiontime",                                      \
     "Calculate total time incluing processing time for the test", PROPERTY_ARG_FLAG, "1"},       \
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr}

// The "1" given here never reaches a caller, as httpPropertyTable overwrites that default on each
// call.
const PropertyTableRow kTemplate[] = {HTTP_PROPERTY_ROWS("1")};

#undef HTTP_PROPERTY_ROWS

// Counts the end row too, so the copy in g_table is terminated like the template.
constexpr size_t kRows = sizeof kTemplate / sizeof kTemplate[0];
// Shared by all callers: each call returns this same array and rewrites it in place, so a pointer
// kept from before sees the new contents.
PropertyTableRow g_table[kRows];

} // namespace

extern "C" const PropertyTableRow *httpPropertyTable(void)
{
    // Start-up is single-threaded; the table is made again for the build in
    // force each time it is asked for.
    const HttpBuild *build = httpBuild();
    for (size_t i = 0; i < kRows; ++i) {
        g_table[i] = kTemplate[i];
        // The end row has a null name, which must not reach strcmp. The match is by name, so rows
        // can be moved freely, but renaming this property means changing the text here as well.
        if (g_table[i].name != nullptr && strcmp(g_table[i].name, "SocketReadTcpErrorFlag") == 0)
            g_table[i].defaultText = build->socketReadErrorDefault;
    }
    return g_table;
}
