// The rendezvous schema's records: the schema as the servers know it, every
// envelope member against stock libprotobuf, and the decoding and encoding
// rules where ours deliberately differ from stock.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/wire/debug.h"
#include "hex_util.h"
#include "rendezvous.pb.h"
#include "rendezvous.wyq.h"

namespace {

namespace pb = google::protobuf;
using rendezvous::RendezvousMessage;
using Case = RendezvousMessage::UnionCase;

using wire_test::hex;
using wire_test::to_hex;

std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string as_string(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

template <typename M>
M decode(std::string_view input) {
  auto r = M::parse_from_bytes(hex(input));
  EXPECT_TRUE(r) << input << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : M();
}

template <typename M>
std::string encode_hex(const M& m) {
  return to_hex(m.write_to_bytes());
}

// --- The schema as stock protoc reads it, against the field tables it must carry.

std::string type_of(const pb::FieldDescriptor* f) {
  std::string prefix = f->is_repeated() ? "repeated " : "";
  if (f->real_containing_oneof()) prefix = f->real_containing_oneof()->name() + ".";
  if (f->message_type()) return prefix + f->message_type()->full_name().substr(4);
  if (f->enum_type()) return prefix + f->enum_type()->full_name().substr(4);
  return prefix + f->type_name();
}

void list_message(const pb::Descriptor* d, std::vector<std::string>& out) {
  for (int i = 0; i < d->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = d->enum_type(i);
    std::string line = e->full_name().substr(4) + ":";
    for (int v = 0; v < e->value_count(); ++v) {
      line += " " + e->value(v)->name() + "=" + std::to_string(e->value(v)->number());
    }
    out.push_back(line);
  }
  std::string line = d->name() + ":";
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    line += " " + std::to_string(f->number()) + " " + f->name() + " " + type_of(f) + ",";
  }
  out.push_back(line);
}

TEST(RendezvousSchema, MessagesFieldsAndEnumerations) {
  const std::vector<std::string> expected = {
      "NatType: UNKNOWN_NAT=0 ASYMMETRIC=1 SYMMETRIC=2",
      "ConnType: DEFAULT_CONN=0 FILE_TRANSFER=1 PORT_FORWARD=2 RDP=3 VIEW_CAMERA=4 TERMINAL=5",
      "RegisterPeer: 1 id string, 2 serial int32,",
      "RegisterPeerResponse: 2 request_pk bool,",
      "RegisterPk: 1 id string, 2 uuid bytes, 3 pk bytes, 4 old_id string, 5 no_register_device bool,",
      "RegisterPkResponse.Result: OK=0 UUID_MISMATCH=2 ID_EXISTS=3 TOO_FREQUENT=4 INVALID_ID_FORMAT=5 "
      "NOT_SUPPORT=6 SERVER_ERROR=7 NOT_DEPLOYED=8",
      "RegisterPkResponse: 1 result RegisterPkResponse.Result, 2 keep_alive int32,",
      "ConfigUpdate: 1 serial int32, 2 rendezvous_servers repeated string,",
      "SoftwareUpdate: 1 url string,",
      "HealthCheck: 1 token string,",
      "TestNatRequest: 1 serial int32,",
      "TestNatResponse: 1 port int32, 2 cu ConfigUpdate,",
      "OnlineRequest: 1 id string, 2 peers repeated string,",
      "OnlineResponse: 1 states bytes,",
      "KeyExchange: 1 keys repeated bytes, 2 version uint32, 3 signed_params bytes,",
      "KeyExchangeParams: 1 key bytes, 2 version uint32,",
      "PeerDiscovery: 1 cmd string, 2 mac string, 3 id string, 4 username string, 5 hostname string, "
      "6 platform string, 7 misc string,",
      "HeaderEntry: 1 name string, 2 value string,",
      "HttpProxyRequest: 1 method string, 2 path string, 3 headers repeated HeaderEntry, 4 body bytes,",
      "HttpProxyResponse: 1 status int32, 2 headers repeated HeaderEntry, 3 body bytes, 4 error string,",
      "IceCandidate: 1 id string, 2 socket_addr bytes, 3 session_key string, 4 candidate string,",
      "ControlPermissions: 1 permissions uint64,",
      "ControlledContext: 1 conn_audit_ref string,",
      "PunchHoleRequest: 1 id string, 2 nat_type NatType, 3 licence_key string, 4 conn_type ConnType, "
      "5 token string, 6 version string, 7 udp_port int32, 8 force_relay bool, 9 upnp_port int32, "
      "10 socket_addr_v6 bytes, 11 switch_code string, 12 webrtc_sdp_offer string,",
      "PunchHole: 1 socket_addr bytes, 2 relay_server string, 3 nat_type NatType, 4 udp_port int32, "
      "5 force_relay bool, 6 upnp_port int32, 7 socket_addr_v6 bytes, 8 control_permissions ControlPermissions, "
      "9 controlled_context ControlledContext, 10 webrtc_sdp_offer string,",
      "PunchHoleSent: 1 socket_addr bytes, 2 id string, 3 relay_server string, 4 nat_type NatType, "
      "5 version string, 6 upnp_port int32, 7 socket_addr_v6 bytes, 8 webrtc_sdp_answer string,",
      "PunchHoleResponse.Failure: ID_NOT_EXIST=0 OFFLINE=2 LICENSE_MISMATCH=3 LICENSE_OVERUSE=4",
      "PunchHoleResponse: 1 socket_addr bytes, 2 pk bytes, 3 failure PunchHoleResponse.Failure, "
      "4 relay_server string, 5 nat_type union.NatType, 6 is_local union.bool, 7 other_failure string, "
      "8 feedback int32, 9 is_udp bool, 10 upnp_port int32, 11 socket_addr_v6 bytes, 12 webrtc_sdp_answer string,",
      "FetchLocalAddr: 1 socket_addr bytes, 2 relay_server string, 3 socket_addr_v6 bytes, "
      "4 control_permissions ControlPermissions, 5 controlled_context ControlledContext,",
      "LocalAddr: 1 socket_addr bytes, 2 local_addr bytes, 3 relay_server string, 4 id string, 5 version string, "
      "6 socket_addr_v6 bytes,",
      "RequestRelay: 1 id string, 2 uuid string, 3 socket_addr bytes, 4 relay_server string, 5 secure bool, "
      "6 licence_key string, 7 conn_type ConnType, 8 token string, 9 control_permissions ControlPermissions, "
      "10 controlled_context ControlledContext, 11 switch_code string,",
      "RelayResponse: 1 socket_addr bytes, 2 uuid string, 3 relay_server string, 4 id union.string, "
      "5 pk union.bytes, 6 refuse_reason string, 7 version string, 9 feedback int32, 10 socket_addr_v6 bytes, "
      "11 upnp_port int32, 12 webrtc_sdp_answer string,",
      "RendezvousMessage: 6 register_peer union.RegisterPeer, 7 register_peer_response union.RegisterPeerResponse, "
      "8 punch_hole_request union.PunchHoleRequest, 9 punch_hole union.PunchHole, "
      "10 punch_hole_sent union.PunchHoleSent, 11 punch_hole_response union.PunchHoleResponse, "
      "12 fetch_local_addr union.FetchLocalAddr, 13 local_addr union.LocalAddr, "
      "14 configure_update union.ConfigUpdate, 15 register_pk union.RegisterPk, "
      "16 register_pk_response union.RegisterPkResponse, 17 software_update union.SoftwareUpdate, "
      "18 request_relay union.RequestRelay, 19 relay_response union.RelayResponse, "
      "20 test_nat_request union.TestNatRequest, 21 test_nat_response union.TestNatResponse, "
      "22 peer_discovery union.PeerDiscovery, 23 online_request union.OnlineRequest, "
      "24 online_response union.OnlineResponse, 25 key_exchange union.KeyExchange, 26 hc union.HealthCheck, "
      "27 http_proxy_request union.HttpProxyRequest, 28 http_proxy_response union.HttpProxyResponse, "
      "29 ice_candidate union.IceCandidate,",
  };
  const pb::FileDescriptor* file = wyq::RendezvousMessage::descriptor()->file();
  EXPECT_EQ(file->package(), "wyq");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> actual;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    std::string line = e->name() + ":";
    for (int v = 0; v < e->value_count(); ++v) {
      line += " " + e->value(v)->name() + "=" + std::to_string(e->value(v)->number());
    }
    actual.push_back(line);
  }
  for (int i = 0; i < file->message_type_count(); ++i) list_message(file->message_type(i), actual);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]);
}

// --- Every envelope member against stock libprotobuf.

// Sets every field to a value unlike its default: negative int32s (ten-byte varints),
// values above 31 bits for the unsigned kinds, non-ASCII text, bytes that are no
// UTF-8, the enumeration's highest number, two elements per list. In a oneof only
// the member picked by `variant` is set.
void fill(pb::Message& m, int variant) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      if (f->index_in_oneof() != variant % o->field_count()) continue;
    }
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const int n = f->number() * 10 + k;
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, -n) : r->SetInt32(&m, f, -n);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(&m, f, 0x80000000u + n) : r->SetUInt32(&m, f, 0x80000000u + n);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&m, f, ~uint64_t(n)) : r->SetUInt64(&m, f, ~uint64_t(n));
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const pb::EnumDescriptor* e = f->enum_type();
          int v = e->value(e->value_count() - 1)->number();
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES
                              ? std::string("\xFF\x00", 2) + std::to_string(n)
                              : "v\xC3\xA9" + std::to_string(n);
          rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), variant);
          break;
        default:
          FAIL() << "kind not used by the schema: " << f->full_name();
      }
    }
  }
}

TEST(RendezvousStock, EveryMemberBothWays) {
  const pb::Descriptor* envelope = wyq::RendezvousMessage::descriptor();
  const pb::OneofDescriptor* members = envelope->FindOneofByName("union");
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->field_count(), 24);
  for (int i = 0; i < members->field_count(); ++i) {
    const pb::FieldDescriptor* member = members->field(i);
    const bool has_oneof = member->message_type()->real_oneof_decl_count() > 0;
    // -1: the member present but empty; 0 and 1: full, with either oneof member inside.
    for (int variant = -1; variant < 2; ++variant) {
      SCOPED_TRACE(member->name() + " variant " + std::to_string(variant));
      wyq::RendezvousMessage stock;
      pb::Message* inner = stock.GetReflection()->MutableMessage(&stock, member);
      if (variant >= 0) fill(*inner, variant);
      const std::string wire = stock.SerializeAsString();

      auto ours = RendezvousMessage::parse_from_bytes(as_bytes(wire));
      ASSERT_TRUE(ours) << ours.error().message();
      EXPECT_EQ(uint32_t(ours->union_case()), uint32_t(member->number()));
      EXPECT_EQ(ours->unknown_fields().get(), nullptr);
      EXPECT_EQ(ours->compute_size(), wire.size());

      const std::vector<uint8_t> written = ours->write_to_bytes();
      wyq::RendezvousMessage back;
      ASSERT_TRUE(back.ParseFromString(as_string(written)));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(stock, back)) << back.DebugString();
      // Stock writes a oneof member in field-number order, ours after the plain fields.
      if (!has_oneof || variant < 0) {
        EXPECT_EQ(as_string(written), wire);
      }
      EXPECT_FALSE(base::wire::debug_text(*ours).empty());
    }
  }
}

TEST(RendezvousStock, KeyExchangeParamsBothWays) {
  wyq::KeyExchangeParams stock;
  fill(stock, 0);
  const std::string wire = stock.SerializeAsString();
  rendezvous::KeyExchangeParams ours;
  ASSERT_TRUE(ours.merge_from_bytes(as_bytes(wire)));
  EXPECT_EQ(ours.version, 0x80000000u + 20);
  EXPECT_EQ(as_string(ours.write_to_bytes()), wire);
}

// --- Where ours and stock libprotobuf part ways, on purpose.

TEST(RendezvousRules, DifferFromStock) {
  struct Row {
    const char* what;
    const char* input;   // an envelope
    const char* ours;    // ours re-encoded, or "fail"
    bool stock_parses;
  };
  const Row rows[] = {
      // A second member of the same kind is decoded fresh, not merged into the first.
      {"member twice", "32 03 0a 01 61 32 02 10 07", "32 02 10 07", true},
      {"nested twice", "aa 01 07 12 03 12 01 61 12 00", "aa 01 02 12 00", true},
      {"control_permissions twice", "4a 06 42 02 08 01 42 00", "4a 02 42 00", true},
      // Out-of-range numbers fail instead of being cut to 32 bits.
      {"serial 2^31", "32 06 10 80 80 80 80 08", "fail", true},
      {"enum beyond int32", "42 06 10 80 80 80 80 08", "fail", true},
      {"uint32 version 2^32", "ca 01 06 10 80 80 80 80 10", "fail", true},
      // A group in the unknown fields is skipped and dropped.
      {"group dropped", "32 06 0b 08 01 0c 10 02", "32 02 10 02", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto bytes = hex(row.input);
    auto ours = RendezvousMessage::parse_from_bytes(bytes);
    if (std::string_view(row.ours) == "fail") {
      EXPECT_FALSE(ours);
    } else {
      ASSERT_TRUE(ours) << ours.error().message();
      EXPECT_EQ(encode_hex(*ours), row.ours);
    }
    wyq::RendezvousMessage stock;
    EXPECT_EQ(stock.ParseFromString(as_string(bytes)), row.stock_parses);
  }
}

// --- Edge cases of the envelope and its members.

TEST(RendezvousEnvelope, EmptyAndLastMemberWins) {
  auto empty = decode<RendezvousMessage>("");
  EXPECT_EQ(empty.union_case(), Case::kNone);
  EXPECT_EQ(encode_hex(empty), "");
  EXPECT_EQ(encode_hex(RendezvousMessage()), "");

  auto two = decode<RendezvousMessage>("32 02 0a 00 3a 02 10 01");
  EXPECT_EQ(two.union_case(), Case::kRegisterPeerResponse);
  EXPECT_TRUE(two.register_peer_response().request_pk);
  EXPECT_EQ(encode_hex(two), "3a 02 10 01");
}

TEST(RendezvousEnvelope, UnknownFieldsSurvive) {
  const char* inputs[] = {
      "98 06 05",                    // field 99 in the envelope
      "32 06 0a 01 61 98 06 05",     // in a member
      "32 00 98 06 05 a1 06 01 02 03 04 05 06 07 08",  // varint and 64-bit beside a member
      "30 01",                       // field 6 as a varint: no member, kept
      "9a 01 02 40 07",              // field 8 of RelayResponse, not in its table
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto m = decode<RendezvousMessage>(input);
    EXPECT_EQ(encode_hex(m), to_hex(hex(input)));
  }
  auto wrong_type = decode<RendezvousMessage>("30 01");
  EXPECT_EQ(wrong_type.union_case(), Case::kNone);
  ASSERT_NE(wrong_type.unknown_fields().get(), nullptr);
  EXPECT_EQ(wrong_type.unknown_fields().get()->at(6).varint, std::vector<uint64_t>{1});
  auto relay = decode<RendezvousMessage>("9a 01 02 40 07");
  ASSERT_NE(relay.relay_response().unknown_fields().get(), nullptr);
  EXPECT_EQ(relay.relay_response().unknown_fields().get()->count(8), 1u);
}

TEST(RendezvousEnvelope, MembersAtTheirDefaultWriteTagAndZeroLength) {
  RendezvousMessage m;
  m.mut_register_peer_response().request_pk = false;
  EXPECT_EQ(encode_hex(m), "3a 00");
  m.mut_punch_hole_response();
  EXPECT_EQ(encode_hex(m), "5a 00");
  auto back = decode<RendezvousMessage>("5a 00");
  EXPECT_EQ(back.punch_hole_response().failure, rendezvous::PunchHoleResponse::Failure::ID_NOT_EXIST);
  m.mut_hc();
  EXPECT_EQ(encode_hex(m), "d2 01 00");  // fields from 16 on take a two-byte tag
  m.mut_ice_candidate();
  EXPECT_EQ(encode_hex(m), "ea 01 00");
}

TEST(RendezvousMembers, NumbersAndLists) {
  rendezvous::RegisterPkResponse r;
  r.keep_alive = -1;
  EXPECT_EQ(encode_hex(r), "10 ff ff ff ff ff ff ff ff ff 01");
  auto unnamed = decode<rendezvous::RegisterPkResponse>("08 01");
  EXPECT_EQ(int32_t(unnamed.result), 1);
  EXPECT_EQ(encode_hex(unnamed), "08 01");

  auto nat = decode<rendezvous::TestNatResponse>("12 02 08 01 12 06 12 01 61 12 01 62");
  EXPECT_EQ(nat.cu.get().serial, 0);
  EXPECT_EQ(nat.cu.get().rendezvous_servers, (std::vector<std::string>{"a", "b"}));

  EXPECT_FALSE(rendezvous::RegisterPeer::parse_from_bytes(hex("10 80 80 80 80 08")));
  auto kx = decode<rendezvous::KeyExchange>("10 80 80 80 80 08");
  EXPECT_EQ(kx.version, 2147483648u);
  EXPECT_EQ(decode<rendezvous::RegisterPeer>("10 ff ff ff ff ff ff ff ff ff 01").serial, -1);

  EXPECT_FALSE(rendezvous::PeerDiscovery::parse_from_bytes(hex("2a 02 ff fe")));
  EXPECT_EQ(decode<rendezvous::OnlineResponse>("0a 02 ff fe").states, base::wire::Bytes({0xff, 0xfe}));

  for (const char* conn : {"20 03", "20 05", "20 09"}) {
    auto req = decode<rendezvous::PunchHoleRequest>(conn);
    EXPECT_EQ(int32_t(req.conn_type), hex(conn)[1]);
    EXPECT_EQ(encode_hex(req), conn);
  }
  EXPECT_EQ(decode<rendezvous::PunchHoleRequest>("20 03").conn_type, rendezvous::ConnType::RDP);
  EXPECT_EQ(decode<rendezvous::PunchHoleRequest>("20 05").conn_type, rendezvous::ConnType::TERMINAL);

  auto hole = decode<rendezvous::PunchHole>("42 0b 08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(hole.control_permissions.get().permissions, 18446744073709551615u);
  rendezvous::PunchHole present;
  present.controlled_context.mut();
  EXPECT_EQ(encode_hex(present), "4a 00");
}

TEST(RendezvousMembers, OneofMemberComesLastAndKeepsItsDefault) {
  rendezvous::PunchHoleResponse p;
  p.relay_server = "r";
  p.webrtc_sdp_answer = "w";
  p.set_is_local(false);
  EXPECT_EQ(encode_hex(p), "22 01 72 62 01 77 30 00");
  auto back = decode<rendezvous::PunchHoleResponse>("30 00 22 01 72");
  EXPECT_EQ(back.union_case(), rendezvous::PunchHoleResponse::UnionCase::kIsLocal);
  EXPECT_FALSE(back.is_local());
  EXPECT_EQ(encode_hex(back), "22 01 72 30 00");

  p.set_nat_type(rendezvous::NatType::UNKNOWN_NAT);
  EXPECT_EQ(encode_hex(p), "22 01 72 62 01 77 28 00");
  auto last = decode<rendezvous::PunchHoleResponse>("28 02 30 01");
  EXPECT_EQ(last.union_case(), rendezvous::PunchHoleResponse::UnionCase::kIsLocal);
  EXPECT_TRUE(last.is_local());

  rendezvous::RelayResponse relay;
  relay.webrtc_sdp_answer = "w";
  relay.set_id("");
  EXPECT_EQ(encode_hex(relay), "62 01 77 22 00");
  auto pk = decode<rendezvous::RelayResponse>("22 01 61 2a 01 6b");
  EXPECT_EQ(pk.union_case(), rendezvous::RelayResponse::UnionCase::kPk);
  EXPECT_EQ(pk.pk(), base::wire::Bytes("k"));
}

TEST(RendezvousMembers, DecodeFailures) {
  const char* inputs[] = {
      "32",                                   // tag without its length
      "32 05 0a 01 61",                       // member longer than the input
      "32 03 0a 05 61",                       // field longer than its member
      "00",                                   // field number 0
      "36 00", "37 00",                       // wire types 6 and 7
      "0c",                                   // lone end of group
      "30 80 80 80 80 80 80 80 80 80 80 01",  // varint of eleven bytes
      "30 ff ff ff ff ff ff ff ff ff 02",     // tenth byte above 1
      "80 80 80 80 10",                       // tag above 32 bits
  };
  for (const char* input : inputs) {
    EXPECT_FALSE(RendezvousMessage::parse_from_bytes(hex(input))) << input;
  }
  // Groups nest like messages: far past the limit fails, a shallow one is dropped.
  std::vector<uint8_t> deep(200, 0x0b);
  deep.insert(deep.end(), 200, 0x0c);
  EXPECT_FALSE(RendezvousMessage::parse_from_bytes(deep));
  EXPECT_TRUE(RendezvousMessage::parse_from_bytes(hex("0b 0b 0c 0c")));
}

TEST(RendezvousDebug, CredentialsNeverShow) {
  RendezvousMessage m;
  auto& req = m.mut_punch_hole_request();
  req.id = "peer-id-1";
  req.licence_key = "server-access-key";
  req.token = "access-token";
  RendezvousMessage relay;
  relay.mut_request_relay().licence_key = "server-access-key";
  relay.mut_request_relay().token = "access-token";
  relay.mut_request_relay().uuid = "relay-uuid";
  RendezvousMessage hc;
  hc.mut_hc().token = "access-token";
  for (const RendezvousMessage* msg : {&m, &relay, &hc}) {
    for (const std::string& text : {base::wire::debug_text(*msg), base::wire::debug_text(*msg, {.pretty = true}),
                                    msg->fmt_text(), msg->fmt_text(true)}) {
      EXPECT_EQ(text.find("server-access-key"), std::string::npos) << text;
      EXPECT_EQ(text.find("access-token"), std::string::npos) << text;
    }
  }
  EXPECT_NE(base::wire::debug_text(m).find("peer-id-1"), std::string::npos);
  EXPECT_NE(relay.fmt_text().find("relay-uuid"), std::string::npos);
}

}  // namespace
