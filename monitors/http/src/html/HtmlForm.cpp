// Form discovery: the FORM tag that the test posts and its input fields.
#include "HtmlInternal.h"
#include "UrlInternal.h"

#include "LumoStatus.h"
#include "LumoZepMsg.h"

#include <cstdlib>
#include <new>

using lumo::http::CopyToHeap;
using lumo::http::LowerAscii;
using lumo::http::View;

extern "C" HtmlForm *htmlFormCreate(void)
{
    // The zeroed block is a valid empty form: not processed, no fields, and null texts that
    // parseFormTag can pass to free.
    return static_cast<HtmlForm *>(calloc(1, sizeof(HtmlForm)));
}

namespace lumo::html {

namespace {

const char *MessageHost(const HtmlPageContext &page)
{
    return page.queryHost != nullptr ? page.queryHost : "";
}

} // namespace

// On 0 the scanner sets insideForm, which is what sends later INPUT tags to parseInputTag.
int parseFormTag(std::string_view tag, const HtmlPageContext &page)
{
    if (page.pageType != PAGE_FORM_DISCOVERY || page.form == nullptr)
        return -1;
    const char *host = MessageHost(page);
    // The FORM tag carries no field values, but its ACTION may carry a
    // session identifier: the length stands in for the text.
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Found FORM tag: (%zu characters)", host, tag.size());

    // The form is created before its name is checked, so a rejected tag can leave an unprocessed
    // form behind. Readers must test processed as well as the pointer.
    if (*page.form == nullptr) {
        *page.form = htmlFormCreate();
        if (*page.form == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create form - Out of memory");
            post_status_event("Out of memory.", 4, "VDX");
            return -1;
        }
    }
    HtmlForm *form = *page.form;
    // The first accepted form wins; a later one would replace the action of fields already
    // collected.
    if (form->processed) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Ignoring FORM - already processed", host);
        return -1;
    }

    // An empty wanted name accepts the first form and leaves form->name null. Otherwise the match
    // is exact, so "Login" does not match "login".
    const std::string_view wantedName = View(page.formName);
    std::optional<std::string> name;
    if (!wantedName.empty()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Checking NAME attribute ...", host);
        name = AttributeValue(tag, "NAME");
        if (!name) {
            LumoZepMsgLog(LumoZepMSG_INFO, "%s: This form has no NAME attribute.", host);
            return -1;
        }
        if (*name != wantedName) {
            LumoZepMsgLog(LumoZepMSG_INFO, "%s: This form has wrong name (%s)", host, name->c_str());
            return -1;
        }
    }

    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Checking METHOD attribute ...", host);
    const std::optional<std::string> method = AttributeValue(tag, "METHOD");
    if (!method)
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: No METHOD attribute - will attempt a POST", host);
    else if (LowerAscii(*method) != "post")
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: METHOD attribute not implemented (%s) - will attempt a POST", host,
                      method->c_str());

    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Checking ENCTYPE attribute ...", host);
    const std::optional<std::string> enctype = AttributeValue(tag, "ENCTYPE");
    if (enctype && *enctype != "application/x-www-form-urlencoded")
        LumoZepMsgLog(LumoZepMSG_INFO,
                      "%s: ENCTYPE attribute not implemented (%s) - will attempt application/x-www-form-urlencoded",
                      host, enctype->c_str());

    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Checking ACTION attribute ...", host);
    const std::optional<std::string> action = AttributeValue(tag, "ACTION");
    // Without an ACTION value the form posts to the page's own path, while ACTION="" is kept as an
    // empty text.
    char *actionText = CopyToHeap(action ? std::string_view(*action) : View(page.path));
    char *nameText = name ? CopyToHeap(*name) : nullptr;
    // Both copies are made before the form is touched, so a failure leaves it unchanged. A null
    // nameText is an error only if there was a name.
    if (actionText == nullptr || (name && nameText == nullptr)) {
        free(actionText);
        free(nameText);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create form - Out of memory");
        post_status_event("Out of memory.", 4, "VDX");
        return -1;
    }
    free(form->action);
    free(form->name);
    form->action = actionText;
    form->name = nameText;
    form->processed = 1;
    return 0;
}

void parseInputTag(std::string_view tag, const HtmlPageContext &page)
{
    if (page.form == nullptr || *page.form == nullptr)
        return;
    HtmlForm *form = *page.form;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Processing INPUT tag for FORM %s...", form->name != nullptr ? form->name : "");

    const std::optional<std::string> type = AttributeValue(tag, "TYPE");
    if (!type) {
        LumoZepMsgLog(LumoZepMSG_INFO, "No TYPE attribute found for INPUT tag!");
        return;
    }
    const std::string lowerType = LowerAscii(*type);
    // The type is compared in lower case, so "HIDDEN" passes, while types such as "submit" or
    // "checkbox" are skipped.
    if (lowerType != "hidden" && lowerType != "password" && lowerType != "text") {
        LumoZepMsgLog(LumoZepMSG_INFO, "Ignoring INPUT tag with TYPE attribute of %s", type->c_str());
        return;
    }
    const std::optional<std::string> name = AttributeValue(tag, "NAME");
    if (!name) {
        LumoZepMsgLog(LumoZepMSG_INFO, "No NAME attribute found for INPUT tag!");
        return;
    }
    // A field without a VALUE is still kept, with an empty value.
    std::optional<std::string> value = AttributeValue(tag, "VALUE");
    if (!value) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "No VALUE attribute found for INPUT tag");
        value = std::string();
    }
    // fieldCount is also the next free index, so this check keeps the writes below
    // HTML_FORM_MAX_FIELDS.
    if (form->fieldCount >= HTML_FORM_MAX_FIELDS) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Form contains too many fields");
        return;
    }
    // Kept exactly as found: the request builder encodes each name and each
    // value on its own when it builds the body.
    char *nameText = CopyToHeap(*name);
    char *valueText = CopyToHeap(*value);
    // A field is stored with both texts or not at all, so names and values stay paired by index.
    if (nameText == nullptr || valueText == nullptr) {
        free(nameText);
        free(valueText);
        return;
    }
    form->fieldNames[form->fieldCount] = nameText;
    form->fieldValues[form->fieldCount] = valueText;
    ++form->fieldCount;
}

} // namespace lumo::html
