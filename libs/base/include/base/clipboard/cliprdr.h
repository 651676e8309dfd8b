#pragma once

// The clipboard-redirection family is decoded in full but acted on by nobody:
// both sides drop a received one without reply.

#include "message.wyq.h"

namespace base::clipboard {

// True for an envelope that carries a `Cliprdr`, which the receiver drops.
inline bool is_dropped_redirection(const message::Message& envelope) { return envelope.has_cliprdr(); }

}  // namespace base::clipboard
