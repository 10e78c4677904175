// Kits made by the tests: PCM WAV files of any channel count, rate and depth, and
// Hydrogen kit folders (a drumkit.xml and its samples).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {

inline void put_le(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A PCM WAV file of frames frames: every channel holds value(frame, channel), a
// real in -1 .. 1 scaled to the depth (16 or 24 bits).
template <typename Value>
std::string pcm_wav(int channels, int rate, int bits, int frames, const Value& value) {
  const int bytes = bits / 8;
  const uint32_t data = static_cast<uint32_t>(frames * channels * bytes);
  std::string out = "RIFF";
  put_le(&out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(&out, 16, 4);
  put_le(&out, 1, 2);
  put_le(&out, static_cast<uint32_t>(channels), 2);
  put_le(&out, static_cast<uint32_t>(rate), 4);
  put_le(&out, static_cast<uint32_t>(rate * channels * bytes), 4);
  put_le(&out, static_cast<uint32_t>(channels * bytes), 2);
  put_le(&out, static_cast<uint32_t>(bits), 2);
  out += "data";
  put_le(&out, data, 4);
  const double full = bits == 24 ? 8388607.0 : 32767.0;
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      put_le(&out, static_cast<uint32_t>(static_cast<int32_t>(std::lround(value(f, c) * full))), bytes);
    }
  }
  return out;
}

inline void put_be(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit mono AIFF file of a sine of hz at level (its rate an 80-bit real).
inline std::string sine_aiff(int rate, int frames, double hz, double level) {
  int exponent = 0;
  while ((uint64_t{2} << exponent) <= static_cast<uint64_t>(rate)) ++exponent;
  std::string comm = "COMM";
  put_be(&comm, 18, 4);
  put_be(&comm, 1, 2);
  put_be(&comm, static_cast<uint64_t>(frames), 4);
  put_be(&comm, 16, 2);
  put_be(&comm, static_cast<uint64_t>(16383 + exponent), 2);
  put_be(&comm, static_cast<uint64_t>(rate) << (63 - exponent), 8);
  std::string ssnd = "SSND";
  put_be(&ssnd, static_cast<uint64_t>(8 + 2 * frames), 4);
  put_be(&ssnd, 0, 8);
  for (int f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>(std::lround(level * 32767.0 * std::sin(6.283185307179586 * hz * f / rate)));
    put_be(&ssnd, static_cast<uint16_t>(v), 2);
  }
  std::string out = "FORM";
  put_be(&out, 4 + comm.size() + ssnd.size(), 4);
  return out + "AIFF" + comm + ssnd;
}

// A sine of hz at level, sampled at rate.
inline std::string sine_wav(int channels, int rate, int bits, int frames, double hz, double level) {
  return pcm_wav(channels, rate, bits, frames,
                 [&](int f, int) { return level * std::sin(6.283185307179586 * hz * f / rate); });
}

// The 512-byte ustar header of a regular file of `size` bytes (its data not
// included): what an archive says of an entry before any of it is read.
inline std::string tar_header(const std::string& name, int64_t size) {
  std::string h(512, '\0');
  const auto put = [&](size_t at, const std::string& field) { h.replace(at, field.size(), field); };
  const auto octal = [](int64_t v, int digits) {
    std::string o(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && v > 0; --i, v /= 8) o[static_cast<size_t>(i)] = static_cast<char>('0' + v % 8);
    return o;
  };
  put(0, name);
  put(100, octal(0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(size, 11));
  put(136, octal(0, 11));
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0" "00", 8));
  int64_t sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  put(148, octal(sum, 6));
  h[154] = '\0';
  h[155] = ' ';
  return h + std::string(1024, '\0');
}

// One <instrument> of a drumkit.xml: its name, gain and layers.
struct KitLayerXml {
  std::string file;
  double min;
  double max;
  double gain;
};
struct KitInstrumentXml {
  std::string name;
  double gain;
  std::vector<KitLayerXml> layers;
};

inline std::string drumkit_xml(const std::string& name, const std::vector<KitInstrumentXml>& instruments) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<drumkit_info xmlns=\"http://www.hydrogen-music.org/drumkit\">\n <name>" + name +
                    "</name>\n <instrumentList>\n";
  int id = 0;
  for (const KitInstrumentXml& i : instruments) {
    xml += "  <instrument>\n   <id>" + std::to_string(id++) + "</id>\n   <name>" + i.name + "</name>\n   <gain>" +
           std::to_string(i.gain) + "</gain>\n   <volume>0.5</volume>\n";
    for (const KitLayerXml& l : i.layers) {
      xml += "   <layer>\n    <filename>" + l.file + "</filename>\n    <min>" + std::to_string(l.min) +
             "</min>\n    <max>" + std::to_string(l.max) + "</max>\n    <gain>" + std::to_string(l.gain) +
             "</gain>\n   </layer>\n";
    }
    xml += "  </instrument>\n";
  }
  return xml + " </instrumentList>\n</drumkit_info>\n";
}

}  // namespace drumtest
