// Encoding and decoding typical envelopes with the generated records, against
// the stock protobuf classes of the same schema in the same run.

#include <benchmark/benchmark.h>

#include <string>

#include "test_schema.pb.h"
#include "test_schema.wyq.h"

namespace {

// A video envelope with a few encoded frames, and a small input envelope.
std::string video_bytes() {
  wyq::test::Envelope e;
  auto* f = e.mutable_video_frame();
  f->set_display(1);
  for (int i = 0; i < 4; ++i) {
    auto* frame = f->mutable_vp9s()->add_frames();
    frame->set_data(std::string(1200, char('a' + i)));
    frame->set_key(i == 0);
    frame->set_pts(1000000 + i * 33);
  }
  return e.SerializeAsString();
}

std::string mouse_bytes() {
  wyq::test::Envelope e;
  auto* m = e.mutable_mouse_event();
  m->set_mask(9);
  m->set_x(-1234);
  m->set_y(987);
  m->add_modifiers(wyq::test::Red);
  m->add_modifiers(wyq::test::Blue);
  return e.SerializeAsString();
}

std::string login_bytes() {
  wyq::test::Envelope e;
  auto* l = e.mutable_login_request();
  l->set_username("123456789");
  l->set_password(std::string(32, '\x5a'));
  l->set_my_id("987654321");
  l->set_avatar("https://example.invalid/avatar.png");
  l->set_video_ack_required(true);
  l->mutable_view_camera()->set_width(1920);
  return e.SerializeAsString();
}

std::string input(int which) { return which == 0 ? video_bytes() : which == 1 ? mouse_bytes() : login_bytes(); }

void label(benchmark::State& state) {
  static const char* kNames[] = {"video", "mouse", "login"};
  state.SetLabel(kNames[state.range(0)]);
}

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_DecodeOurs(benchmark::State& state) {
  std::string bytes = input(int(state.range(0)));
  for (auto _ : state) {
    auto m = test_schema::Envelope::parse_from_bytes(span_of(bytes));
    benchmark::DoNotOptimize(m);
  }
  label(state);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

void BM_DecodeStock(benchmark::State& state) {
  std::string bytes = input(int(state.range(0)));
  for (auto _ : state) {
    wyq::test::Envelope m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
  }
  label(state);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

void BM_EncodeOurs(benchmark::State& state) {
  std::string bytes = input(int(state.range(0)));
  auto m = test_schema::Envelope::parse_from_bytes(span_of(bytes));
  if (!m) std::abort();
  for (auto _ : state) {
    auto out = m->write_to_bytes();
    benchmark::DoNotOptimize(out);
  }
  label(state);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

void BM_EncodeStock(benchmark::State& state) {
  std::string bytes = input(int(state.range(0)));
  wyq::test::Envelope m;
  if (!m.ParseFromString(bytes)) std::abort();
  for (auto _ : state) {
    auto out = m.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  label(state);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

void BM_CloneOurs(benchmark::State& state) {
  auto m = test_schema::Envelope::parse_from_bytes(span_of(input(int(state.range(0)))));
  if (!m) std::abort();
  for (auto _ : state) {
    auto copy = m->clone();
    benchmark::DoNotOptimize(copy);
  }
  label(state);
}

void BM_CloneStock(benchmark::State& state) {
  wyq::test::Envelope m;
  if (!m.ParseFromString(input(int(state.range(0))))) std::abort();
  for (auto _ : state) {
    wyq::test::Envelope copy(m);
    benchmark::DoNotOptimize(copy);
  }
  label(state);
}

BENCHMARK(BM_DecodeOurs)->DenseRange(0, 2);
BENCHMARK(BM_DecodeStock)->DenseRange(0, 2);
BENCHMARK(BM_EncodeOurs)->DenseRange(0, 2);
BENCHMARK(BM_EncodeStock)->DenseRange(0, 2);
BENCHMARK(BM_CloneOurs)->DenseRange(0, 2);
BENCHMARK(BM_CloneStock)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
