// The tray icon: AppIndicator when the library and a StatusNotifierWatcher are
// there, else the XEmbed status icon. Main thread only.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "gtk_internal.h"

// The status icon is the only XEmbed tray GTK 3 has.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace webview::gtk {

namespace {

// The few entry points of libayatana-appindicator3 this file calls.
struct Indicator {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* self, int status);
  using SetMenu = void (*)(void* self, GtkMenu* menu);
  using SetIconFull = void (*)(void* self, const char* icon_name, const char* desc);
  using SetThemePath = void (*)(void* self, const char* path);
  using SetTitle = void (*)(void* self, const char* title);
  // load_indicator fills these by symbol name. set_title alone may stay null in a table it
  // returns, so calls to it need a check.
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetThemePath set_theme_path = nullptr;
  SetTitle set_title = nullptr;
};
// Plain ints, because the entry points above are declared with int where the library has its own
// enums.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Tries the names in order and looks for symbols only in the first library that opens. Returns
// nullopt when none opens or a needed symbol is absent, which sends make_tray to the status icon.
std::optional<Indicator> load_indicator() {
  void* lib = nullptr;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                           "libappindicator3.so"}) {
    // RTLD_NOW makes a library with unresolved functions fail here, not at a later call;
    // RTLD_LOCAL keeps its symbols out of the lookup for others.
    if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!lib) return std::nullopt;
  Indicator f;
  f.make = reinterpret_cast<Indicator::New>(dlsym(lib, "app_indicator_new"));
  f.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(lib, "app_indicator_set_status"));
  f.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(lib, "app_indicator_set_menu"));
  f.set_icon_full = reinterpret_cast<Indicator::SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
  f.set_theme_path = reinterpret_cast<Indicator::SetThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
  f.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(lib, "app_indicator_set_title"));
  // set_title is left out of this check: a library without it still works, only untitled.
  if (!f.make || !f.set_status || !f.set_menu || !f.set_icon_full || !f.set_theme_path) return std::nullopt;
  // Kept loaded: the indicator's objects live as long as the process.
  return f;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Asks the bus daemon whether anyone owns the watcher's name. No session bus, an error or no reply
// within two seconds counts as no; the calling thread waits that long.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  // A gboolean is an int, and g_variant_get writes a whole one, so a C++ bool would be too small
  // here.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A watcher without a host registers the item and shows it nowhere.
bool host_registered(GDBusConnection* bus) {
  // Properties.Get wraps its result in a variant, so the reply is unpacked twice: first the tuple,
  // then the boxed value.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because the answer comes from another process and
  // g_variant_get_boolean accepts nothing but a boolean.
  const bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return on;
}

// The icon as a PNG file in the private folder; the indicator reads it by name.
bool write_png(const Image& image, const std::string& path) {
  GdkPixbuf* pixbuf = pixbuf_of(image);
  if (!pixbuf) return false;
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr is the error that nobody reads, the second ends the list of save options.
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return false;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link; 0600 keeps the
  // file to this user.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A short write counts as failure, so a cut PNG is not reported as a usable icon.
  ok = fd >= 0 && write(fd, buffer, size) == ssize_t(size);
  if (fd >= 0) close(fd);
  g_free(buffer);
  return ok;
}

// What one menu entry needs when clicked. Each entry has its own heap copy, so it does not depend
// on the TrayOptions it was built from.
struct MenuHandler {
  std::function<void(const std::string&)> on_menu;
  std::string id;
};

// Returns the menu with its floating reference; the tray object that receives it takes ownership
// with g_object_ref_sink.
GtkWidget* build_menu(const TrayOptions& options) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : options.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The plus signs turn the lambdas into plain function pointers for C. GLib runs the second one
    // when the handler goes away, which frees the MenuHandler with its entry.
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* h = static_cast<MenuHandler*>(data);
          if (h->on_menu) h->on_menu(h->id);
        }),
        new MenuHandler{options.on_menu, item.id},
        +[](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // GTK 3 widgets start hidden; without this the menu would open with no entries.
  gtk_widget_show_all(menu);
  return menu;
}

// Owns an indicator that make_tray has already given its icon, menu and status. It takes over the
// handle, a reference to the menu and the icon's folder, and lets go of all three in the
// destructor.
class IndicatorTray : public TrayIcon {
 public:
  IndicatorTray(const Indicator& f, void* indicator, GtkWidget* menu, std::string dir, bool have_icon)
      : f_(f), indicator_(indicator), menu_(menu), dir_(dir), have_icon_(have_icon) {
    // Leaves this object with one reference of its own, whether or not the indicator has already
    // sunk the floating one.
    g_object_ref_sink(menu_);
    follow_host();
  }
  ~IndicatorTray() override {
    // The handlers hold a bare pointer to this object, so they are unsubscribed before anything
    // they use is released. bus_ is null when no session bus was reached, and then there are no
    // subscriptions either.
    if (bus_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      g_object_unref(bus_);
    }
    flush_session_bus();
    g_object_unref(indicator_);
    g_object_unref(menu_);
    // The file goes first, since rmdir removes only an empty folder. dir_ is empty when there was
    // no icon or no folder could be made.
    if (!dir_.empty()) {
      unlink((dir_ + "/tray-icon.png").c_str());
      rmdir(dir_.c_str());
    }
  }
  bool shown() const override { return shown_.load(); }
  // The text is passed on as the indicator's title and as the description of its icon.
  void set_tooltip(const std::string& text) override {
    if (f_.set_title) f_.set_title(indicator_, text.c_str());
    // Without a written PNG the name "tray-icon" would point at nothing and replace the stock icon
    // set at creation.
    if (have_icon_) f_.set_icon_full(indicator_, "tray-icon", text.c_str());
  }

 private:
  // The host comes and goes with the desktop's panel; the watcher tells of both.
  void follow_host() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    // The signals tell only of changes, so the present state has to be asked for once.
    shown_ = host_registered(bus_);
    // One handler serves all three signals. It ignores what they carry and asks the watcher again,
    // so hosts need not be counted: if one of two panels leaves, the answer is still the watcher's
    // own. The question blocks for up to two seconds.
    auto again =
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          auto* t = static_cast<IndicatorTray*>(self);
          t->shown_ = t->bus_ && host_registered(t->bus_);
        };
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kWatcher, kWatcher, signal,
                                                                  "/StatusNotifierWatcher", nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, again, this, nullptr));
    }
    // This covers the watcher itself coming or going. The kWatcher argument filters on the
    // signal's first string, so changes of other names do not arrive. Once the watcher is gone the
    // query fails and shown_ turns false.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                                "NameOwnerChanged", "/org/freedesktop/DBus", kWatcher,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, again, this, nullptr));
  }

  // A copy of the function pointers, which stay valid because the library is not unloaded.
  Indicator f_;
  void* indicator_;
  GtkWidget* menu_;
  std::string dir_;
  bool have_icon_;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::atomic<bool> shown_{false};
};

// The XEmbed way. Unlike the indicator it gets the mouse presses itself, so it reports them
// through on_event and opens the menu on its own.
class StatusTray : public TrayIcon {
 public:
  StatusTray(TrayOptions options, GtkStatusIcon* icon, GtkWidget* menu)
      : options_(std::move(options)), icon_(icon), menu_(menu) {
    g_object_ref_sink(menu_);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    // Embedded only while a tray of the desktop holds it.
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(+[](GObject* icon, GParamSpec*, gpointer self) {
                       static_cast<StatusTray*>(self)->embedded_ = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
                     }),
                     this);
    // Read after connecting, because the notify handler hears only of later changes.
    embedded_ = gtk_status_icon_is_embedded(icon_);
  }
  bool shown() const override { return embedded_.load(); }
  void set_tooltip(const std::string& text) override { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }
  ~StatusTray() override {
    // Removes the three handlers by their data pointer, so none can run with a destroyed object
    // even if something else still holds the icon.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    g_object_unref(menu_);
  }

 private:
  // GDK numbers the buttons 1 left, 2 middle, 3 right. Others, such as 8 on a mouse with side
  // buttons, are reported as Left.
  static TrayEvent::Button button_of(guint button) {
    return button == 3 ? TrayEvent::Button::Right : button == 2 ? TrayEvent::Button::Middle : TrayEvent::Button::Left;
  }
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<StatusTray*>(data);
    TrayEvent event;
    // GDK sends a double click as press, release, press, 2BUTTON_PRESS, release. The listener thus
    // sees Click down, up and down before DoubleClick, and a Click up after it.
    event.kind = e->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick : TrayEvent::Kind::Click;
    event.button = button_of(e->button);
    event.state = TrayEvent::State::Down;
    if (self->options_.on_event) self->options_.on_event(event);
    // The right button opens the menu whatever the options say; the left one only with
    // menu_on_left_click.
    bool pop = e->button == 3 || (e->button == 1 && self->options_.menu_on_left_click);
    // The extra 2BUTTON_PRESS event is left out, or a double click would open the menu once more.
    if (pop && e->type == GDK_BUTTON_PRESS) {
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(e));
    }
    return TRUE;
  }
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<StatusTray*>(data);
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    event.button = button_of(e->button);
    event.state = TrayEvent::State::Up;
    if (self->options_.on_event) self->options_.on_event(event);
    return TRUE;
  }
  TrayOptions options_;
  GtkStatusIcon* icon_;
  GtkWidget* menu_;
  std::atomic<bool> embedded_{false};
};

}  // namespace

// Blocks until the messages queued on the session bus are written out. g_bus_get_sync hands out
// one shared connection per process, so this also covers what other code has queued there.
void flush_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// Returns a new reference that the caller must release, or null when the size and the pixel data
// disagree: 2 by 2 pixels need exactly 16 bytes.
GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf may outlive the image.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // Rows follow each other without padding, four bytes a pixel: a width of 16 gives a row stride
  // of 64.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Returns a new folder that the caller must remove, or an empty string on failure.
std::string private_temp_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime directory would land wherever the process happens to be.
  std::string base = runtime && runtime[0] == '/' ? runtime : g_get_tmp_dir();
  // mkdtemp replaces the six X in place, so the string must be writable and is itself the result.
  std::string pattern = base + "/webview-XXXXXX";
  // mkdtemp makes a fresh folder 0700, never one someone else laid out beforehand.
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// Prefers the indicator and falls back to the status icon when the library, the watcher or the
// handle is missing. A watcher without a host still leads to the indicator, whose shown() then
// stays false until a host registers.
wyq_common::Result<std::shared_ptr<TrayIcon>> make_tray(TrayOptions options) {
  if (auto indicator = load_indicator(); indicator && watcher_present()) {
    std::string dir = options.icon ? private_temp_dir() : std::string();
    // False for no icon, no folder or a failed write; the stock icon name is used then.
    bool have_icon = !dir.empty() && write_png(*options.icon, dir + "/tray-icon.png");
    void* handle = indicator->make(options.id.c_str(), have_icon ? "tray-icon" : "application-x-executable",
                                   kCategoryApplicationStatus);
    if (handle) {
      if (have_icon) {
        // The icon name is looked up in this folder, where "tray-icon" stands for tray-icon.png.
        indicator->set_theme_path(handle, dir.c_str());
        indicator->set_icon_full(handle, "tray-icon", options.tooltip.c_str());
      }
      if (indicator->set_title && !options.tooltip.empty()) indicator->set_title(handle, options.tooltip.c_str());
      GtkWidget* menu = build_menu(options);
      indicator->set_menu(handle, GTK_MENU(menu));
      // A new indicator is passive; it is made active last, once its icon, title and menu are set.
      indicator->set_status(handle, kStatusActive);
      return std::shared_ptr<TrayIcon>(std::make_shared<IndicatorTray>(*indicator, handle, menu, dir, have_icon));
    }
    if (!dir.empty()) rmdir(dir.c_str());
  }
  GtkStatusIcon* icon = nullptr;
  GdkPixbuf* pixbuf = options.icon ? pixbuf_of(*options.icon) : nullptr;
  if (pixbuf) {
    icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The status icon keeps its own reference to the pixbuf.
    g_object_unref(pixbuf);
  } else {
    icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  }
  if (!icon) return wyq_common::make_error("no tray icon could be made");
  if (!options.tooltip.empty()) gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  // Built before the next line moves options away, as it reads the entries and on_menu from there.
  GtkWidget* menu = build_menu(options);
  return std::shared_ptr<TrayIcon>(std::make_shared<StatusTray>(std::move(options), icon, menu));
}

}  // namespace webview::gtk
