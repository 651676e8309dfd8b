#include <gmock/gmock.h>

#include "base/screenshot/screenshot.h"
#include "message.wyq.h"
#include "wire_test_util.h"

namespace {

using namespace base::screenshot;
using wire_test::encode_hex;
using wire_test::hex;

message::ScreenshotRequest request(int32_t display, std::string sid) {
  message::ScreenshotRequest r;
  r.display = display;
  r.sid = std::move(sid);
  return r;
}

TEST(ScreenshotWire, Request) {
  EXPECT_EQ(encode_hex(request(1, "x")), "08 01 12 01 78");
  message::Message envelope;
  envelope.set_screenshot_request(request(1, "x"));
  EXPECT_EQ(encode_hex(envelope), "ea 01 05 08 01 12 01 78");
  EXPECT_EQ(encode_hex(request(0, "")), "");
  auto back = message::ScreenshotRequest::parse_from_bytes({});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, request(0, ""));
}

TEST(ScreenshotWire, Responses) {
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  EXPECT_EQ(encode_hex(picture_response("s", png)), "0a 01 73 1a 08 89 50 4e 47 0d 0a 1a 0a");
  struct Case {
    message::ScreenshotResponse response;
    std::string msg;
  } cases[] = {
      {no_frame_response("s"), "Failed to take screenshot, please try again later."},
      {convert_failed_response("s", "Invalid pixel buf stride."), "Convert pixfmt: Invalid pixel buf stride."},
      {encode_failed_response("s", "bad"), "Error encoding png: bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.msg, c.msg);
    EXPECT_EQ(c.response.sid, "s");
    EXPECT_THAT(encode_hex(c.response), testing::Not(testing::HasSubstr("1a ")));  // no data field
  }
  auto twice = message::ScreenshotResponse::parse_from_bytes(hex("0a 01 61 0a 01 62"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->sid, "b");
}

TEST(ScreenshotPending, LaterRequestReplacesPendingOne) {
  PendingRequests pending;
  pending.add(request(0, "first"));
  pending.add(request(1, "other"));
  pending.add(request(0, "second"));
  EXPECT_EQ(pending.take(0), std::optional<std::string>("second"));
  EXPECT_EQ(pending.take(0), std::nullopt);  // one response only
  EXPECT_TRUE(pending.has(1));
  EXPECT_EQ(pending.take(1), std::optional<std::string>("other"));
  EXPECT_FALSE(pending.has(1));
}

}  // namespace
