// The features' hooks: HTML discovery, the cookie jar, transaction-mode
// dynamic pairs and saved pages. Authentication installs its own hooks.
#include "HttpExtensions.h"

#include "HttpCookies.h"
#include "HttpDynPairs.h"
#include "HttpHtml.h"
#include "HttpSavePage.h"

extern "C" {

LumoMutex cookie_lock = nullptr;
HttpMonitorExtensions httpMonitorExtensions = {};

static int startFeatures(void)
{
    // The jar lives for the whole process; its lock is made by start-up.
    return initCookieJar() == 0 ? 0 : -1;
}

static void stopFeatures(void)
{
    freeCookieJar();
}

void httpInstallExtensions(void)
{
    httpPageExtensions = HttpPageExtensions{};
    httpMonitorExtensions = HttpMonitorExtensions{};
    httpInstallAuthExtensions();

    HttpPageExtensions &page = httpPageExtensions;
    page.scanHtmlLine = htmlScanPageLine;
    page.addCookie = addCookie;
    page.getCookieHeader = getCookieHeader;
    page.dynamicCaptureStart = httpDynamicCaptureStart;
    page.dynamicCaptureLine = httpDynamicCaptureLine;
    page.dynamicCaptureFinish = httpDynamicCaptureFinish;
    page.dynamicRequestTarget = httpDynamicRequestTarget;
    page.dynamicFormPairs = httpDynamicFormPairs;
    page.openSaveFile = httpOpenSaveFile;

    httpMonitorExtensions.start = startFeatures;
    httpMonitorExtensions.stop = stopFeatures;
}

} // extern "C"
