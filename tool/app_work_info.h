// The application's work-time table and feature-bit helpers. The work-time
// table lists the work items that the process's workers have been busy with
// for at least a given time; AbstractApp::GetWorkInfo reaches it through the
// upper defaults that InstallAppUpperDefaults sets. The table's start_time
// column shows the wall-clock time at which a work started.
#pragma once

#include "foundation/abstract_app.h"

// Fills `header` with the five column names and appends to `rows` one row
// per started work item of `app`'s work-info list busy for at least
// `min_ms`; drops the entries whose record no longer exists.
void AppWorkInfo(AbstractApp& app, unsigned int min_ms, AbstractApp::WorkInfoHeader& header,
                 AbstractApp::WorkInfoRows& rows);

// Hands the work-time table (and the operations of this layer that
// AbstractApp reaches through its upper defaults) to AbstractApp.
void InstallAppUpperDefaults();
