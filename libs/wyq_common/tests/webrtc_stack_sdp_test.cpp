// The stack's session descriptions, channel-open messages and channel rule,
// without a network.

#include <gtest/gtest.h>

#include "fake_webrtc_stack.h"
#include "wyq_common/webrtc/stack/dcep.h"
#include "wyq_common/webrtc/stack/sdp.h"

namespace {

namespace ws = wyq_common::webrtc::stack;

// What aiortc 1.4 offers: the older form, candidates in the description,
// credentials and fingerprint in the section.
constexpr const char* kLegacyOffer =
    "v=0\r\no=- 4007431292 4007431292 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\nm=application 44948 DTLS/SCTP 5000\r\nc=IN IP4 10.242.0.1\r\na=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n"
    "a=candidate:7b5d 1 udp 2130706431 10.242.0.1 44948 typ host\r\na=end-of-candidates\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=fingerprint:sha-256 ab:cd:ef:01\r\na=setup:actpass\r\n";

TEST(WebRtcStackSdp, ReadsTheOlderFormWithItsCandidates) {
  auto s = ws::read_sdp(kLegacyOffer);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->form, ws::SdpForm::Legacy);
  EXPECT_EQ(s->sctp_port, 5000);
  EXPECT_EQ(s->fingerprint, "AB:CD:EF:01");
  EXPECT_EQ(s->setup, "actpass");
  EXPECT_EQ(s->ice_ufrag, "abcd");
  ASSERT_EQ(s->candidates.size(), 1u);
  EXPECT_EQ(s->candidates[0], "candidate:7b5d 1 udp 2130706431 10.242.0.1 44948 typ host");
  EXPECT_TRUE(s->end_of_candidates);
}

TEST(WebRtcStackSdp, WritesAndReadsBothFormsAlike) {
  for (const auto form : {ws::SdpForm::Rfc8841, ws::SdpForm::Legacy}) {
    ws::ApplicationSection in;
    in.form = form;
    in.ice_ufrag = "u1";
    in.ice_pwd = "p1p1p1p1p1p1p1p1p1p1p1";
    in.fingerprint = "01:02";
    in.setup = "active";
    in.sctp_port = 5001;
    in.trickle = true;
    const std::string text = ws::write_sdp(in, 42);
    EXPECT_NE(text.find("a=max-message-size:65536\r\n"), std::string::npos);
    EXPECT_NE(text.find(form == ws::SdpForm::Rfc8841 ? "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                                     : "m=application 9 DTLS/SCTP 5001\r\n"),
              std::string::npos);
    auto out = ws::read_sdp(text);
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(out->form, form);
    EXPECT_EQ(out->sctp_port, 5001);
    EXPECT_EQ(out->ice_pwd, in.ice_pwd);
    EXPECT_EQ(out->fingerprint, "01:02");
    EXPECT_EQ(out->setup, "active");
    EXPECT_TRUE(out->trickle);
  }
}

TEST(WebRtcStackSdp, RefusesDescriptionsItCannotUse) {
  const std::string base = kLegacyOffer;
  auto without = [&](const std::string& line) {
    std::string t = base;
    t.erase(t.find(line), line.size());
    return t;
  };
  struct Case {
    std::string sdp;
    std::string error;
  };
  const Case cases[] = {
      {without("a=fingerprint:sha-256 ab:cd:ef:01\r\n"), "description has no SHA-256 fingerprint"},
      {without("a=ice-pwd:0123456789abcdefghijkl\r\n"), "description has no ICE credentials"},
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "description holds no data-channel section"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:x\r\n", "bad sctp-port \"x\""},
      {"v=0\r\nm=application 9 TCP/MSRP *\r\n", "unsupported application section \"m=application 9 TCP/MSRP *\""},
  };
  for (const auto& c : cases) {
    auto r = ws::read_sdp(c.sdp);
    ASSERT_FALSE(r) << c.sdp;
    EXPECT_EQ(r.error().what(), c.error);
  }
}

TEST(WebRtcStackDcep, OpenMessagesRoundTripEveryChannelType) {
  struct Case {
    ws::ChannelOptions options;
    uint8_t type;
  };
  const Case cases[] = {
      {{}, 0x00},
      {{.ordered = false}, 0x80},
      {{.max_retransmits = 3}, 0x01},
      {{.ordered = false, .max_packet_life_time = 500}, 0x82},
  };
  for (const auto& c : cases) {
    ws::DcepOpen open{"bootstrap", c.options};
    open.options.protocol = "p";
    const auto bytes = ws::encode_dcep_open(open);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[1], c.type);
    auto back = ws::decode_dcep_open(bytes);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(back->label, "bootstrap");
    EXPECT_EQ(back->options.protocol, "p");
    EXPECT_EQ(back->options.ordered, c.options.ordered);
    EXPECT_EQ(back->options.max_retransmits, c.options.max_retransmits);
    EXPECT_EQ(back->options.max_packet_life_time, c.options.max_packet_life_time);
  }
}

TEST(WebRtcStackDcep, RefusesMalformedOpenMessages) {
  auto good = ws::encode_dcep_open({"abc", {}});
  auto longer_label = good;
  longer_label[9] = 9;  // label length past the end
  auto unknown_type = good;
  unknown_type[1] = 0x05;
  auto trailing = good;
  trailing.push_back(0);
  for (const auto& m :
       {std::vector<uint8_t>{0x03, 0, 0}, longer_label, unknown_type, trailing, std::vector<uint8_t>{0x02}}) {
    EXPECT_FALSE(ws::decode_dcep_open(m)) << m.size();
  }
}

TEST(WebRtcStackChannelGate, TakesTheFirstReliableOrderedChannelOnly) {
  ws::ChannelGate gate;
  auto unordered = std::make_shared<test_support::FakeDataChannel>("u", ws::ChannelOptions{.ordered = false});
  auto partial = std::make_shared<test_support::FakeDataChannel>("p", ws::ChannelOptions{.max_retransmits = 0});
  auto first = std::make_shared<test_support::FakeDataChannel>("first");
  auto second = std::make_shared<test_support::FakeDataChannel>("second");
  EXPECT_FALSE(gate.admit(unordered));
  EXPECT_FALSE(gate.admit(partial));
  EXPECT_TRUE(gate.admit(first));
  EXPECT_FALSE(gate.admit(second));
  // Refused channels close once they open, never before; the taken one stays.
  EXPECT_FALSE(second->closed());
  for (auto& ch : {unordered, partial, first, second}) ch->open();
  EXPECT_TRUE(unordered->closed());
  EXPECT_TRUE(partial->closed());
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(first->closed());
}

}  // namespace
