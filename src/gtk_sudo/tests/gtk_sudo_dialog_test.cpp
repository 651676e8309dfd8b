// The password dialog's widgets and answers, driven in-process under Xvfb.

#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_sudo/gtk_sudo.h"
#include "xvfb.h"

namespace gs = gtk_sudo;

// Font configuration caches live until the process ends and are never freed;
// the leak checker of the sanitizer builds would count them as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

GtkWidget* find_named(GtkWidget* root, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_named(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

struct Script {
  std::function<void(GtkWidget* dialog)> act;
  bool done = false;
};

// Runs `act` on the password dialog once it is on screen.
gboolean on_poll(gpointer data) {
  auto* script = static_cast<Script*>(data);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* t = tops; t; t = t->next) {
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) dialog = GTK_WIDGET(t->data);
  }
  g_list_free(tops);
  if (!dialog) return G_SOURCE_CONTINUE;
  script->act(dialog);
  script->done = true;
  return G_SOURCE_REMOVE;
}

class GtkSudoPasswordDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& x = test_support::shared_xvfb();
    if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
  }
  std::optional<gs::PasswordDialogResult> run(const std::string& user, const std::string& error, bool allow,
                                              std::function<void(GtkWidget*)> act) {
    Script script{std::move(act)};
    guint source = g_timeout_add(10, on_poll, &script);
    auto out = gs::password_dialog({}, user, error, allow);
    if (!script.done) g_source_remove(source);
    EXPECT_TRUE(script.done);
    return out;
  }
};

TEST_F(GtkSudoPasswordDialog, AnswersAndUserChange) {
  struct Case {
    std::string name;
    std::string error;
    bool allow;
    std::function<void(GtkWidget*)> act;
    std::optional<std::string> user;  // none: cancelled
  } cases[] = {
      {"fixed user", "", false,
       [](GtkWidget* d) {
         EXPECT_FALSE(gtk_widget_get_visible(find_named(d, "edit_button")));
         EXPECT_FALSE(gtk_widget_get_visible(find_named(d, "user_entry")));
         EXPECT_EQ(find_named(d, "error_label"), nullptr);
         GtkWidget* pw = find_named(d, "password_input");
         EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(d)), pw);
         EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pw)), "");  // never pre-filled
         gtk_entry_set_text(GTK_ENTRY(pw), "pw");
         gtk_widget_activate(pw);
       },
       "alice"},
      {"edit then Enter", "Sorry, try again.", true,
       [](GtkWidget* d) {
         GtkWidget* edit = find_named(d, "edit_button");
         GtkWidget* entry = find_named(d, "user_entry");
         GtkWidget* label = find_named(d, "user_label");
         GtkWidget* pw = find_named(d, "password_input");
         GtkWidget* err = find_named(d, "error_label");
         ASSERT_NE(err, nullptr);
         EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(err)), "Sorry, try again.");
         EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(err)),
                      "<span font='10' foreground='orange'>Sorry, try again.</span>");
         EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(err)));
         ASSERT_TRUE(gtk_widget_get_visible(edit));
         gtk_button_clicked(GTK_BUTTON(edit));
         EXPECT_TRUE(gtk_widget_get_visible(entry));
         EXPECT_FALSE(gtk_widget_get_visible(label));
         EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "alice");
         gtk_entry_set_text(GTK_ENTRY(entry), "admin");
         g_signal_emit_by_name(entry, "activate");
         EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "admin");
         EXPECT_FALSE(gtk_widget_get_visible(entry));
         EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(d)), pw);
         gtk_entry_set_text(GTK_ENTRY(pw), "pw");
         gtk_widget_activate(pw);
       },
       "admin"},
      {"OK while still editing", "", true,
       [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(find_named(d, "edit_button")));
         gtk_entry_set_text(GTK_ENTRY(find_named(d, "user_entry")), "carol");
         gtk_entry_set_text(GTK_ENTRY(find_named(d, "password_input")), "pw");
         gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
       },
       "carol"},
      {"markup in the error text stays text", "<b>bad</b> & worse", false,
       [](GtkWidget* d) {
         EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(find_named(d, "error_label"))), "<b>bad</b> & worse");
         gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
       },
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run("alice", c.error, c.allow, c.act);
    ASSERT_EQ(out.has_value(), c.user.has_value());
    if (out) {
      EXPECT_EQ(out->user, *c.user);
      EXPECT_EQ(out->password.view(), "pw");
    }
  }
}

}  // namespace
