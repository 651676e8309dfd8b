#pragma once

// The environment of a viewer window on the benchmarks' private X displays.

namespace bench_window {

// X without a GPU: the composited page never reaches the X server's pixels there.
// No accessibility bus, and one locale for the page's texts.
inline constexpr const char* kEnv[] = {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "LANG=C.UTF-8",
                                       "WEBKIT_DISABLE_COMPOSITING_MODE=1"};

}  // namespace bench_window
