#include "wyqs_http/record_upload.h"

#include <random>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "kestrel/record/record.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

namespace ru = wyqs_http::record_upload;
using kestrel::common::record::RecordNotice;
using kestrel::common::record::RecordNoticeQueue;
using Kind = RecordNotice::Kind;
using wyq_common::config::Config;
using Level = wyq_common::log::Level;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The query of a recorded path as a map.
std::map<std::string, std::string> query_of(const std::string& path) {
  std::map<std::string, std::string> out;
  auto q = path.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(path).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == pair.npos ? "" : std::string(pair.substr(eq + 1));
    rest = amp == rest.npos ? std::string_view{} : rest.substr(amp + 1);
  }
  return out;
}

size_t errors_with(const wyq_common::log::Capture& cap, std::string_view text) {
  size_t n = 0;
  for (const auto& r : cap.records()) n += r.level == Level::Error && r.message.find(text) != std::string::npos;
  return n;
}

class RecordUpload : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = std::make_unique<test::ApiServer>(home());
    ASSERT_NE(server_->port(), 0);
    server_->answer("/api/record", 200, "{}");
    file_ = home() / "incoming_123456789_20260101000000000_display0_vp9.webm";
  }
  void TearDown() override {
    Config::set_option(std::string(ru::kAllowPlainOption), "");
    TempHome::TearDown();
  }
  void append(const std::string& bytes) {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << bytes;
  }
  std::vector<test::Seen> records() const {
    std::vector<test::Seen> out;
    for (auto& r : server_->requests()) {
      if (r.path.starts_with("/api/record")) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<test::ApiServer> server_;
  std::filesystem::path file_;
};

// A recording written over several seconds: parts start only once 1 MiB is new
// and a second has passed, each request stays within the step, the parts follow
// one another without a gap and together are the file, and the tail repeats its start.
TEST_F(RecordUpload, GrowingFileArrivesAsContiguousParts) {
  ru::Uploader up = ru::make_uploader(server_->base());
  ru::Clock::time_point t{};
  up.now = [&] { return t; };
  up.last_upload = t;
  up.max_part = 768 << 10;
  const std::string content = random_bytes((2 << 20) + 300000, 7);
  const size_t chunk = 600 << 10;

  ru::handle_notice(up, {Kind::FileCreated, file_});
  for (size_t at = 0; at < content.size(); at += chunk) {
    append(content.substr(at, chunk));
    t += std::chrono::milliseconds(1100);
    ru::handle_notice(up, {Kind::FramesWritten, {}});
    if (at == 0) {
      EXPECT_EQ(records().size(), 1u) << "a part before 1 MiB was new";
    }
  }
  ru::handle_notice(up, {Kind::FileFinished, file_});

  auto seen = records();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_TRUE(up.uploading);
  const std::string name = file_.filename().string();
  EXPECT_EQ(seen.front().path, "/api/record?type=new&file=" + name);
  EXPECT_TRUE(seen.front().body.empty());
  std::string joined;
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    auto q = query_of(seen[i].path);
    EXPECT_EQ(seen[i].path.substr(0, seen[i].path.find("&offset")), "/api/record?type=part&file=" + name);
    EXPECT_EQ(q["offset"], std::to_string(joined.size())) << "part " << i;
    EXPECT_EQ(q["length"], std::to_string(seen[i].body.size()));
    EXPECT_LE(seen[i].body.size(), up.max_part);
    joined += seen[i].body;
  }
  EXPECT_TRUE(joined == content) << "the parts differ from the file (" << joined.size() << " bytes)";
  EXPECT_EQ(seen.back().path, "/api/record?type=tail&file=" + name + "&offset=0&length=1024");
  EXPECT_EQ(seen.back().body, content.substr(0, 1024));
  for (const auto& r : server_->requests()) EXPECT_EQ(r.method, "POST") << "plain http is not probed";
}

// Whole recordings through the thread's loop; the loop ends when the queue closes.
TEST_F(RecordUpload, AnswersAndNoticeOrders) {
  struct Case {
    std::string label;
    int status;
    std::string answer;
    std::string file_name;
    std::vector<Kind> notices;
    std::vector<std::string> types;  // the steps the server sees
    std::string error;               // the "upload stop" text, if any
  } cases[] = {
      {"short recording",
       200,
       "{}",
       "a.webm",
       {Kind::FileCreated, Kind::FramesWritten, Kind::FileFinished},
       {"new", "part", "tail"},
       ""},
      {"error answer stops the recording",
       200,
       R"({"error":"disk full"})",
       "a.webm",
       {Kind::FileCreated, Kind::FramesWritten, Kind::FileFinished, Kind::FileRemoved},
       {"new"},
       R"(upload stop: "disk full")"},
      {"status 500 with HTML is accepted",
       500,
       "<html>oops</html>",
       "a.webm",
       {Kind::FileCreated, Kind::FileRemoved},
       {"new", "remove"},
       ""},
      {"remove without new", 200, "{}", "a.webm", {Kind::FileRemoved, Kind::FileFinished}, {}, ""},
      {"name not UTF-8",
       200,
       "{}",
       "b\xff.webm",
       {Kind::FileCreated, Kind::FileFinished},
       {},
       R"(upload stop: can't parse filename:"b\xff.webm")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_->answer("/api/record", c.status, c.answer);
    const auto before = records().size();
    const auto path = home() / c.file_name;
    test::spit(path, random_bytes(5000, 3));
    auto q = std::make_shared<RecordNoticeQueue>();
    for (Kind k : c.notices) q->send({k, k == Kind::FramesWritten ? std::filesystem::path{} : path});
    q->close();
    wyq_common::log::Capture cap;
    ru::run(q, server_->base());
    auto seen = records();
    std::vector<std::string> types;
    for (size_t i = before; i < seen.size(); ++i) types.push_back(query_of(seen[i].path)["type"]);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(errors_with(cap, c.error.empty() ? "upload stop" : c.error), c.error.empty() ? 0u : 1u);
    if (c.types == std::vector<std::string>{"new", "part", "tail"}) {
      EXPECT_EQ(seen[before + 1].body, test::slurp(path));
      EXPECT_EQ(seen[before + 2].path.substr(seen[before + 2].path.find("&offset")), "&offset=0&length=1024");
    }
  }
}

TEST_F(RecordUpload, PlainHttpOnlyToPrivateAddresses) {
  struct Case {
    const char* api;
    bool allowed;
  } cases[] = {
      {"https://8.8.8.8", true},       {"http://127.0.0.1:21114", true}, {"http://10.1.2.3", true},
      {"http://172.16.0.1", true},     {"http://172.32.0.1", false},     {"http://192.168.1.1:21114", true},
      {"http://[::1]:21114", true},    {"http://[fd00::1]", true},       {"http://8.8.8.8:21114", false},
      {"http://[2001:db8::1]", false}, {"HTTP://8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ru::upload_allowed(c.api), c.allowed) << c.api;

  wyq_common::log::Capture cap;
  auto q = std::make_shared<RecordNoticeQueue>();
  for (int i = 0; i < 2; ++i) {
    q->send({Kind::FileCreated, file_});
    q->send({Kind::FileFinished, file_});
  }
  q->close();
  test::spit(file_, "x");
  ru::run(q, "http://8.8.8.8:21114");
  size_t warnings = 0;
  for (const auto& r : cap.records())
    warnings += r.level == Level::Warn && r.message.find("plain http") != r.message.npos;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(errors_with(cap, "upload stop"), 2u);  // one per recording, nothing sent

  Config::set_option(std::string(ru::kAllowPlainOption), "Y");
  EXPECT_TRUE(ru::upload_allowed("http://8.8.8.8:21114"));
}

TEST(FormEncode, Table) {
  EXPECT_EQ(ru::form_encode({{"type", "new"}, {"file", "a b&c=d/é.webm"}}), "type=new&file=a+b%26c%3Dd%2F%C3%A9.webm");
  EXPECT_EQ(ru::form_encode({{"offset", "0"}, {"length", "1024"}}), "offset=0&length=1024");
}

}  // namespace
