/*
 * The one escaping rule for every text the datalog module writes into a
 * datalog file (values, the name list and the unit list).
 *
 * Monitors already escape some of their values (a service-level reason, the
 * linked URLs), others arrive raw (matched page lines, server messages), so
 * the rule leaves what is already markup-safe alone and escapes the rest,
 * and every text reads back exactly once as the monitor meant it:
 *
 *  - an entity or character reference that XML knows without a document
 *    type ("&lt;" "&gt;" "&amp;" "&quot;" "&apos;", "&#NNN;" and "&#xHHH;"
 *    naming a character XML 1.0 allows) is copied as it is;
 *  - every other "&", and every "<" and ">", is written as its entity;
 *  - valid UTF-8 is copied, except characters XML 1.0 does not allow
 *    (U+FFFE, U+FFFF), which become U+FFFD;
 *  - a byte that is not part of valid UTF-8 (a Latin-1 "caf\xE9" from a web
 *    page) is taken as its Latin-1 character and written in UTF-8;
 *  - control bytes (below 0x20, tab excepted) become one blank each: XML 1.0
 *    forbids most of them even as references, and a line end inside a value
 *    would split the datalog line.
 *
 * The result is always valid UTF-8 and well-formed element content.
 */
#ifndef LUMO_DATALOG_XML_TEXT_H
#define LUMO_DATALOG_XML_TEXT_H

#include <string>
#include <string_view>

namespace lumo::datalog {

// text made safe for element content by the rule above.
std::string XmlText(std::string_view text);
// The same, appended to out.
void AppendXmlText(std::string &out, std::string_view text);

} // namespace lumo::datalog

#endif
