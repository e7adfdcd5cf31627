// The application's work-time table: the work items that the process's
// workers have been busy with for at least a given time. App::GetWorkInfo
// (slot 38) answers with it; the table's start_time column shows the
// wall-clock time at which a work started. The feature-bit helper
// App::ConvertFeaturesToBitStore is defined beside it.
#pragma once

#include "foundation/abstract_app.h"

// Fills `header` with the five column names and appends to `rows` one row
// per started work item of `app`'s work-info list busy for at least
// `min_ms`; drops the entries whose record no longer exists.
void AppWorkInfo(AbstractApp& app, unsigned int min_ms, AbstractApp::WorkInfoHeader& header,
                 AbstractApp::WorkInfoRows& rows);
