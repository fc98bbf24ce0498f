// The process-wide SSL client context: its properties, start-up and
// clean-up, the key password callbacks and the error-queue log line.
#include "SslInternal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HttpBuild.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

std::atomic<SSL_CTX *> context{nullptr};
bool initialised = false;  // initialiseSslSupport succeeded

// The stored SSLKeyPassword: held only while sslInitialise loads the
// context's key (read by its password callback), then wiped. Empty: none.
std::vector<char> storedKeyPassword;

void wipeStoredPassword()
{
    if (!storedKeyPassword.empty())
        OPENSSL_cleanse(storedKeyPassword.data(), storedKeyPassword.size());
    storedKeyPassword.clear();
}

// A string property as a heap text that the caller frees; null when it
// cannot be read.
char *stringProperty(const char *name)
{
    char *value = nullptr;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK)
        return nullptr;
    return value != nullptr ? value : strdup("");
}

// True when the context can negotiate at least one cipher below TLS 1.3
// (after OpenSSL's security level and protocol filters).
bool hasUsableTls12Cipher(SSL_CTX *ctx)
{
    SSL *probe = SSL_new(ctx);
    if (probe == nullptr)
        return false;
    bool found = false;
    STACK_OF(SSL_CIPHER) *supported = SSL_get1_supported_ciphers(probe);
    for (int i = 0; supported != nullptr && i < sk_SSL_CIPHER_num(supported) && !found; ++i)
        found = strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(supported, i)), "TLSv1.3") != 0;
    sk_SSL_CIPHER_free(supported);
    SSL_free(probe);
    return found;
}

// The shipped SSLCipherSuite: names no cipher today's library still offers.
constexpr const char kShippedCipherSuite[] = "RC4:3DES:DES:+EXP";

// Sets the configured cipher list. A list that matches nothing would leave
// only TLS 1.3 and cut off every TLS 1.2 server, so it falls back to the
// library's default list. Only a list the operator chose in the HTTPS build
// is worth a warning; the shipped default, and any list in the HTTP build
// (which makes no SSL connections of its own), fall back with one
// Information line.
void setCipherList(SSL_CTX *ctx, const char *configured)
{
    const int matched = SSL_CTX_set_cipher_list(ctx, configured);
    ERR_clear_error();
    if (matched == 1 && hasUsableTls12Cipher(ctx)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Cipher suite set to %s", configured);
        return;
    }
    const char *fallback = OSSL_default_cipher_list();
    const bool operatorChoice = httpBuild()->https && strcmp(configured, kShippedCipherSuite) != 0;
    LumoZepMsgLog(operatorChoice ? LumoZepMSG_WARNING : LumoZepMSG_INFO,
                  "Cipher suite %s matches no usable cipher - using the library default %s", configured, fallback);
    SSL_CTX_set_cipher_list(ctx, fallback);
    ERR_clear_error();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Cipher suite set to %s", fallback);
}

int copyPassword(const char *password, size_t length, char *buf, int size)
{
    if (size <= 0 || length > static_cast<size_t>(size)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Internal buffer size for password to private key is too small");
        return 0;
    }
    memcpy(buf, password, length);
    return static_cast<int>(length);
}

// Reads SSLKeyPassword into the stored copy; false when it cannot be read.
bool storeKeyPassword()
{
    char *password = stringProperty("SSLKeyPassword");
    if (password == nullptr)
        return false;
    const size_t length = strlen(password);
    wipeStoredPassword();
    storedKeyPassword.assign(password, password + length);
    OPENSSL_cleanse(password, length);
    free(password);
    return true;
}

} // namespace

extern "C" const PropertyTableRow sslPropertyTable[] = {
    {"SSLCertificateFile", 2, "", "-sslcertificatefile", "File containing the client certificate",
     PROPERTY_ARG_OPTION, nullptr},
    {"SSLCipherSuite", 2, kShippedCipherSuite, "-sslciphersuite", "Cipher Suite to use for SSL operations",
     PROPERTY_ARG_OPTION, nullptr},
    {"SSLKeyFile", 2, "", "-sslkeyfile", "File containing the private key", PROPERTY_ARG_OPTION, nullptr},
    {"SSLKeyPassword", 2, "", "-sslkeypassword", "Password used to encrypt the private key",
     PROPERTY_ARG_OPTION, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

namespace httpssl {

SSL_CTX *clientContext()
{
    return context.load(std::memory_order_acquire);
}

int sslPasswordCallback(char *buf, int size, int /*rwflag*/, void * /*argument*/)
{
    if (storedKeyPassword.empty()) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "SSL key set in props, but no password");
        return 0;
    }
    return copyPassword(storedKeyPassword.data(), storedKeyPassword.size(), buf, size);
}

int sslElementPasswordCallback(char *buf, int size, int /*rwflag*/, void *argument)
{
    const char *password = static_cast<const char *>(argument);
    if (password == nullptr || *password == '\0')
        return 0;
    return copyPassword(password, strlen(password), buf, size);
}

} // namespace httpssl

using namespace httpssl;

extern "C" int defineSslProperties(void)
{
    return definePropertyTable(sslPropertyTable);
}

extern "C" unsigned long sslLogErrors(void)
{
    const unsigned long code = ERR_get_error();
    if (!LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        return code;
    if (code == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "OpenSSL status: OK");
    } else {
        char text[4096];
        ERR_error_string_n(code, text, sizeof(text));
        LumoZepMsgLog(LumoZepMSG_DEBUG, "OpenSSL status: %s - %lu", text, code);
    }
    return code;
}

extern "C" void sslRemoveThreadState(void)
{
    // OpenSSL 3 frees a thread's state itself when the thread ends; what is
    // left to do is dropping errors that would otherwise be reported
    // against the next connection on this thread.
    ERR_clear_error();
}

extern "C" int sslInitialise(void)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Initialising OpenSSL support");
    // OpenSSL 3 seeds its generator from the operating system and takes its
    // own locks, so neither a seed nor locking callbacks are set up here.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "SSL_CTX_new() failed");
        sslLogErrors();
        return 3;
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    LumoZepMsgLog(LumoZepMSG_INFO, "SSL context established successfully");

    // All interoperability workarounds, TLSv1 never offered; a missing
    // close_notify is an ordinary end of stream for HTTP.
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TLSv1 | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Non-blocking writes may complete in parts and be retried from a
    // buffer that has moved on.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    auto fail = [ctx](const char *message) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", message);
        wipeStoredPassword();
        SSL_CTX_free(ctx);
        return 3;
    };

    char *cipherSuite = stringProperty("SSLCipherSuite");
    if (cipherSuite == nullptr)
        return fail("Could not get SSLCipherSuite property");
    setCipherList(ctx, cipherSuite);
    free(cipherSuite);

    if (!storeKeyPassword())
        return fail("Could not get SSLKeyPassword property");

    char *certificateFile = stringProperty("SSLCertificateFile");
    if (certificateFile == nullptr)
        return fail("Could not get the SSLCertificateFile property");
    if (*certificateFile != '\0') {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Using file %s for client certificate", certificateFile);
        if (SSL_CTX_use_certificate_file(ctx, certificateFile, SSL_FILETYPE_PEM) != 1) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Could not load client certificate from %s", certificateFile);
            sslLogErrors();
            ERR_clear_error();
        }
    }
    free(certificateFile);

    char *keyFile = stringProperty("SSLKeyFile");
    if (keyFile == nullptr)
        return fail("Could not get the SSLKeyFile property");
    if (*keyFile != '\0') {
        SSL_CTX_set_default_passwd_cb(ctx, sslPasswordCallback);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Using file %s for private key", keyFile);
        if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Could not load private key from %s", keyFile);
            sslLogErrors();
            ERR_clear_error();
        }
    }
    free(keyFile);
    // The password is needed only to decrypt the context's key, done now:
    // it is not kept in memory for the life of the process.
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    wipeStoredPassword();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SSL context setup succeeded");

    SSL_CTX *previous = context.exchange(ctx, std::memory_order_acq_rel);
    if (previous != nullptr)
        SSL_CTX_free(previous);
    return 0;
}

extern "C" void sslCleanup(void)
{
    SSL_CTX *ctx = context.exchange(nullptr, std::memory_order_acq_rel);
    if (ctx == nullptr)
        return;
    SSL_CTX_free(ctx);
    wipeStoredPassword();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SSL cleanup completed.");
}

extern "C" int initialiseSslSupport(void)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Initialising SSL support");
    if (sslInitialise() != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise SSL support routines");
        return 1;
    }
    initialised = true;
    return 0;
}

extern "C" int cleanupSslSupport(void)
{
    if (initialised) {
        sslCleanup();
        initialised = false;
    }
    return 0;
}
