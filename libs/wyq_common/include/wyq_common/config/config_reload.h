#pragma once

// Options stored by another process while this one runs.

namespace wyq_common::config {

// Takes the settings that another process (a one-shot command) stored in the
// settings file since this one last read or wrote it; only a stat when nothing
// changed. True when the options changed.
bool reload_options_if_changed();

}  // namespace wyq_common::config
