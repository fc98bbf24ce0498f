// Captures the message log for one test (tests/support's log capture).
#ifndef CONDUIT_TEST_LOG_CAPTURE_H
#define CONDUIT_TEST_LOG_CAPTURE_H

#include "CapturedLog.h"
#include "LumoZepMsg.h"

using LogCapture = testsupport::LogCapture;

#endif
