// A socket BIO that never raises SIGPIPE: OpenSSL's own socket BIO writes
// with write(2), which kills a process that has not ignored SIGPIPE when
// the server has gone away. This one sends with MSG_NOSIGNAL.
#include "SslInternal.h"

#include <openssl/bio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

namespace {

int descriptorOf(BIO *bio)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

bool retryable(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int bioWrite(BIO *bio, const char *data, int length)
{
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    const ssize_t n = send(descriptorOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && retryable(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO *bio, char *out, int length)
{
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    const ssize_t n = recv(descriptorOf(bio), out, static_cast<size_t>(length), 0);
    if (n < 0 && retryable(errno))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int bioPuts(BIO *bio, const char *text)
{
    return bioWrite(bio, text, static_cast<int>(strlen(text)));
}

long bioControl(BIO *bio, int command, long /*number*/, void *pointer)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD:
        if (pointer != nullptr)
            *static_cast<int *>(pointer) = descriptorOf(bio);
        return descriptorOf(bio);
    default:
        return 0;
    }
}

int bioCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO *bio)
{
    // The descriptor belongs to the TCPsocket record, which closes it.
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD *socketMethod()
{
    // Made once, never freed: connections may use it until the process ends.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "lumo socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

} // namespace

namespace httpssl {

BIO *newSocketBio(int fd)
{
    BIO_METHOD *method = socketMethod();
    if (method == nullptr)
        return nullptr;
    BIO *bio = BIO_new(method);
    if (bio != nullptr)
        BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    return bio;
}

} // namespace httpssl
