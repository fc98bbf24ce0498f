// The NTLM engine: takes challenges (ntlmInput) and builds the next message
// with its header text (ntlmOutput) for one leg of a page's record.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "LumoBase64.h"
#include "LumoUtil.h"
#include "NtlmInternal.h"

namespace {

// ntlmConnectionFree frees the exchange but not its error text, which fits because this array has
// static storage.
const char kTooBig[] = "user + domain name too big";

NtlmState &StateOf(NtlmConnection *connection, int leg)
{
    // Each leg has its own state, so a proxy and a server handshake on one connection advance
    // independently. A leg other than HTTP_AUTH_LEG_PROXY counts as the server.
    return leg == HTTP_AUTH_LEG_PROXY ? connection->proxy : connection->server;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// Takes the pointer by reference so that the owning field itself becomes null; a second call on
// the same field then does nothing.
void FreeSecret(char *&text)
{
    if (text != nullptr) {
        // The wipe must come before the free, and a plain memset here could be dropped by the
        // compiler because the memory is not read again.
        OPENSSL_cleanse(text, std::strlen(text));
        std::free(text);
        text = nullptr;
    }
}

void WipeString(std::string &text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
}

// The local host name the messages carry (at most 512 bytes).
bool LocalHostName(std::string &name)
{
    char buffer[NTLM_MAX_MESSAGE + 1] = {};
    if (gethostname(buffer, NTLM_MAX_MESSAGE) != 0)
        return false;
    // POSIX does not promise a terminator when gethostname cuts a long name, so the extra last
    // byte of the buffer supplies it.
    buffer[NTLM_MAX_MESSAGE] = '\0';
    name = buffer;
    return true;
}

// Builds the new text before touching the old header: when headerText fails, the connection keeps
// the header it had. On success the connection owns the malloc'd text.
int ReplaceHeader(NtlmConnection *connection, int leg, const ntlm::Bytes &message)
{
    char *text = ntlm::headerText(leg, message);
    if (text == nullptr)
        return NTLM_OUTPUT_NOMEM;
    char *&header = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyAuthHeader : connection->authHeader;
    FreeSecret(header);
    header = text;
    return NTLM_OUTPUT_OK;
}

// Reads connection->exchange without a check; ntlmOutput has already refused a null exchange.
void MarkDone(NtlmConnection *connection, int leg)
{
    if (leg == HTTP_AUTH_LEG_PROXY)
        connection->exchange->proxyDone = 1;
    else
        connection->exchange->serverDone = 1;
}

int BuildType3(NtlmConnection *connection, int leg, NtlmState &state, ntlm::Bytes &message)
{
    ntlm::Type3Input input;
    if (!LocalHostName(input.hostName))
        return NTLM_OUTPUT_FAILED;
    const char *user = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyUser : connection->user;
    const char *password = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyPassword : connection->password;
    // A std::string must not be built from a null pointer, so missing credentials become empty
    // text.
    input.userText = user != nullptr ? user : "";
    input.password = password != nullptr ? password : "";
    input.v2 = state.v2 != 0;
    // Borrowed from the leg's state, not copied: the stored message must stay allocated until
    // buildType3 returns.
    input.type2 = state.type2;
    input.type2Length = state.type2Length;
    // The client nonce is never predictable: the system's random source.
    int result = NTLM_OUTPUT_FAILED;
    const long double now = currentTimeSeconds();
    // A failed random source or a negative clock leaves the result at NTLM_OUTPUT_FAILED, and
    // control still reaches the wipes below.
    if (RAND_bytes(input.clientNonce, sizeof(input.clientNonce)) == 1 && now >= 0) {
        input.timestamp = ntlm::ntlmTimestamp(now);
        result = ntlm::buildType3(input, message);
    }
    WipeString(input.password);
    OPENSSL_cleanse(input.clientNonce, sizeof(input.clientNonce));
    return result;
}

}  // namespace

// Moves a leg from NTLM_STATE_NONE to TYPE1_DUE on a bare challenge, then to TYPE2 on a valid
// type-2 message. A null challenge or another scheme returns NTLM_INPUT_FINE and changes nothing.
extern "C" int ntlmInput(NtlmConnection *connection, int leg, const char *challenge)
{
    if (connection == nullptr)
        return NTLM_INPUT_BAD;
    if (challenge == nullptr)
        return NTLM_INPUT_FINE;
    const char *p = challenge;
    while (IsBlank(*p))
        ++p;
    // The character after the four letters must end the word, so "NTLMv2 abc" is treated as
    // another scheme. p[4] is read only when all four letters matched, hence never past the
    // terminator.
    if (strncasecmp(p, "NTLM", 4) != 0 || (p[4] != '\0' && !IsSpace(p[4])))
        return NTLM_INPUT_FINE;  // another scheme: not ours
    p += 4;
    while (IsBlank(*p))
        ++p;
    // Trimming from the end also handles a line break right after the scheme: for "NTLM\r\n" the
    // end moves back to p, which makes the challenge a bare one.
    const char *end = p + std::strlen(p);
    while (end > p && IsSpace(end[-1]))
        --end;

    NtlmState &state = StateOf(connection, leg);
    if (end == p) {
        // A bare "NTLM": the server asks for the exchange to start.
        if (state.state != NTLM_STATE_NONE)
            return NTLM_INPUT_BAD;
        state.state = NTLM_STATE_TYPE1_DUE;
        return NTLM_INPUT_FINE;
    }

    // A type-2 message is only an answer to the type-1 message we sent.
    if (state.state != NTLM_STATE_TYPE1_DUE)
        return NTLM_INPUT_BAD;
    unsigned char *message = nullptr;
    size_t length = 0;
    if (lumo_base64_decode(p, static_cast<size_t>(end - p), &message, &length) != 0)
        return NTLM_INPUT_BAD;
    // Parsed here only to validate. Its pointers refer to the decoded bytes, so the raw message is
    // what gets stored, and buildType3 parses it again.
    ntlm::Type2 parsed;
    if (!ntlm::parseType2(message, length, &parsed)) {
        std::free(message);
        return NTLM_INPUT_BAD;
    }
    // The earlier message is released only once the new one has passed the check; from here the
    // state owns the decoded buffer.
    std::free(state.type2);
    state.type2 = message;
    state.type2Length = length;
    state.state = NTLM_STATE_TYPE2;
    return NTLM_INPUT_FINE;
}

extern "C" int ntlmOutput(NtlmConnection *connection, int leg)
{
    if (connection == nullptr || connection->exchange == nullptr)
        return NTLM_OUTPUT_FAILED;
    NtlmState &state = StateOf(connection, leg);
    ntlm::Bytes message;
    int result;

    switch (state.state) {
    // The type-3 header was for one request. The next call removes it, so that it is not sent
    // again.
    case NTLM_STATE_TYPE3:
        FreeSecret(leg == HTTP_AUTH_LEG_PROXY ? connection->proxyAuthHeader : connection->authHeader);
        MarkDone(connection, leg);
        return NTLM_OUTPUT_OK;

    case NTLM_STATE_TYPE2:
        result = BuildType3(connection, leg, state, message);
        if (result == NTLM_OUTPUT_OK)
            result = ReplaceHeader(connection, leg, message);
        // The message holds the password-derived responses, so it is wiped whether or not the
        // header could be built.
        if (!message.empty())
            OPENSSL_cleanse(message.data(), message.size());
        if (result == NTLM_OUTPUT_TOO_BIG)
            connection->exchange->error = kTooBig;
        if (result != NTLM_OUTPUT_OK)
            return result;
        // Advances only after the header is in place; after a failure the leg stays in
        // NTLM_STATE_TYPE2 with its stored message.
        state.state = NTLM_STATE_TYPE3;
        MarkDone(connection, leg);
        return NTLM_OUTPUT_OK;

    // Builds the type-1 message, also when no challenge has come yet. The state is left alone:
    // only ntlmInput can move the leg on from here.
    default: {
        std::string host;
        if (!LocalHostName(host))
            return NTLM_OUTPUT_FAILED;
        const char *user = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyUser : connection->user;
        result = ntlm::buildType1(host, user != nullptr ? user : "", message);
        if (result == NTLM_OUTPUT_TOO_BIG)
            connection->exchange->error = kTooBig;
        if (result != NTLM_OUTPUT_OK)
            return result;
        return ReplaceHeader(connection, leg, message);
    }
    }
}

// Releases the stored type-2 messages only; state values, headers and credentials stay. A leg
// still in NTLM_STATE_TYPE2 then fails in ntlmOutput, because parseType2 refuses a null message.
extern "C" void ntlmFree(NtlmConnection *connection)
{
    if (connection == nullptr)
        return;
    for (NtlmState *state : {&connection->server, &connection->proxy}) {
        std::free(state->type2);
        state->type2 = nullptr;
        state->type2Length = 0;
    }
}

// Frees the connection with all it owns, so the caller's pointer is invalid afterwards.
// Credentials and headers go through FreeSecret to be wiped first.
extern "C" void ntlmConnectionFree(NtlmConnection *connection)
{
    if (connection == nullptr)
        return;
    ntlmFree(connection);
    std::free(connection->exchange);
    std::free(connection->hostName);
    FreeSecret(connection->user);
    FreeSecret(connection->password);
    FreeSecret(connection->proxyUser);
    FreeSecret(connection->proxyPassword);
    FreeSecret(connection->authHeader);
    FreeSecret(connection->proxyAuthHeader);
    std::free(connection);
}
