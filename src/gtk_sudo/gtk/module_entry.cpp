// The module's one exported symbol: the table of the GTK half.

#include "gtk_sudo/gtk/half.h"

extern "C" __attribute__((visibility("default"))) const gtk_sudo::gtk_half::Table* pt_gtk_sudo_module() {
  return &gtk_sudo::gtk_half::built_table();
}
