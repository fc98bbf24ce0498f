/* Shared state of the probe library stand-in; every field is guarded by lock. */
#ifndef ZEP_INTERNAL_H
#define ZEP_INTERNAL_H

#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ZepProbe.h"

struct _ZepSession {
    int number = 0;
    bool connected = false;
    bool rulesRead = false;
    std::vector<std::pair<std::string, long>> fields;
    std::vector<std::pair<std::string, std::string>> elements;
    int pending = 0; /* alerts sent while buffering, not yet flushed */
};

namespace zep {

struct Property {
    int type = ZepTYPE_STRING;
    int integer = 0;
    std::string text;
};

struct State {
    std::mutex lock;
    bool initialised = false;
    bool monitorInitialised = false;
    std::string name;
    std::string banner;
    std::map<std::string, Property> properties;
    int level = 3;
    FILE *stream = nullptr;
    long failConnectsLeft = 0;
    long failSendsLeft = 0;
    std::set<_ZepSession *> sessions;
    int nextSession = 1;
};

/* The one state of the process; never destroyed, so threads still running
 * at exit cannot touch a destroyed lock. */
State &state();

/* Appends one line "call TAB result TAB args..." to the LUMO_PROBE_TRACE file. */
void trace(const char *call, int result, std::initializer_list<std::string> args);
void trace(const char *call, int result, const std::vector<std::string> &args);

/* The words of the LUMO_PROBE_CONTROL file (empty when unset or absent). */
std::set<std::string> controlWords();

/* Reads the properties file; the caller holds the lock. */
int readPropertiesFile(State &s, const std::string &path);

/* Property text for the trace: a Password only by its length. */
std::string traceValue(const std::string &name, const Property &property);

} // namespace zep

#endif
