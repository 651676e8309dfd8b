/*
 * Makes menu items with distinct ids, menu-1 upwards, from an atomic process-wide counter.
 */
#include <atomic>

#include "webview/webview.h"

namespace webview {

MenuItem new_menu_item(std::string label, bool enabled) {
  static std::atomic<uint64_t> next{1};
  return MenuItem{"menu-" + std::to_string(next.fetch_add(1)), std::move(label), enabled};
}

}  // namespace webview
