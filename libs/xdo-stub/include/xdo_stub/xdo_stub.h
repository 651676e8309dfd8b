#pragma once

// libxdo, loaded at run time: the program starts and works without it. Each
// function has libxdo's name and signature and does nothing (returns 0, leaves
// output arguments alone) when the library or that entry point is missing. They
// live in this namespace so that nothing interposes on the real library's symbols.

#include <xdo.h>

#include <string>
#include <string_view>
#include <vector>

namespace xdo_stub {

xdo_t* xdo_new(const char* display);
void xdo_free(xdo_t* xdo);
int xdo_send_keysequence_window(const xdo_t* xdo, Window window, const char* keysequence, useconds_t delay);
int xdo_send_keysequence_window_down(const xdo_t* xdo, Window window, const char* keysequence, useconds_t delay);
int xdo_send_keysequence_window_up(const xdo_t* xdo, Window window, const char* keysequence, useconds_t delay);
int xdo_enter_text_window(const xdo_t* xdo, Window window, const char* string, useconds_t delay);
int xdo_click_window(const xdo_t* xdo, Window window, int button);
int xdo_mouse_down(const xdo_t* xdo, Window window, int button);
int xdo_mouse_up(const xdo_t* xdo, Window window, int button);
int xdo_move_mouse(const xdo_t* xdo, int x, int y, int screen);
int xdo_move_mouse_relative(const xdo_t* xdo, int x, int y);
int xdo_get_mouse_location(const xdo_t* xdo, int* x, int* y, int* screen_num);
int xdo_get_active_window(const xdo_t* xdo, Window* window_ret);
int xdo_get_window_location(const xdo_t* xdo, Window wid, int* x_ret, int* y_ret, Screen** screen_ret);
int xdo_get_window_size(const xdo_t* xdo, Window wid, unsigned int* width_ret, unsigned int* height_ret);
unsigned int xdo_get_input_state(const xdo_t* xdo);

// Whether the library loaded with its three required entry points (loads it first).
bool available();
// Whether one entry point, by libxdo name, resolved.
bool has(std::string_view entry_point);
// The file that opened, empty when none did.
std::string loaded_file();

// Receives the loader's one Info record; the platform layer installs its logger.
using LogSink = void (*)(std::string_view message);
void set_log_sink(LogSink sink);

// For tests: the file names tried, in order. The next call loads again (and
// reports again); a library loaded before stays open.
void set_candidate_files(std::vector<std::string> files);

}  // namespace xdo_stub
