#pragma once

// Shared between the GTK back end's files; GTK headers stay out of the public one.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "webview/webview.h"

struct _GdkPixbuf;

namespace webview::gtk {

extern const char* const kBridgeScript;
// Replaces the page's alert and confirm with the native dialogs' framework calls.
extern const char* const kDialogScript;
// The page extension's shared library (generated from extension/page_extension.cpp).
extern const unsigned char kPageExtension[];
extern const size_t kPageExtensionSize;

// Functions to run on the GTK main loop, in the order posted, from any thread.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> fn);

 private:
  void drain();
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

// Main thread. Fails only when no tray of either kind can be made.
wyq_common::Result<std::shared_ptr<TrayIcon>> make_tray(TrayOptions options);

// A new pixbuf (the caller's reference) of the image's pixels; null when they do
// not match its size. For window and tray icons.
_GdkPixbuf* pixbuf_of(const Image& image);

// Sends what is queued on the session bus, such as the answer to the menu click
// that ends the process, before the process goes.
void flush_session_bus();

// Whether the desktop lists minimised windows (see `App::minimised_windows_listed`).
// Main thread: it reads the environment and asks the X server on a connection of its own.
bool minimised_windows_listed();

// The page's style sheet naming the desktop's font (a GTK font name such as
// "Cantarell 11") as `--desktop-font`, a CSS font-family list; empty for no name.
std::string desktop_font_style(const char* gtk_font_name);

// A private 0700 folder for files the desktop must read by name (tray icons).
std::string private_temp_dir();

}  // namespace webview::gtk
