/*
 * Runs a fixed set of slots, with at most one forked child per slot, until the list of inputs is
 * used up. The parent settles the folder, the kit and the output names first, then alternates
 * between filling free slots and waiting for one child to end. A child sends its text back through
 * the slot's two memory files and its failure reason through a shared mapping, while its exit
 * status tells success from failure. The parent must drain the files and read the reason before it
 * frees the slot, because the next child there reuses both.
 */
#include "song/batch.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>

#include "common/escape.h"

namespace drumrender {

namespace {

constexpr size_t kCopyBlockBytes = 65536;
constexpr int kChildCrashed = 128;   // the status a child gives when it cannot even report
constexpr size_t kListedFailures = 10;  // failed inputs named again in the closing line

using Clock = std::chrono::steady_clock;
constexpr auto kRedraw = std::chrono::milliseconds(100);

// One running child: the input it renders and the memory files holding its log
// and its messages.
struct Child {
  // Zero marks the slot as free; the fill loop starts a child only in such a slot.
  pid_t pid = 0;
  size_t input = 0;
  int out_fd = -1;
  int err_fd = -1;
};

struct Progress {
  bool shown = false;     // on a terminal
  bool drawn = false;     // a progress line stands on it now
  Clock::time_point last_drawn;
  size_t total = 0;
  size_t done = 0;
  size_t failed = 0;
  Clock::time_point start;
};

// Does nothing unless a line stands on the terminal, so a pipe gets no escape codes. Resetting
// drawn also lets the next draw_progress skip its kRedraw wait and put the line back at once.
void clear_progress(Progress* p, std::FILE* err) {
  if (!p->drawn) return;
  std::fputs("\r\033[K", err);
  p->drawn = false;
}

// Draws the progress line, at most every kRedraw unless something is printed above it.
void draw_progress(Progress* p, std::FILE* err, const std::string& verb) {
  if (!p->shown) return;
  const Clock::time_point now = Clock::now();
  if (p->drawn && now - p->last_drawn < kRedraw) return;
  const double elapsed = std::chrono::duration<double>(now - p->start).count();
  std::string left;
  // Average time per finished input times the inputs left: 10 of 40 done in 20 s gives 2 s each,
  // so about 60 s. With nothing done there is no average, and the 0 keeps the estimate hidden.
  const double seconds_left =
      p->done == 0 ? 0 : elapsed / static_cast<double>(p->done) * static_cast<double>(p->total - p->done);
  if (seconds_left >= 1) {
    char text[64];
    std::snprintf(text, sizeof text, ", about %.0f s left", seconds_left);
    left = text;
  }
  // The line ends without a line feed so that the next carriage return overwrites it, and the
  // closing escape erases what remains of a longer earlier line.
  std::fprintf(err, "\rdrumscore %s: %zu/%zu done, %zu failed%s\033[K", verb.c_str(), p->done, p->total, p->failed,
               left.c_str());
  std::fflush(err);
  p->drawn = true;
  p->last_drawn = now;
}

bool holds_text(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0;
}

// Copies what a child wrote into fd (from its start) to out, then empties fd for the next child.
void drain(int fd, std::FILE* out) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  char block[kCopyBlockBytes];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::fwrite(block, 1, static_cast<size_t>(got), out);
  }
  std::fflush(out);
  // The child's descriptors share this file offset across fork, so emptying the file is not
  // enough: without the rewind the next child would write at the old offset, behind a gap of zero
  // bytes.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
}

// Renders one input in the child and ends it with the render's status; its reason goes to reason.
// A child ends with its parent (SIGTERM when the parent dies): a batch that is
// killed leaves no render going on, with a kit folder that may be gone.
[[noreturn]] void run_child(const BatchRequest& batch, const std::string& kit_dir, size_t input,
                            const std::string& output, const Child& child, char* reason, pid_t parent) {
  // The parent may die before prctl takes effect, and then no signal would come. Comparing getppid
  // with the pid taken before the fork catches that case.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(kChildCrashed);
  if (::dup2(child.out_fd, STDOUT_FILENO) < 0 || ::dup2(child.err_fd, STDERR_FILENO) < 0) _exit(kChildCrashed);
  SongRequest request = batch.song;
  request.input = batch.inputs[input];
  request.say_failure = false;
  SongTarget target;
  target.path = output;
  target.format = batch.format;
  const SongOutcome outcome = render_song(request, &kit_dir, target, stderr, stdout);
  // The slot is a shared mapping, so the parent can read this text after the child is gone. A
  // longer reason is cut to kReasonBytes - 1 characters plus the terminator.
  std::snprintf(reason, kReasonBytes, "%s", outcome.reason.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit runs no exit handlers inherited from the parent and flushes no stdio buffers, hence the
  // two explicit flushes before it.
  _exit(outcome.status);
}

// A signal outranks any text in the slot. A child that stops with kChildCrashed before rendering
// leaves the slot empty and is reported as "exit status 128".
std::string reason_of(int status, const char* reason) {
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + (name ? name : "?") + ")";
  }
  if (reason[0] != '\0') return reason;
  return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Makes the output folder (one level) when it is missing; 0, or -1 with reason.
int make_out_dir(const std::string& dir, std::string* reason) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *reason = dir + " is not a folder";
    return -1;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  *reason = "cannot make the folder " + dir + " (" + std::strerror(errno) + ")";
  return -1;
}

}  // namespace

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string batch_output_path(const std::string& out_dir, const std::string& input, SongFormat format) {
  std::string name = input;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.b.mid" becomes "a.b", and a leading dot is kept as part of
  // the name. ".." shrinks to "." here and then falls back to "input" below.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.empty() || name == "." || name == ".." || name == "/") name = "input";
  return out_dir + (out_dir.empty() || out_dir.back() == '/' ? "" : "/") + name + "." + format_extension(format);
}

int run_song_batch(const BatchRequest& batch, std::FILE* out, std::FILE* err) {
  const std::string& verb = batch.song.verb;
  std::string reason;
  if (make_out_dir(batch.out_dir, &reason) != 0) {
    std::fprintf(err, "drumscore %s: %s\n", verb.c_str(), escaped(reason).c_str());
    return kSongFailed;
  }
  if (batch.format == SongFormat::kFlac && !flac_supported()) {
    std::fprintf(err, "drumscore %s: this drumscore was built without FLAC support (Debian: install "
                 "libsndfile1-dev and rebuild)\n", verb.c_str());
    return kSongFailed;
  }
  std::string kit_dir;
  if (resolve_song_kit(batch.song, &kit_dir, err) != 0) return kSongFailed;

  // Each input's output; a name already taken by an earlier input fails the later one.
  std::vector<std::string> outputs(batch.inputs.size());
  std::vector<std::string> planned_failure(batch.inputs.size());
  std::map<std::string, size_t> taken;
  for (size_t i = 0; i < batch.inputs.size(); ++i) {
    outputs[i] = batch_output_path(batch.out_dir, batch.inputs[i], batch.format);
    // emplace keeps the first owner of a name: "a/beat.tab" and "b/beat.mid" collide, and the
    // second is refused, naming the first. This also keeps two children from writing one path at
    // the same time.
    const auto [at, fresh] = taken.emplace(outputs[i], i);
    if (!fresh) planned_failure[i] = "its output " + outputs[i] + " is also that of " + batch.inputs[at->second];
  }

  const int jobs = std::clamp(batch.jobs > 0 ? batch.jobs : affinity_cpus(), 1, kMaxBatchJobs);
  // No more slots than inputs: 8 jobs for 3 inputs make 3 slots. The minimum of 1 keeps the
  // mapping's length above zero for an empty list, since mmap refuses a length of 0.
  const size_t slot_count = std::min<size_t>(static_cast<size_t>(jobs), std::max<size_t>(batch.inputs.size(), 1));
  void* shared = ::mmap(nullptr, slot_count * kReasonBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::fprintf(err, "drumscore %s: cannot start the batch (%s)\n", verb.c_str(), std::strerror(errno));
    return kSongFailed;
  }
  char* reasons = static_cast<char*>(shared);
  std::vector<Child> slots(slot_count);
  bool ready = true;
  for (Child& c : slots) {
    c.out_fd = ::memfd_create("drumscore-log", MFD_CLOEXEC);
    c.err_fd = ::memfd_create("drumscore-messages", MFD_CLOEXEC);
    ready = ready && c.out_fd >= 0 && c.err_fd >= 0;
  }

  Progress progress;
  progress.shown = ::isatty(fileno(err)) == 1;
  progress.total = batch.inputs.size();
  progress.start = Clock::now();
  std::vector<std::string> failures;
  auto failed = [&](size_t input, const std::string& why) {
    clear_progress(&progress, err);
    std::fprintf(err, "drumscore %s: %s: failed: %s\n", verb.c_str(), escaped(batch.inputs[input]).c_str(),
                 escaped(why).c_str());
    failures.push_back(batch.inputs[input]);
    ++progress.failed;
  };

  size_t next = 0;
  size_t running = 0;
  // A fork copies unwritten stdio text, and the child's own flush would then write it a second
  // time, into its memory file.
  std::fflush(out);
  std::fflush(err);
  while (ready && (next < batch.inputs.size() || running > 0)) {
    for (Child& c : slots) {
      // An input that fails before it has a child leaves its slot free until the next pass of the
      // outer loop.
      if (c.pid != 0 || next >= batch.inputs.size()) continue;
      const size_t i = next++;
      if (!planned_failure[i].empty()) {
        failed(i, planned_failure[i]);
        ++progress.done;
        continue;
      }
      char* reason_slot = reasons + static_cast<size_t>(&c - slots.data()) * kReasonBytes;
      // Cleared before the fork so that a reason left by the slot's previous child is not reported
      // for this one.
      reason_slot[0] = '\0';
      c.input = i;
      const pid_t parent = ::getpid();
      c.pid = ::fork();
      if (c.pid == 0) run_child(batch, kit_dir, i, outputs[i], c, reason_slot, parent);
      if (c.pid < 0) {
        c.pid = 0;
        failed(i, std::string("cannot start a process (") + std::strerror(errno) + ")");
        ++progress.done;
        continue;
      }
      ++running;
    }
    draw_progress(&progress, err, verb);
    // When every input taken in this pass failed without a child, there is nothing to wait for;
    // waitpid would return an error and end the loop with inputs still pending.
    if (running == 0) continue;
    int status = 0;
    // Takes whichever child ends first, so outputs finish and messages appear in order of
    // completion, not of input.
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto c = std::find_if(slots.begin(), slots.end(), [pid](const Child& s) { return s.pid == pid; });
    if (c == slots.end()) continue;
    // The child's own text is printed before its failure line, and a silent child leaves the
    // progress line untouched.
    if (holds_text(c->out_fd) || holds_text(c->err_fd)) {
      clear_progress(&progress, err);
      drain(c->out_fd, out);
      drain(c->err_fd, err);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed(c->input, reason_of(status, reasons + static_cast<size_t>(c - slots.begin()) * kReasonBytes));
    }
    // Freed only now, after the files are drained and the reason is read.
    c->pid = 0;
    --running;
    ++progress.done;
  }
  clear_progress(&progress, err);
  for (Child& c : slots) {
    if (c.out_fd >= 0) ::close(c.out_fd);
    if (c.err_fd >= 0) ::close(c.err_fd);
  }
  ::munmap(shared, slot_count * kReasonBytes);
  if (!ready) {
    std::fprintf(err, "drumscore %s: cannot start the batch (%s)\n", verb.c_str(), std::strerror(errno));
    return kSongFailed;
  }
  const size_t written = batch.inputs.size() - failures.size();
  if (failures.empty()) {
    if (progress.shown) {
      std::fprintf(err, "drumscore %s: %zu written to %s\n", verb.c_str(), written, escaped(batch.out_dir).c_str());
    }
    return kSongOk;
  }
  std::fprintf(err, "drumscore %s: %zu of %zu written to %s; %zu failed:", verb.c_str(), written,
               batch.inputs.size(), escaped(batch.out_dir).c_str(), failures.size());
  // With 13 failures this names the first ten, and the line ends in "and 3 more".
  for (size_t i = 0; i < failures.size() && i < kListedFailures; ++i) {
    std::fprintf(err, " %s", escaped(failures[i]).c_str());
  }
  if (failures.size() > kListedFailures) std::fprintf(err, " and %zu more", failures.size() - kListedFailures);
  std::fputc('\n', err);
  return kSongWarnings;
}

}  // namespace drumrender
