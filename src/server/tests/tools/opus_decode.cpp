// Decodes a file of Opus packets, each after its length as 4 little-endian bytes,
// into interleaved 48 kHz stereo 32-bit float samples. Usage: opus_decode IN OUT
// A decoder apart from the program, so that the audio tests do not check the
// encoder with its own code.

#include <opus/opus.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: opus_decode IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  if (!dec || err != OPUS_OK) return 1;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  std::vector<float> pcm(5760 * 2);
  size_t pos = 0;
  int status = 0;
  while (pos + 4 <= data.size()) {
    const uint32_t len = data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 | uint32_t{data[pos + 3]} << 24;
    pos += 4;
    if (len > data.size() - pos) {
      status = 1;
      break;
    }
    const int n = opus_decode_float(dec, data.data() + pos, static_cast<opus_int32>(len), pcm.data(), 5760, 0);
    pos += len;
    if (n < 0) {
      std::fprintf(stderr, "packet refused: %s\n", opus_strerror(n));
      status = 1;
      break;
    }
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(n) * 2 * sizeof(float));
  }
  opus_decoder_destroy(dec);
  return status;
}
