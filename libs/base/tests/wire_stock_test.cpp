// Cross-check against the stock protobuf classes of the same schema, an
// independent encoder and decoder, where the two sets of rules agree.
#include <gtest/gtest.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "test_schema.pb.h"
#include "wire_test_util.h"

namespace {

std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string as_string(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

wyq::test::Envelope stock_scalars() {
  wyq::test::Envelope e;
  auto* s = e.mutable_scalars();
  s->set_i32(-7);
  s->set_i64(-1LL << 40);
  s->set_u32(4000000000u);
  s->set_u64(UINT64_MAX);
  s->set_s32(-3);
  s->set_s64(INT64_MIN);
  s->set_f32(0xDEADBEEF);
  s->set_f64(1ULL << 63);
  s->set_sf32(-2);
  s->set_sf64(-9);
  s->set_flag(true);
  s->set_real(2.5f);
  s->set_scale(-1.25);
  s->set_text("h\xC3\xA9llo");
  s->set_data(std::string("\0\xFF", 2));
  s->set_color(wyq::test::Blue);
  return e;
}

wyq::test::Envelope stock_lists() {
  wyq::test::Envelope e;
  auto* l = e.mutable_lists();
  for (int v : {0, -1, 300}) l->add_i32s(v);
  l->add_colors(wyq::test::Red);
  l->add_colors(static_cast<wyq::test::Color>(-4));
  l->add_s64s(-5);
  l->add_f32s(7);
  l->add_doubles(0.25);
  l->add_flags(false);
  l->add_unpacked(9);
  l->add_unpacked(10);
  l->add_texts("");
  l->add_texts("t");
  l->add_blobs("b");
  l->add_resolutions()->set_width(4);
  l->add_resolutions();
  (*l->mutable_counts())["k"] = -1;
  (*l->mutable_by_id())[-3].set_height(8);
  return e;
}

wyq::test::Envelope stock_frame() {
  wyq::test::Envelope e;
  auto* f = e.mutable_video_frame();
  f->set_display(2);
  auto* frame = f->mutable_vp9s()->add_frames();
  frame->set_data("frame");
  frame->set_key(true);
  frame->set_pts(123456789);
  return e;
}

wyq::test::Envelope stock_tree() {
  wyq::test::Envelope e;
  auto* t = e.mutable_login_request()->mutable_terminal();
  t->set_label("root");
  t->mutable_child()->mutable_leaf()->set_kind(wyq::test::Tree::Leaf::Shiny);
  t->add_leaves()->set_name("l");
  e.mutable_login_request()->set_username("u");
  return e;
}

TEST(WireStock, StockEncodingsDecodeAndComeBackTheSame) {
  for (const auto& stock : {stock_scalars(), stock_lists(), stock_frame(), stock_tree()}) {
    auto ours = test_schema::Envelope::parse_from_bytes(as_bytes(stock.SerializeAsString()));
    ASSERT_TRUE(ours) << ours.error().message();
    wyq::test::Envelope back;
    ASSERT_TRUE(back.ParseFromString(as_string(ours->write_to_bytes())));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stock, back)) << back.DebugString();
    EXPECT_EQ(ours->unknown_fields().get(), nullptr);
  }
}

TEST(WireStock, SameBytesWhereTheOrdersAgree) {
  // Fields written in number order with no oneof before plain fields: both encoders agree.
  auto stock = stock_scalars();
  auto ours = test_schema::Envelope::parse_from_bytes(as_bytes(stock.SerializeAsString()));
  ASSERT_TRUE(ours);
  EXPECT_EQ(as_string(ours->write_to_bytes()), stock.SerializeAsString());
  EXPECT_EQ(ours->scalars().text, "h\xC3\xA9llo");
  EXPECT_EQ(ours->scalars().s64, INT64_MIN);
}

TEST(WireStock, OursWritesThePlainFieldBeforeTheMember) {
  test_schema::Frame f;
  f.display = 3;
  f.set_note("n");
  auto bytes = f.write_to_bytes();
  wyq::test::Frame stock;
  ASSERT_TRUE(stock.ParseFromString(as_string(bytes)));
  EXPECT_EQ(stock.display(), 3);
  EXPECT_EQ(stock.note(), "n");
  EXPECT_NE(stock.SerializeAsString(), as_string(bytes));
}

TEST(WireStock, UnknownFieldsSurviveBothWays) {
  wyq::test::Scalars stock;
  stock.set_text("x");
  auto* unknown = stock.GetReflection()->MutableUnknownFields(&stock);
  unknown->AddVarint(99, 5);
  unknown->AddLengthDelimited(98, "ld");
  unknown->AddFixed32(97, 1);
  auto ours = test_schema::Scalars::parse_from_bytes(as_bytes(stock.SerializeAsString()));
  ASSERT_TRUE(ours);
  ASSERT_NE(ours->unknown_fields().get(), nullptr);
  EXPECT_EQ(ours->unknown_fields().get()->size(), 3u);
  wyq::test::Scalars back;
  ASSERT_TRUE(back.ParseFromString(as_string(ours->write_to_bytes())));
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 3);
  EXPECT_EQ(back.text(), "x");
}

}  // namespace
