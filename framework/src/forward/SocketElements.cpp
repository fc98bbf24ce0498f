// Socket reads and writes of a test that report a failure as its "message".
#include "SocketElements.h"

#include <cerrno>

#include "ElementList.h"

namespace {

// The reason goes into the poll's result; errno is kept for the caller.
void SetMessage(List *elements, const char *message)
{
    if (elements == nullptr || message == nullptr)
        return;
    const int error = errno;
    list_pairs_add(elements, "message", message, 1);
    errno = error;
}

} // namespace

extern "C" int socketReadElement(TCPsocket *sock, char *buffer, int size, List *elements)
{
    const char *message = nullptr;
    const int result = socketReadChecked(sock, buffer, size, &message);
    if (result <= 0)
        SetMessage(elements, message != nullptr ? message : "Connection closed unexpectedly");
    return result;
}

extern "C" int socketWriteElement(TCPsocket *sock, const char *data, int length, List *elements)
{
    const char *message = nullptr;
    const int result = socketWriteChecked(sock, data, length, &message);
    if (result != 0)
        SetMessage(elements, message != nullptr ? message : "Connection closed unexpectedly");
    return result;
}
