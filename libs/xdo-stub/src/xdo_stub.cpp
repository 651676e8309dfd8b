#include "xdo_stub/xdo_stub.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace xdo_stub {
namespace {

enum Slot : size_t {
  kNew, kFree, kSendKeysequence, kSendDown, kSendUp, kEnterText, kClick, kMouseDown, kMouseUp, kMove,
  kMoveRelative, kGetMouseLocation, kGetActiveWindow, kGetWindowLocation, kGetWindowSize, kGetInputState,
  kSlotCount
};

// Resolution order; the first three are required.
constexpr std::array<const char*, kSlotCount> kNames = {
    "xdo_new", "xdo_free", "xdo_send_keysequence_window", "xdo_send_keysequence_window_down",
    "xdo_send_keysequence_window_up", "xdo_enter_text_window", "xdo_click_window", "xdo_mouse_down",
    "xdo_mouse_up", "xdo_move_mouse", "xdo_move_mouse_relative", "xdo_get_mouse_location",
    "xdo_get_active_window", "xdo_get_window_location", "xdo_get_window_size", "xdo_get_input_state"};
constexpr size_t kRequired = 3;

struct Table {
  void* library = nullptr;
  std::string file;
  std::array<void*, kSlotCount> slots{};
};

std::atomic<LogSink> log_sink{nullptr};

std::vector<std::string>& candidates() {
  static std::vector<std::string> files = {"libxdo.so.4", "libxdo.so.3", "libxdo.so"};
  return files;
}

void log_info(const std::string& message) {
  if (auto sink = log_sink.load(std::memory_order_acquire)) sink(message);
}

Table load() {
  Table t;
  void* handle = nullptr;
  for (const auto& name : candidates()) {
    handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle) {
      t.file = name;
      break;
    }
    (void)::dlerror();  // the reason of a failed attempt is of no use
  }
  const std::string not_found = "libxdo not found, xdo functions will be disabled";
  if (!handle) {
    log_info(not_found);
    return t;
  }
  std::array<void*, kSlotCount> slots{};
  for (size_t i = 0; i < kSlotCount; ++i) {
    slots[i] = ::dlsym(handle, kNames[i]);
    if (!slots[i] && i < kRequired) {
      // A library without the basics counts as none; the other names are not tried.
      ::dlclose(handle);
      log_info(not_found);
      return Table{};
    }
  }
  log_info("libxdo loaded from " + t.file);
  t.library = handle;
  t.slots = slots;
  return t;
}

std::mutex& xdo_tables_mu() {
  static std::mutex mu;
  return mu;
}
// Every table loaded, the newest last: a caller may still read an older one
// after the candidates changed, so none is freed.
std::vector<std::unique_ptr<const Table>>& xdo_tables() {
  static std::vector<std::unique_ptr<const Table>> tables;
  return tables;
}
std::atomic<const Table*> xdo_current_table{nullptr};

const Table& table() {
  if (const Table* t = xdo_current_table.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(xdo_tables_mu());
  if (const Table* t = xdo_current_table.load(std::memory_order_acquire)) return *t;
  xdo_tables().push_back(std::make_unique<const Table>(load()));
  xdo_current_table.store(xdo_tables().back().get(), std::memory_order_release);
  return *xdo_tables().back();
}

// The entry point when the library and this slot are both there.
template <typename Fn>
Fn entry(Slot slot) {
  const Table& t = table();
  if (!t.library) return nullptr;
  return reinterpret_cast<Fn>(t.slots[slot]);
}

}  // namespace

xdo_t* xdo_new(const char* display) {
  auto f = entry<xdo_t* (*)(const char*)>(kNew);
  return f ? f(display) : nullptr;
}
void xdo_free(xdo_t* xdo) {
  if (auto f = entry<void (*)(xdo_t*)>(kFree)) f(xdo);
}
int xdo_send_keysequence_window(const xdo_t* xdo, Window window, const char* keysequence, useconds_t delay) {
  auto f = entry<int (*)(const xdo_t*, Window, const char*, useconds_t)>(kSendKeysequence);
  return f ? f(xdo, window, keysequence, delay) : 0;
}
int xdo_send_keysequence_window_down(const xdo_t* xdo, Window window, const char* keysequence, useconds_t delay) {
  auto f = entry<int (*)(const xdo_t*, Window, const char*, useconds_t)>(kSendDown);
  return f ? f(xdo, window, keysequence, delay) : 0;
}
int xdo_send_keysequence_window_up(const xdo_t* xdo, Window window, const char* keysequence, useconds_t delay) {
  auto f = entry<int (*)(const xdo_t*, Window, const char*, useconds_t)>(kSendUp);
  return f ? f(xdo, window, keysequence, delay) : 0;
}
int xdo_enter_text_window(const xdo_t* xdo, Window window, const char* string, useconds_t delay) {
  auto f = entry<int (*)(const xdo_t*, Window, const char*, useconds_t)>(kEnterText);
  return f ? f(xdo, window, string, delay) : 0;
}
int xdo_click_window(const xdo_t* xdo, Window window, int button) {
  auto f = entry<int (*)(const xdo_t*, Window, int)>(kClick);
  return f ? f(xdo, window, button) : 0;
}
int xdo_mouse_down(const xdo_t* xdo, Window window, int button) {
  auto f = entry<int (*)(const xdo_t*, Window, int)>(kMouseDown);
  return f ? f(xdo, window, button) : 0;
}
int xdo_mouse_up(const xdo_t* xdo, Window window, int button) {
  auto f = entry<int (*)(const xdo_t*, Window, int)>(kMouseUp);
  return f ? f(xdo, window, button) : 0;
}
int xdo_move_mouse(const xdo_t* xdo, int x, int y, int screen) {
  auto f = entry<int (*)(const xdo_t*, int, int, int)>(kMove);
  return f ? f(xdo, x, y, screen) : 0;
}
int xdo_move_mouse_relative(const xdo_t* xdo, int x, int y) {
  auto f = entry<int (*)(const xdo_t*, int, int)>(kMoveRelative);
  return f ? f(xdo, x, y) : 0;
}
int xdo_get_mouse_location(const xdo_t* xdo, int* x, int* y, int* screen_num) {
  auto f = entry<int (*)(const xdo_t*, int*, int*, int*)>(kGetMouseLocation);
  return f ? f(xdo, x, y, screen_num) : 0;
}
int xdo_get_active_window(const xdo_t* xdo, Window* window_ret) {
  auto f = entry<int (*)(const xdo_t*, Window*)>(kGetActiveWindow);
  return f ? f(xdo, window_ret) : 0;
}
int xdo_get_window_location(const xdo_t* xdo, Window wid, int* x_ret, int* y_ret, Screen** screen_ret) {
  auto f = entry<int (*)(const xdo_t*, Window, int*, int*, Screen**)>(kGetWindowLocation);
  return f ? f(xdo, wid, x_ret, y_ret, screen_ret) : 0;
}
int xdo_get_window_size(const xdo_t* xdo, Window wid, unsigned int* width_ret, unsigned int* height_ret) {
  auto f = entry<int (*)(const xdo_t*, Window, unsigned int*, unsigned int*)>(kGetWindowSize);
  return f ? f(xdo, wid, width_ret, height_ret) : 0;
}
unsigned int xdo_get_input_state(const xdo_t* xdo) {
  auto f = entry<unsigned int (*)(const xdo_t*)>(kGetInputState);
  return f ? f(xdo) : 0;
}

bool available() { return table().library != nullptr; }

bool has(std::string_view entry_point) {
  const Table& t = table();
  if (!t.library) return false;
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (entry_point == kNames[i]) return t.slots[i] != nullptr;
  }
  return false;
}

std::string loaded_file() { return table().library ? table().file : std::string(); }

void set_log_sink(LogSink sink) { log_sink.store(sink, std::memory_order_release); }

void set_candidate_files(std::vector<std::string> files) {
  std::lock_guard lock(xdo_tables_mu());
  candidates() = std::move(files);
  xdo_current_table.store(nullptr, std::memory_order_release);
}

}  // namespace xdo_stub
