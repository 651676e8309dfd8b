// The event pairs as they travel on "_whiteboard": the IPC envelope's text of each.

#include "whiteboard_events/events.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ipc/data.h"

namespace whiteboard {
namespace {

// Puts a pair inside the message that carries it between processes, so the tests below cover the
// whole envelope and not the bare event. The pair is taken by value and moved on.
ipc::Data envelope(EventPair p) { return ipc::Data{ipc::Data::Whiteboard{std::move(p)}}; }

TEST(WhiteboardEvents, PeerKeyIsTheSessionNumber) {
  EXPECT_EQ(peer_key(17), "17-cursor");
  EXPECT_EQ(peer_key(0), "0-cursor");
  EXPECT_EQ(peer_key(-5), "-5-cursor");
  // The smallest int32_t has no positive counterpart: a key built by negating the number and
  // printing its digits would overflow here.
  EXPECT_EQ(peer_key(std::numeric_limits<int32_t>::min()), "-2147483648-cursor");
}

// The exact text fixes member order and number forms, then parsing must give an equal pair. Whole
// coordinates keep their fraction (100 is written 100.0), and argb is an unsigned decimal:
// 0xFF0000FF becomes 4278190335, which a signed 32-bit field could not hold.
TEST(WhiteboardEvents, WrittenFormReadsBack) {
  struct Case {
    EventPair pair;
    const char* text;
  } cases[] = {
      {cursor_event("3-cursor", {100, 200.5f, 4278255360u, 0, "anna"}),
       R"({"t":"Whiteboard","c":["3-cursor",{"t":"Cursor","c":{"t":"Cursor","x":100.0,"y":200.5,"argb":4278255360,"btns":0,"text":"anna"}}]})"},
      {cursor_event("9-cursor", {-1920, 0, 0xFF0000FF, -1, "a\"b\n"}),
       R"({"t":"Whiteboard","c":["9-cursor",{"t":"Cursor","c":{"t":"Cursor","x":-1920.0,"y":0.0,"argb":4278190335,"btns":-1,"text":"a\"b\n"}}]})"},
      {clear_event("3-cursor"), R"({"t":"Whiteboard","c":["3-cursor",{"t":"Clear"}]})"},
      {exit_event(), R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})"},
  };
  for (const auto& c : cases) {
    // The case is const, so the envelope gets a copy and c.pair is still whole for the comparison
    // after parsing.
    auto text = ipc::serialize(envelope(c.pair));
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
    auto back = ipc::parse(*text);
    ASSERT_TRUE(back) << c.text;
    // std::get throws if the text was read as another kind of message, which also fails the test.
    EXPECT_EQ(std::get<ipc::Data::Whiteboard>(back->value).value, c.pair);
  }
}

TEST(WhiteboardEvents, ReaderTakesOtherOrdersAndRefusesIncompleteCursors) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      // Members in any order, unknown ones skipped, the array form.
      {R"({"c":["k",{"c":{"text":"t","btns":1,"argb":1,"y":2,"x":1},"t":"Cursor"}],"t":"Whiteboard"})", true},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":0,"text":"","z":[1]}}]})", true},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":[1,2,3,0,"t"]}]})", true},
      // No text, a repeated member, a null coordinate, a third array element.
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":0}}]})", false},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"x":1,"y":2,"argb":3,"btns":0,"text":""}}]})", false},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":null,"y":2,"argb":3,"btns":0,"text":""}}]})", false},
      {R"({"t":"Whiteboard","c":["k",{"t":"Clear"},1]})", false},
      {R"({"t":"Whiteboard","c":["k"]})", false},
  };
  // Only acceptance is checked here, not the values read.
  for (const auto& c : cases) EXPECT_EQ(ipc::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(WhiteboardEvents, NegativeButtonsAreAClickAndNonFiniteIsNeverSent) {
  auto back =
      ipc::parse(R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":-1,"text":""}}]})");
  ASSERT_TRUE(back);
  // Index 1 is the event half of the pair; index 0 is the peer's key.
  const auto& ev = std::get<1>(std::get<ipc::Data::Whiteboard>(back->value).value);
  EXPECT_TRUE(is_click(std::get<CustomEvent::Cursor>(ev.value).value));
  // Its null would make the overlay drop the connection: refused at the sender.
  EXPECT_FALSE(ipc::serialize(envelope(cursor_event("k", {std::numeric_limits<float>::infinity(), 0, 0, 0, ""}))));
}

}  // namespace
}  // namespace whiteboard
