#include "check/svg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/drums.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"

namespace drumrender {

namespace {

constexpr double kPlotLeft = 200.0;   // room for the lane names
constexpr double kPlotWidth = 900.0;
constexpr double kRightMargin = 30.0;
constexpr double kTop = 66.0;
constexpr double kLaneHeight = 26.0;
constexpr double kBarHeight = 16.0;
constexpr double kAxisHeight = 60.0;
constexpr int64_t kBeatSlots = 22050;     // 500 ms
constexpr int64_t kBarSlots = 88200;      // four beats: 2 s
constexpr int64_t kViewCapSlots = kMixSlots + kMixSlots / 5;  // hits are drawn up to 12 s

// By lane, from the top.
const char* const kLaneColours[kDrumCommandCount] = {"#1f5fa8", "#b8452c", "#2f8f46", "#7a9a1f",
                                                     "#3b7dd8", "#e0663f", "#3fae5c", "#a4c23a",
                                                     "#8a55c0", "#c0902a", "#c0479a"};

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8_length(const std::string& text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > text.size() - i) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return 0;
  }
  return n;
}

// Text for an XML document: markup characters escaped, control bytes dropped, and
// bytes that are not UTF-8 (a file name may hold any) shown as '?'.
std::string escaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
    }
    ++i;
  }
  return out;
}

std::string num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Nine in ten hit starts within 1 ms of the 125 ms grid.
bool on_120_bpm_grid(const CheckResult& result) {
  if (result.hits.size() < 4) return false;
  size_t on = 0;
  for (const CheckHit& h : result.hits) {
    const int64_t ms = static_cast<int64_t>(h.start) * 1000 / kSampleRate;
    const int64_t off = ((ms % 125) + 125) % 125;
    if (off <= 1 || off >= 124) ++on;
  }
  return on * 10 >= result.hits.size() * 9;
}

}  // namespace

std::string score_svg(const CheckResult& result, const std::string& title) {
  std::vector<int> lanes;
  for (int lane = 0; lane < kDrumCommandCount; ++lane) {
    for (const CheckHit& h : result.hits) {
      if (h.lane == lane) {
        lanes.push_back(lane);
        break;
      }
    }
  }
  int64_t view = kMixSlots;
  for (const CheckHit& h : result.hits) view = std::max(view, int64_t{h.start} + h.length);
  view = std::min(view, kViewCapSlots);
  const double scale = kPlotWidth / static_cast<double>(view);
  auto x_of = [&](int64_t slot) { return kPlotLeft + static_cast<double>(std::clamp<int64_t>(slot, 0, view)) * scale; };

  const double lanes_height = kLaneHeight * static_cast<double>(std::max<size_t>(lanes.size(), 1));
  const double width = kPlotLeft + kPlotWidth + kRightMargin;
  const double height = kTop + lanes_height + kAxisHeight;
  const double bottom = kTop + lanes_height;
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(width) + "\" height=\"" +
       num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
       "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n";
  s += "<rect x=\"0\" y=\"0\" width=\"" + num(width) + "\" height=\"" + num(height) + "\" fill=\"#ffffff\"/>\n";
  char head[160];
  std::snprintf(head, sizeof head, " \xE2\x80\x94 output %.3f s, %zu hits, %zu wrap span%s", 
                static_cast<double>(result.output_length) / kSampleRate, result.hits.size(), result.wraps.size(),
                result.wraps.size() == 1 ? "" : "s");
  s += "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + escaped(title) + escaped(head) + "</text>\n";
  s += "<text x=\"10\" y=\"40\" fill=\"#555555\">faded: erased by a later len, never heard, or past the output; hollow: silent; "
       "red: the mix wraps around 16 bits</text>\n";

  // Lanes and their names.
  for (size_t i = 0; i < lanes.size(); ++i) {
    const double y = kTop + kLaneHeight * static_cast<double>(i);
    if (i % 2 == 0) {
      s += "<rect x=\"" + num(kPlotLeft) + "\" y=\"" + num(y) + "\" width=\"" + num(kPlotWidth) + "\" height=\"" +
           num(kLaneHeight) + "\" fill=\"#f3f3f3\"/>\n";
    }
    const DrumCommand& drum = drum_in_lane(lanes[i]);
    s += "<text x=\"" + num(kPlotLeft - 8) + "\" y=\"" + num(y + kLaneHeight / 2 + 4) + "\" text-anchor=\"end\">" +
         escaped(std::string(drum.command) + "  " + drum.title) + "</text>\n";
  }
  if (lanes.empty()) {
    s += "<text x=\"" + num(kPlotLeft + 10) + "\" y=\"" + num(kTop + 17) + "\" fill=\"#555555\">no hits</text>\n";
  }

  // Time axis: seconds, and bars and beats on a 120 BPM grid.
  const bool bars = on_120_bpm_grid(result);
  if (bars) {
    for (int64_t t = 0; t <= view; t += kBeatSlots) {
      const bool bar = t % kBarSlots == 0;
      s += "<line x1=\"" + num(x_of(t)) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(x_of(t)) + "\" y2=\"" +
           num(bottom) + "\" stroke=\"" + (bar ? "#aaaaaa" : "#dddddd") + "\" stroke-width=\"1\"/>\n";
      if (bar && t + kBarSlots <= view + kBeatSlots) {
        s += "<text x=\"" + num(x_of(t) + 3) + "\" y=\"" + num(bottom + 38) + "\" fill=\"#777777\">bar " +
             std::to_string(t / kBarSlots + 1) + "</text>\n";
      }
    }
  }
  for (int64_t t = 0; t <= view; t += kSampleRate) {
    s += "<line x1=\"" + num(x_of(t)) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(x_of(t)) + "\" y2=\"" +
         num(bottom + 6) + "\" stroke=\"#000000\"/>\n";
    s += "<text x=\"" + num(x_of(t)) + "\" y=\"" + num(bottom + 19) + "\" text-anchor=\"middle\">" +
         std::to_string(t / kSampleRate) + " s</text>\n";
  }
  s += "<line x1=\"" + num(kPlotLeft) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(kPlotLeft + kPlotWidth) +
       "\" y2=\"" + num(bottom) + "\" stroke=\"#000000\"/>\n";
  if (bars) {
    s += "<text x=\"" + num(kPlotLeft - 8) + "\" y=\"" + num(bottom + 38) +
         "\" text-anchor=\"end\" fill=\"#777777\">at 120 BPM</text>\n";
  }

  // The hits.
  for (const CheckHit& h : result.hits) {
    const auto at = std::find(lanes.begin(), lanes.end(), h.lane);
    if (at == lanes.end()) continue;
    const double y = kTop + kLaneHeight * static_cast<double>(at - lanes.begin()) + (kLaneHeight - kBarHeight) / 2;
    const double x0 = x_of(h.start);
    const double x1 = std::max(x0 + 2.0, x_of(int64_t{h.start} + std::max(h.length, 0)));
    if (h.start >= view) continue;
    const char* colour = kLaneColours[h.lane];
    std::string style;
    if (h.silent) {
      style = "fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"1\"";
    } else if (h.erased || h.unheard) {
      style = "fill=\"" + std::string(colour) + "\" fill-opacity=\"0.18\" stroke=\"" + colour +
              "\" stroke-opacity=\"0.35\" stroke-dasharray=\"3,2\"";
    } else {
      style = "fill=\"" + std::string(colour) + "\" fill-opacity=\"0.75\" stroke=\"" + colour + "\"";
    }
    // What rings on past the output length is not written: that part is faded.
    const int64_t end = int64_t{h.start} + std::max(h.length, 0);
    const bool tail = !h.silent && !h.erased && !h.unheard && end > result.output_length;
    const double cut = tail ? std::max(x0 + 2.0, x_of(result.output_length)) : x1;
    s += "<rect x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" + num(cut - x0) + "\" height=\"" +
         num(kBarHeight) + "\" " + style + "><title>line " + std::to_string(h.line) + "</title></rect>\n";
    if (tail && x1 > cut) {
      s += "<rect x=\"" + num(cut) + "\" y=\"" + num(y) + "\" width=\"" + num(x1 - cut) + "\" height=\"" +
           num(kBarHeight) + "\" fill=\"" + colour + "\" fill-opacity=\"0.18\" stroke=\"" + colour +
           "\" stroke-opacity=\"0.35\" stroke-dasharray=\"3,2\"/>\n";
    }
  }

  // Wrap spans over every lane.
  for (const WrapSpan& w : result.wraps) {
    const double x0 = x_of(w.first);
    const double x1 = std::max(x0 + 2.0, x_of(int64_t{w.last} + 1));
    s += "<rect x=\"" + num(x0) + "\" y=\"" + num(kTop) + "\" width=\"" + num(x1 - x0) + "\" height=\"" +
         num(lanes_height) + "\" fill=\"#e00000\" fill-opacity=\"0.30\" stroke=\"#e00000\"/>\n";
  }

  // The output length and the end of the buffer.
  const double out_x = x_of(result.output_length);
  s += "<line x1=\"" + num(out_x) + "\" y1=\"" + num(kTop - 4) + "\" x2=\"" + num(out_x) + "\" y2=\"" + num(bottom) +
       "\" stroke=\"#0050c8\" stroke-width=\"2\"/>\n";
  char out_label[64];
  std::snprintf(out_label, sizeof out_label, "output ends at %.3f s", static_cast<double>(result.output_length) / kSampleRate);
  s += "<text x=\"" + num(out_x < kPlotLeft + 200 ? out_x + 4 : out_x - 4) + "\" y=\"" + num(kTop - 8) + "\" text-anchor=\"" + (out_x < kPlotLeft + 200 ? "start" : "end") + "\" fill=\"#0050c8\">" +
       out_label + "</text>\n";
  const double end_x = x_of(kMixSlots);
  s += "<line x1=\"" + num(end_x) + "\" y1=\"" + num(kTop - 4) + "\" x2=\"" + num(end_x) + "\" y2=\"" + num(bottom) +
       "\" stroke=\"#000000\" stroke-width=\"2\" stroke-dasharray=\"6,3\"/>\n";
  s += "<text x=\"" + num(end_x - 4) + "\" y=\"" + num(bottom + 52) + "\" text-anchor=\"end\">10 s buffer end</text>\n";
  s += "</svg>\n";
  return s;
}

int write_score_svg(const char* path, const CheckResult& result, const std::string& title) {
  const std::string svg = score_svg(result, title);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  int status = write_all(fd, svg.data(), svg.size());
  const int saved = errno;
  if (::close(fd) != 0 && status == 0) return -1;
  errno = saved;
  return status;
}

}  // namespace drumrender
