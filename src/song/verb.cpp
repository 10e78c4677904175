/*
 * Turns the render command line into either one render or a batch. The shared parser fills the
 * request and hands this verb's own options to a callback, which stores them in the same batch
 * request; the presence of an output folder then decides the form. Rules that span several options
 * are checked only after the whole line is parsed, since options may come in any order. Both forms
 * return the status that the render or batch reports.
 */
#include "song/verb.h"

#include <getopt.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/escape.h"
#include "song/batch.h"
#include "song/song.h"

namespace drumrender {

namespace {

// Also stored in the request, so that usage errors found by the shared parser show both forms too.
constexpr const char* kRenderUsage =
    "usage: drumscore render [OPTIONS] INPUT OUTPUT\n"
    "       drumscore render [OPTIONS] [-j N] --out-dir DIR [--format wav|flac] INPUT...";

// Printed ahead of kSongOptionsHelp, with kBatchHelp after it: the blank line at the end here
// opens the option list that the other two continue.
constexpr const char* kRenderHelp =
    "Renders INPUT, a score, a drum tab or a Standard MIDI File of any length, into\n"
    "OUTPUT: exactly the bytes drumrender gives for the score in the kit folder when\n"
    "the song lies within 10 s, and the whole song when it is longer. The checker's\n"
    "diagnostics come first, on standard error (for a tab or a MIDI file they name\n"
    "<score of INPUT>: the lines of the score drumscore tab or midi writes for it).\n"
    "INPUT - is standard input. OUTPUT - (or /dev/stdout) is standard output: the WAV\n"
    "stream alone, every message on standard error; a name ending in .flac is FLAC\n"
    "(lossless); any other name is a WAV file, replaced only by a complete new one.\n"
    "Refuses to write over INPUT itself or over a file that is not a WAV or FLAC\n"
    "file. Without --kit and without the seven sample files in the current folder it\n"
    "uses drumkit's kit, written once into $XDG_CACHE_HOME/drumrender/kits (else\n"
    "~/.cache/drumrender/kits), and says so.\n"
    "\n";

constexpr const char* kBatchHelp =
    "  -j, --jobs N        with --out-dir: render N inputs at a time (default: the\n"
    "                      CPUs this process may use)\n"
    "  --out-dir DIR       render every INPUT into DIR/NAME.wav (NAME: its file name\n"
    "                      without the extension); a progress line on a terminal\n"
    "  --format F          with --out-dir: wav (default) or flac\n"
    "  -h, --help          show this help\n"
    "\n"
    "Exit status: 0 written, 1 --strict with warnings (or, with --out-dir, any input\n"
    "failed), 2 refused or failed.\n";

constexpr const char* kRenderHint = "Try 'drumscore render --help'.\n";

// Starting at kSongExtraCodes is what makes the shared parser pass these codes to
// take_batch_option.
enum BatchOption { kOptJobs = kSongExtraCodes, kOptOutDir, kOptFormat };

// --jobs yields the letter 'j', so it shares a case with -j. The zero entry is required: the
// shared parser copies rows until it meets a null name.
constexpr option kBatchOptions[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"out-dir", required_argument, nullptr, kOptOutDir},
    {"format", required_argument, nullptr, kOptFormat},
    {nullptr, 0, nullptr, 0},
};

// The flags record that an option was given, which the values cannot show: --format wav leaves the
// same format as no --format. The batch is borrowed and must outlive the parse.
struct BatchChoice {
  BatchRequest* batch;
  bool jobs_given = false;
  bool format_given = false;
};

// The shared parser calls this with the context set in run_render_verb. A refusal prints its own
// message, since the parser only passes the -1 on.
int take_batch_option(int code, const char* value, void* context, std::FILE* err) {
  auto* choice = static_cast<BatchChoice*>(context);
  switch (code) {
    case 'j': {
      char* end = nullptr;
      const long jobs = std::strtol(value, &end, 10);
      // "" leaves end at value and "8x" leaves it at the x, so both are refused. A number too
      // large for long comes back as LONG_MAX and fails the upper bound, so errno need not be
      // read; the same bound makes the cast to int exact.
      if (end == value || *end != '\0' || jobs < 1 || jobs > kMaxBatchJobs) {
        std::fprintf(err, "drumscore render: -j wants a number of jobs from 1 to %d, not %s\n%s\n%s", kMaxBatchJobs,
                     escaped(value).c_str(), kRenderUsage, kRenderHint);
        return -1;
      }
      choice->batch->jobs = static_cast<int>(jobs);
      choice->jobs_given = true;
      return 0;
    }
    case kOptOutDir: choice->batch->out_dir = value; return 0;
    case kOptFormat:
      // The comparison is exact, so "FLAC" is refused. Past this test one comparison is enough to
      // tell the two formats apart.
      if (std::strcmp(value, "wav") != 0 && std::strcmp(value, "flac") != 0) {
        std::fprintf(err, "drumscore render: --format is wav or flac, not %s\n%s\n%s", escaped(value).c_str(),
                     kRenderUsage, kRenderHint);
        return -1;
      }
      choice->batch->format = std::strcmp(value, "flac") == 0 ? SongFormat::kFlac : SongFormat::kWav;
      choice->format_given = true;
      return 0;
    default: return -1;
  }
}

// Returns the exit status itself, 2, unlike the parser's -1. The text is printed unescaped, so
// pass fixed words and not an argument.
int usage_error(const char* what) {
  std::fprintf(stderr, "drumscore render: %s\n%s\n%s", what, kRenderUsage, kRenderHint);
  return kSongFailed;
}

}  // namespace

int run_render_verb(int argc, char** argv) {
  BatchRequest batch;
  batch.song.usage = kRenderUsage;
  // Ties the callback's context to the batch above; both live until the parse is over.
  BatchChoice choice{&batch};
  SongExtraOptions extra;
  extra.table = kBatchOptions;
  extra.short_options = "j:";
  extra.take = take_batch_option;
  extra.context = &choice;
  const int first = parse_song_options(argc, argv, &batch.song, stderr, &extra);
  // The parser or the callback has already printed the reason.
  if (first < 0) return kSongFailed;
  if (first == 0) {
    // Help that was asked for goes to standard output and counts as success, whereas usage errors
    // go to standard error with status 2.
    std::printf("%s\n\n%s%s%s", kRenderUsage, kRenderHelp, kSongOptionsHelp, kBatchHelp);
    return kSongOk;
  }
  // Options are already counted out: for render --bpm 90 a.tab b.wav, argc is 5 and first is 3,
  // which leaves 2.
  const int operands = argc - first;
  if (!batch.out_dir.empty()) {
    if (operands < 1) return usage_error("--out-dir needs at least one INPUT");
    for (int i = first; i < argc; ++i) {
      // Each input must have a file name to derive its output name from. The whole list is
      // gathered before the batch starts, so one "-" refuses the command before anything is
      // rendered.
      if (std::strcmp(argv[i], "-") == 0) return usage_error("--out-dir renders files: standard input (-) is not one");
      batch.inputs.emplace_back(argv[i]);
    }
    return run_song_batch(batch, stdout, stderr);
  }
  // Refused rather than ignored: render -j 4 a.tab b.wav ends here, although its operands alone
  // would make a valid single render.
  if (choice.jobs_given || choice.format_given) return usage_error("-j and --format go with --out-dir");
  if (operands != 2) return usage_error("needs INPUT and OUTPUT (or --out-dir DIR and the inputs)");
  batch.song.input = argv[first];
  const std::string output = argv[first + 1];
  SongTarget target;
  // For standard output the path stays empty, which is how render_song knows to write a stream,
  // and the format keeps its WAV default. Only a real path has its format chosen by name.
  if (is_stdout_path(output)) {
    target.fd = STDOUT_FILENO;
  } else {
    target.path = output;
    target.format = format_for_path(output);
  }
  // With the WAV stream on standard output, the log joins the messages.
  std::FILE* log = target.path.empty() ? stderr : stdout;
  // The null kit folder leaves the kit to be resolved inside, once the input and output have
  // passed their checks. The reason can be dropped because say_failure is on by default and it has
  // been printed.
  const SongOutcome outcome = render_song(batch.song, nullptr, target, stderr, log);
  return outcome.status;
}

}  // namespace drumrender
