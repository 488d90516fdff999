#pragma once

#include "package/SyncForm.h"
#include "platform/Seams.h"

class QProgressDialog;

// The "Resync All" button: saves every item of the focused shared folder into its package
// directory, brings the export map up to date and arms the sender, with a progress dialog whose
// Cancel stops before the next item. Without a focused shared folder it only says so. While it
// runs the button is disabled and the sender leaves the folder alone. Failures of one item skip
// it; other failures end the resync silently (the error log has them), keeping what was saved.
void ResyncButtonClick(TSyncForm &form);

// Told of the progress dialog when it is shown and after each item; tests press Cancel through
// a ScopedSubstitute. Nobody by default.
[[nodiscard]] Seam<void(QProgressDialog &)> &resyncProgress();
