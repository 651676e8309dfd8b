#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "common/rendezvous/rendezvous_recv.h"

namespace {

std::vector<uint8_t> frame_of(const rendezvous::RendezvousMessage& m) {
  std::vector<uint8_t> out;
  wyq_common::bytes_codec::BytesCodec codec;
  EXPECT_TRUE(codec.encode(m.write_to_bytes(), out));
  return out;
}

rendezvous::RendezvousMessage key_exchange() {
  rendezvous::RendezvousMessage m;
  m.mut_key_exchange().keys.push_back(base::wire::Bytes(std::vector<uint8_t>(32, 1)));
  return m;
}

rendezvous::RendezvousMessage pk_response() {
  rendezvous::RendezvousMessage m;
  m.mut_register_pk_response().keep_alive = 30;
  return m;
}

struct Case {
  std::vector<rendezvous::RendezvousMessage> sent;
  bool junk_frame;
  bool expect_pk_response;
};

TEST(RecvRendezvousMessage, SkipsOneKeyExchangeAndGivesUpAfterTwoReads) {
  const std::vector<Case> cases = {
      {{key_exchange(), pk_response()}, false, true},
      {{pk_response()}, false, true},
      {{key_exchange(), key_exchange(), pk_response()}, false, false},
      {{}, true, false},  // a frame that does not decode
      {{}, false, false},  // the stream ends
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    asio::io_context io;
    auto wire = std::make_unique<test::ScriptedTransport>(io.get_executor());
    for (const auto& m : cases[i].sent) wire->reads.push_back(frame_of(m));
    if (cases[i].junk_frame) wire->reads.push_back({0x08, 0xff, 0xff});
    wyq_common::Stream stream(wyq_common::tcp::FramedStream(std::move(wire), {}));
    auto got = test::run(io, common::recv_rendezvous_message_timeout(stream, 100));
    EXPECT_EQ(got.has_value(), cases[i].expect_pk_response);
    if (got) {
      ASSERT_TRUE(got->has_register_pk_response());
      EXPECT_EQ(got->register_pk_response().keep_alive, 30);
    }
  }
}

TEST(RecvRendezvousMessage, SilenceIsNothingAfterTheTimeLimit) {
  asio::io_context io;
  auto wire = std::make_unique<test::ScriptedTransport>(io.get_executor());
  wire->end_after_script = false;
  wyq_common::Stream stream(wyq_common::tcp::FramedStream(std::move(wire), {}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::run(io, common::recv_rendezvous_message_timeout(stream, 30)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
