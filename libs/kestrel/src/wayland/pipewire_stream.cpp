#include "kestrel/wayland/pipewire_stream.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/gstvideometa.h>

#include "kestrel/capture/capturer.h"
#include "kestrel/wayland/portal.h"
#include "platform/fd.h"
#include "portal_request.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::pipewire {

namespace {

GStreamerError gst_error(std::string text) { return GStreamerError{std::move(text)}; }

// Holds one strong reference to a GStreamer object.
struct ObjectRef {
  GstElement* element = nullptr;
  ObjectRef() = default;
  explicit ObjectRef(GstElement* e) : element(e) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (element) gst_object_unref(element);
  }
  GstElement* release() { return std::exchange(element, nullptr); }
};

wyq_common::Result<void> set_property_checked(GstElement* element, const char* name) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), name)) return {};
  return wyq_common::make_error(fmt::format("Element {} has no property {}", GST_ELEMENT_NAME(element), name));
}

std::string_view state_name(GstState state) { return gst_element_state_get_name(state); }

}  // namespace

const std::string& to_string(const GStreamerError& error) { return error.text; }

std::string debug_string(const GStreamerError& error) {
  std::string out = "GStreamerError(\"";
  for (char c : error.text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

bool server_running() { return is_server_running(); }

wyq_common::Result<void> ensure_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = fmt::format("GStreamer could not be initialised: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  });
  if (!failure.empty()) return wyq_common::make_error(failure);
  return {};
}

wyq_common::Result<GstElement*> make_element(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) {
    constexpr std::string_view kText = "Failed to create element from factory name";
    WLOG_ERROR("Failed to create GStreamer element {}: {}", factory, kText);
    return wyq_common::make_error(stage_error_text("gst-plugin", "unavailable", kText));
  }
  return element;
}

// The mapping of the held buffer.
struct SampleHold::Map {
  GstMapInfo info{};
};

SampleHold::SampleHold() = default;
SampleHold::~SampleHold() { reset(); }

void SampleHold::reset() {
  if (buffer_) {
    gst_buffer_unmap(buffer_, &map_->info);
    gst_buffer_unref(buffer_);
    buffer_ = nullptr;
  }
  map_.reset();
  cropped_ = false;
  width_ = height_ = 0;
}

PullResult SampleHold::held() const {
  if (!buffer_) return std::unexpected(gst_error("No buffer available!"));
  std::span<const uint8_t> data = cropped_ ? std::span<const uint8_t>(crop_)
                                           : std::span<const uint8_t>(map_->info.data, map_->info.size);
  return Pixels{order_, width_, height_, data};
}

PullResult SampleHold::accept(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps) return std::unexpected(gst_error("Failed get caps"));
  const GstStructure* structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  if (!structure) return std::unexpected(gst_error("Failed to get structure"));
  int caps_width = 0, caps_height = 0;
  for (auto [name, out] : {std::pair{"width", &caps_width}, std::pair{"height", &caps_height}}) {
    if (!gst_structure_get_int(structure, name, out))
      return std::unexpected(gst_error(fmt::format("Caps field {} is missing or not an integer", name)));
  }
  const char* format = gst_structure_get_string(structure, "format");
  if (!format || !g_utf8_validate(format, -1, nullptr))
    return std::unexpected(gst_error("Failed to get pixel format"));
  // The order is settled before anything is held, so a held picture never carries
  // the format of a sample that was not taken.
  PixelOrder order;
  if (std::string_view(format) == "BGRx")
    order = PixelOrder::BGRx;
  else if (std::string_view(format) == "RGBx")
    order = PixelOrder::RGBx;
  else
    return std::unexpected(gst_error(fmt::format("Unreachable! Unknown pix_fmt, {}", format)));

  // Sizes come from the compositor: refused before any arithmetic on them.
  if (caps_width <= 0 || caps_height <= 0 || static_cast<size_t>(caps_width) > kMaxPictureSide ||
      static_cast<size_t>(caps_height) > kMaxPictureSide) {
    WLOG_TRACE("Picture size {}x{} is out of range, dropping it!", caps_width, caps_height);
    return held();
  }
  const size_t width = static_cast<size_t>(caps_width);
  const size_t height = static_cast<size_t>(caps_height);

  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return std::unexpected(gst_error("Failed to get owned buffer."));
  bool crop = false;
  size_t crop_x = 0, crop_y = 0, crop_w = width, crop_h = height;
  if (const GstVideoCropMeta* meta = gst_buffer_get_video_crop_meta(buffer)) {
    crop_x = meta->x;
    crop_y = meta->y;
    crop_w = meta->width;
    crop_h = meta->height;
    crop = crop_x != 0 || crop_y != 0 || crop_w != width || crop_h != height;
    // The row copy reads inside the picture only.
    if (crop && (crop_w == 0 || crop_h == 0 || crop_x > width || crop_w > width - crop_x || crop_y > height ||
                 crop_h > height - crop_y)) {
      WLOG_TRACE("Crop {}x{}+{}+{} lies outside the picture {}x{}, dropping it!", crop_w, crop_h, crop_x, crop_y,
                 width, height);
      return held();
    }
  }

  GstMapInfo info{};
  if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) return std::unexpected(gst_error("Failed to map buffer."));
  if (!common::check_frame_changed(saved_, std::span<const uint8_t>(info.data, info.size))) {
    gst_buffer_unmap(buffer, &info);
    return NothingNew{};
  }
  if (info.size != width * height * 4) {
    WLOG_TRACE("Size of mapped buffer: {} does NOT match size of capturable {}x{}@BGRx, dropping it!", info.size,
               width, height);
    gst_buffer_unmap(buffer, &info);
    return held();
  }
  if (crop) {
    crop_.clear();
    crop_.reserve(crop_w * crop_h * 4);
    for (size_t row = crop_y; row < crop_y + crop_h; ++row) {
      const uint8_t* from = info.data + (row * width + crop_x) * 4;
      crop_.insert(crop_.end(), from, from + crop_w * 4);
    }
  }
  reset();
  buffer_ = gst_buffer_ref(buffer);
  map_ = std::make_unique<Map>();
  map_->info = info;
  order_ = order;
  width_ = crop ? crop_w : width;
  height_ = crop ? crop_h : height;
  cropped_ = crop;
  return held();
}

uint64_t PipeWireStream::pull_wait_ns(uint64_t timeout_ms) {
  constexpr uint64_t kNsPerMs = 1'000'000;
  if (timeout_ms > std::numeric_limits<uint64_t>::max() / kNsPerMs) return GST_CLOCK_TIME_NONE;
  return timeout_ms * kNsPerMs;
}

wyq_common::Result<std::unique_ptr<PipeWireStream>> PipeWireStream::create(StreamSource source) {
  platform::UniqueFd fd(source.fd);  // closed when this returns; the source keeps a copy of its own
  if (auto ok = ensure_gstreamer(); !ok) return std::unexpected(ok.error());

  ObjectRef pipeline(gst_pipeline_new(nullptr));
  gst_object_ref_sink(pipeline.element);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline.element), nullptr);

  ObjectRef src, convert, sink;
  for (auto [factory, slot] : {std::pair{"pipewiresrc", &src}, std::pair{"videoconvert", &convert},
                               std::pair{"appsink", &sink}}) {
    auto element = make_element(factory);
    if (!element) return std::unexpected(element.error());
    slot->element = GST_ELEMENT(gst_object_ref_sink(*element));
  }

  for (const char* name : {"fd", "path", "keepalive-time", "always-copy"}) {
    if (auto ok = set_property_checked(src.element, name); !ok) return std::unexpected(ok.error());
  }
  const std::string path = std::to_string(source.path);
  g_object_set(src.element, "fd", fd.get(), "path", path.c_str(), "keepalive-time", 1000, "always-copy", TRUE,
               nullptr);
  for (const char* name : {"drop", "max-buffers"}) {
    if (auto ok = set_property_checked(sink.element, name); !ok) return std::unexpected(ok.error());
  }
  g_object_set(sink.element, "drop", TRUE, "max-buffers", 1u, nullptr);

  GstBin* bin = GST_BIN(pipeline.element);
  if (!gst_bin_add(bin, src.element) || !gst_bin_add(bin, convert.element) || !gst_bin_add(bin, sink.element))
    return wyq_common::make_error("Failed to add elements");
  if (!gst_element_link(src.element, convert.element) || !gst_element_link(convert.element, sink.element))
    return wyq_common::make_error("Failed to link elements");
  if (!GST_IS_APP_SINK(sink.element)) return wyq_common::make_error("Sink element is expected to be an appsink!");

  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr));
  gst_caps_append_structure(caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "RGBx", nullptr));
  gst_app_sink_set_caps(GST_APP_SINK(sink.element), caps);
  gst_caps_unref(caps);

  // From here on the record owns the pipeline, so a failure below also stops it.
  std::unique_ptr<PipeWireStream> stream(new PipeWireStream(pipeline.release(), sink.release()));
  WLOG_DEBUG("[gstreamer] Setting pipeline {} to PLAYING state...", fd.get());
  if (gst_element_set_state(stream->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return wyq_common::make_error("Element failed to change its state");

  if (server_running()) {
    GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn result = gst_element_get_state(stream->pipeline_, &state, &pending, 2 * GST_SECOND);
    if (result == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PLAYING)
      WLOG_DEBUG("[gstreamer] Pipeline {} state confirmed as PLAYING.", fd.get());
    else
      WLOG_WARN("[gstreamer] Pipeline {} state change incomplete: result={}, state={}, pending={}", fd.get(),
                gst_element_state_change_return_get_name(result), state_name(state), state_name(pending));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return stream;
}

PipeWireStream::PipeWireStream(GstElement* pipeline, GstElement* sink) : pipeline_(pipeline), sink_(sink) {}

PipeWireStream::~PipeWireStream() {
  hold_.reset();
  if (gst_element_set_state(pipeline_, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    WLOG_WARN("Failed to stop GStreamer pipeline: {}.", "Element failed to change its state");
  gst_element_get_state(pipeline_, nullptr, nullptr, 2 * GST_SECOND);
  gst_object_unref(sink_);
  gst_object_unref(pipeline_);
}

PullResult PipeWireStream::capture(uint64_t timeout_ms) {
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), pull_wait_ns(timeout_ms));
  if (!sample) return NothingNew{};
  PullResult result = hold_.accept(sample);
  gst_sample_unref(sample);
  return result;
}

wyq_common::Result<std::pair<uint64_t, uint64_t>> PipeWireStream::read_resolution(uint64_t timeout_ms) {
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), pull_wait_ns(timeout_ms));
  if (!sample) return wyq_common::make_error("Error getting screen resolution");
  wyq_common::Result<std::pair<uint64_t, uint64_t>> result = wyq_common::make_error("Failed get caps");
  if (GstCaps* caps = gst_sample_get_caps(sample)) {
    const GstStructure* structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0, height = 0;
    if (!structure)
      result = wyq_common::make_error("Failed to get structure");
    else if (!gst_structure_get_int(structure, "width", &width) || !gst_structure_get_int(structure, "height", &height))
      result = wyq_common::make_error("Caps field width or height is missing or not an integer");
    else if (width <= 0 || height <= 0 || static_cast<size_t>(width) > kMaxPictureSide ||
             static_cast<size_t>(height) > kMaxPictureSide)
      result = wyq_common::make_error(fmt::format("Stream size {}x{} is out of range", width, height));
    else
      result = std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  }
  gst_sample_unref(sample);
  return result;
}

}  // namespace kestrel::wayland::pipewire
