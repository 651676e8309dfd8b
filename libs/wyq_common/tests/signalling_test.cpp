#include "wyq_common/webrtc/signalling.h"

#include <gmock/gmock.h>

#include "wyq_common/base64.h"

namespace {

using namespace wyq_common::webrtc;

TEST(Endpoint, KnownVectors) {
  auto offer = encode_endpoint({SdpType::Offer, "v=0\r\n"}, false);
  ASSERT_TRUE(offer) << offer.error().what();
  EXPECT_EQ(*offer, "webrtc://eyJpY2VfcG9saWN5IjoiYWxsIiwic2RwIjoidj0wXHJcbiIsInR5cGUiOiJvZmZlciJ9");
  // Relay-only: no "ice_policy"; {"sdp":"v=0\r\n","type":"answer"}.
  auto answer = encode_endpoint({SdpType::Answer, "v=0\n"}, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "webrtc://eyJzZHAiOiJ2PTBcclxuIiwidHlwZSI6ImFuc3dlciJ9");
  EXPECT_EQ(decode_endpoint(*offer).value(), R"({"ice_policy":"all","sdp":"v=0\r\n","type":"offer"})");
}

TEST(Endpoint, CandidateLinesLeftOutAndLinesEndInCrLf) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host\r\na=candidates\r\n\r\n"
      "a=end-of-candidates\r\na=mid:0\r";
  for (bool relay_only : {false, true}) {
    auto endpoint = encode_endpoint({SdpType::Offer, sdp}, relay_only);
    ASSERT_TRUE(endpoint);
    auto json = decode_endpoint(*endpoint);
    ASSERT_TRUE(json) << json.error().what();
    EXPECT_EQ(offer_allows_all_candidates(*json), !relay_only);
    auto description = read_session_description(*json);
    ASSERT_TRUE(description) << description.error().what();
    EXPECT_EQ(description->type, SdpType::Offer);
    EXPECT_EQ(description->sdp,
              "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "a=candidates\r\n\r\na=mid:0\r\n");
  }
  EXPECT_FALSE(encode_endpoint({SdpType::Offer, "v=0\r\ns=\xFF\r\n"}, false));
}

TEST(Endpoint, EveryTypeRoundTrips) {
  for (SdpType type : {SdpType::Unspecified, SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
    auto endpoint = encode_endpoint({type, "v=0\r\n"}, false);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(read_session_description(decode_endpoint(*endpoint).value()).value(),
              (SessionDescription{type, "v=0\r\n"}));
  }
}

TEST(Endpoint, DecodeRefusals) {
  const std::string format = "Invalid WebRTC endpoint format";
  const std::string base64 = "Failed to decode Base64 SDP";
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {"", format},
      {"webrtc:/", format},
      {"WEBRTC://e30=", format},
      {"webrtcX//e30=", format},
      {" webrtc://e30=", format},
      {"webrtc://", ""},
      {"webrtc://e30=", ""},
      {"webrtc://e30", base64},
      {"webrtc://e30==", base64},
      {"webrtc://e3 0=", base64},
      {"webrtc://e3-_", base64},
      {"webrtc:///w==", "Failed to convert decoded bytes to UTF-8"},
      // 64 KiB is the most it reads; a longer text is refused before decoding.
      {"webrtc://" + std::string(65524, 'A'), ""},
      {"webrtc://" + std::string(65528, 'A'), "WebRTC endpoint of 65537 bytes is over the 65536 byte limit"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_endpoint(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.text.substr(0, 40) << ": " << decoded.error().what();
    } else {
      ASSERT_FALSE(decoded) << c.text.substr(0, 40);
      EXPECT_EQ(decoded.error().what(), c.error) << c.text.substr(0, 40);
    }
  }
  EXPECT_EQ(decode_endpoint("webrtc://").value(), "");
  EXPECT_FALSE(read_session_description(""));
}

TEST(SessionDescriptionJson, ReadTable) {
  struct Case {
    std::string json;
    std::optional<SessionDescription> result;
    std::string error;
  } cases[] = {
      {R"({"type":"answer","sdp":"v=0\r\n"})", SessionDescription{SdpType::Answer, "v=0\r\n"}, ""},
      {R"({"ice_policy":"all","sdp":"x","type":"offer","extra":{"a":[1]}})", SessionDescription{SdpType::Offer, "x"},
       ""},
      {R"(["pranswer","x"])", SessionDescription{SdpType::Pranswer, "x"}, ""},
      {R"( {"type":"Unspecified","sdp":""} )", SessionDescription{SdpType::Unspecified, ""}, ""},
      {R"({"type":"Offer","sdp":"x"})", std::nullopt, "unknown session description type `Offer`"},
      {R"({"type":"offer"})", std::nullopt, "missing field `sdp`"},
      {R"({"sdp":"x"})", std::nullopt, "missing field `type`"},
      {R"({"type":"offer","type":"answer","sdp":"x"})", std::nullopt, "repeated field `type`"},
      {R"({"type":"offer","sdp":1})", std::nullopt, "invalid type for `sdp`: expected a string"},
      {R"({"type":null,"sdp":"x"})", std::nullopt, "invalid type for `type`: expected a string"},
      {R"(["offer"])", std::nullopt, "a session description array holds exactly type and sdp"},
      {R"(["offer","x","y"])", std::nullopt, "a session description array holds exactly type and sdp"},
      {R"("offer")", std::nullopt, "invalid type: expected a session description object"},
      {R"({"type":"offer","sdp":"x"} x)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = read_session_description(c.json);
    if (c.result) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().what();
      EXPECT_EQ(*read, *c.result) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      if (!c.error.empty()) {
        EXPECT_EQ(read.error().what(), c.error) << c.json;
      }
    }
  }
}

TEST(SessionDescriptionJson, IcePolicyOnlyExactlyAll) {
  EXPECT_TRUE(offer_allows_all_candidates(R"({"ice_policy":"all","sdp":"","type":"offer"})"));
  for (const char* json : {R"({"sdp":"","type":"offer"})", R"({"ice_policy":"relay","sdp":"","type":"offer"})",
                           R"({"ice_policy":"All"})", R"({"ice_policy":["all"]})", R"(["offer","all"])", "not json"}) {
    EXPECT_FALSE(offer_allows_all_candidates(json)) << json;
  }
}

TEST(CandidateJson, WrittenAsThisSideSignalsIt) {
  auto text = write_candidate_json(local_candidate_init("1 1 udp 2130706431 192.0.2.7 50000 typ host"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host","sdpMid":"","sdpMLineIndex":0,)"
            R"("usernameFragment":null})");
  EXPECT_EQ(local_candidate_init("candidate:1 1 udp 1 192.0.2.7 9 typ host"),
            local_candidate_init("1 1 udp 1 192.0.2.7 9 typ host"));
  IceCandidateInit full{"candidate:x \"q\"", "data", 65535, "ufrag"};
  EXPECT_EQ(read_candidate_json(write_candidate_json(full).value()).value(), full);
  EXPECT_FALSE(write_candidate_json({"candidate:\xC3", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(CandidateJson, ReadTable) {
  struct Case {
    std::string json;
    std::optional<IceCandidateInit> result;
    std::string error;
  } cases[] = {
      {R"({"candidate":"candidate:"})", IceCandidateInit{"candidate:"}, ""},
      {R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"x":[{}]})", IceCandidateInit{},
       ""},
      {R"({"usernameFragment":"u","sdpMLineIndex":3,"sdpMid":"0","candidate":"c"})", IceCandidateInit{"c", "0", 3, "u"},
       ""},
      {R"(["c","0",1,null])", IceCandidateInit{"c", "0", 1, std::nullopt}, ""},
      {R"(["c",null,null])", std::nullopt, "an ICE candidate array holds exactly four values"},
      {R"({"sdpMid":"0"})", std::nullopt, "missing field `candidate`"},
      {R"({"candidate":"a","candidate":"b"})", std::nullopt, "repeated field `candidate`"},
      {R"({"candidate":null})", std::nullopt, "invalid type for `candidate`: expected a string"},
      {R"({"candidate":"c","sdpMid":5})", std::nullopt, "invalid type for `sdpMid`: expected a string or null"},
      {R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt,
       "invalid type for `sdpMLineIndex`: expected an integer from 0 to 65535 or null"},
      {R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt,
       "invalid type for `sdpMLineIndex`: expected an integer from 0 to 65535 or null"},
      {R"({"candidate":"c","sdpMLineIndex":1.0})", std::nullopt,
       "invalid type for `sdpMLineIndex`: expected an integer from 0 to 65535 or null"},
      {R"({"candidate":"c","usernameFragment":false})", std::nullopt,
       "invalid type for `usernameFragment`: expected a string or null"},
      {R"({"candidate":"c"} {})", std::nullopt, ""},
      {R"(42)", std::nullopt, "invalid type: expected an ICE candidate object"},
  };
  for (const auto& c : cases) {
    auto read = read_candidate_json(c.json);
    if (c.result) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().what();
      EXPECT_EQ(*read, *c.result) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      if (!c.error.empty()) {
        EXPECT_EQ(read.error().what(), c.error) << c.json;
      }
    }
  }
}

TEST(SdpFingerprint, Table) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  struct Case {
    std::string name, sdp, result;  // result: the value, or the error text after "!"
  } cases[] = {
      {"session level", head + "a=fingerprint:sha-256 AA:BB\r\n" + app, "sha-256 AA:BB"},
      {"application only", head + app + "a=setup:actpass\r\na=fingerprint:sha-256 CC:DD\r\n", "sha-256 CC:DD"},
      {"session wins over the section", head + "a=fingerprint:sha-256 AA\r\n" + app + "a=fingerprint:sha-256 CC\r\n",
       "sha-256 AA"},
      {"empty session value falls through",
       head + "a=fingerprint:\r\na=fingerprint:sha-1 XX\r\n" + app + "a=fingerprint:sha-256 CC\r\n", "sha-256 CC"},
      {"other media skipped", head + audio + "a=fingerprint:sha-256 AU\r\n" + app + "a=fingerprint:sha-256 CC\r\n",
       "sha-256 CC"},
      {"first of a section only",
       head + app + "a=fingerprint\r\na=fingerprint:sha-256 C2\r\n" + app + "a=fingerprint:sha-256 C3\r\n",
       "sha-256 C3"},
      {"bare line feeds", "v=0\ns=-\na=fingerprint:sha-256 LF\n", "sha-256 LF"},
      {"name must match exactly", head + "a=fingerprints:x\r\na=Fingerprint:y\r\n" + app,
       "!SDP fingerprint attribute not found"},
      {"audio only", head + audio + "a=fingerprint:sha-256 AU\r\n", "!SDP fingerprint attribute not found"},
      {"none", head + app, "!SDP fingerprint attribute not found"},
      {"empty", "", "!SDP does not begin with a version line"},
      {"no version", "s=-\r\na=fingerprint:sha-256 AA\r\n", "!SDP does not begin with a version line"},
      {"bad line", head + "a=fingerprint:sha-256 AA\r\nbogus\r\n", "!invalid SDP line 6"},
      {"capital type", head + "A=x\r\n", "!invalid SDP line 5"},
  };
  for (const auto& c : cases) {
    auto fingerprint = sdp_fingerprint_of(c.sdp);
    if (c.result.starts_with('!')) {
      ASSERT_FALSE(fingerprint) << c.name;
      EXPECT_EQ(fingerprint.error().what(), c.result.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(fingerprint) << c.name << ": " << fingerprint.error().what();
      EXPECT_EQ(*fingerprint, c.result) << c.name;
    }
  }
}

}  // namespace
