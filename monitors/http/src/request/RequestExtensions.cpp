// The extension points of the request builder and the response reader.
// Every hook starts empty: no authentication headers, no cookies, no HTML
// discovery, no dynamic pairs and no saved pages until start-up fills them.
#include "HttpPage.h"

extern "C" {
HttpPageExtensions httpPageExtensions = {};
}
