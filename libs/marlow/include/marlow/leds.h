#pragma once

// The kernel's keyboard LEDs, which tell the lock states when there is neither
// an X server nor a keyboard back-end to ask.

#include <filesystem>
#include <optional>
#include <string_view>

namespace marlow {

// Where the LED directories are ("/sys/class/leds"); tests point it elsewhere.
void set_led_root(std::filesystem::path root);
std::filesystem::path led_root();

// The first LED (in name order) whose name ends in "::" + function ("capslock",
// "numlock"), whatever input device it belongs to.
std::optional<std::filesystem::path> find_led(std::string_view function);

// "1" (trailing white space ignored) is on; anything else, or no file, is off.
bool led_on(std::string_view brightness_text);
bool read_led(std::string_view function);

}  // namespace marlow
