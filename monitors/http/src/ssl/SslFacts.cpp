// Facts of an SSL connection and of the server's certificate, as texts for
// the page metrics.
#include "SslInternal.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>

namespace {

// Reads facts from an open SSL connection's record and turns them into texts. The getters borrow
// the SSL object and the certificate from the record, and nearly all write into a caller's buffer
// through shared helpers that return 0 when the value is known and -1 when not; the two validity
// getters return an allocated string instead. The last function walks two tables of getters and
// hands each name and text to a callback. Nothing is changed in the record, so the getters belong
// between a successful open and the freeing of its SSL parts.
SSL *sslOf(const TCPsocket *sock)
{
    return sock != nullptr ? static_cast<SSL *>(sock->ssl) : nullptr;
}

// The pointer is borrowed from the record, so callers must not free it. It is null when the server
// presented no certificate, and also once the SSL object is gone.
X509 *certificateOf(const TCPsocket *sock)
{
    return sock != nullptr && sock->ssl != nullptr ? static_cast<X509 *>(sock->serverCertificate) : nullptr;
}

// Writes `value` (cut to the text's size) and returns 0; a null value
// writes "" and returns -1.
int put(char *text, size_t size, const char *value)
{
    // With no room even for a terminator nothing is written, so the caller's text stays as it was.
    if (text == nullptr || size == 0)
        return -1;
    // A cut value still counts as known: "ABCDEFGH" with size 5 is stored as "ABCD" and returns 0.
    snprintf(text, size, "%s", value != nullptr ? value : "");
    return value != nullptr ? 0 : -1;
}

int putNumber(char *text, size_t size, long value)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and the terminator.
    char number[32];
    snprintf(number, sizeof(number), "%ld", value);
    return put(text, size, number);
}

int putName(const X509_NAME *name, char *text, size_t size)
{
    if (text == nullptr || size == 0)
        return -1;
    if (name == nullptr)
        return put(text, size, nullptr);
    // OpenSSL takes the size as an int, so a larger size_t is capped at the greatest int instead
    // of turning negative. The name is written in the slash form, such as "/C=US/CN=example".
    X509_NAME_oneline(name, text, static_cast<int>(size < 0x7fffffff ? size : 0x7fffffff));
    return 0;
}

// "%d %b %Y %H:%M" of an ASN.1 time in UTC, with the C locale's month names
// whatever the process locale is; "INVALID" when it cannot be read.
char *formatValidity(const ASN1_TIME *when)
{
    // Stays the answer when the time is missing or unreadable, or when the locale or the
    // formatting fails.
    std::string result = "INVALID";
    tm broken{};
    // The null check matters: ASN1_TIME_to_tm takes null to mean the current time, so a missing
    // certificate would otherwise show today's date.
    if (when != nullptr && ASN1_TIME_to_tm(when, &broken) == 1) {
        // A locale object of its own leaves the process locale alone, which setlocale would change
        // for all threads.
        locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c != static_cast<locale_t>(0)) {
            char text[64];
            if (strftime_l(text, sizeof(text), "%d %b %Y %H:%M", &broken, c) > 0)
                result = text;
            freelocale(c);
        }
    }
    // The caller owns the copy and releases it with free(); it is null when memory runs out.
    return strdup(result.c_str());
}

} // namespace

extern "C" int getSslCipherSuiteName(TCPsocket *sock, char *text, size_t size)
{
    SSL *ssl = sslOf(sock);
    const SSL_CIPHER *cipher = ssl != nullptr ? SSL_get_current_cipher(ssl) : nullptr;
    return put(text, size, cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr);
}

// Counts the ciphers enabled for this connection, not the one agreed on. Gives -1 without an SSL
// object and 0 without a list.
extern "C" int getSslCipherCount(TCPsocket *sock)
{
    SSL *ssl = sslOf(sock);
    if (ssl == nullptr)
        return -1;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
    return ciphers != nullptr ? sk_SSL_CIPHER_num(ciphers) : 0;
}

extern "C" int getSslCipherSuiteList(TCPsocket *sock, char *text, size_t size)
{
    // Tests the buffer and empties it in one step, so a later failure leaves "" and not old text.
    if (put(text, size, "") != 0)
        return -1;
    SSL *ssl = sslOf(sock);
    if (ssl == nullptr)
        return -1;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
    // The count is 0 for a null list, so the loop below never touches a null `ciphers`.
    const int count = getSslCipherCount(sock);
    // Index of the terminator. With size 10 and two names of 4 letters, the first moves it to 5;
    // the second would need 5 + 4 + 1 = 10, which is not below 10, so the list keeps one name and
    // its blank. A shortened list still returns 0.
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const char *name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
        const size_t length = strlen(name);
        // Only whole names: the next one and its blank must fit before the
        // terminator, else the list ends here.
        if (used + length + 1 >= size)
            break;
        memcpy(text + used, name, length);
        text[used + length] = ' ';
        used += length + 1;
        text[used] = '\0';
    }
    return 0;
}

extern "C" int getSslEffectiveSessionKeyBits(TCPsocket *sock, char *text, size_t size)
{
    SSL *ssl = sslOf(sock);
    const SSL_CIPHER *cipher = ssl != nullptr ? SSL_get_current_cipher(ssl) : nullptr;
    if (cipher == nullptr)
        return put(text, size, nullptr);
    // The return value is the effective strength, such as 112 for triple DES, whose nominal 168
    // bits would come through the second argument.
    return putNumber(text, size, SSL_CIPHER_get_bits(cipher, nullptr));
}

extern "C" int getSslProtocolVersion(TCPsocket *sock, char *text, size_t size)
{
    SSL *ssl = sslOf(sock);
    return put(text, size, ssl != nullptr ? SSL_get_version(ssl) : nullptr);
}

extern "C" int getSslSubjectName(TCPsocket *sock, char *text, size_t size)
{
    X509 *certificate = certificateOf(sock);
    return putName(certificate != nullptr ? X509_get_subject_name(certificate) : nullptr, text, size);
}

extern "C" int getSslIssuerName(TCPsocket *sock, char *text, size_t size)
{
    X509 *certificate = certificateOf(sock);
    return putName(certificate != nullptr ? X509_get_issuer_name(certificate) : nullptr, text, size);
}

extern "C" int getSslX509CertificateVersion(TCPsocket *sock, char *text, size_t size)
{
    X509 *certificate = certificateOf(sock);
    if (certificate == nullptr)
        return put(text, size, nullptr);
    // X.509 encodes versions from zero: a v3 certificate holds 2 and is shown as "3".
    return putNumber(text, size, X509_get_version(certificate) + 1);
}

extern "C" int getSslCertificateSerialNumber(TCPsocket *sock, char *text, size_t size)
{
    X509 *certificate = certificateOf(sock);
    if (certificate == nullptr)
        return put(text, size, nullptr);
    // Serials are up to 20 octets: only a big number holds them whole.
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char *decimal = serial != nullptr ? BN_bn2dec(serial) : nullptr;
    // The text must be copied before the decimal string is freed. If either conversion fails,
    // `decimal` is null, which gives "" and -1; both frees accept null.
    const int result = put(text, size, decimal);
    OPENSSL_free(decimal);
    BN_free(serial);
    return result;
}

extern "C" int getSslPublicKeyLengthBits(TCPsocket *sock, char *text, size_t size)
{
    X509 *certificate = certificateOf(sock);
    EVP_PKEY *key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    const int bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
    // Without a key the text is "0" while the result is -1, so a caller that ignores the result
    // still has a number to show.
    const int result = putNumber(text, size, bits);
    return key != nullptr ? result : -1;
}

extern "C" char *getSslServerCertificateValidFrom(TCPsocket *sock)
{
    X509 *certificate = certificateOf(sock);
    return formatValidity(certificate != nullptr ? X509_get0_notBefore(certificate) : nullptr);
}

extern "C" char *getSslServerCertificateValidTo(TCPsocket *sock)
{
    X509 *certificate = certificateOf(sock);
    return formatValidity(certificate != nullptr ? X509_get0_notAfter(certificate) : nullptr);
}

// Returns 0 after all facts are posted, or the callback's first non-zero result, which ends the
// walk at once.
extern "C" int sslCertificateFacts(TCPsocket *sock, SslFactPost post, void *context)
{
    if (sslOf(sock) == nullptr || post == nullptr)
        return -1;
    using TextFact = int (*)(TCPsocket *, char *, size_t);
    struct Fact {
        const char *name;
        TextFact get;
        // True drops the fact when its getter fails; false posts what the getter wrote on failure,
        // "" or "0".
        bool onlyWhenKnown;
    };
    static const Fact facts[] = {
        {"sslCipherSuiteName", getSslCipherSuiteName, true},
        {"sslCipherSuiteList", getSslCipherSuiteList, false},
        {"sslEffectiveSessionKeyBits", getSslEffectiveSessionKeyBits, false},
        {"sslProtocolVersion", getSslProtocolVersion, false},
        {"sslSubjectName", getSslSubjectName, true},
        {"sslIssuerName", getSslIssuerName, true},
        {"sslX509CertificateVersion", getSslX509CertificateVersion, true},
        {"sslCertificateSerialNumber", getSslCertificateSerialNumber, true},
        {"sslPublicKeyLengthBits", getSslPublicKeyLengthBits, false},
    };
    // One buffer serves every round, so a getter must write it even when it fails, or the previous
    // fact's text would be posted under the new name. The callback can rely on the text only
    // during its call.
    char text[SSL_FACT_SIZE];
    for (const Fact &fact : facts) {
        if (fact.get(sock, text, sizeof(text)) != 0 && fact.onlyWhenKnown)
            continue;
        if (const int stop = post(fact.name, text, context); stop != 0)
            return stop;
    }
    struct DateFact {
        const char *name;
        char *(*get)(TCPsocket *);
    };
    static const DateFact dates[] = {
        {"sslServerCertificateValidFrom", getSslServerCertificateValidFrom},
        {"sslServerCertificateValidTo", getSslServerCertificateValidTo},
    };
    for (const DateFact &date : dates) {
        char *value = date.get(sock);
        // The result is kept until the string is freed, so that stopping early does not leak it.
        const int stop = post(date.name, value != nullptr ? value : "INVALID", context);
        free(value);
        if (stop != 0)
            return stop;
    }
    return 0;
}
