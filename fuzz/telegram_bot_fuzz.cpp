// The bot record is read from the settings file: no input may crash the reader.

#include <cstdint>
#include <string_view>

#include "server/login/auth_2fa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bot = auth_2fa::parse_telegram_bot(text);
  if (bot) (void)auth_2fa::telegram_message_text("000000", bot->chat_id, bot->token);
  return 0;
}
