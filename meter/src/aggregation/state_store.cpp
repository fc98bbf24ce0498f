// State store: numbers kept in a var file across restarts.
#include "state_store.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "LumoZepMsg.h"
#include "var_file_name.h"

namespace {

// Keeps an array of doubles in memory and carries it across restarts as a text file of
// blank-separated numbers. state_store_initialise sets the file name and allocates the array,
// state_store_load fills it from the file, and state_store_save writes it back. Callers reach the
// values through indexes that start at 1, and a bad index is logged and refused. Changes stay in
// memory until a save, which must come before state_store_finalise.
bool index_ok(const state_store *store, int index)
{
    return store->variableStateArray != nullptr && index >= 1 && index <= store->numVariables;
}

// Reads one number ("%lf " in the C locale): skips blanks, parses, moves on.
bool read_number(const std::string &text, size_t &at, double &value)
{
    // from_chars does not skip blanks by itself. With "1.500000 2.000000 " the first call stops at
    // offset 8, and the second steps over the blank to offset 9. The cast matters because isspace
    // is undefined for negative char values.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc())
        return false;
    at = static_cast<size_t>(end - text.data());
    return true;
}

} // namespace

extern "C" {

double *state_store_initialise(state_store *store, const char *name, int count)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "STATE_STORE - initialising for file %s", name);
    std::snprintf(store->filename, sizeof(store->filename), "%s", name);
    var_file_name(store->stateStoreFilename, sizeof(store->stateStoreFilename), "state", store->filename);
    // A count of 0 still allocates one element, so a null result always means a negative count or
    // no memory. An array from an earlier call is not released here: finalise the store before
    // initialising it again.
    store->numVariables = count > 0 ? count : 0;
    // Zeroed: a slot the file does not fill reads 0, never stale memory.
    store->variableStateArray = count >= 0 ? static_cast<double *>(std::calloc(count > 0 ? count : 1, sizeof(double)))
                                           : nullptr;
    return store->variableStateArray;
}

int state_store_load(state_store *store)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "STATESTORE - state load - loading %d variables", store->numVariables);
    std::ifstream in(store->stateStoreFilename, std::ios::binary);
    // A missing file is the only failure reported, normal on a first start. A short or damaged
    // file still returns 0.
    if (!in) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "STATESTORE - state load - no file %s", store->stateStoreFilename);
        return 1;
    }
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    size_t at = 0;
    bool readable = true;
    for (int i = 0; i < store->numVariables && store->variableStateArray != nullptr; ++i) {
        double value = 0;
        // After one bad value the rest cannot be placed: keep them as they are.
        if (readable && read_number(text, at, value))
            store->variableStateArray[i] = value;
        else {
            // With three variables and the text "1.000000 x ", slot 0 becomes 1 while slots 1 and
            // 2 keep their values.
            readable = false;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "STATESTORE - get tracking - corrupt file %s", store->stateStoreFilename);
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG, "STATESTORE - loaded variable %d: %f", i, store->variableStateArray[i]);
    }
    return 0;
}

int state_store_save(state_store *store)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "STATE_STORE - saving %d variables", store->numVariables);
    std::string text;
    for (int i = 0; i < store->numVariables && store->variableStateArray != nullptr; ++i) {
        double value = store->variableStateArray[i];
        LumoZepMsgLog(LumoZepMSG_DEBUG, "STATE_STORE - store state - saving variable %d: %lf", i, value);
        // Large enough for any double: the longest has a sign, 309 digits, a point and 6 decimals,
        // 317 characters. Six decimals also limit what survives a restart, so 0.0000004 comes back
        // as 0.
        char number[400];
        auto [end, ec] = std::to_chars(number, number + sizeof(number), value, std::chars_format::fixed, 6);
        if (ec != std::errc()) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "STATE_STORE - set tracking failed unable to write positions - internal error");
            return 1;
        }
        text.append(number, end);
        text += ' ';
    }
    // The complete text is built first, so a formatting error returns before the old file is
    // touched.
    if (replace_small_file(store->stateStoreFilename, text.data(), text.size()) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "STATE_STORE - set tracking failed unable to create tracking file %s",
                      store->stateStoreFilename);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "STATE_STORE - store state written");
    return 0;
}

double state_store_get_variable(state_store *store, int index)
{
    if (!index_ok(store, index)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "STATE_STORE - Trying to get variable with too high an index");
        // The caller cannot tell this 0 from a stored 0.
        return 0.0;
    }
    return store->variableStateArray[index - 1];
}

void state_store_put_variable(state_store *store, int index, double value)
{
    if (!index_ok(store, index)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "STATE_STORE - Trying to put variable with too high an index");
        return;
    }
    store->variableStateArray[index - 1] = value;
}

void state_store_finalise(state_store *store)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "STATE_STORE - finalising for file %s", store->filename);
    std::free(store->variableStateArray);
    // The null pointer makes index_ok refuse later access and makes a second finalise harmless.
    store->variableStateArray = nullptr;
}

} // extern "C"
