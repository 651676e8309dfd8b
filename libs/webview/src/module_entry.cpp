// The module's one exported symbol: the table of the framework's GTK entry points.

#include "module.h"

namespace {

webview::detail::ModuleTable make_table() {
  webview::detail::ModuleTable t = webview::detail::table_of_this_build();
  t.create_app = &webview::gtk::create_app;
  t.create_event_loop = &webview::gtk::create_event_loop;
  t.try_receive_menu_event = &webview::try_receive_menu_event;
  t.try_receive_tray_event = &webview::try_receive_tray_event;
  t.decode_png = &webview::decode_png;
  return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const webview::detail::ModuleTable* pt_webview_module() {
  static const webview::detail::ModuleTable table = make_table();
  return &table;
}
