// Reading a profile file: the contact pass, the main pass, and feeding expat
// the file in blocks.
#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "LumoZepMsg.h"
#include "ProfileReader.h"
#include "ProfileReaderInternal.h"
#include "ProfileReaderState.h"

namespace {

using lumo_profile::ProfileReaderState;

// ---- Contact pass ----

const char *const kContactFields[QUERY_CONTACT_FIELDS] = {
    "username", "identifier", "company", "telephone", "pager", "notification", "email", "mobile",
};

// State shared by the three contact callbacks through expat's user data. The bottom entry of names
// is the contact element itself, and parser is borrowed so that the end handler can stop the
// parse.
struct ContactPass {
    QueryContact *contact = nullptr;
    XML_Parser parser = nullptr;
    std::vector<std::string> names; // open elements inside the contact element
    std::string text;               // text of the innermost element so far
    bool inside = false;
    bool done = false;
};

void xml_contact_start_element(void *user, const XML_Char *name, const XML_Char **)
{
    auto *pass = static_cast<ContactPass *>(user);
    if (pass->done)
        return;
    // The first contact element counts, at any depth. It is pushed like its children, so a single
    // remaining name at an end tag means the contact is closing.
    if (!pass->inside) {
        if (strcmp(name, "contact") != 0)
            return;
        pass->inside = true;
    }
    pass->names.emplace_back(name);
    // Text collected for the parent is dropped when a child opens, so a value is never mixed with
    // text from around it.
    pass->text.clear();
}

void xml_contact_character_data(void *user, const XML_Char *text, int length)
{
    auto *pass = static_cast<ContactPass *>(user);
    if (pass->done || !pass->inside || length <= 0)
        return;
    // The check comes before the append, so the text can pass the limit by part of one piece. The
    // copy into the contact field cuts it to size.
    if (pass->text.size() < PROFILE_TEXT_MAX)
        pass->text.append(text, size_t(length));
}

void xml_contact_end_element(void *user, const XML_Char *)
{
    auto *pass = static_cast<ContactPass *>(user);
    if (pass->done || !pass->inside || pass->names.empty())
        return;
    // Nothing after the contact is needed, so parsing ends here; a second contact element is not
    // read.
    if (pass->names.size() == 1) {
        pass->done = true;
        XML_StopParser(pass->parser, XML_FALSE);
        return;
    }
    const std::string &name = pass->names.back();
    for (int i = 0; i < QUERY_CONTACT_FIELDS; ++i) {
        if (name == kContactFields[i]) {
            const std::string value = lumo_profile::CollectedValue(pass->text);
            // Cuts the value to QUERY_CONTACT_SIZE - 1 bytes and ends it with a zero byte. If a
            // field occurs twice, the later one replaces the earlier.
            snprintf(pass->contact->field[i], QUERY_CONTACT_SIZE, "%s", value.c_str());
        }
    }
    pass->names.pop_back();
    pass->text.clear();
}

// ---- Main pass callbacks ----

void xml_start_element(void *user, const XML_Char *name, const XML_Char **attributes)
{
    // Expat calls plain functions, so the reader object travels as user data and each callback
    // just passes the event on.
    static_cast<ProfileReaderState *>(user)->StartElement(name, attributes);
}

void xml_character_data(void *user, const XML_Char *text, int length)
{
    static_cast<ProfileReaderState *>(user)->CharacterData(text, length);
}

void xml_end_element(void *user, const XML_Char *name)
{
    static_cast<ProfileReaderState *>(user)->EndElement(name);
}

// ---- Feeding expat ----

struct ParserDeleter {
    void operator()(XML_ParserStruct *parser) const
    {
        if (parser != nullptr)
            XML_ParserFree(parser);
    }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// Hands the file to the parser in blocks; a block shorter than block_size
// is the last one. `done` tells when the callbacks stopped the parser at the
// end of the part they read. Returns true when the parse succeeded; on an
// error, logs the warning `what` with expat's text and line.
template <typename Done>
bool ParseFile(XML_Parser parser, FILE *file, size_t block_size, const char *what, Done done)
{
    // The block size must fit an int, because XML_Parse takes the length as one.
    std::vector<char> block(block_size);
    for (;;) {
        const size_t read = fread(block.data(), 1, block_size, file);
        if (read < block_size && ferror(file)) {
            // Saved at once, since the logging call below may change errno.
            const int error = errno;
            char reason[256];
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s", what);
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s", strerror_r(error, reason, sizeof reason));
            return false;
        }
        // A file of 10 bytes read in blocks of 4 gives 4, 4 and 2. One of 8 bytes gives 4, 4 and
        // 0, and the empty last block tells expat that the document is complete.
        const bool last = read < block_size;
        if (XML_Parse(parser, block.data(), int(read), last) == XML_STATUS_ERROR) {
            // A stop requested by the callbacks arrives as an error too; done() separates it from
            // a real one.
            if (XML_GetErrorCode(parser) == XML_ERROR_ABORTED && done())
                return true;
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s", what);
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s at line %d\n", XML_ErrorString(XML_GetErrorCode(parser)),
                          int(XML_GetCurrentLineNumber(parser)));
            return false;
        }
        if (last || done())
            return true;
    }
}

// Zero selects the default. Passed on as it is, it would read nothing and never count as a short
// block, so ParseFile would loop forever.
size_t BlockSize(size_t block_size) { return block_size == 0 ? PROFILE_BLOCK_SIZE : block_size; }

} // namespace

// Returns 0 also when the file has no contact element; the fields are then empty strings. After a
// parse error the fields read so far stay filled in.
extern "C" int xml_read_contact(FILE *file, QueryContact *contact, size_t block_size)
{
    if (file == nullptr || contact == nullptr)
        return -1;
    // Cleared before anything can fail, because the main pass uses the contact whatever this
    // function returns.
    memset(contact, 0, sizeof *contact);
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to parse profile's contact");
        return -1;
    }
    ContactPass pass;
    pass.contact = contact;
    pass.parser = parser.get();
    // The parser keeps this pointer, so pass has to live until ParseFile returns.
    XML_SetUserData(parser.get(), &pass);
    XML_SetElementHandler(parser.get(), xml_contact_start_element, xml_contact_end_element);
    XML_SetCharacterDataHandler(parser.get(), xml_contact_character_data);

    LumoZepMsgLog(LumoZepMSG_INFO, "start xml for contact parsing....");
    const bool ok = ParseFile(parser.get(), file, BlockSize(block_size), "Failed to parse profile's contact",
                              [&pass] { return pass.done; });
    if (ok)
        LumoZepMsgLog(LumoZepMSG_INFO, "end xml for contact parsing....");
    // The main pass reads from the start whether or not this pass succeeded.
    rewind(file);
    return ok ? 0 : -1;
}

// Reads the file twice, so it must be seekable. Null means bad arguments or no list; after a parse
// error the list still holds the tests completed before it.
extern "C" List xml_read_config_blocks(FILE *file, const char *profile, const char *path,
                                       const QueryLayout *layout, size_t block_size)
{
    if (file == nullptr || layout == nullptr || layout->type_name == nullptr)
        return nullptr;
    List result = ListCreate();
    if (result == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to create query list");
        return nullptr;
    }

    QueryContact contact;
    xml_read_contact(file, &contact, block_size);

    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to parse profile's monitor details");
        return result;
    }
    // On return the state is destroyed before the parser and releases an unfinished test, while
    // the nodes already in the list stay with the caller.
    ProfileReaderState state(profile, path, *layout, result, contact);
    // Without the parser, EndElement could not stop at the section's end and expat would go on
    // checking the rest of the current block.
    state.set_parser(parser.get());
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), xml_start_element, xml_end_element);
    XML_SetCharacterDataHandler(parser.get(), xml_character_data);

    LumoZepMsgLog(LumoZepMSG_INFO, "start xml parsing....");
    if (ParseFile(parser.get(), file, BlockSize(block_size), "Failed to parse profile's monitor details",
                  [&state] { return state.done(); }))
        LumoZepMsgLog(LumoZepMSG_INFO, "end xml parsing....");
    return result;
}

extern "C" List xml_read_config(FILE *file, const char *profile, const char *path, const QueryLayout *layout)
{
    return xml_read_config_blocks(file, profile, path, layout, PROFILE_BLOCK_SIZE);
}
