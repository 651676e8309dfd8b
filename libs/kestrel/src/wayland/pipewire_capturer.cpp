#include "kestrel/wayland/pipewire_capturer.h"

#include "kestrel/capture/wayland.h"

namespace kestrel::wayland::pipewire {

namespace {

std::unexpected<wyq_common::IoError> mapped(std::string_view text) {
  return std::unexpected(common::wayland::map_error(text));
}

}  // namespace

uint64_t timeout_ms(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

common::IoResult<common::Frame> frame_from_pull(const PullResult& pull, size_t& stride) {
  if (!pull) return mapped(to_string(pull.error()));
  if (std::holds_alternative<NothingNew>(*pull))
    return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "no new picture"});
  const auto& pixels = std::get<Pixels>(*pull);
  if (pixels.height == 0) return mapped("Invalid data");
  stride = pixels.data.size() / pixels.height;
  return common::Frame{
      .data = pixels.data,
      .width = pixels.width,
      .height = pixels.height,
      .stride = std::span<const size_t>(&stride, 1),
      .pixel_format = pixels.order == PixelOrder::BGRx ? common::PixelFormat::BGRA : common::PixelFormat::RGBA,
  };
}

PipeWireCapturer::PipeWireCapturer(std::unique_ptr<PipeWireStream> stream, common::PipeWireDisplay display,
                                   std::shared_ptr<const void> connection)
    : stream_(std::move(stream)), display_(std::move(display)), connection_(std::move(connection)) {}

common::IoResult<common::Frame> PipeWireCapturer::frame(std::chrono::nanoseconds timeout) {
  return frame_from_pull(stream_->capture(timeout_ms(timeout)), stride_);
}

common::IoResult<std::unique_ptr<common::Capturer>> create_pipewire_capturer(common::PipeWireDisplay display,
                                                                            StreamHandles handles) {
  auto stream = PipeWireStream::create(StreamSource{display.path, handles.fd});
  if (!stream) return mapped(stream.error().message);
  return std::make_unique<PipeWireCapturer>(std::move(*stream), std::move(display), std::move(handles.connection));
}

void install_pipewire_capturer(StreamHandleSource source) {
  common::set_wayland_capturer_factory(
      [source = std::move(source)](
          common::PipeWireDisplay display) -> common::IoResult<std::unique_ptr<common::Capturer>> {
        auto handles = source(display);
        if (!handles) return mapped(handles.error().message);
        return create_pipewire_capturer(std::move(display), std::move(*handles));
      });
}

}  // namespace kestrel::wayland::pipewire
