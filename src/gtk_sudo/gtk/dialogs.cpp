// The privilege helper's GTK half: the application, the password dialog and the
// error dialog. Runs on the GTK thread only.

#include <array>
#include <memory>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "gtk_sudo/gtk/half.h"

namespace gtk_sudo::gtk_half {

namespace {

// Weak references to the widgets a handler touches: a handler that finds one
// gone does nothing.
struct DialogRefs {
  GWeakRef dialog, user_label, edit_button, user_entry, password_input;
  DialogRefs() {
    for (GWeakRef* r : all()) g_weak_ref_init(r, nullptr);
  }
  ~DialogRefs() {
    for (GWeakRef* r : all()) g_weak_ref_clear(r);
  }
  std::array<GWeakRef*, 5> all() { return {&dialog, &user_label, &edit_button, &user_entry, &password_input}; }
};

// A strong reference taken from a weak one; logs the first one missing.
struct Held {
  GObject* obj = nullptr;
  Held(GWeakRef* ref, const char* name) : obj(static_cast<GObject*>(g_weak_ref_get(ref))) {
    if (!obj) g_debug("Failed to upgrade %s", name);
  }
  ~Held() {
    if (obj) g_object_unref(obj);
  }
  explicit operator bool() const { return obj != nullptr; }
  GtkWidget* w() const { return GTK_WIDGET(obj); }
};

void leave_editing(DialogRefs* refs) {
  Held label(&refs->user_label, "user_label");
  if (!label) return;
  Held edit(&refs->edit_button, "edit_button");
  if (!edit) return;
  Held entry(&refs->user_entry, "user_entry");
  if (!entry) return;
  gtk_label_set_text(GTK_LABEL(label.w()), gtk_entry_get_text(GTK_ENTRY(entry.w())));
  gtk_widget_hide(entry.w());
  gtk_widget_show(label.w());
  gtk_widget_show(edit.w());
}

void on_edit_clicked(GtkButton*, gpointer data) {
  auto* refs = static_cast<DialogRefs*>(data);
  Held label(&refs->user_label, "user_label");
  if (!label) return;
  Held edit(&refs->edit_button, "edit_button");
  if (!edit) return;
  Held entry(&refs->user_entry, "user_entry");
  if (!entry) return;
  gtk_entry_set_text(GTK_ENTRY(entry.w()), gtk_label_get_text(GTK_LABEL(label.w())));
  gtk_widget_hide(label.w());
  gtk_widget_hide(edit.w());
  gtk_widget_show(entry.w());
  gtk_widget_grab_focus(entry.w());
}

gboolean on_user_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  leave_editing(static_cast<DialogRefs*>(data));
  return FALSE;
}

void on_user_activate(GtkEntry*, gpointer data) {
  auto* refs = static_cast<DialogRefs*>(data);
  leave_editing(refs);
  Held password(&refs->password_input, "password_input");
  if (password) gtk_widget_grab_focus(password.w());
}

void respond_ok(DialogRefs* refs) {
  Held dialog(&refs->dialog, "dialog");
  if (dialog) gtk_dialog_response(GTK_DIALOG(dialog.w()), GTK_RESPONSE_OK);
}
void on_password_activate(GtkEntry*, gpointer data) { respond_ok(static_cast<DialogRefs*>(data)); }
void on_authenticate_clicked(GtkButton*, gpointer data) { respond_ok(static_cast<DialogRefs*>(data)); }
void on_cancel_clicked(GtkButton*, gpointer data) {
  Held dialog(&static_cast<DialogRefs*>(data)->dialog, "dialog");
  if (dialog) gtk_dialog_response(GTK_DIALOG(dialog.w()), GTK_RESPONSE_CANCEL);
}

gboolean on_tick(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void on_activate(GtkApplication* app, gpointer data) {
  if (!app) {
    g_debug("Failed to upgrade application");
    return;
  }
  g_timeout_add(50, on_tick, data);
}

bool open_display() { return gtk_init_check(nullptr, nullptr); }

}  // namespace

namespace {

// The password dialog's widgets the handlers and the answer read.
struct PasswordWidgets {
  GtkWidget* dialog = nullptr;
  GtkWidget* user_label = nullptr;
  GtkWidget* edit_button = nullptr;
  GtkWidget* user_entry = nullptr;
  GtkWidget* password_input = nullptr;
  GtkWidget* cancel = nullptr;
  GtkWidget* authenticate = nullptr;
};

GtkWidget* make_dialog(const Texts& texts) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), texts.app_name.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_set_size_request(dialog, 400, -1);
  return dialog;
}

// The user's name, with an edit button that swaps it for an entry.
GtkWidget* make_user_row(const std::string& user, PasswordWidgets& w) {
  GtkWidget* user_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_widget_set_halign(user_row, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(user_row, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(user_row, TRUE);
  w.user_label = gtk_label_new(user.c_str());
  gtk_widget_set_name(w.user_label, "user_label");
  w.edit_button = gtk_button_new();
  gtk_widget_set_name(w.edit_button, "edit_button");
  gtk_button_set_relief(GTK_BUTTON(w.edit_button), GTK_RELIEF_NONE);
  gtk_button_set_image(GTK_BUTTON(w.edit_button),
                       gtk_image_new_from_icon_name("document-edit-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_can_focus(w.edit_button, FALSE);
  w.user_entry = gtk_entry_new();
  gtk_widget_set_name(w.user_entry, "user_entry");
  gtk_entry_set_alignment(GTK_ENTRY(w.user_entry), 0.5);
  gtk_widget_set_size_request(w.user_entry, 100, -1);
  gtk_box_pack_start(GTK_BOX(user_row), w.user_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(user_row), w.edit_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(user_row), w.user_entry, FALSE, FALSE, 0);
  return user_row;
}

// Never pre-filled: a password is not kept between attempts.
GtkWidget* make_password_input(const Texts& texts) {
  GtkWidget* password_input = gtk_entry_new();
  gtk_widget_set_name(password_input, "password_input");
  gtk_entry_set_visibility(GTK_ENTRY(password_input), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password_input), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_placeholder_text(GTK_ENTRY(password_input), texts.password_placeholder.c_str());
  gtk_widget_set_margin_top(password_input, 20);
  gtk_widget_set_margin_start(password_input, 30);
  gtk_widget_set_margin_end(password_input, 30);
  gtk_entry_set_activates_default(GTK_ENTRY(password_input), TRUE);
  gtk_entry_set_alignment(GTK_ENTRY(password_input), 0.5);
  return password_input;
}

// None without an error text.
GtkWidget* make_error_label(const std::string& error_text) {
  if (error_text.empty()) return nullptr;
  // Escaped: a "<" or "&" in the text would otherwise break the markup.
  gchar* escaped = g_markup_escape_text(error_text.c_str(), -1);
  std::string markup = fmt::format("<span font='10' foreground='orange'>{}</span>", escaped);
  g_free(escaped);
  GtkWidget* error_label = gtk_label_new(nullptr);
  gtk_widget_set_name(error_label, "error_label");
  gtk_label_set_markup(GTK_LABEL(error_label), markup.c_str());
  gtk_label_set_selectable(GTK_LABEL(error_label), TRUE);
  return error_label;
}

GtkWidget* make_buttons(const Texts& texts, PasswordWidgets& w) {
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_hexpand(buttons, TRUE);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  gtk_widget_set_margin_top(buttons, 10);
  w.cancel = gtk_button_new_with_label(texts.cancel.c_str());
  gtk_widget_set_hexpand(w.cancel, TRUE);
  w.authenticate = gtk_button_new_with_label(texts.authenticate.c_str());
  gtk_widget_set_hexpand(w.authenticate, TRUE);
  gtk_box_pack_start(GTK_BOX(buttons), w.cancel, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), w.authenticate, TRUE, TRUE, 0);
  return buttons;
}

PasswordWidgets build_password_dialog(const Texts& texts, const std::string& user, const std::string& error_text) {
  PasswordWidgets w;
  w.dialog = make_dialog(texts);
  GtkWidget* title = gtk_label_new(texts.title.c_str());
  gtk_widget_set_margin_top(title, 10);
  GtkWidget* avatar = gtk_image_new_from_icon_name("avatar-default-symbolic", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_margin_top(avatar, 10);
  GtkWidget* user_row = make_user_row(user, w);
  w.password_input = make_password_input(texts);
  GtkWidget* error_label = make_error_label(error_text);
  GtkWidget* buttons = make_buttons(texts, w);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(w.dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 10);
  gtk_box_set_spacing(GTK_BOX(content), 10);
  for (GtkWidget* child : {title, avatar, user_row, w.password_input})
    gtk_box_pack_start(GTK_BOX(content), child, FALSE, FALSE, 0);
  if (error_label) gtk_box_pack_start(GTK_BOX(content), error_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 0);
  return w;
}

void connect_handlers(DialogRefs& refs, const PasswordWidgets& w) {
  g_weak_ref_set(&refs.dialog, w.dialog);
  g_weak_ref_set(&refs.user_label, w.user_label);
  g_weak_ref_set(&refs.edit_button, w.edit_button);
  g_weak_ref_set(&refs.user_entry, w.user_entry);
  g_weak_ref_set(&refs.password_input, w.password_input);
  g_signal_connect(w.edit_button, "clicked", G_CALLBACK(on_edit_clicked), &refs);
  g_signal_connect(w.user_entry, "focus-out-event", G_CALLBACK(on_user_focus_out), &refs);
  g_signal_connect(w.user_entry, "activate", G_CALLBACK(on_user_activate), &refs);
  g_signal_connect(w.password_input, "activate", G_CALLBACK(on_password_activate), &refs);
  g_signal_connect(w.authenticate, "clicked", G_CALLBACK(on_authenticate_clicked), &refs);
  g_signal_connect(w.cancel, "clicked", G_CALLBACK(on_cancel_clicked), &refs);
}

// The handlers must not outlive `refs`.
void disconnect_handlers(DialogRefs& refs, const PasswordWidgets& w) {
  g_signal_handlers_disconnect_by_data(w.edit_button, &refs);
  g_signal_handlers_disconnect_by_data(w.user_entry, &refs);
  g_signal_handlers_disconnect_by_data(w.password_input, &refs);
  g_signal_handlers_disconnect_by_data(w.authenticate, &refs);
  g_signal_handlers_disconnect_by_data(w.cancel, &refs);
}

}  // namespace

bool password_dialog(const Texts& texts, const std::string& user, const std::string& error_text, bool allow_user_change,
                     const PasswordTaker& take) {
  DialogRefs refs;
  const PasswordWidgets w = build_password_dialog(texts, user, error_text);
  connect_handlers(refs, w);

  gtk_widget_show_all(w.dialog);
  gtk_window_set_position(GTK_WINDOW(w.dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(w.dialog), TRUE);
  gtk_widget_grab_focus(w.password_input);
  gtk_widget_hide(w.user_entry);
  if (!allow_user_change) gtk_widget_hide(w.edit_button);

  gint response = gtk_dialog_run(GTK_DIALOG(w.dialog));
  gtk_widget_hide(w.dialog);

  const bool ok = response == GTK_RESPONSE_OK;
  if (ok) {
    take(gtk_widget_get_visible(w.user_entry) ? gtk_entry_get_text(GTK_ENTRY(w.user_entry))
                                              : gtk_label_get_text(GTK_LABEL(w.user_label)),
         gtk_entry_get_text(GTK_ENTRY(w.password_input)));
  }
  disconnect_handlers(refs, w);
  // The entry's text goes before the widget does.
  gtk_entry_set_text(GTK_ENTRY(w.password_input), "");
  gtk_widget_destroy(w.dialog);
  return ok;
}

void error_dialog(const Texts& texts, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", "Error");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts.app_name.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void run_application(std::function<bool()> tick) {
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
  // Lives until the process ends, as the application does.
  auto* held = new std::function<bool()>(std::move(tick));
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), held);
  g_application_hold(G_APPLICATION(app));
  g_application_run(G_APPLICATION(app), 0, nullptr);
}

namespace {

Table make_table() {
  Table t = table_of_this_build();
  t.open_display = &open_display;
  t.password_dialog = &password_dialog;
  t.error_dialog = &error_dialog;
  t.run_application = &run_application;
  return t;
}

}  // namespace

const Table& built_table() {
  static const Table table = make_table();
  return table;
}

}  // namespace gtk_sudo::gtk_half
