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
constexpr long kMaxTimeoutMs = 60000;
constexpr int kMaxRetries = 20;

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
};

Session *CheckSession(lua_State *lua)
{
    auto *session = static_cast<Session *>(luaL_checkudata(lua, 1, kSessionType));
    if (session->handle == nullptr)
        luaL_error(lua, "SNMP session is closed");
    return session;
}

int Close(lua_State *lua)
{
    auto *session = static_cast<Session *>(luaL_checkudata(lua, 1, kSessionType));
    if (session->handle != nullptr) {
        std::lock_guard<std::mutex> hold(g_openLock);
        snmp_sess_close(session->handle);
        session->handle = nullptr;
    }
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
    timeoutMs = timeoutMs < 1 ? 1 : timeoutMs > kMaxTimeoutMs ? kMaxTimeoutMs : timeoutMs;
    retries = retries < 0 ? 0 : retries > kMaxRetries ? kMaxRetries : retries;

    char peername[300];
    const bool six = strchr(peer, ':') != nullptr;
    if (snprintf(peername, sizeof peername, six ? "udp6:[%s]:%d" : "udp:%s:%d", peer, int(port)) >=
        int(sizeof peername))
        return luaL_error(lua, "SNMP peer address too long");

    auto *session = static_cast<Session *>(lua_newuserdatauv(lua, sizeof(Session), 0));
    session->handle = nullptr;
    luaL_setmetatable(lua, kSessionType);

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

// Sends `pdu` and waits at most the time the run has left; the response
// is anchored in a userdata so an error raised later still frees it.
netsnmp_pdu *Exchange(lua_State *lua, Session *session, netsnmp_pdu *pdu, const char *what, const char *oidText)
{
    RunState *state = StateOf(lua);
    const long left = RemainingMs(state);
    if (left <= 0) {
        snmp_free_pdu(pdu);
        TimeLimitError(lua);
    }
    netsnmp_session *settings = snmp_sess_session(session->handle);
    long perTry = session->timeoutMs;
    if (perTry * (session->retries + 1) > left)
        perTry = left / (session->retries + 1) > 0 ? left / (session->retries + 1) : 1;
    settings->timeout = perTry * 1000;

    netsnmp_pdu *response = nullptr;
    const int status = snmp_sess_synch_response(session->handle, pdu, &response);
    if (status == STAT_TIMEOUT) {
        if (response != nullptr)
            snmp_free_pdu(response);
        if (RemainingMs(state) <= 0)
            TimeLimitError(lua);
        luaL_error(lua, "SNMP %s %s: no answer from the agent", what, oidText);
    }
    if (status != STAT_SUCCESS || response == nullptr) {
        if (response != nullptr)
            snmp_free_pdu(response);
        luaL_error(lua, "SNMP %s %s: request failed", what, oidText);
    }
    auto **anchor = static_cast<netsnmp_pdu **>(lua_newuserdatauv(lua, sizeof(netsnmp_pdu *), 0));
    *anchor = response;
    luaL_setmetatable(lua, "lumo.snmp.pdu");
    if (response->errstat != SNMP_ERR_NOERROR)
        luaL_error(lua, "SNMP %s %s: %s (variable %d)", what, oidText, snmp_errstring(int(response->errstat)),
                   int(response->errindex));
    return response;
}

int FreePdu(lua_State *lua)
{
    auto **anchor = static_cast<netsnmp_pdu **>(luaL_checkudata(lua, 1, "lumo.snmp.pdu"));
    if (*anchor != nullptr)
        snmp_free_pdu(*anchor);
    *anchor = nullptr;
    return 0;
}

int Request(lua_State *lua, int command, const char *what)
{
    Session *session = CheckSession(lua);
    const char *text = luaL_checkstring(lua, 2);
    oid name[MAX_OID_LEN];
    size_t length = 0;
    ParseOid(lua, text, name, &length);
    netsnmp_pdu *pdu = snmp_pdu_create(command);
    if (pdu == nullptr)
        return luaL_error(lua, "not enough memory");
    snmp_add_null_var(pdu, name, length);
    netsnmp_pdu *response = Exchange(lua, session, pdu, what, text);
    const netsnmp_variable_list *var = response->variables;
    if (var == nullptr)
        return luaL_error(lua, "SNMP %s %s: empty response", what, text);
    if (command == SNMP_MSG_GETNEXT) {
        PushOid(lua, var->name, var->name_length);
        PushValue(lua, var);
        return 3;
    }
    return PushValue(lua, var);
}

int Get(lua_State *lua) { return Request(lua, SNMP_MSG_GET, "get"); }
int GetNext(lua_State *lua) { return Request(lua, SNMP_MSG_GETNEXT, "getnext"); }

// s:set{{oid, type, value}, ...}: one request with every variable.
int Set(lua_State *lua)
{
    Session *session = CheckSession(lua);
    luaL_checktype(lua, 2, LUA_TTABLE);
    const lua_Integer count = luaL_len(lua, 2);
    if (count < 1)
        return luaL_error(lua, "SNMP set: no variables");
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_SET);
    if (pdu == nullptr)
        return luaL_error(lua, "not enough memory");
    // Anchor the request too, until it is sent.
    auto **anchor = static_cast<netsnmp_pdu **>(lua_newuserdatauv(lua, sizeof(netsnmp_pdu *), 0));
    *anchor = pdu;
    luaL_setmetatable(lua, "lumo.snmp.pdu");
    const char *first = nullptr;
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_geti(lua, 2, i);
        luaL_checktype(lua, -1, LUA_TTABLE);
        lua_geti(lua, -1, 1);
        lua_geti(lua, -2, 2);
        lua_geti(lua, -3, 3);
        const char *text = luaL_checkstring(lua, -3);
        const char *type = luaL_checkstring(lua, -2);
        const char *valueText = luaL_tolstring(lua, -1, nullptr);
        if (first == nullptr)
            first = text;
        oid name[MAX_OID_LEN];
        size_t length = 0;
        ParseOid(lua, text, name, &length);
        if (strlen(type) != 1 || valueText == nullptr ||
            snmp_add_var(pdu, name, length, type[0], valueText) != 0)
            return luaL_error(lua, "SNMP set %s: value not usable for type %s", text, type);
        lua_pop(lua, 5);
    }
    *anchor = nullptr; // the request belongs to the exchange from here on
    Exchange(lua, session, pdu, "set", first);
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
    luaL_newmetatable(lua, "lumo.snmp.pdu");
    lua_pushcfunction(lua, FreePdu);
    lua_setfield(lua, -2, "__gc");
    lua_pop(lua, 1);
    lua_createtable(lua, 0, 1);
    lua_pushcfunction(lua, Open);
    lua_setfield(lua, -2, "session");
    lua_setglobal(lua, "snmp");
}

} // namespace lumo::script
