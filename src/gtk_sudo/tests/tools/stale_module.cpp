// A dialogs module of another build: its table's ABI is one ahead of the program's.

#include "gtk_sudo/gtk/half.h"

extern "C" __attribute__((visibility("default"))) const gtk_sudo::gtk_half::Table* pt_gtk_sudo_module() {
  static gtk_sudo::gtk_half::Table table = [] {
    auto t = gtk_sudo::gtk_half::table_of_this_build();
    ++t.abi;
    return t;
  }();
  return &table;
}
