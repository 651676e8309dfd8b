#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "kestrel/record/record.h"
#include "text/utf8.h"
#include "webm_writer.h"
#include "wyq_common/log.h"

namespace kestrel::common::record {

using wyq_common::make_error;

namespace {

constexpr std::string_view kLogTarget = "kestrel::common::record";
constexpr size_t kMaxIdChars = 64;
constexpr int kMaxNameClashes = 99;

// The id with characters that are unsafe in file names replaced, cut to 64
// characters; bytes that are not UTF-8 count as one replaced character each.
std::string file_name_id(std::string_view id) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < id.size() && chars < kMaxIdChars) {
    const auto ch = text::utf8_char_at(id, i);
    ++chars;
    if (!ch) {
      out += '_';
      ++i;
      continue;
    }
    const uint32_t cp = ch->value;
    const size_t len = ch->length;
    bool bad = cp < 32 || (cp >= 127 && cp <= 159) ||
               (cp < 128 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos);
    if (bad) {
      out += '_';
    } else {
      out.append(id.substr(i, len));
    }
    i += len;
  }
  return out;
}

Result<platform::UniqueFd> create_exclusive(std::filesystem::path& path) {
  const auto base = path;
  for (int n = 0; n <= kMaxNameClashes; ++n) {
    auto candidate = base;
    if (n > 0) candidate.replace_filename(fmt::format("{}-{}{}", base.stem().string(), n, base.extension().string()));
    // Never follows or reuses what is already there, a link planted in the folder included.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      path = candidate;
      return platform::UniqueFd(fd);
    }
    if (errno != EEXIST) return make_error(fmt::format("create {}: {}", candidate.string(), std::strerror(errno)));
  }
  return make_error(fmt::format("create {}: too many files of that name", base.string()));
}

}  // namespace

void RecordNoticeQueue::send(RecordNotice notice) {
  std::lock_guard lock(tx_mu_);
  if (tx_) {
    (void)tx_->push(std::move(notice));
    return;
  }
  // Closed: the notice still waits for the reader, whose waits end at once.
  (void)rx_.sender().push(std::move(notice));
}

void RecordNoticeQueue::close() {
  std::lock_guard lock(tx_mu_);
  tx_.reset();
}

std::vector<RecordNotice> RecordNoticeQueue::drain() {
  std::vector<RecordNotice> out;
  while (auto n = rx_.try_pop()) out.push_back(std::move(*n));
  return out;
}

RecorderClock RecorderClock::system() {
  return {[] { return std::chrono::system_clock::now(); }, [] { return std::chrono::steady_clock::now(); }};
}

std::string recording_file_name(const RecorderContext& ctx, std::chrono::system_clock::time_point when,
                                CodecFormat format) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  auto millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string codec(codec::codec_format_name(format));
  for (auto& c : codec) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}_{}_{:04}{:02}{:02}{:02}{:02}{:02}{:03}_{}{}_{}.webm", ctx.server ? "incoming" : "outgoing",
                     file_name_id(ctx.id), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, millis, ctx.camera ? "camera" : "display", ctx.display, codec);
}

Recorder::Recorder(RecorderContext ctx) : ctx_(std::move(ctx)) {}

Recorder::~Recorder() {
  end_writer();
  // One reader per recorder: it ends with the recorder.
  if (ctx_.notices) ctx_.notices->close();
}

void Recorder::notify(RecordNotice::Kind kind, std::filesystem::path path) {
  if (ctx_.notices) ctx_.notices->send({kind, std::move(path)});
}

void Recorder::end_writer() {
  if (!writer_) return;
  auto path = writer_->path();
  auto finished = writer_->finish();
  bool written = writer_->written();
  writer_.reset();
  if (!finished) WLOG_ERROR("{}", finished.error().message);
  if (finished && written && ctx_.clock.steady() - started_ >= std::chrono::seconds(1)) {
    notify(RecordNotice::Kind::FileFinished, path);
  } else {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    notify(RecordNotice::Kind::FileRemoved, path);
  }
}

std::optional<std::filesystem::path> Recorder::current_path() const {
  if (!writer_) return std::nullopt;
  return writer_->path();
}

Result<void> Recorder::check_open_file(uint32_t width, uint32_t height, CodecFormat format) {
  if (!file_ || file_->width != width || file_->height != height || file_->format != format) {
    FileContext next{ctx_.dir / recording_file_name(ctx_, ctx_.clock.wall(), format), width, height, format};
    std::error_code ec;
    std::filesystem::create_directories(ctx_.dir, ec);
    if (ec) return make_error(fmt::format("create {}: {}", ctx_.dir.string(), ec.message()));
    end_writer();
    file_ = std::move(next);
  }
  if (writer_) return {};
  if (format != CodecFormat::VP8 && format != CodecFormat::VP9 && format != CodecFormat::AV1) {
    return make_error("unsupported codec type");
  }
  auto path = file_->path;
  auto fd = create_exclusive(path);
  if (!fd) return std::unexpected(fd.error());
  file_->path = path;
  writer_ = std::make_unique<WebmWriter>(std::move(*fd), path, format, width, height);
  started_ = ctx_.clock.steady();
  notify(RecordNotice::Kind::FileCreated, path);
  return {};
}

Result<void> Recorder::check_timestamp(int64_t pts, bool key, uint32_t width, uint32_t height, CodecFormat format) {
  if (!last_pts_ && !key) return make_error("first frame is not key frame");
  auto previous = last_pts_;
  last_pts_ = pts;
  if (pts >= previous.value_or(0)) return {};
  WLOG_INFO("pts {} -> {}, change record filename", previous ? fmt::format("Some({})", *previous) : "None", pts);
  end_writer();
  file_.reset();
  if (auto r = check_open_file(width, height, format); !r) {
    check_failed_ = true;
    WLOG_ERROR("check failed: {}", r.error().message);
    return r;
  }
  return {};
}

Result<void> Recorder::write_frame(const message::VideoFrame& frame, uint32_t width, uint32_t height) {
  if (check_failed_) return make_error("check failed");
  using Case = message::VideoFrame::UnionCase;
  const message::EncodedVideoFrames* frames = nullptr;
  CodecFormat format = CodecFormat::Unknown;
  switch (frame.union_case()) {
    case Case::kVp9s: frames = &frame.vp9s(); format = CodecFormat::VP9; break;
    case Case::kVp8s: frames = &frame.vp8s(); format = CodecFormat::VP8; break;
    case Case::kAv1s: frames = &frame.av1s(); format = CodecFormat::AV1; break;
    case Case::kH264s: frames = &frame.h264s(); format = CodecFormat::H264; break;
    case Case::kH265s: frames = &frame.h265s(); format = CodecFormat::H265; break;
    default: return make_error("unsupported frame type");
  }
  // Refused before any file is made, so a stream joined mid-way leaves nothing behind.
  bool encodable = format == CodecFormat::VP8 || format == CodecFormat::VP9 || format == CodecFormat::AV1;
  if (encodable && !last_pts_ && (frames->frames.empty() || !frames->frames.front().key)) {
    return make_error("first frame is not key frame");
  }
  if (auto r = check_open_file(width, height, format); !r) {
    check_failed_ = true;
    WLOG_ERROR("check failed: {}", r.error().message);
    return r;
  }
  for (const auto& f : frames->frames) {
    if (auto r = check_timestamp(f.pts, f.key, width, height, format); !r) return r;
    if (auto r = writer_->write_frame(std::span(f.data.data(), f.data.size()), f.pts, f.key); !r) return r;
  }
  notify(RecordNotice::Kind::FramesWritten);
  return {};
}

}  // namespace kestrel::common::record
