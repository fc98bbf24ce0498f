// The datalog's escaping rule, case by case: what monitors already escaped
// stays as it is, everything else is escaped once, and whatever the bytes,
// the result is well-formed element content in UTF-8 (checked with xmllint).
#include "DatalogTestFiles.h"
#include "DatalogXmlText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

using lumo::datalog::XmlText;

// Checks XmlText in two ways: a table pairs inputs with exact outputs, and two sweeps over byte
// values ask only for well-formed results. Both send the escaped text through the local
// XmlProblems, which wraps it in a one-element document in a temporary file and passes the path to
// the datalogtest helper. An empty string means no problem, so the tests compare with "".
struct Case {
    const char *what;
    std::string in, out;
};

// A byte that is not part of valid UTF-8 is expected as the character of the same number: 0xE9
// becomes 0xC3 0xA9, and the cut pair 0xE2 0x82 becomes two characters. Some literals are split,
// as in "\x1f" "d", because a hex escape would otherwise take the following d as another digit.
const Case kCases[] = {
    {"plain text", "OK 200", "OK 200"},
    {"empty", "", ""},
    {"raw markup", "totalTime < 100 & fine > 3", "totalTime &lt; 100 &amp; fine &gt; 3"},
    {"escaped by the monitor", "totalTime &lt; 100 &amp; fine", "totalTime &lt; 100 &amp; fine"},
    {"escaped linked URL", "a.gif?x=1&amp;y=2", "a.gif?x=1&amp;y=2"},
    {"raw linked URL", "a.gif?x=1&y=2", "a.gif?x=1&amp;y=2"},
    {"all five entities", "&lt;&gt;&amp;&quot;&apos;", "&lt;&gt;&amp;&quot;&apos;"},
    {"quotes raw", "say \"hi\" it's", "say \"hi\" it's"},
    {"HTML-only entity", "a&nbsp;b", "a&amp;nbsp;b"},
    {"entity without semicolon", "&lt b &amp", "&amp;lt b &amp;amp"},
    {"ampersand at the end", "fish &", "fish &amp;"},
    {"decimal reference", "&#123;", "&#123;"},
    {"hex reference", "&#x1F600;&#xe9;", "&#x1F600;&#xe9;"},
    {"reference to a forbidden control", "&#x1F;", "&amp;#x1F;"},
    {"reference to NUL", "&#0;", "&amp;#0;"},
    {"reference to a surrogate", "&#xD800;", "&amp;#xD800;"},
    {"reference to U+FFFE", "&#65534;", "&amp;#65534;"},
    {"reference above Unicode", "&#x110000;", "&amp;#x110000;"},
    {"reference overflowing 32 bits", "&#99999999999999999999;", "&amp;#99999999999999999999;"},
    {"reference without digits", "&#; &#x;", "&amp;#; &amp;#x;"},
    {"capital X is not hex", "&#X41;", "&amp;#X41;"},
    {"hex digits in a decimal reference", "&#1a;", "&amp;#1a;"},
    {"tab, line ends and controls", "a\tb\r\nc\x01\x1f" "d", "a\tb  c  d"},
    {"DEL kept", "a\x7f" "b", "a\x7f" "b"},
    {"UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"Latin-1 byte", "caf\xE9", "caf\xC3\xA9"},
    {"Latin-1 word with markup", "Fish & Chips \xA3" "5 <b>", "Fish &amp; Chips \xC2\xA3" "5 &lt;b&gt;"},
    {"cut UTF-8 sequence", "\xE2\x82", "\xC3\xA2\xC2\x82"},
    {"overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
    {"encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
    {"U+FFFF not an XML character", "\xEF\xBF\xBF", "\xEF\xBF\xBD"},
    {"lone continuation byte", "\x80x", "\xC2\x80x"},
};

// "" when text wrapped in an element is well-formed XML, else what xmllint said.
std::string XmlProblems(const std::string &text)
{
    // A writable array, since mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/lumo_xmltext_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<v>" + text + "</v>\n";
    // A short write counts as a failure too, so a truncated document is never judged.
    const bool written = write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
    close(fd);
    // The file must still exist here, so it is removed only after the check.
    const std::string said = written ? datalogtest::XmlProblems(path) : "write failed";
    unlink(path);
    return said;
}

TEST(DatalogXmlText, EachCaseIsEscapedOnceAndStaysWellFormed)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string once = XmlText(c.in);
        EXPECT_EQ(once, c.out);
        // Escaping what is already escaped changes nothing.
        EXPECT_EQ(XmlText(once), once);
        EXPECT_EQ(XmlProblems(once), "");
    }
}

TEST(DatalogXmlText, EveryByteValueGivesWellFormedText)
{
    std::string all;
    // Starts at 1, so the NUL byte is not covered here.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(XmlProblems(XmlText(all)), "");
    // Every pair of bytes, so every way a sequence can start and be cut.
    std::string pairs;
    // First bytes below 0x80 are left out because ASCII never starts a longer UTF-8 sequence. The
    // blank after each pair cuts three- and four-byte sequences short, as in 0xE2 0x82 0x20.
    for (int a = 0x80; a < 256; ++a)
        for (int b = 1; b < 256; ++b)
            pairs += {static_cast<char>(a), static_cast<char>(b), ' '};
    EXPECT_EQ(XmlProblems(XmlText(pairs)), "");
}

} // namespace
