// Score picture (see svg.h).
#include "check/svg.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/drums.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"

namespace drumrender {

namespace {

constexpr double kPlotLeft = 200.0;  // room for the lane names
constexpr double kPlotWidth = 900.0;
// Must equal kPlotWidth in whole pixels: draw_merged uses the distance from kPlotLeft as the index
// of its mark.
constexpr int kPixelColumns = 900;
constexpr double kRightMargin = 30.0;
constexpr double kTop = 66.0;
constexpr double kLaneHeight = 26.0;
constexpr double kTickHeight = 16.0;
constexpr double kAxisHeight = 60.0;
constexpr int kMaxSecondLabels = 20;
constexpr double kMinBeatPixels = 4.0;
constexpr double kMinBarLabelPixels = 40.0;
constexpr double kGridBpm = 120.0;
constexpr double kMaxBarQuarters = 64.0;  // a longer "bar" is drawn as 4/4

// By lane, from the top; the last is the lane of lines that make no hit.
const char* const kLaneColours[kCheckLanes] = {"#1f5fa8", "#b8452c", "#2f8f46", "#7a9a1f", "#3b7dd8", "#e0663f",
                                               "#3fae5c", "#a4c23a", "#8a55c0", "#c0902a", "#c0479a", "#777777"};

// Length of the UTF-8 sequence at text[i] when it is valid and allowed in XML
// (no overlong form, surrogate, U+FFFE, U+FFFF or code point past U+10FFFF), else 0.
size_t utf8_length(const std::string& text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned lead = b(0);
  size_t n = 0;
  uint32_t cp = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, and F5 upwards would pass U+10FFFF, so
  // none of them is taken as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text is
  // invalid and not read past the end.
  if (n > text.size() - i) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) >> 6) != 0x2) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. E0 80 AF decodes to 0x2F, which is below
  // 0x800, so the overlong form is refused.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

// One decimal is a tenth of a pixel, which keeps the many coordinates short. Opacities pass
// through here too and get the same rounding.
std::string num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string seconds_text(int64_t slots) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(slots) / kSampleRate);
  return text;
}

std::string volume_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Nine in ten kept hit starts within 1 ms of the 125 ms grid.
bool on_120_bpm_grid(const CheckResult& result) {
  size_t on = 0;
  size_t all = 0;
  for (int lane = 0; lane < kDrumCommandCount; ++lane) {
    for (const CheckHit& h : result.lanes[lane].hits) {
      const int64_t ms = static_cast<int64_t>(h.start) * 1000 / kSampleRate;
      // Remainder in 0 to 124 even for a negative time. Both ends count as near the grid: 251 ms
      // leaves 1, and 249 ms leaves 124, just short of 250.
      const int64_t off = ((ms % 125) + 125) % 125;
      if (off <= 1 || off >= 124) ++on;
      ++all;
    }
  }
  // Fewer than four hits are too little to guess a tempo from. The products keep the test in whole
  // numbers: 9 of 10 gives 90 >= 90 and passes, 8 of 10 gives 80 and fails.
  return all >= 4 && on * 10 >= all * 9;
}

// How a kept hit is drawn: its tick's opacity and dashes.
std::string tick_style(const CheckHit& h) {
  switch (h.state) {
    case HitState::kHeard: {
      // The sign of the volume does not matter and anything above 1 counts as 1, so opacity runs
      // from 0.25 to 1. Volume 0.5 gives 0.625, written as 0.6; a NaN volume is drawn at full
      // strength.
      const double loud = std::min(1.0, std::fabs(static_cast<double>(h.volume)));
      return "stroke-opacity=\"" + num(0.25 + 0.75 * (std::isnan(loud) ? 1.0 : loud)) + "\"";
    }
    case HitState::kErased:
    case HitState::kUnheard:
      return "stroke-opacity=\"0.3\" stroke-dasharray=\"3,2\"";
    case HitState::kSilent:
      return "stroke-opacity=\"0.5\" stroke-dasharray=\"1,2\" stroke-width=\"1\"";
    case HitState::kSkipped:
      return "stroke-opacity=\"0.8\"";
  }
  return "";
}

const char* state_word(HitState s) {
  switch (s) {
    case HitState::kHeard: return "";
    case HitState::kErased: return ", erased by a later len";
    case HitState::kUnheard: return ", never heard";
    case HitState::kSilent: return ", silent";
    case HitState::kSkipped: return "";
  }
  return "";
}

// One merged mark: the columns of a lane that fall in one pixel column.
struct PixelMark {
  int64_t count = 0;
  int64_t heard = 0;
  float loudest = 0;
  // Starts at the largest value so that the first column merged in sets it.
  int64_t first_line = INT64_MAX;
  int64_t last_line = 0;
};

// Maps slots to picture x: slot 0 lies at 200 and slot `view` at 1100. Slots outside that range
// are clamped to the edges, so callers must drop what should not show at all.
struct Plot {
  int64_t view;
  double scale;
  double x_of(int64_t slot) const {
    return kPlotLeft + static_cast<double>(std::clamp<int64_t>(slot, 0, view)) * scale;
  }
};

// Draws a lane whose hits were kept one by one: a tick with a tooltip for each, plus a line for
// its length. Colour and stroke width come from the group score_svg opens around the call.
void draw_kept(std::string& s, const CheckLane& lane, const Plot& plot, double y) {
  for (const CheckHit& h : lane.hits) {
    // x_of would clamp such a hit to the right edge and show it at a time where it does not start.
    if (h.start >= plot.view) continue;
    const double x0 = plot.x_of(h.start);
    std::string tip = "line " + std::to_string(h.line);
    // The label goes through xml_text because it may hold markup characters; the other tooltips
    // are made of numbers and fixed words only.
    if (h.state == HitState::kSkipped) {
      tip += ": " + xml_text(h.label);
    } else {
      tip += " at " + seconds_text(h.start) + " s, volume " + volume_text(h.volume) + state_word(h.state);
    }
    s += "<line x1=\"" + num(x0) + "\" y1=\"" + num(y) + "\" x2=\"" + num(x0) + "\" y2=\"" + num(y + kTickHeight) +
         "\" " + tick_style(h) + "><title>" + tip + "</title></line>\n";
    // Widened before adding so that a long length cannot overflow int; a negative length counts as
    // none.
    const double x1 = plot.x_of(int64_t{h.start} + std::max(h.length, 0));
    // A shorter line would hardly show beside the tick, which is 2 pixels wide by default.
    if (x1 - x0 >= 1.5) {
      s += "<line x1=\"" + num(x0) + "\" y1=\"" + num(y + kTickHeight - 2) + "\" x2=\"" + num(x1) + "\" y2=\"" +
           num(y + kTickHeight - 2) + "\" stroke-opacity=\"" + (h.state == HitState::kHeard ? "0.45" : "0.2") +
           "\" stroke-width=\"1\"/>\n";
    }
  }
}

// Draws a lane whose hits were counted in columns of column_slots slots. The first pass folds
// those columns into one mark per pixel, the second writes a bar for each mark that holds hits, so
// a lane adds at most 900 rectangles however many hits it has.
void draw_merged(std::string& s, const CheckLane& lane, const Plot& plot, double y) {
  std::vector<PixelMark> marks(kPixelColumns);
  for (size_t i = 0; i < lane.columns.size(); ++i) {
    const HitColumn& col = lane.columns[i];
    if (col.count == 0) continue;
    const int64_t start = static_cast<int64_t>(i) * lane.column_slots;
    if (start >= plot.view) continue;
    // The clamp keeps a start that rounds onto the right edge in the last mark, inside the vector.
    const auto px = static_cast<size_t>(
        std::clamp<int64_t>(static_cast<int64_t>((plot.x_of(start) - kPlotLeft)), 0, kPixelColumns - 1));
    PixelMark& m = marks[px];
    m.count += col.count;
    m.heard += col.heard;
    m.loudest = std::max(m.loudest, col.loudest);
    m.first_line = std::min(m.first_line, col.first_line);
    m.last_line = std::max(m.last_line, col.last_line);
  }
  for (size_t px = 0; px < marks.size(); ++px) {
    const PixelMark& m = marks[px];
    if (m.count == 0) continue;
    const double loud = std::min(1.0, static_cast<double>(m.loudest));
    // A heard mark is 30 to 100 percent of the tick height: loudest volume 0.5 gives 16 * 0.65 =
    // 10.4. A mark with nothing heard is full height but faint, so it is still seen.
    const double height = m.heard > 0 ? kTickHeight * (0.3 + 0.7 * loud) : kTickHeight;
    const std::string opacity = m.heard > 0 ? num(0.25 + 0.75 * loud) : "0.2";
    // y is taken from the foot of the lane's ticks, so bars of different height stand on one line.
    s += "<rect x=\"" + num(kPlotLeft + static_cast<double>(px)) + "\" y=\"" + num(y + kTickHeight - height) +
         "\" width=\"1\" height=\"" + num(height) + "\" fill-opacity=\"" + opacity + "\"><title>" +
         std::to_string(m.count) + " hits (" + std::to_string(m.heard) + " heard), loudest volume " +
         volume_text(m.loudest) + ", lines " + std::to_string(m.first_line) + "-" + std::to_string(m.last_line) +
         "</title></rect>\n";
  }
}

// Seconds between labels: at most kMaxSecondLabels along the view.
int64_t label_step_seconds(int64_t view) {
  static const int64_t kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000};
  for (const int64_t step : kSteps) {
    // The first step that fits wins. A view of 45 s gives 45 at step 1, 22 at step 2 and 9 at step
    // 5, so labels stand 5 s apart.
    if (view / (step * kSampleRate) <= kMaxSecondLabels) return step;
  }
  // For views too long for the table the step is worked out from the length; the added second
  // makes up for the division rounding down. One million seconds gives a step of 50001.
  return view / (kMaxSecondLabels * int64_t{kSampleRate}) + 1;
}

}  // namespace

std::string xml_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_length(text, i);
    // Only the one bad byte is escaped and the scan goes on at the next, so a broken sequence does
    // not swallow the text after it: E9 followed by a final "t" becomes \xE9 and then t. Tabs and
    // line feeds are escaped as well.
    if (n == 0 || (n == 1 && (c < 32 || c == 127))) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
      continue;
    }
    // A valid sequence of several bytes holds no markup characters and is copied whole.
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
      default: out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// Builds the document in painting order, since SVG draws later elements over earlier ones:
// background, lane stripes, bars and beats, time axis, hits, wrap spans, end markers. Moving a
// part changes what covers what. The hits use the row positions set by the lane list at the top.
std::string score_svg(const CheckResult& result, const std::string& title, double bpm, double bar_quarters) {
  std::vector<int> lanes;
  for (int lane = 0; lane < kCheckLanes; ++lane) {
    // Drum lanes by their chart order; the skipped lane last.
    if (result.lanes[lane].count > 0) lanes.push_back(lane);
  }
  const int64_t capacity = result.capacity > 0 ? result.capacity : kMixSlots;
  // At least 1 slot, so the scale below never divides by zero, even for an empty score with no
  // output.
  Plot plot{std::max<int64_t>({result.view_end, result.output_length, int64_t{1}}), 0};
  plot.scale = kPlotWidth / static_cast<double>(plot.view);

  // Room for one row is kept without any lane, for the "no hits" text.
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
  char head[200];
  std::snprintf(head, sizeof head, " \xE2\x80\x94 output %.3f s, %lld hits, %zu wrap span%s",
                static_cast<double>(result.output_length) / kSampleRate, static_cast<long long>(result.hit_count),
                result.wraps.size(), result.wraps.size() == 1 ? "" : "s");
  s += "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + xml_text(title) + xml_text(head) +
       "</text>\n";
  s += "<text x=\"10\" y=\"40\" fill=\"#555555\">a tick at each start, as strong as the volume, its length beside it; "
       "dashed: erased by a later len or never heard; dotted: silent; red: the mix wraps around 16 bits</text>\n";

  // Lanes and their names.
  for (size_t i = 0; i < lanes.size(); ++i) {
    const double y = kTop + kLaneHeight * static_cast<double>(i);
    if (i % 2 == 0) {
      s += "<rect x=\"" + num(kPlotLeft) + "\" y=\"" + num(y) + "\" width=\"" + num(kPlotWidth) + "\" height=\"" +
           num(kLaneHeight) + "\" fill=\"#f3f3f3\"/>\n";
    }
    const std::string name = lanes[i] == kSkippedLane
                                 ? std::string("skipped or unknown lines")
                                 : std::string(drum_in_lane(lanes[i]).command) + "  " + drum_in_lane(lanes[i]).title;
    s += "<text x=\"" + num(kPlotLeft - 8) + "\" y=\"" + num(y + kLaneHeight / 2 + 4) + "\" text-anchor=\"end\">" +
         xml_text(name) + "</text>\n";
  }
  if (lanes.empty()) {
    s += "<text x=\"" + num(kPlotLeft + 10) + "\" y=\"" + num(kTop + 17) + "\" fill=\"#555555\">no hits</text>\n";
  }

  // Bars and beats.
  const double tempo = bpm > 0 ? bpm : (on_120_bpm_grid(result) ? kGridBpm : 0);
  if (tempo > 0) {
    // Slots in one beat; at 120 BPM that is half a second of samples.
    const double beat_slots = 60.0 / tempo * kSampleRate;
    const double beat_px = beat_slots * plot.scale;
    // A bar of a time signature need not hold a whole number of quarter notes (7/8).
    const double bar_beats = bar_quarters > 0 && bar_quarters <= kMaxBarQuarters ? bar_quarters : 4;
    const double bar_px = bar_beats * beat_px;
    const auto line = [&](double x, const char* stroke) {
      s += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(x) + "\" y2=\"" + num(bottom) +
           "\" stroke=\"" + stroke + "\" stroke-width=\"1\"/>\n";
    };
    // Bars closer than 2 pixels would fill the plot with grey. The limit also bounds the loop to
    // about 450 lines, however fast the tempo or long the score, and the beats are left out along
    // with the bars.
    if (bar_px >= kMinBeatPixels / 2) {
      const auto bars = static_cast<int64_t>(static_cast<double>(plot.view) / (bar_beats * beat_slots));
      for (int64_t b = 0; b <= bars; ++b) {
        const double x = kPlotLeft + static_cast<double>(b) * bar_px;
        line(x, "#aaaaaa");
        // A label needs 40 pixels between bars and as much space before the right edge, or it
        // would run into the next one or out of the plot.
        if (bar_px >= kMinBarLabelPixels && x + kMinBarLabelPixels <= kPlotLeft + kPlotWidth) {
          s += "<text x=\"" + num(x + 3) + "\" y=\"" + num(bottom + 38) + "\" fill=\"#777777\">bar " +
               std::to_string(b + 1) + "</text>\n";
        }
      }
      // The beats between the bars, where there is room for them.
      const auto beats = static_cast<int64_t>(static_cast<double>(plot.view) / beat_slots);
      for (int64_t b = 1; b <= beats && beat_px >= kMinBeatPixels; ++b) {
        // Position of beat b within its bar. With 3.5 beats a bar, beat 4 lies at 0.5 and is
        // drawn, while beat 7 gives 0 and is the bar line itself. Rounding can leave the remainder
        // just under a full bar, hence the test from both sides.
        const double in_bar = std::fmod(static_cast<double>(b), bar_beats);
        if (in_bar < 1e-9 || bar_beats - in_bar < 1e-9) continue;  // on a bar line
        line(kPlotLeft + static_cast<double>(b) * beat_px, "#dddddd");
      }
    }
    s += "<text x=\"" + num(kPlotLeft - 8) + "\" y=\"" + num(bottom + 38) + "\" text-anchor=\"end\" fill=\"#777777\">at " +
         volume_text(tempo) + " BPM</text>\n";
  }
  // Seconds.
  const int64_t step = label_step_seconds(plot.view) * kSampleRate;
  for (int64_t t = 0; t <= plot.view; t += step) {
    s += "<line x1=\"" + num(plot.x_of(t)) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(plot.x_of(t)) + "\" y2=\"" +
         num(bottom + 6) + "\" stroke=\"#000000\"/>\n";
    s += "<text x=\"" + num(plot.x_of(t)) + "\" y=\"" + num(bottom + 19) + "\" text-anchor=\"middle\">" +
         std::to_string(t / kSampleRate) + " s</text>\n";
  }
  s += "<line x1=\"" + num(kPlotLeft) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(kPlotLeft + kPlotWidth) +
       "\" y2=\"" + num(bottom) + "\" stroke=\"#000000\"/>\n";

  // The hits, lane by lane.
  for (size_t i = 0; i < lanes.size(); ++i) {
    const CheckLane& lane = result.lanes[lanes[i]];
    // Colours go by lane number and not by row, so a drum keeps its colour whichever other lanes
    // are shown.
    const char* colour = kLaneColours[lanes[i]];
    // Centres the 16 pixel ticks in the 26 pixel row, 5 pixels from its top.
    const double y = kTop + kLaneHeight * static_cast<double>(i) + (kLaneHeight - kTickHeight) / 2;
    // Ticks, length lines and bars inherit colour and width from this group; an element's own
    // attribute, such as the width of 1 on a silent tick, wins over it.
    s += "<g stroke=\"" + std::string(colour) + "\" fill=\"" + colour + "\" stroke-width=\"2\">\n";
    // 0 column slots means the lane holds single hits; otherwise its hits are in `columns`.
    if (lane.column_slots == 0) {
      draw_kept(s, lane, plot, y);
    } else {
      draw_merged(s, lane, plot, y);
    }
    s += "</g>\n";
  }

  // Wrap spans over every lane, those that meet in one pixel drawn as one.
  double open_x0 = -1;
  double open_x1 = -1;
  auto flush = [&]() {
    if (open_x0 < 0) return;
    s += "<rect x=\"" + num(open_x0) + "\" y=\"" + num(kTop) + "\" width=\"" + num(open_x1 - open_x0) +
         "\" height=\"" + num(lanes_height) + "\" fill=\"#e00000\" fill-opacity=\"0.30\" stroke=\"#e00000\"/>\n";
  };
  // Relies on the spans coming in rising order: a merge only moves the right end, so an earlier
  // start arriving later would be lost.
  for (const WrapSpan& w : result.wraps) {
    const double x0 = plot.x_of(w.first);
    // `last` belongs to the span, hence the + 1. The 2 pixel minimum keeps a span of a single slot
    // visible.
    const double x1 = std::max(x0 + 2.0, plot.x_of(int64_t{w.last} + 1));
    // Spans up to 1 pixel apart are joined: 300.0 to 302.0 and 302.8 to 304.8 become one rectangle
    // from 300.0 to 304.8.
    if (open_x0 >= 0 && x0 <= open_x1 + 1.0) {
      open_x1 = std::max(open_x1, x1);
      continue;
    }
    flush();
    open_x0 = x0;
    open_x1 = x1;
  }
  // The loop writes a span only when the next separate one comes, so the last is still open here.
  flush();

  // The output length and the end of the buffer.
  const double out_x = plot.x_of(result.output_length);
  s += "<line x1=\"" + num(out_x) + "\" y1=\"" + num(kTop - 4) + "\" x2=\"" + num(out_x) + "\" y2=\"" + num(bottom) +
       "\" stroke=\"#0050c8\" stroke-width=\"2\"/>\n";
  // Within 200 pixels of the left edge the label goes to the right of the line, where it has room;
  // elsewhere it ends to the left of it and stays inside the picture.
  const bool left = out_x < kPlotLeft + 200;
  s += "<text x=\"" + num(left ? out_x + 4 : out_x - 4) + "\" y=\"" + num(kTop - 8) + "\" text-anchor=\"" +
       (left ? "start" : "end") + "\" fill=\"#0050c8\">output ends at " + seconds_text(result.output_length) +
       " s</text>\n";
  // A buffer end beyond the view is left out, as x_of would clamp it to the right edge and mark
  // the wrong time.
  if (capacity <= plot.view) {
    const double end_x = plot.x_of(capacity);
    s += "<line x1=\"" + num(end_x) + "\" y1=\"" + num(kTop - 4) + "\" x2=\"" + num(end_x) + "\" y2=\"" +
         num(bottom) + "\" stroke=\"#000000\" stroke-width=\"2\" stroke-dasharray=\"6,3\"/>\n";
    s += "<text x=\"" + num(end_x - 4) + "\" y=\"" + num(bottom + 52) + "\" text-anchor=\"end\">buffer ends at " +
         seconds_text(capacity) + " s</text>\n";
  }
  s += "</svg>\n";
  return s;
}

namespace {

// Callback for write_file_through. write_svg_file casts const away only to pass the string as
// void*; here it is read as const again and never changed.
int fill_svg(int fd, void* context) {
  const auto* svg = static_cast<const std::string*>(context);
  return write_all(fd, svg->data(), svg->size());
}

}  // namespace

int write_svg_file(const char* path, const std::string& svg) {
  // The output file's way (mix/wav_writer.h): an unnamed new file, renamed over the
  // old one when whole, which keeps its permission bits; a file this user may not
  // write is not replaced.
  return write_file_through(path, static_cast<int64_t>(svg.size()), fill_svg, const_cast<std::string*>(&svg));
}

}  // namespace drumrender
