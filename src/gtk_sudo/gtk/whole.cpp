// The GTK half linked whole (the sanitizer tree): its own table, no module.

#include "gtk_sudo/gtk/half.h"

namespace gtk_sudo::gtk_half {

wyq_common::Result<const Table*> table() { return &built_table(); }

}  // namespace gtk_sudo::gtk_half
