#pragma once

// The application's own command handler for the shell benchmark's child, behind
// a name the benchmark's translation unit can include beside its main().

#include "webview/webview.h"

namespace bench_shell {

// Answers one of the application's commands as the desktop process does.
bool invoke_application(webview::App& app, const webview::CallPtr& call);
// Readies the local store as a configured client's and gives the device ID the
// page will show.
std::string prepare_store();

}  // namespace bench_shell
