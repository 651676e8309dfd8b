// One run of a video source's loop and the fetch wait that paces it.

#include "server/video/video_loop.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "channel/scope_exit.h"
#include "kestrel/codec/convert.h"
#include "platform/privacy_mode.h"
#include "platform/thread.h"
#include "server/core/process_flags.h"
#include "server/video/video_qos.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server::video_service {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::video_service";
namespace codec = kestrel::common::codec;

constexpr size_t kMaxRepeats = 10;
constexpr auto kFetchDeadline = std::chrono::milliseconds(3000);
constexpr auto kFetchPoll = std::chrono::milliseconds(300);
constexpr auto kDisplayCheckPeriod = std::chrono::milliseconds(1000);

// Removes the run's traces from the shared tables at every end of the run.
class RunGuard {
 public:
  RunGuard(std::string name, VideoServices& services, uint32_t index, QosLink& qos)
      : name_(std::move(name)), services_(services), index_(index), qos_(qos) {}
  ~RunGuard() {
    WLOG_INFO("stop video service: {}", name_);
    qos_.drop_display(name_);
    set_last_frame_recipients(services_, index_, {});
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::string name_;
  VideoServices& services_;
  uint32_t index_;
  QosLink& qos_;
};

wyq_common::Result<void> switch_run() { return switch_error(); }

// Part of the per-iteration check: follow the controller or ask for a fresh run.
struct LoopState {
  float ratio = kBalancedRatio;
  std::chrono::nanoseconds interval{};
  bool recording = false;
  SteadyClock::time_point second_start{};
  uint32_t sends = 0;
};

wyq_common::Result<void> quality_check(LoopState& s, codec::Encoder& encoder, const std::string& name, QosLink& qos,
                                       SteadyClock::time_point now) {
  const QosView v = qos.read(name);
  s.interval = v.frame_interval;
  if (!(v.ratio == s.ratio)) {  // NaN counts as a change
    s.ratio = v.ratio;
    if (encoder.can_change_quality()) {
      if (auto r = encoder.set_quality(v.ratio); !r) WLOG_DEBUG("{}", r.error().message);
      qos.set_bitrate(encoder.bitrate());
    } else if (!v.abr_all_can_change && !v.newest_is_custom) {
      WLOG_INFO("switch to change quality");
      return switch_run();
    }
  }
  if (v.any_recording != s.recording) {
    WLOG_INFO("switch due to record changed");
    return switch_run();
  }
  if (now - s.second_start > std::chrono::seconds(1)) {
    s.second_start = now;
    qos.report_display_frames(name, s.sends);
    s.sends = 0;
  }
  return {};
}

// Until the next iteration of the loop started at `started`. A source that tells of
// its changes ends the wait at the first one, once a whole interval has passed since
// the last new picture: a change on a still screen is taken at once instead of at
// the next tick, and the rate stays within one picture an interval.
void pace(ThreadClock& clock, kestrel::common::Capturer& capturer, bool grabbed, SteadyClock::time_point started,
          SteadyClock::time_point last_grab, std::chrono::nanoseconds interval) {
  const auto tick = started + interval;
  const auto earliest = last_grab + interval;
  if (grabbed || earliest >= tick || !capturer.waits_for_change()) {
    const auto rest = tick - clock.now();
    if (rest.count() > 0) clock.sleep_for(rest);
    return;
  }
  if (const auto hold = earliest - clock.now(); hold.count() > 0) clock.sleep_for(hold);
  if (const auto rest = tick - clock.now(); rest.count() > 0) (void)capturer.wait_for_change(rest);
}

void hand_over_screenshot(VideoServices& services, const VideoRun& run, const kestrel::common::Frame& frame) {
  auto request = take_screenshot_request(services, run.kind, run.index);
  if (!request) return;
  ScreenshotJob job{std::move(request->sid), std::move(request->sender), {}, {}, 0, 0};
  if (auto rgba = frame_to_rgba(frame)) {
    job.rgba = std::move(*rgba);
    job.width = static_cast<uint32_t>(frame.width);
    job.height = static_cast<uint32_t>(frame.height);
  } else {
    WLOG_ERROR("Failed to convert the pix format into rgba, {}", rgba.error().message);
    job.msg = fmt::format("Convert pixfmt: {}", rgba.error().message);
  }
  platform::spawn_detached_thread([job = std::move(job)]() mutable { answer_screenshot(std::move(job)); });
}

}  // namespace

void VideoQosLink::add_display(const std::string& name) {
  controller_.with([&](VideoQoS& qos) { qos.add_display(name); });
}

void VideoQosLink::drop_display(const std::string& name) {
  controller_.with([&](VideoQoS& qos) { qos.drop_display(name); });
}

QosView VideoQosLink::read(const std::string&) {
  QosView v;
  return controller_.with([&](VideoQoS& qos) -> QosView {
    v.frame_interval = std::chrono::duration_cast<std::chrono::nanoseconds>(qos.frame_interval());
    v.ratio = qos.read_ratio();
    v.any_recording = qos.any_recording();
    v.abr_all_can_change = qos.abr && std::all_of(qos.displays.begin(), qos.displays.end(),
                                                  [](const auto& d) { return d.second.can_change_quality; });
    const auto newest = qos.newest_quality();
    v.newest_is_custom = newest && newest->kind == QualityKind::Custom;
    return v;
  });
}

void VideoQosLink::set_bitrate(uint32_t kbps) {
  controller_.with([&](VideoQoS& qos) { qos.set_bitrate(kbps); });
}

void VideoQosLink::set_can_change_quality(const std::string& name, bool can) {
  controller_.with([&](VideoQoS& qos) { qos.set_can_change_quality(name, can); });
}

void VideoQosLink::report_display_frames(const std::string& name, uint32_t frames) {
  controller_.with([&](VideoQoS& qos) { qos.report_display_frames(name, frames); });
}

void VideoQosLink::note_fetch(ConnId id, SteadyClock::duration waited) {
  controller_.with([&](VideoQoS& qos) { qos.note_fetch(id, waited); });
}

void FetchWait::mark_sent(SteadyClock::time_point at, const std::unordered_set<ConnId>& ids) {
  if (ids.empty()) return;
  sent_at_ = at;
  sent_to_ = ids;
  set_last_frame_recipients(services_, index_, std::vector<ConnId>(ids.begin(), ids.end()));
}

void FetchWait::wait_notices(std::unordered_set<ConnId>& fetched, std::chrono::milliseconds timeout) {
  if (sent_to_.empty()) return;
  auto notifier = fetch_notifier(services_, index_);
  if (!notifier) return;
  std::lock_guard rx_lock(notifier->rx_mu);
  auto take = [&](const FetchNotice& n) {
    // A notice of a connection this frame never went to (a late one of an earlier
    // frame) must not release the wait for the others.
    if (!sent_to_.contains(n.conn_id)) return;
    fetched.insert(n.conn_id);
    if (n.queued_at && wyq_common::log::enabled(wyq_common::log::Level::Trace, kLogTarget)) {
      WLOG_TRACE("Channel recv latency: {}",
                 std::chrono::duration<double>(SteadyClock::now() - *n.queued_at).count());
    }
  };
  auto first = notifier->rx.pop_until(SteadyClock::now() + timeout);
  if (!first) return;
  take(*first);
  while (auto n = notifier->rx.try_pop()) take(*n);
}

VideoLoopDeps default_video_loop_deps(VideoServicesPtr services, WaylandCaptureHooks wayland) {
  VideoLoopDeps deps;
  deps.services = std::move(services);
  deps.qos = &deps.services->qos;
  deps.wayland = std::move(wayland);
  // The login answer has asked already: a query of its own would run loginctl
  // again on the way to the first frame.
  deps.create_capturer = [services = deps.services, wayland = deps.wayland](uint32_t index, SourceKind kind) {
    return create_capture_setup(*services, index, kind, IS_X11(), wayland);
  };
  deps.setup_encoder = [services = deps.services](const EncoderArgs& a) {
    return setup_encoder_and_recorder(*services, a.width, a.height, a.record, a.auto_record, a.quality,
                                      a.kind == SourceKind::Camera, a.index);
  };
  deps.park_encoder = [services = deps.services](EncoderSetup setup) { park_encoder(services, std::move(setup)); };
  deps.privacy_owner = [] { return platform::privacy_mode::check_current_impl().value_or(0); };
  deps.display_changed = deps.wayland.display_changed;
  deps.auto_record = [] {
    return wyq_common::config::Config::get_option("allow-auto-record-incoming") == "Y";
  };
  return deps;
}

namespace {

LoopState initial_loop_state(const QosView& v) {
  LoopState ls;
  ls.interval = v.frame_interval;
  ls.ratio = v.ratio;
  ls.recording = v.any_recording;
  return ls;
}

wyq_common::Result<EncoderSetup> create_encoder(VideoLoopDeps& deps, const VideoRun& vr, const CaptureSetup& setup,
                                                const std::string& name, const LoopState& ls) {
  const bool auto_record = deps.auto_record && deps.auto_record();
  EncoderArgs args{setup.width, setup.height, name, ls.recording, auto_record, ls.ratio, vr.kind, vr.index};
  auto enc = deps.setup_encoder(args);
  if (enc) return enc;
  WLOG_ERROR("Failed to create encoder: {}, fallback to VP9", enc.error().message);
  codec::update_fallback_format(
      codec::VpxEncoderConfig{setup.width, setup.height, ls.ratio, codec::VpxCodec::VP9, std::nullopt});
  return deps.setup_encoder(args);
}

// The loop of one run over its capturer and encoder: what its iterations share,
// and each step of an iteration as a member.
class VideoLoop {
 public:
  VideoLoop(const VideoRun& vr, VideoLoopDeps& deps, CaptureSetup& setup, EncoderSetup& enc, LoopState ls)
      : vr_(vr),
        deps_(deps),
        clock_(*deps.clock),
        qos_(*deps.qos),
        state_(*vr.state),
        name_(state_.name()),
        monitor_(vr.kind == SourceKind::Monitor),
        setup_(setup),
        enc_(enc),
        encoder_(*enc.encoder),
        ls_(ls),
        fetch_(*deps.services, vr.index),
        input_format_(encoder_.input_format()),
        start_(announce_quality()),
        last_display_check_(start_),
        last_grab_(start_ - ls_.interval),
        refresh_(vr.kind, enc.format, vr.index, setup.width, setup.height, enc.recorder, input_format_, start_) {
    ls_.second_start = start_;
  }

  wyq_common::Result<void> run() {
    while (state_.is_active_with_subscribers()) {
      if (auto r = check_switches(); !r) return r;
      const auto now = clock_.now();
      if (monitor_ && now - last_display_check_ > kDisplayCheckPeriod) {
        last_display_check_ = now;
        if (auto r = display_changed(false); !r) return r;
      }
      fetch_.clear();
      const int64_t ms =
          now > start_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count() : 0;
      auto grabbed = take_frame(now, ms);
      if (!grabbed) return std::unexpected(std::move(grabbed.error()));
      if (auto r = wait_for_fetches(); !r) return r;
      const auto spent = clock_.now() - now;
      WLOG_TRACE("{} {}", clock_.now().time_since_epoch().count(), spent.count());
      if (*grabbed) last_grab_ = now;
      if (spent < ls_.interval) pace(clock_, *setup_.capturer, *grabbed, now, last_grab_, ls_.interval);
    }
    return {};
  }

  // The encoder goes on to the next run of its settings, unless it failed here.
  bool encoder_failed() const { return encoder_failed_; }

 private:
  // Tells the controller of the encoder; the run's clock starts after.
  SteadyClock::time_point announce_quality() {
    qos_.set_bitrate(encoder_.bitrate());
    qos_.set_can_change_quality(name_, encoder_.can_change_quality());
    WLOG_INFO("initial quality: {}", ls_.ratio);
    if (state_.get_option("refresh") == "1") state_.set_option("refresh", "0");
    return clock_.now();
  }

  wyq_common::Result<void> check_privacy() {
    if (!monitor_ || !deps_.privacy_owner) return {};
    return check_privacy_owner(state_, vr_.index, setup_, deps_.privacy_owner, deps_.display_changed);
  }

  wyq_common::Result<void> display_changed(bool refresh_flag) {
    if (!deps_.display_changed) return {};
    return deps_.display_changed(state_, vr_.index, setup_, refresh_flag);
  }

  // What ends this run before its next picture: a failure, or a change that needs a new run.
  wyq_common::Result<void> check_switches() {
    if (auto r = quality_check(ls_, encoder_, name_, qos_, clock_.now()); !r) {
      encoder_failed_ = true;
      return r;
    }
    if (state_.get_option("refresh") == "1") {
      if (monitor_) (void)display_changed(true);
      WLOG_INFO("switch to refresh");
      return switch_run();
    }
    if (const auto now_format = codec::fallback_format(); now_format != enc_.format) {
      WLOG_INFO("switch due to codec changed, {} -> {}", codec::codec_format_name(enc_.format),
                codec::codec_format_name(now_format));
      return switch_run();
    }
    if (codec::peer_decodings_snapshot(enc_.config) != enc_.i444) {
      WLOG_INFO("switch due to i444 changed");
      return switch_run();
    }
    if (auto r = check_privacy(); !r) return r;
    // A viewer joining a run that has sent its first picture needs a key frame, and
    // on a still screen no encode would come to take it in: start again for it.
    if (!picture_.empty() && state_.has_new_subscribers()) {
      WLOG_INFO("Call snapshot of {} service", state_.name());
      state_.promote_new_subscribers();
      WLOG_INFO("switch due to new subscriber");
      return switch_run();
    }
    return {};
  }

  // Captures and sends; true when a new picture was grabbed.
  wyq_common::Result<bool> take_frame(SteadyClock::time_point now, int64_t ms) {
    auto frame = setup_.capturer->frame(ls_.interval);
    if (frame) {
      if (frame->data.empty()) {
        repeats_ = 0;
        return false;
      }
      if (auto r = send_new_picture(*frame, now, ms); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    if (frame.error().kind == wyq_common::IoErrorKind::WouldBlock) {
      if (auto r = send_unchanged(now, ms); !r) return std::unexpected(std::move(r.error()));
      return false;
    }
    if (monitor_) {
      if (auto r = display_changed(true); !r) return std::unexpected(std::move(r.error()));
    }
    return wyq_common::make_error(frame.error().message);
  }

  wyq_common::Result<EncodeOutcome> encode(int64_t ms) {
    auto out = encode_and_queue_frame(*deps_.services, vr_.index, state_, picture_, ms, encoder_, enc_.recorder,
                                      counters_, setup_.width, setup_.height);
    if (!out) encoder_failed_ = true;
    return out;
  }

  wyq_common::Result<void> send_new_picture(const kestrel::common::Frame& frame, SteadyClock::time_point now,
                                            int64_t ms) {
    hand_over_screenshot(*deps_.services, vr_, frame);
    auto yuv = kestrel::common::convert::frame_to_yuv(frame, input_format_, picture_, mid_);
    if (!yuv) return std::unexpected(std::move(yuv.error()));
    encoder_.set_changed_region(refresh_.new_cycle(now, picture_));
    auto out = encode(ms);
    if (!out) return std::unexpected(std::move(out.error()));
    refresh_.after_send(true, *out, clock_.now());
    fetch_.mark_sent(now, out->sent_to);
    ++ls_.sends;
    repeats_ = 0;
    return {};
  }

  // Nothing new on the screen: the last picture again for encoders that need it,
  // then the still-screen refresh.
  wyq_common::Result<void> send_unchanged(SteadyClock::time_point now, int64_t ms) {
    if (!encoder_.never_repeats_picture() && !picture_.empty() && repeats_ < kMaxRepeats) {
      encoder_.set_changed_region(refresh_.changes());
      auto out = encode(ms);
      if (!out) return std::unexpected(std::move(out.error()));
      refresh_.after_send(false, *out, clock_.now());
      ++repeats_;
      fetch_.mark_sent(now, out->sent_to);
      ++ls_.sends;
    }
    return refresh_.step(state_, now, ms, ls_.interval, ls_.ratio, picture_, encoder_, fetch_, clock_);
  }

  // Until every connection the frame went to took it, or the deadline.
  wyq_common::Result<void> wait_for_fetches() {
    std::unordered_set<ConnId> fetched, told;  // told: the notices the controller has heard of
    const auto wait_start = clock_.now();
    do {
      if (auto r = check_privacy(); !r) return r;
      if (deps_.wait_notices) {
        deps_.wait_notices(fetch_, fetched, kFetchPoll);
      } else {
        fetch_.wait_notices(fetched, kFetchPoll);
      }
      // How soon each connection took the frame tells the start-up ramp whether the link has room.
      for (ConnId id : fetched) {
        if (told.insert(id).second) qos_.note_fetch(id, clock_.now() - wait_start);
      }
    } while (fetched.size() < fetch_.sent_to().size() && clock_.now() - wait_start < kFetchDeadline);
    for (ConnId id : fetch_.sent_to()) {
      if (!fetched.contains(id)) qos_.note_fetch(id, clock_.now() - wait_start);
    }
    set_last_frame_recipients(*deps_.services, vr_.index, {});
    return {};
  }

  const VideoRun& vr_;
  VideoLoopDeps& deps_;
  ThreadClock& clock_;
  QosLink& qos_;
  ConnServiceState& state_;
  const std::string name_;
  const bool monitor_;
  CaptureSetup& setup_;
  EncoderSetup& enc_;
  codec::Encoder& encoder_;
  LoopState ls_;
  FetchWait fetch_;
  const kestrel::common::codec::EncodeInputFormat input_format_;
  const SteadyClock::time_point start_;
  SteadyClock::time_point last_display_check_;
  SteadyClock::time_point last_grab_;
  StaticRefreshState refresh_;
  std::vector<uint8_t> picture_, mid_;
  size_t repeats_ = 0;
  EncodeCounters counters_;
  bool encoder_failed_ = false;
};

}  // namespace

wyq_common::Result<void> run(const VideoRun& vr, VideoLoopDeps& deps) {
  QosLink& qos = *deps.qos;
  const std::string name = vr.state->name();
  WLOG_INFO("new video service: {}", name);
  qos.add_display(name);
  RunGuard guard(name, *deps.services, vr.index, qos);

  const WaylandCaptureHooks& wl = deps.wayland;
  if (wl.sync_mouse_resolution) {
    if (auto r = wl.sync_mouse_resolution(); !r) return r;
  }
  if (wl.add_capture_user) wl.add_capture_user();
  channel::ScopeExit release([drop = wl.drop_capture_user] {
    if (drop) drop();
  });

  auto setup = deps.create_capturer(vr.index, vr.kind);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const LoopState ls = initial_loop_state(qos.read(name));
  auto enc = create_encoder(deps, vr, *setup, name, ls);
  if (!enc) return std::unexpected(std::move(enc.error()));
  bool encoder_failed = false;
  channel::ScopeExit keep([&] {
    if (!encoder_failed && deps.park_encoder) deps.park_encoder(std::move(*enc));
  });
  VideoLoop loop(vr, deps, *setup, *enc, ls);
  auto result = loop.run();
  encoder_failed = loop.encoder_failed();
  return result;
}

}  // namespace server::video_service
