// pqa_m_https and pqa_m_http: the same sources; the build record is chosen
// by LUMO_HTTP_BUILD_HTTPS, set per program.
#include "HttpMonitor.h"

int main(int argc, char **argv)
{
#if LUMO_HTTP_BUILD_HTTPS
    return httpProgramMain(&HTTP_BUILD_HTTPS, argc, argv);
#else
    return httpProgramMain(&HTTP_BUILD_HTTP, argc, argv);
#endif
}
