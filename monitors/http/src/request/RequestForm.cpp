// The form body of a POST: discovered form fields, the query's name=value
// tokens and the transaction-mode dynamic pairs, joined and encoded.
#include "HttpRequest.h"
#include "HttpUrl.h"
#include "RequestCommon.h"
#include "RequestInternal.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <algorithm>
#include <new>
#include <vector>

namespace lumo::http {

namespace {

// One name=value pair of the body. Texts from outside the profile (a
// discovered field, a captured value) are encoded strictly, one name and
// one value at a time; profile tokens are pre-encoded and keep their "&",
// "=", "+" and "%".
struct FormPair {
    std::string name;
    std::string value;
    bool nameFromOutside = false;
    bool valueFromOutside = false;
};

std::string Cut(std::string_view text)
{
    return std::string(text.substr(0, HTTP_FORM_MAX_TEXT));
}

class FormTable {
public:
    void Append(std::string_view name, std::string_view value, bool fromOutside)
    {
        if (pairs_.size() >= HTTP_FORM_MAX_PAIRS)
            return;
        pairs_.push_back(FormPair{Cut(name), Cut(value), fromOutside, fromOutside});
    }

    // A token's value for the first field of the same name; false when
    // there is none.
    bool Assign(std::string_view name, std::string_view value)
    {
        for (FormPair &pair : pairs_) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "AUTO parameter is %s= (%zu bytes)", pair.name.c_str(),
                          pair.value.size());
            if (pair.name == name) {
                pair.value = Cut(value);
                pair.valueFromOutside = false;
                return true;
            }
        }
        return false;
    }

    // A resolved dynamic pair replaces the value of every pair of that name.
    void Resolve(std::string_view name, std::string_view value)
    {
        bool found = false;
        for (FormPair &pair : pairs_) {
            if (pair.name == name) {
                pair.value = Cut(value);
                pair.valueFromOutside = true;
                found = true;
            }
        }
        if (!found)
            Append(name, value, true);
    }

    std::string Join(const char *queryHost) const
    {
        std::string body;
        size_t joined = 0;
        for (const FormPair &pair : pairs_) {
            if (pair.name.empty()) {
                LumoZepMsgLog(LumoZepMSG_INFO, "%s: Discarding null FORM parameter: Name = '%s', Value = (%zu bytes)",
                              queryHost, pair.name.c_str(), pair.value.size());
                continue;
            }
            // The joined text is bounded; a pair that would pass the bound
            // is left out whole rather than cut.
            const size_t plain = pair.name.size() + 1 + pair.value.size() + (body.empty() ? 0 : 1);
            if (joined + plain > HTTP_FORM_MAX_JOINED)
                break;
            joined += plain;
            if (!body.empty())
                body.push_back('&');
            body.append(FormEncode(pair.name, pair.nameFromOutside));
            body.push_back('=');
            body.append(FormEncode(pair.value, pair.valueFromOutside));
        }
        return body;
    }

private:
    std::vector<FormPair> pairs_;
};

void ResolvedPair(void *context, const char *name, const char *value)
{
    if (context == nullptr || name == nullptr)
        return;
    try {
        static_cast<FormTable *>(context)->Resolve(name, View(value));
    } catch (const std::bad_alloc &) {
        // The pair is dropped; the body goes out without it.
    }
}

} // namespace

std::string FormBody(PageBlock *page)
{
    FormTable table;
    const HtmlForm *form = page->form;
    if (form != nullptr) {
        const int fields = std::min(std::min(form->fieldCount, HTML_FORM_MAX_FIELDS), HTTP_FORM_MAX_DISCOVERED);
        for (int i = 0; i < fields; ++i)
            table.Append(View(form->fieldNames[i]), View(form->fieldValues[i]), true);
    }

    const QueryNode *query = PageQuery(page);
    std::vector<const char *> dynamicTokens;
    for (const char *token : NameValueTokens(query)) {
        const std::string_view text(token);
        if (StartsWithNoCase(text, "cookie:"))
            continue;
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            if (text.find("DynNVP") != std::string_view::npos)
                dynamicTokens.push_back(token);
            continue;
        }
        const std::string_view name = text.substr(0, equals);
        const std::string_view value = text.substr(equals + 1);
        if (form == nullptr || !table.Assign(name, value))
            table.Append(name, value, false);
    }

    const HttpPageExtensions &ext = httpPageExtensions;
    if (!dynamicTokens.empty() && InTransactionMode() && ext.dynamicFormPairs != nullptr)
        ext.dynamicFormPairs(page, dynamicTokens.data(), static_cast<int>(dynamicTokens.size()), ResolvedPair,
                             &table);

    return table.Join(QueryField(query, QUERY_SLOT_HOST));
}

bool AppendFormPart(PageBlock *page, std::string &out)
{
    const char *queryHost = QueryField(page, QUERY_SLOT_HOST);
    const std::string body = FormBody(page);
    if (body.empty()) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Sending POST request with no name=value pairs");
        out.append("\r\n");
        return true;
    }
    // Form values may be credentials: the log gets their length only.
    LumoZepMsgLog(LumoZepMSG_INFO, "%s: Sending form values ... (%zu bytes)", queryHost, body.size());
    out.append("Content-type: application/x-www-form-urlencoded\r\n");
    out.append("Content-length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Sending FORM parameters: (%zu bytes)", queryHost, body.size());
    out.append(body);
    return true;
}

} // namespace lumo::http

using namespace lumo::http;

extern "C" char *buildFormBody(PageBlock *page)
{
    if (page == nullptr)
        return nullptr;
    try {
        return CopyToHeap(FormBody(page));
    } catch (const std::bad_alloc &) {
        ReportOutOfMemory("Can't allocate memory to fix HTTP request - Out of memory");
        return nullptr;
    }
}

extern "C" int sendFormParameters(TCPsocket *sock, PageBlock *page)
{
    if (page == nullptr)
        return -1;
    try {
        std::string out;
        if (!AppendFormPart(page, out))
            return -1;
        return WriteAll(sock, page, out) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        ReportOutOfMemory("Can't allocate memory to fix HTTP request - Out of memory");
        FailPage(page, -1, "Out of memory");
        return -1;
    }
}
