// The two calls another verb renders through: parse_song_options (render's input
// options, with options of the caller's own beside them) and render_song_to_fd
// (drumscore render INPUT - in process: its statuses and its bytes).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/run.h"
#include "e2e/run_binary.h"
#include "song/song.h"

namespace drumtest {
namespace {

using drumrender::SongRequest;

// status is what parse_song_options returned: above 0 the index in argv of the first operand, 0
// after --help, -1 for a refusal, whose message is in err.
struct Parsed {
  int status;
  SongRequest request;
  std::vector<std::string> operands;
  bool watch = false;
  std::string err;
};

// A caller's own options: --watch and -n COUNT.
constexpr int kWatch = drumrender::kSongExtraCodes;
// Meeting --watch hands the code kWatch to extra.take; the entry of nulls ends the table.
constexpr option kCallerOptions[] = {{"watch", no_argument, nullptr, kWatch}, {nullptr, 0, nullptr, 0}};

// args is taken by value: argv points into its strings, which must stay in place and writable
// until parsing is over. "play" takes argv[0], the place of the program's name, and the closing
// null is not counted, hence size - 1.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "play");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.request.verb = "play";
  p.request.usage = "usage: drumscore play [OPTIONS] INPUT";
  char* text = nullptr;
  size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  drumrender::SongExtraOptions extra;
  extra.table = kCallerOptions;
  // The lambda captures nothing, so the Parsed it changes comes in through context. A code other
  // than kWatch returns -1.
  extra.take = [](int code, const char*, void* context, std::FILE*) {
    if (code != kWatch) return -1;
    static_cast<Parsed*>(context)->watch = true;
    return 0;
  };
  extra.context = &p;
  p.status = drumrender::parse_song_options(static_cast<int>(argv.size()) - 1, argv.data(), &p.request, err, &extra);
  // Operands may stand among the options; after parsing they are at the end of argv, from index
  // status on. A status of 0 or -1 leaves the list empty.
  for (int i = p.status; i > 0 && i < static_cast<int>(argv.size()) - 1; ++i) p.operands.emplace_back(argv[i]);
  // open_memstream guarantees text and size once the stream is flushed or closed, so the close
  // comes before the copy. The buffer is then the caller's to free.
  std::fclose(err);
  p.err.assign(text, size);
  std::free(text);
  return p;
}

TEST(SongOptions, InputOptionsBesideTheCallersOwn) {
  // song.mid stands among the options on purpose, and --watch between render's own, to show that
  // neither ends the parsing early.
  const Parsed p = parse({"--kit", "k", "song.mid", "--watch", "--input=midi", "--channel", "9", "--synth", "--from",
                          "3:2", "--to", "12.5", "--max-length", "600", "--strict", "-v", "--map", "s_tamb=Cowbell",
                          "--bpm", "90", "--steps-per-beat", "3"});
  ASSERT_GT(p.status, 0) << p.err;
  EXPECT_EQ(p.operands, std::vector<std::string>{"song.mid"});
  EXPECT_TRUE(p.watch);
  EXPECT_EQ(p.request.kit, "k");
  EXPECT_EQ(p.request.kind, drumrender::InputKind::kMidi);
  EXPECT_EQ(p.request.convert.midi.channel, 9);
  EXPECT_TRUE(p.request.convert.synth);
  EXPECT_EQ(p.request.from.bar, 3);
  EXPECT_EQ(p.request.from.beat, 2);
  EXPECT_EQ(p.request.to.seconds, 12.5);
  EXPECT_EQ(p.request.max_length_seconds, 600);
  EXPECT_TRUE(p.request.strict && p.request.verbose);
  EXPECT_EQ(p.request.maps, std::vector<std::string>{"s_tamb=Cowbell"});
  EXPECT_EQ(p.request.convert.tab.bpm, 90);
  EXPECT_TRUE(p.request.convert.tab.bpm_given);
  EXPECT_EQ(p.request.convert.tab.steps_per_beat, 3);

  EXPECT_EQ(parse({"--help"}).status, 0);
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  const Bad bad[] = {
      {{"--channel", "17"}, "drumscore play: --channel wants a channel from 1 to 16, not 17"},
      {{"--bpm"}, "drumscore play: missing value for --bpm"},
      {{"--loop"}, "drumscore play: unknown option --loop"},
      {{"--max-length", "0"}, "drumscore play: --max-length wants seconds above 0, at most 48695 (13.5 hours), not 0"},
      {{"--map", "s_bd0=Kick"}, "drumscore play: "},
      {{"--from", "soon"}, "drumscore play: --from: a time is seconds"},
  };
  for (const Bad& b : bad) {
    const Parsed r = parse(b.args);
    EXPECT_EQ(r.status, -1) << b.message;
    // The message is matched from its start and may go on after it; for --map just the verb's
    // prefix is compared.
    EXPECT_EQ(r.err.rfind(b.message, 0), 0U) << r.err;
  }
}

// Renders the score in `text` through render_song_to_fd with the kit in kit; its
// status, its bytes and its messages.
struct Rendered {
  int status;
  std::string bytes;
  std::string err;
};

Rendered render_to_fd(const std::string& kit, const std::string& text, bool strict) {
  const std::string path = make_scratch_dir() + "/score.txt";
  write_file(path, text);
  SongRequest request;
  request.input = path;
  request.kit = kit;
  request.strict = strict;
  // A file in memory that can be seeked, so its size and bytes can be read back through the same
  // descriptor.
  const int fd = memfd_create("song", MFD_CLOEXEC);
  char* messages = nullptr;
  size_t size = 0;
  std::FILE* err = open_memstream(&messages, &size);
  Rendered r;
  r.status = drumrender::render_song_to_fd(request, fd, err);
  drumrender::reset_process_state();
  std::fclose(err);
  r.err.assign(messages, size);
  std::free(messages);
  const off_t end = lseek(fd, 0, SEEK_END);
  r.bytes.resize(static_cast<size_t>(end));
  // A render that wrote nothing leaves length 0 and bytes empty. pread takes its own offset, 0,
  // because lseek has left the position at the end.
  if (end > 0) {
    EXPECT_EQ(pread(fd, r.bytes.data(), r.bytes.size(), 0), end);
  }
  close(fd);
  return r;
}

TEST(SongToDescriptor, WritesRendersBytesOrNothing) {
  const std::string kit = make_scratch_dir();
  ASSERT_EQ(run_in(DRUMKIT_BIN, {"."}, kit, Stdin::text("")).status, 0);
  const std::string clean = "len 1000 0 0\ns_bd 0 0 1\ns_sd0 500 200 1\n";
  const std::string warns = "len 1000 0 0\ns_sn0 0 250 1\n";
  ASSERT_EQ(run_drumrender({"clean.wav"}, kit, clean).status, 0);
  ASSERT_EQ(run_drumrender({"warns.wav"}, kit, warns).status, 0);
  struct Case {
    const char* rule;
    std::string score;
    bool strict;
    int status;
    std::string bytes;
  };
  // The score with a warning appears twice: strict alone decides between status 0 with
  // drumrender's bytes and status 1 with none.
  const Case cases[] = {
      {"a clean score gives drumrender's bytes", clean, false, 0, read_file(kit + "/clean.wav")},
      {"warnings do not stop it", warns, false, 0, read_file(kit + "/warns.wav")},
      {"warnings stop it with --strict", warns, true, 1, ""},
      {"a score with errors writes nothing", "len 1000 0 0\nstop\n", false, 2, ""},
  };
  for (const Case& c : cases) {
    const Rendered r = render_to_fd(kit, c.score, c.strict);
    EXPECT_EQ(r.status, c.status) << c.rule << "\n" << r.err;
    EXPECT_TRUE(r.bytes == c.bytes) << c.rule << ": " << r.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace drumtest
