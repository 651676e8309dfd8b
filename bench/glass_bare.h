#pragma once

// The bare loops bench_glass runs beside the session, each as a process of its own.

namespace glass_bare {

// Grabs `display` every 1/fps s for `seconds`, converts and encodes each picture as
// the session's encoder at `quality` with `threads` does (AV1 when `av1`, else VP9),
// and writes the packets to standard output.
int run_encode(const char* display, int seconds, int fps, float quality, int threads, bool av1);
// Decodes the packets on standard input with `threads` and tiles each picture,
// until its end.
int run_decode(int threads, bool av1);

}  // namespace glass_bare
