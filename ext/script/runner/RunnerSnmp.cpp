// SNMP for scripts: net-snmp prepared when the script opens its first
// session, and sessions on its single-session API, every wait cut to the
// time the run has left.
#include "RunnerInternal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

extern "C" {
#include <lauxlib.h>
}

namespace lumo::script {

namespace {

constexpr const char *kSessionType = "lumo.snmp.session";
constexpr const char *kPduType = "lumo.snmp.pdu";
constexpr long kMaxTimeoutMs = 60000;
constexpr int kMaxRetries = 20;

// What a script may ask net-snmp to build, checked before it is built:
// variables of one set, bytes of one value's text, bytes of one request's
// OIDs and values.
constexpr lua_Integer kSetVariablesMax = 128;
constexpr size_t kValueBytesMax = 16u << 10;
constexpr size_t kRequestBytesMax = 64u << 10;
// Texts net-snmp copies as it takes them, bounded before it sees them: an
// OID's text (a numeric OID of the longest kind takes about 1.4 KiB) and a
// community.
constexpr size_t kOidTextMax = 4u << 10;
constexpr size_t kCommunityMax = 256;
// The type letters a set may use. net-snmp knows more, and some of them
// (BITS) write wherever the value says.
constexpr const char *kSetTypes = "iusxdoat";

// net-snmp's memory, counted against the run's cap while it is held: a
// variable's list entry, a session (its settings, transport and buffers),
// and a request in flight: the request, its encoding and the largest
// response net-snmp can parse (a datagram of 64 KiB whose variables take
// 7 bytes each).
constexpr size_t kVariableCost = sizeof(netsnmp_variable_list) + 64;
constexpr size_t kSessionCost = 256u << 10;
constexpr size_t kResponseCost = SNMP_MAX_RCV_MSG_SIZE + (SNMP_MAX_RCV_MSG_SIZE / 7) * kVariableCost;
constexpr size_t RequestCost(size_t variables, size_t bytes)
{
    return sizeof(netsnmp_pdu) + variables * kVariableCost + bytes + SNMP_MAX_RCV_MSG_SIZE + kResponseCost;
}

std::once_flag g_initialised;
bool g_ready = false;
// Opening and closing touch net-snmp's process-wide transport tables.
std::mutex g_openLock;

// net-snmp's own messages (MIB parse warnings and the like) are dropped:
// the library writes nothing to the program's streams.
int DropLogMessage(int, int, void *, void *) { return 0; }

void Initialise(const std::string &mibDir)
{
    const char *mibdir = mibDir.empty() ? nullptr : mibDir.c_str();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, DropLogMessage, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    if (mibdir != nullptr)
        netsnmp_set_mib_directory(mibdir);
    init_snmp("lumoscript");
    if (mibdir != nullptr)
        read_all_mibs();
    g_ready = true;
}

struct Session {
    void *handle;
    long timeoutMs;
    int retries;
    size_t counted;  // of the run's memory
};

Session *CheckSession(lua_State *lua)
{
    auto *session = static_cast<Session *>(luaL_checkudata(lua, 1, kSessionType));
    if (session->handle == nullptr)
        luaL_error(lua, "SNMP session is closed");
    return session;
}

// An OID's text within its bound, before net-snmp copies it.
void CheckOidText(lua_State *lua, const char *what, size_t length)
{
    if (length > kOidTextMax)
        luaL_error(lua, "SNMP %s: OID of %d bytes, more than the %d allowed", what, int(length), int(kOidTextMax));
}

int Close(lua_State *lua)
{
    auto *session = static_cast<Session *>(luaL_checkudata(lua, 1, kSessionType));
    if (session->handle != nullptr) {
        std::lock_guard<std::mutex> hold(g_openLock);
        snmp_sess_close(session->handle);
        session->handle = nullptr;
    }
    StateOf(lua)->snmpBytes -= session->counted;
    session->counted = 0;
    return 0;
}

// session{peer=, port=, community=, version=, timeout=, retries=}
int Open(lua_State *lua)
{
    std::call_once(g_initialised, Initialise, StateOf(lua)->mibDir);
    if (!g_ready)
        return luaL_error(lua, "SNMP is not available");
    luaL_checktype(lua, 1, LUA_TTABLE);
    lua_getfield(lua, 1, "peer");
    const char *peer = luaL_checkstring(lua, -1);
    lua_getfield(lua, 1, "port");
    const lua_Integer port = luaL_optinteger(lua, -1, 161);
    lua_getfield(lua, 1, "community");
    size_t communityLength = 0;
    const char *community = luaL_optlstring(lua, -1, "public", &communityLength);
    lua_getfield(lua, 1, "version");
    const char *version = luaL_optstring(lua, -1, "2c");
    lua_getfield(lua, 1, "timeout");
    lua_Integer timeoutMs = luaL_optinteger(lua, -1, 2000);
    lua_getfield(lua, 1, "retries");
    lua_Integer retries = luaL_optinteger(lua, -1, 1);
    if (port < 1 || port > 65535)
        return luaL_error(lua, "SNMP port %d out of range", int(port));
    if (peer[0] == '\0' || strpbrk(peer, "[]/ \t\r\n") != nullptr)
        return luaL_error(lua, "SNMP peer address not usable");
    if (communityLength > kCommunityMax)
        return luaL_error(lua, "SNMP community of %d bytes, more than the %d allowed", int(communityLength),
                          int(kCommunityMax));
    timeoutMs = timeoutMs < 1 ? 1 : timeoutMs > kMaxTimeoutMs ? kMaxTimeoutMs : timeoutMs;
    retries = retries < 0 ? 0 : retries > kMaxRetries ? kMaxRetries : retries;

    char peername[300];
    const bool six = strchr(peer, ':') != nullptr;
    if (snprintf(peername, sizeof peername, six ? "udp6:[%s]:%d" : "udp:%s:%d", peer, int(port)) >=
        int(sizeof peername))
        return luaL_error(lua, "SNMP peer address too long");

    auto *session = static_cast<Session *>(lua_newuserdatauv(lua, sizeof(Session), 0));
    session->handle = nullptr;
    session->counted = 0;
    luaL_setmetatable(lua, kSessionType);
    if (!ReserveMemory(lua, kSessionCost))
        return luaL_error(lua, "not enough memory");
    session->counted = kSessionCost;

    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.peername = peername;
    settings.version = strcmp(version, "1") == 0 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    settings.community = reinterpret_cast<u_char *>(const_cast<char *>(community));
    settings.community_len = communityLength;
    settings.timeout = long(timeoutMs) * 1000;
    settings.retries = int(retries);
    {
        std::lock_guard<std::mutex> hold(g_openLock);
        session->handle = snmp_sess_open(&settings);
    }
    if (session->handle == nullptr)
        return luaL_error(lua, "SNMP session to %s could not be opened", peer);
    session->timeoutMs = long(timeoutMs);
    session->retries = int(retries);
    return 1;
}

void PushOid(lua_State *lua, const oid *name, size_t length)
{
    luaL_Buffer buffer;
    luaL_buffinit(lua, &buffer);
    for (size_t i = 0; i < length; ++i) {
        char part[24];
        snprintf(part, sizeof part, "%s%lu", i == 0 ? "" : ".", static_cast<unsigned long>(name[i]));
        luaL_addstring(&buffer, part);
    }
    luaL_pushresult(&buffer);
}

// The value of a variable and its type name: 2 results.
int PushValue(lua_State *lua, const netsnmp_variable_list *var)
{
    switch (var->type) {
    case ASN_INTEGER:
        lua_pushinteger(lua, lua_Integer(*var->val.integer));
        lua_pushliteral(lua, "integer");
        break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        lua_pushinteger(lua, lua_Integer(*var->val.integer & 0xffffffffUL));
        lua_pushstring(lua, var->type == ASN_COUNTER ? "counter" : var->type == ASN_TIMETICKS ? "timeticks" : "gauge");
        break;
    case ASN_COUNTER64:
        lua_pushinteger(lua, lua_Integer((uint64_t(var->val.counter64->high) << 32) | var->val.counter64->low));
        lua_pushliteral(lua, "counter64");
        break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
        lua_pushlstring(lua, reinterpret_cast<const char *>(var->val.string), var->val_len);
        lua_pushliteral(lua, "string");
        break;
    case ASN_OBJECT_ID:
        PushOid(lua, var->val.objid, var->val_len / sizeof(oid));
        lua_pushliteral(lua, "oid");
        break;
    case ASN_IPADDRESS:
        if (var->val_len == 4)
            lua_pushfstring(lua, "%d.%d.%d.%d", var->val.string[0], var->val.string[1], var->val.string[2],
                            var->val.string[3]);
        else
            lua_pushliteral(lua, "");
        lua_pushliteral(lua, "ipaddress");
        break;
    case ASN_NULL:
        lua_pushnil(lua);
        lua_pushliteral(lua, "null");
        break;
    case SNMP_NOSUCHOBJECT:
        lua_pushnil(lua);
        lua_pushliteral(lua, "noSuchObject");
        break;
    case SNMP_NOSUCHINSTANCE:
        lua_pushnil(lua);
        lua_pushliteral(lua, "noSuchInstance");
        break;
    case SNMP_ENDOFMIBVIEW:
        lua_pushnil(lua);
        lua_pushliteral(lua, "endOfMibView");
        break;
    default:
        lua_pushnil(lua);
        lua_pushfstring(lua, "type %d", int(var->type));
        break;
    }
    return 2;
}

void ParseOid(lua_State *lua, const char *text, oid *name, size_t *length)
{
    *length = MAX_OID_LEN;
    if (snmp_parse_oid(text, name, length) == nullptr)
        luaL_error(lua, "SNMP: %s is not an OID", text);
}

// A request or response net-snmp holds for a script, with the memory
// counted for it: freed when the call is done with it, or after an error
// by the collector.
struct Anchor {
    netsnmp_pdu *pdu;
    size_t counted;
};

void Release(RunState *state, Anchor *anchor)
{
    if (anchor->pdu != nullptr)
        snmp_free_pdu(anchor->pdu);
    anchor->pdu = nullptr;
    state->snmpBytes -= anchor->counted;
    anchor->counted = 0;
}

int FreePdu(lua_State *lua)
{
    Release(StateOf(lua), static_cast<Anchor *>(luaL_checkudata(lua, 1, kPduType)));
    return 0;
}

// A new request of `command` on the stack, with `cost` bytes of the run's
// memory counted for it; "not enough memory" when they do not fit.
Anchor *NewRequest(lua_State *lua, int command, size_t cost)
{
    auto *anchor = static_cast<Anchor *>(lua_newuserdatauv(lua, sizeof(Anchor), 0));
    anchor->pdu = nullptr;
    anchor->counted = 0;
    luaL_setmetatable(lua, kPduType);
    if (!ReserveMemory(lua, cost))
        luaL_error(lua, "not enough memory");
    anchor->counted = cost;
    anchor->pdu = snmp_pdu_create(command);
    if (anchor->pdu == nullptr)
        luaL_error(lua, "not enough memory");
    return anchor;
}

// Raises the error on top of the stack once the exchange's memory is
// freed.
[[noreturn]] void Fail(lua_State *lua, Anchor *anchor)
{
    Release(StateOf(lua), anchor);
    lua_error(lua);
    abort(); // lua_error does not return
}

// Sends the anchored request and waits at most the time the run has left;
// the response takes the request's place in the anchor. A wait cut short
// by the run's time limit ends in the time-limit error whatever request
// was in flight. The script's code that ran since the call began (its
// metamethods, a finaliser) may have closed the session: that is the
// script's error too.
netsnmp_pdu *Exchange(lua_State *lua, Session *session, Anchor *anchor, const char *what, const char *oidText)
{
    RunState *state = StateOf(lua);
    if (session->handle == nullptr) {
        Release(state, anchor);
        luaL_error(lua, "SNMP session is closed");
    }
    const long left = RemainingMs(state);
    if (left <= 0) {
        Release(state, anchor);
        TimeLimitError(lua);
    }
    netsnmp_session *settings = snmp_sess_session(session->handle);
    long perTry = session->timeoutMs;
    const bool cut = perTry * (session->retries + 1) >= left;
    if (cut)
        perTry = left / (session->retries + 1) > 0 ? left / (session->retries + 1) : 1;
    settings->timeout = perTry * 1000;

    netsnmp_pdu *request = anchor->pdu;
    anchor->pdu = nullptr; // net-snmp frees the request, sent or not
    netsnmp_pdu *response = nullptr;
    const int status = snmp_sess_synch_response(session->handle, request, &response);
    anchor->pdu = response;
    if (status == STAT_TIMEOUT) {
        if (cut || RemainingMs(state) <= 0) {
            Release(state, anchor);
            TimeLimitError(lua);
        }
        lua_pushfstring(lua, "SNMP %s %s: no answer from the agent", what, oidText);
        Fail(lua, anchor);
    }
    if (status != STAT_SUCCESS || response == nullptr) {
        lua_pushfstring(lua, "SNMP %s %s: request failed", what, oidText);
        Fail(lua, anchor);
    }
    if (response->errstat != SNMP_ERR_NOERROR) {
        lua_pushfstring(lua, "SNMP %s %s: %s (variable %d)", what, oidText, snmp_errstring(int(response->errstat)),
                        int(response->errindex));
        Fail(lua, anchor);
    }
    return response;
}

int Request(lua_State *lua, int command, const char *what)
{
    Session *session = CheckSession(lua);
    size_t textLength = 0;
    const char *text = luaL_checklstring(lua, 2, &textLength);
    CheckOidText(lua, what, textLength);
    oid name[MAX_OID_LEN];
    size_t length = 0;
    ParseOid(lua, text, name, &length);
    Anchor *anchor = NewRequest(lua, command, RequestCost(1, textLength));
    if (snmp_add_null_var(anchor->pdu, name, length) == nullptr) {
        lua_pushliteral(lua, "not enough memory");
        Fail(lua, anchor);
    }
    const netsnmp_pdu *response = Exchange(lua, session, anchor, what, text);
    const netsnmp_variable_list *var = response->variables;
    if (var == nullptr) {
        lua_pushfstring(lua, "SNMP %s %s: empty response", what, text);
        Fail(lua, anchor);
    }
    int results = 0;
    if (command == SNMP_MSG_GETNEXT) {
        PushOid(lua, var->name, var->name_length);
        ++results;
    }
    results += PushValue(lua, var);
    Release(StateOf(lua), anchor);
    return results;
}

int Get(lua_State *lua) { return Request(lua, SNMP_MSG_GET, "get"); }
int GetNext(lua_State *lua) { return Request(lua, SNMP_MSG_GETNEXT, "getnext"); }

// s:set{{oid, type, value}, ...}: one request with every variable. The
// variables are read and checked first, their texts held on the stack for
// the whole call (a metamethod may hand out texts nothing else keeps);
// net-snmp builds the request only when it is within the bounds and the
// run's memory.
int Set(lua_State *lua)
{
    Session *session = CheckSession(lua);
    luaL_checktype(lua, 2, LUA_TTABLE);
    const lua_Integer count = luaL_len(lua, 2);
    if (count < 1)
        return luaL_error(lua, "SNMP set: no variables");
    if (count > kSetVariablesMax)
        return luaL_error(lua, "SNMP set: %I variables, more than the %d allowed", count, int(kSetVariablesMax));
    lua_settop(lua, 2);
    luaL_checkstack(lua, int(count) * 3 + 8, "SNMP set: too many variables");
    size_t bytes = 0;
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_geti(lua, 2, i);
        luaL_checktype(lua, -1, LUA_TTABLE);
        lua_geti(lua, -1, 1);
        lua_geti(lua, -2, 2);
        lua_geti(lua, -3, 3);
        size_t oidLength = 0;
        size_t typeLength = 0;
        size_t valueLength = 0;
        // Texts in place of the entry's values, so they stay for the call.
        const char *oidText = luaL_checklstring(lua, -3, &oidLength);
        CheckOidText(lua, "set", oidLength);
        const char *type = luaL_checklstring(lua, -2, &typeLength);
        if (typeLength != 1 || type[0] == '\0' || strchr(kSetTypes, type[0]) == nullptr)
            return luaL_error(lua, "SNMP set %s: type %s not allowed, only i u s x d o a t", oidText, type);
        luaL_tolstring(lua, -1, &valueLength);
        lua_replace(lua, -2);
        lua_remove(lua, -4);
        if (valueLength > kValueBytesMax)
            return luaL_error(lua, "SNMP set %s: value of %d bytes, more than the %d allowed", lua_tostring(lua, -3),
                              int(valueLength), int(kValueBytesMax));
        bytes += oidLength + valueLength;
        if (bytes > kRequestBytesMax)
            return luaL_error(lua, "SNMP set: request of more than %d bytes", int(kRequestBytesMax));
    }
    Anchor *anchor = NewRequest(lua, SNMP_MSG_SET, RequestCost(size_t(count), bytes));
    for (int i = 0; i < int(count); ++i) {
        const char *text = lua_tostring(lua, 3 + 3 * i);
        const char *type = lua_tostring(lua, 4 + 3 * i);
        const char *valueText = lua_tostring(lua, 5 + 3 * i);
        oid name[MAX_OID_LEN];
        size_t length = 0;
        ParseOid(lua, text, name, &length);
        if (snmp_add_var(anchor->pdu, name, length, type[0], valueText) != 0) {
            lua_pushfstring(lua, "SNMP set %s: value not usable for type %s", text, type);
            Fail(lua, anchor);
        }
    }
    Exchange(lua, session, anchor, "set", lua_tostring(lua, 3));
    Release(StateOf(lua), anchor);
    return 0;
}

} // namespace

void OpenSnmp(lua_State *lua)
{
    static const luaL_Reg kMethods[] = {
        {"get", Get}, {"getnext", GetNext}, {"set", Set}, {"close", Close}, {nullptr, nullptr}};
    luaL_newmetatable(lua, kSessionType);
    lua_pushcfunction(lua, Close);
    lua_setfield(lua, -2, "__gc");
    luaL_newlib(lua, kMethods);
    lua_setfield(lua, -2, "__index");
    lua_pop(lua, 1);
    luaL_newmetatable(lua, kPduType);
    lua_pushcfunction(lua, FreePdu);
    lua_setfield(lua, -2, "__gc");
    lua_pop(lua, 1);
    lua_createtable(lua, 0, 1);
    lua_pushcfunction(lua, Open);
    lua_setfield(lua, -2, "session");
    lua_setglobal(lua, "snmp");
}

} // namespace lumo::script
