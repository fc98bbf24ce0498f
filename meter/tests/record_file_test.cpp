// The record-file scanner and grammar, table-driven over small inputs and
// over fixture files: every value kind, keyword forms, error recovery with
// its line numbers, CR LF files, a last line without newline, and the
// field limits; 1 MB runs of one kind of character read from a file on
// disk (each refused in one pass over the file: a slower read would be
// stopped by the test's time limit).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TempTree.h"
#include "record_file.h"

namespace {

// The parser's callbacks take no context argument, so the results are collected in globals. Each
// parse has to clear them first, or the lines of an earlier input would be compared too.
std::vector<std::string> g_records;
std::vector<std::string> g_errors;

// "V name=kind:value ..." for a record; VHUB V, ENRICH E, SERVICETYPE S.
void on_record(parsed_record *r)
{
    // The record type indexes the string: 1 gives V, 2 gives E and 3 gives S. The blank fills
    // place 0, which none of the three kinds uses.
    std::string s(1, " VES"[r->record_type]);
    // num_fields is one more than the number of fields stored, so the loop stops one short of it.
    // For a record with three fields it is 4, and the indexes 0 to 2 are read.
    for (int i = 0; i < r->num_fields - 1; ++i)
        s += std::string(" ") + r->fields[i].field_name + "=" + std::to_string(r->fields[i].field_type) + ":" +
             r->fields[i].field_value;
    g_records.push_back(s);
}

void on_error(const char *message, int line)
{
    g_errors.push_back(std::to_string(line) + ":" + message);
}

// The return value stays 0 even for input with syntax errors, which are reported through on_error
// alone. A failed assertion here leaves only this helper, and the calling test goes on to its own
// comparisons.
void parse(const std::string &text)
{
    g_records.clear();
    g_errors.clear();
    ASSERT_EQ(0, pull_records_from_memory(text.data(), text.size(), on_record, on_error));
}

void parse_file(const std::string &name)
{
    g_records.clear();
    g_errors.clear();
    ASSERT_EQ(0, pull_records_from_file((std::string(RECORD_FIXTURES) + "/" + name).c_str(), on_record, on_error));
}

using Lines = std::vector<std::string>;

// Records and errors are kept in separate lists, so a row fixes the order within each list but not
// how the two kinds of callback interleave.
struct Case {
    const char *what;
    std::string input;
    Lines records;
    Lines errors;
};

const char *const kErr = "parse error";

TEST(RecordFile, Grammar)
{
    const Case cases[] = {
        {"braces glued", "VHUB{a:'x'}", {"V a=6:'x'"}, {}},
        {"lower case, blank before brace", "vhub {a:(1)}", {"V a=3:(1)"}, {}},
        {"mixed case keyword", "Vhub {a:(1)}", {}, {"1:parse error"}},
        {"word before the brace", "VHUB x {a:(1)}", {}, {"1:parse error"}},
        {"name split from its value", "VHUB {\nname:\n  'v'\n}", {"V name=6:'v'"}, {}},
        {"blank before colon", "VHUB {name :'v'}", {}, {"1:parse error"}},
        {"address with stars", "VHUB {a:(1.*.3.*)}", {"V a=2:(1.*.3.*)"}, {}},
        {"address with mask", "VHUB {a:(1.2.3.0/24)}", {"V a=1:(1.2.3.0/24)"}, {}},
        {"star before a mask", "VHUB {a:(*.2.3.0/24)}", {}, {"1:parse error"}},
        {"default", "VHUB {a:(default) b:(DEFAULT)}", {"V a=2:(default) b=2:(DEFAULT)"}, {}},
        {"numbers", "VHUB {a:(k10) b:(10) c:(gkm7)}", {"V a=3:(k10) b=3:(10) c=3:(gkm7)"}, {}},
        {"range and all", "VHUB {a:(1-20) b:(all) c:(ALL)}", {"V a=5:(1-20) b=4:(all) c=4:(ALL)"}, {}},
        {"string with plus", "VHUB {a:'x+y'}", {}, {"1:parse error"}},
        {"string with semicolon", "VHUB {a:'x;y'}", {}, {"1:parse error"}},
        {"empty string", "VHUB {a:''}", {}, {"1:parse error"}},
        {"commas separate", "VHUB {a:'x',b:(1),}", {"V a=6:'x' b=3:(1)"}, {}},
        {"record without fields", "VHUB {}", {}, {"1:parse error"}},
        {"empty file", "", {}, {"1:parse error"}},
        {"only comments", "# one\n# two\n\n", {}, {"4:parse error"}},
        {"one stray character first", "xVHUB {a:(1)}", {"V a=3:(1)"}, {}},
        {"two stray characters", "xyVHUB {a:(1)}", {"V a=3:(1)"}, {"1:parse error"}},
        {"every kind of record", "VHUB{a:(1)} ENRICH{b:(2)} servicetype{c:(3)}",
         {"V a=3:(1)", "E b=3:(2)", "S c=3:(3)"}, {}},
        {"last line without newline", "VHUB {a:(1)\n}", {"V a=3:(1)"}, {}},
        {"comment on the last line without newline", "VHUB {a:(1)}\n# end", {"V a=3:(1)"}, {}},
        {"CR LF line ends", "VHUB {\r\na:(1)\r\n}\r\n", {"V a=3:(1)"}, {}},
        {"a lone CR is a stray character", "VHUB {a:(1)\r}", {}, {"1:parse error"}},
        {"unclosed record", "VHUB {a:(1)\n\n", {}, {"3:parse error"}},
        {"value without name", "VHUB {(1)}", {}, {"1:parse error"}},
        {"offending opener starts the next record", "VHUB {a:(1) VHUB {b:(2)}", {"V b=3:(2)"},
         {"1:parse error"}},
        {"errors within three tokens are not reported", "VHUB {a:(1)} } VHUB { } VHUB {c:(3)}",
         {"V a=3:(1)", "V c=3:(3)"},
         {"1:parse error"}},
        {"an error after three accepted tokens is reported", "VHUB {a:(1)} }\nVHUB {b:(2) }\n} VHUB {c:(3)}",
         {"V a=3:(1)", "V b=3:(2)", "V c=3:(3)"}, {"1:parse error", "3:parse error"}},
    };
    for (const Case &c : cases) {
        // The row's name is attached to any failure below, which would otherwise show only the two
        // lists that differ.
        SCOPED_TRACE(c.what);
        parse(c.input);
        EXPECT_EQ(c.records, g_records);
        EXPECT_EQ(c.errors, g_errors);
    }
}

TEST(RecordFile, EveryKindFromAFixture)
{
    // Brackets and quotes are kept as part of the value, and names and values keep the letter case
    // of the file: (DEFAULT) stays in capitals, and so does (ALL).
    parse_file("all_kinds.rec");
    EXPECT_EQ(Lines({"V Source=6:'web' Topic=6:'http' Hosts=2:(10.*.0.*) Net=1:(10.0.0.0/8) Default=2:(DEFAULT) "
                     "Port=3:(8080) Size=3:(k64) Span=5:(1-9) Kind=4:(ALL) Split=6:'next line'",
                     "E Rule=6:'copy' Of=4:(all)", "S Name=6:'gold'"}),
              g_records);
    EXPECT_TRUE(g_errors.empty());
}

TEST(RecordFile, RecoveryKeepsTheRecordsAroundAnError)
{
    parse_file("recovery.rec");
    // The record between these two is lost as a whole, while its neighbours are delivered
    // unchanged and in order.
    EXPECT_EQ(Lines({"V First=6:'one'", "V Third=6:'three'"}), g_records);
    EXPECT_EQ(Lines({"4:parse error"}), g_errors); // the line of the offending token
}

TEST(RecordFile, CrLfFileEndingInAComment)
{
    parse_file("crlf.rec");
    EXPECT_EQ(Lines({"V A=6:'x' B=3:(1)"}), g_records);
    EXPECT_TRUE(g_errors.empty());
}

// A byte-order mark before the first record is dropped, as in the other
// configuration files; anywhere else it is text like any other.
TEST(RecordFile, AByteOrderMarkBeforeTheFirstRecordIsDropped)
{
    // The three bytes of the UTF-8 mark. On the second line they cost one parse error there, but
    // the record that follows them on the same line is still delivered.
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char *what;
        std::string text;
        Lines records, errors;
    } cases[] = {
        {"mark, CR LF", bom + "VHUB { A: 'x' }\r\n", {"V A=6:'x'"}, {}},
        {"mark, comment", bom + "# first\nVHUB { A: 'x' }\n", {"V A=6:'x'"}, {}},
        {"mark on the second line", "VHUB { A: 'x' }\n" + bom + "VHUB { B: 'y' }\n", {"V A=6:'x'", "V B=6:'y'"},
         {"2:parse error"}},
    };
    testsupport::TempDir dir("vexo_record_mark");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_records.clear();
        g_errors.clear();
        ASSERT_EQ(0, pull_records_from_file(dir.Write("mark.rec", c.text).c_str(), on_record, on_error));
        EXPECT_EQ(c.records, g_records);
        EXPECT_EQ(c.errors, g_errors);
    }
}

TEST(RecordFile, MissingHandlersOrFile)
{
    g_records.clear();
    g_errors.clear();
    // A file that cannot be opened and a missing callback both return 1, unlike syntax errors,
    // which return 0. The fixture used for the null callbacks does hold valid records, so the
    // empty lists show that the refusal comes before any record is delivered.
    EXPECT_EQ(1, pull_records_from_file("/nonexistent/records", on_record, on_error));
    EXPECT_EQ(1, pull_records_from_file((std::string(RECORD_FIXTURES) + "/recovery.rec").c_str(), nullptr, on_error));
    EXPECT_EQ(1, pull_records_from_file((std::string(RECORD_FIXTURES) + "/recovery.rec").c_str(), on_record, nullptr));
    EXPECT_TRUE(g_records.empty());
    EXPECT_TRUE(g_errors.empty());
}

// Writes one field per line with a distinct two-letter name: 0 gives f_aa, 25 gives f_az, 26 gives
// f_ba and 63 gives f_cl. The names repeat only from 676 fields on. After an opening line, field i
// stands on line i + 2, which the expected error line relies on.
std::string fields(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += std::string("f_") + char('a' + i / 26) + char('a' + i % 26) + ":(" + std::to_string(i) + ")\n";
    return s;
}

TEST(RecordFile, LimitsRefuseTheRecordCleanly)
{
    // Exactly 64 fields is the largest record accepted; the first row of the table below adds one
    // more.
    parse("VHUB {\n" + fields(64) + "}");
    ASSERT_EQ(1u, g_records.size());
    EXPECT_TRUE(g_errors.empty());

    const std::string name63(63, 'n'), name64(64, 'n');
    // The quotes count towards the length of a value: 253 characters plus two quotes make 255,
    // which fits, and 254 plus two make 256, which does not.
    const std::string value255 = "'" + std::string(253, 'v') + "'", value256 = "'" + std::string(254, 'v') + "'";
    const Case cases[] = {
        {"65 fields", "VHUB {\n" + fields(65) + "} VHUB {ok:(1)}", {"V ok=3:(1)"},
         {"66:record refused: more than 64 fields"}},
        {"name of 64", "VHUB {" + name64 + ":(1)} VHUB {ok:(1)}", {"V ok=3:(1)"},
         {"1:record refused: field name longer than 63 characters"}},
        {"value of 256", "VHUB {a:" + value256 + "} VHUB {ok:(1)}", {"V ok=3:(1)"},
         {"1:record refused: value longer than 255 characters"}},
        {"largest allowed", "VHUB {" + name63 + ":" + value255 + "}", {"V " + name63 + "=6:" + value255}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        parse(c.input);
        EXPECT_EQ(c.records, g_records);
        EXPECT_EQ(c.errors, g_errors);
    }
}

TEST(RecordFile, RecordCountsFieldsPlusOne)
{
    // Static, so that the lambda can set it without a capture; a lambda with a capture could not
    // be converted to a plain function pointer.
    static int seen = 0;
    std::string text = "VHUB {a:(1) b:(2) c:(3)}";
    pull_records_from_memory(text.data(), text.size(), [](parsed_record *r) { seen = r->num_fields; }, on_error);
    EXPECT_EQ(4, seen);
}

// A run of 1 MB on line 2, between two good records: the run is one parse
// error (or one refused record) at line 2 and the records around it stay.
// 1 MB of base64 text: letters, digits, "+" and "/", ending in "==".
std::string base64_like(size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // A fixed start value gives the same text in every run, so a failure can be repeated.
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        // The unsigned arithmetic wraps at 32 bits by definition. The index is taken from bit 16
        // upwards, because the low bits of such a generator repeat after very few steps; the
        // remainder by 64 covers the 64 characters of the alphabet.
        state = state * 1103515245u + 12345u;
        text += alphabet[(state >> 16) % 64];
    }
    return text + "==";
}

TEST(RecordFile, LongRunsAreRefusedInOnePass)
{
    const size_t mb = 1 << 20;
    struct Run {
        const char *what;
        std::string text;
        Lines errors;
    };
    const Run cases[] = {
        {"letters", std::string(mb, 'x'), {"2:parse error"}},
        {"letters and underscores", std::string(mb / 2, 'a') + std::string(mb / 2, '_'), {"2:parse error"}},
        {"digits", std::string(mb, '7'), {"2:parse error"}},
        {"base64 text", base64_like(mb), {"2:parse error"}},
        {"quotes", std::string(mb, '\''), {"2:parse error"}},
        {"opening parentheses", std::string(mb, '('), {"2:parse error"}},
        {"a string never closed", "'" + std::string(mb, 's'), {"2:parse error"}},
        {"a field name of 1 MB", "VHUB { " + std::string(mb, 'n') + ": (1) }",
         {"2:record refused: field name longer than 63 characters"}},
        {"a string value of 1 MB", "VHUB { v: '" + std::string(mb, 's') + "' }",
         {"2:record refused: value longer than 255 characters"}},
    };
    testsupport::TempDir dir("vexo_record_runs");
    for (const Run &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Write("runs.rec", "VHUB { first: 'one' }\n" + c.text + "\nVHUB { last: 'two' }\n");
        g_records.clear();
        g_errors.clear();
        ASSERT_EQ(0, pull_records_from_file(path.c_str(), on_record, on_error));
        EXPECT_EQ(Lines({"V first=6:'one'", "V last=6:'two'"}), g_records);
        EXPECT_EQ(c.errors, g_errors);
    }
}

} // namespace
