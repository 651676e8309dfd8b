#pragma once

// Codec kinds and the negotiation between the peers that watch one screen: the
// peers' decoding abilities, the one format all of them can decode, and what this
// side can encode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrel/codec/encode_input.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::codec {

enum class CodecFormat : uint8_t { VP8 = 0, VP9 = 1, AV1 = 2, H264 = 3, H265 = 4, Unknown = 5 };
std::string_view codec_format_name(CodecFormat format);

// A change of the peers' abilities reported to the negotiation.
struct EncodingUpdate {
  enum class Kind : uint8_t { Update = 0, Remove = 1, NewOnlyVP9 = 2, Check = 3 };
  Kind kind = Kind::Check;
  int32_t conn_id = 0;
  message::SupportedDecoding decoding;  // Update only

  static EncodingUpdate update(int32_t conn_id, message::SupportedDecoding decoding);
  static EncodingUpdate remove(int32_t conn_id);
  static EncodingUpdate new_only_vp9(int32_t conn_id);
  static EncodingUpdate check();
  // "Update(7, …)", "Remove(7)", "NewOnlyVP9(7)", "Check".
  std::string debug_text() const;
};

enum class VpxCodec : uint8_t { VP8 = 0, VP9 = 1 };
std::string_view vpx_codec_name(VpxCodec codec);

struct VpxEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;  // 1.0 is the nominal bitrate of the size
  VpxCodec codec = VpxCodec::VP9;
  std::optional<size_t> keyframe_interval;  // frames; none = no periodic key frames
};

struct AomEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<size_t> keyframe_interval;
};

using EncoderConfig = std::variant<VpxEncoderConfig, AomEncoderConfig>;
// "VPX(VpxEncoderConfig { width: 1920, height: 1080, quality: 1.0, codec: VP9, keyframe_interval: None })".
std::string encoder_config_debug_text(const EncoderConfig& config);
CodecFormat encoder_config_format(const EncoderConfig& config);

// The part of a picture a heal covers: square cells of `cell` pixels (a multiple of
// 16), `cols` x `rows` of them row by row from the top left, a non-zero byte for a
// cell to heal. The last row and column may reach past the picture.
struct HealRegion {
  uint32_t cell = 0, cols = 0, rows = 0;
  std::vector<uint8_t> cells;
  bool marked(uint32_t col, uint32_t row) const { return col < cols && row < rows && cells[size_t{row} * cols + col] != 0; }
  bool empty() const;
  // At least a third of the cells: about what a whole picture costs. The encoders
  // whose region heals are only near the picture (VP8, AV1) then heal the whole
  // picture exactly, and the video loop gives them every cell that needs it.
  bool most() const;
};

// One video encoder. It belongs to one video-service thread; dropping it releases
// the codec library context. The static `update` is the negotiation between the
// peers (it touches no encoder object).
class Encoder {
 public:
  virtual ~Encoder() = default;
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // `frame` is a picture in exactly the `input_format` layout; `ms` becomes the
  // packets' pts.
  virtual wyq_common::Result<message::VideoFrame> encode_to_message(std::span<const uint8_t> frame, int64_t ms) = 0;
  // A frame of the stream that brings the cells `region` marks to `frame` at the
  // finest quantizer the codec has there (lossless for VP9; VP8 and AV1 to a level
  // or few) and leaves the rest as the decoder has it: for a region of a still
  // picture, where the lossy frames before leave outlines that nothing else
  // replaces. It is a frame on the decoder's own references, so the stream goes on
  // from the healed picture without a key frame, and costs about what the region
  // does. Fails when the encoder cannot make one now (then nothing was sent).
  virtual wyq_common::Result<message::VideoFrame> encode_heal(std::span<const uint8_t> frame, int64_t ms,
                                                              const HealRegion& region) {
    (void)frame, (void)ms, (void)region;
    return wyq_common::make_error("no heal");
  }
  // Whether `encode_heal` makes heal frames; the video loop asks for none otherwise.
  virtual bool heals() const { return false; }
  // The cells that changed since the picture the decoder has: an encoder that can
  // leave the others alone (skipped and unfiltered, as the decoder holds them)
  // codes only these in the frames that follow, until told otherwise; none is the
  // whole picture. A small change then costs about what it covers, and what the
  // decoder holds elsewhere, healed or not, is left as it is.
  virtual void set_changed_region(const HealRegion* changed) { (void)changed; }
  virtual EncodeInputFormat input_format() const = 0;
  virtual wyq_common::Result<void> set_quality(float quality) = 0;
  virtual uint32_t bitrate() const = 0;  // kbit/s
  // Fixed answers the video service relies on (capability flags a, b and c, and the
  // idle hook); every encoder here gives these.
  // a: true means the quality can change while the encoder runs (`set_quality`);
  // false: a quality change may restart the loop with a new encoder instead.
  virtual bool can_change_quality() const { return true; }
  // b: true means the loop never encodes the last picture again while the capturer
  // has nothing new, and a failure on the first picture is a reason to switch.
  virtual bool never_repeats_picture() const { return true; }
  // c: true means encoding failures make the loop call `before_abandon` and abandon
  // the encoder ("SWITCH"); false keeps a failing encoder.
  virtual bool abandons_on_failures() const { return false; }
  // The idle hook: called just before the loop abandons the encoder.
  virtual void before_abandon() {}
  // Encodes a blank picture whose output is dropped, so that the first real
  // encode finds the library's threads and buffers made; that encode is then a
  // key frame. For an encoder made ahead of its session, never on the way to a
  // picture. An encoder without such costs does nothing.
  virtual void warm_up() {}
  // Readies the encoder for a new stream, for a decoder that has seen nothing: its
  // next picture is a key frame, and `ms` may begin again at 0. False when it
  // cannot, and then it is not reused.
  virtual bool restart_stream() { return false; }

  // Applies the change and recomputes the current encode format.
  static void update(const EncodingUpdate& update);
};

// The VP8/VP9 or AV1 encoder for the configuration.
wyq_common::Result<std::unique_ptr<Encoder>> create_encoder(const EncoderConfig& config, bool i444);

// Stores the configuration's format as the current encode format (logged on change).
void update_fallback_format(const EncoderConfig& config);
CodecFormat fallback_format();

// Whether the encoder about to be built with `config` may use 4:4:4: every peer
// prefers it and can decode it for that codec.
bool peer_decodings_snapshot(const EncoderConfig& config);

// Threads for a codec context: at most half the processors, half the idle share,
// one per 2 GiB available, rounded down to a power of two, at least 1.
uint32_t codec_thread_count();
struct MachineLoad {
  uint64_t cpus = 1;
  uint64_t available_memory = 0;  // bytes
  double loadavg = 0;
};
// The rule of `codec_thread_count` on given figures.
uint32_t codec_thread_count_for(const MachineLoad& load);
// Tests replace the machine's figures.
void set_machine_load_probe(std::function<MachineLoad()> probe);

// The nominal kbit/s of a picture size.
uint32_t base_bitrate(uint32_t width, uint32_t height);

struct QuantizerBounds {
  uint32_t low_min, high_min, low_max, high_max;
};
inline constexpr QuantizerBounds kVpxQuantizerBounds{0, 36, 37, 56};
inline constexpr QuantizerBounds kAomQuantizerBounds{5, 24, 25, 45};
struct RateSettings {
  uint32_t min_quantizer = 0;
  uint32_t max_quantizer = 0;
  uint32_t target_bitrate = 0;  // kbit/s
};
// The rate a heal frame is encoded at: far above the stream's, so that the rate
// control neither drops it nor counts it against the frames after it.
uint32_t heal_bitrate(uint32_t stream_kbps);
// Higher quality gives lower quantizers; the bitrate scales with `quality` itself.
RateSettings quality_transform(float quality, uint32_t width, uint32_t height, const QuantizerBounds& bounds);

// "errcode=N kestrel::common::vpxcodec:file:line:column" for a failing codec-library call.
wyq_common::Error codec_call_error(long code, std::string_view module,
                                   std::source_location where = std::source_location::current());

// The AV1 speed test; stores "Y" or "N" in "av1-test" and returns the answer.
bool run_av1_test();

// The AV1 speed test in this process. While it runs, and after a failure that
// could not be stored, negotiation treats AV1 as failed whatever "av1-test" says.
enum class Av1TestState : uint8_t { NotRun, Running, Passed, Failed };
Av1TestState av1_test_state();
void set_av1_test_state(Av1TestState state);

// Sessions that start hold the speed test back between its frames, so that a
// login answer and its first picture do not share the machine with a 1080p
// encoder loop: a start holds it for at most `hold`, its first picture lets go.
void hold_speed_test(std::chrono::milliseconds hold);
void release_speed_test();
// Returns once nothing holds the test, or after `cap` at the latest; how long it waited.
std::chrono::milliseconds wait_for_speed_test_turn(std::chrono::milliseconds cap);

// What this side encodes: VP8, VP9 (always, no flag) and AV1; 4:4:4 for VP9 and AV1.
message::SupportedEncoding supported_encoding();

// What the controlling side can decode, with the preferences stored for `peer_id`
// ("codec-preference", "i444"); the formats in `excluded` are not claimed.
message::SupportedDecoding supported_decodings(const std::optional<std::string>& peer_id,
                                               const std::vector<CodecFormat>& excluded);

// The process-wide format the video services encode with.
CodecFormat current_encode_format();
void set_current_encode_format(CodecFormat format);

// The peers' recorded abilities (copies), for tests and the encoder set-up.
std::optional<message::SupportedDecoding> peer_decoding(int32_t conn_id);
size_t peer_count();

// The machine's physical memory in bytes; tests replace it.
void set_total_memory_probe(std::function<uint64_t()> probe);

}  // namespace kestrel::common::codec
