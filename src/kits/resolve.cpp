/*
 * Turns a kit request into a folder of seven sound files, doing as little work as the case allows.
 * resolve_kit locates the kit, then tries in turn a folder usable as it stands, a key remembered
 * for the unchanged source, and a cached kit under a key hashed from the content; failing these,
 * it converts the sounds and stores them. plan_kit fills a KitPlan, which names a source, gain and
 * instrument per drum, and the hashing, converting and message helpers read that plan. An empty
 * source means drumkit's own sound throughout. A plan made from an archive owns an unpacked copy
 * on disk, so it has to stay alive until the samples are read and then go through
 * release_kit_plan.
 */
#include "kits/resolve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/escape.h"
#include "kits/archive.h"
#include "kits/cache.h"
#include "kits/convert.h"
#include "kits/hash.h"
#include "kits/hydrogen.h"
#include "kits/locate.h"
#include "kits/names.h"

namespace drumrender {

namespace {

constexpr size_t kHashBlockBytes = 64 * 1024;

// Follows symbolic links, so a link to a file counts as one; a dangling link, a folder or a path
// that cannot be examined gives false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
  // char can hold, as bytes of non-ASCII names may.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string format_number(double value) {
  char text[32];
  // %g keeps six significant digits and drops trailing zeros, so 0.5 gives "0.5" and 1.0 gives
  // "1"; the longest such text fits well within 32 bytes.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Whether a path written in a kit stays inside it: relative and without "..".
bool inside_kit(const std::string& file) {
  if (file.empty() || file[0] == '/') return false;
  size_t start = 0;
  // Compares one component between slashes per turn. "a/../b" fails at its second component, while
  // "a..b" passes because only a component equal to ".." is refused. The bound is <= so that a
  // path ending in a slash still has its last, empty component looked at; compare accepts a start
  // equal to the size.
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    if (file.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// A --map argument split into its drum and its value; -1 with error set.
int parse_map(const std::string& map, int* drum, std::string* value, std::string* error) {
  // The split is at the first '=', so a value may hold more of them: "s_bd=a=b" gives the value
  // "a=b". An empty value passes here and is left to the caller to judge.
  const size_t eq = map.find('=');
  *drum = eq == std::string::npos ? -1 : kit_drum_index(map.substr(0, eq));
  if (*drum < 0) {
    *error = "--map " + map + ": expected COMMAND=INSTRUMENT with COMMAND one of s_bd, s_hhc, s_sd, s_hho, s_ride, "
             "s_crash, s_tamb";
    return -1;
  }
  *value = map.substr(eq + 1);
  return 0;
}

// Extensions of the sound formats libsndfile reads: a folder's STEM.EXT with one of
// these is taken before a file of another extension (an editor's project, notes,
// a peak file), which is tried only when no sound file is there.
bool sound_extension(const std::string& extension) {
  static const char* const kSounds[] = {"wav", "wave", "bwf", "rf64", "w64", "flac", "aif", "aiff", "aifc",
                                        "ogg", "oga", "opus", "mp3", "caf", "au", "snd", "voc", "iff",
                                        "8svx", "svx", "sd2", "paf", "sds", "xi", "avr", "ircam", "sf",
                                        "nist", "sph", "htk", "mat", "pvf", "mpc"};
  // The table is compared in lower case, so a new entry must be written in lower case or it never
  // matches.
  const std::string lowered = lower(extension);
  for (const char* known : kSounds) {
    if (lowered == known) return true;
  }
  return false;
}

// The file of a plain folder that plays drum d: STEM.wav, else the first STEM.EXT
// of a sound format, else the first other STEM.EXT (names are sorted).
std::string folder_source(const std::string& dir, const std::vector<std::string>& names, int d) {
  // The dot belongs to the stem, which keeps a longer name that merely begins with the same
  // letters from matching.
  const std::string stem = std::string(kKitDrums[d].stem) + ".";
  std::string sound;
  std::string other;
  for (const std::string& name : names) {
    // A name equal to the stem and its dot has no extension and is skipped; the size test also
    // leaves at least one character for the substr below.
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    // A second dot rules a file out, so "kick.old.wav" does not play the kick. The file system is
    // asked last, for names that already fit.
    if (name.find('.', stem.size()) != std::string::npos || !is_regular(dir + "/" + name)) continue;
    const std::string extension = name.substr(stem.size());
    if (lower(extension) == "wav") return name;
    // The reference picks which of the two candidates this name may fill; a slot already filled is
    // kept, so the first name in sorted order wins.
    std::string& slot = sound_extension(extension) ? sound : other;
    if (slot.empty()) slot = name;
  }
  return sound.empty() ? other : sound;
}

// Picks each drum's file by its stem, then lets the --map arguments override the picks, and only
// then notes the drums still without a source. The order matters: a drum supplied by a map must
// not be reported as lacking.
int plan_folder(const KitRequest& request, KitPlan* plan, std::string* error) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(plan->path.c_str())) {
    while (const dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
  } else {
    *error = plan->path + ": cannot read the folder (" + std::strerror(errno) + ")";
    return -1;
  }
  // readdir gives names in no fixed order; sorting makes the choice between several candidates the
  // same on every run.
  std::sort(names.begin(), names.end());
  bool any = false;
  // A --map rules out using the folder as it is, since the player reads the canonical names and
  // would not see the mapping.
  plan->ready = request.maps.empty();
  for (int d = 0; d < kKitSounds; ++d) {
    const std::string file = folder_source(plan->path, names, d);
    if (!file.empty()) {
      plan->drums[d].source = plan->path + "/" + file;
      any = true;
    }
    // One drum that is absent, has another file name or is not a canonical WAV is enough to send
    // the whole folder through conversion.
    if (file != kKitDrums[d].file || !is_canonical_wav(plan->drums[d].source)) plan->ready = false;
  }
  for (const std::string& map : request.maps) {
    int d = -1;
    std::string file;
    if (parse_map(map, &d, &file, error) != 0) return -1;
    // A mapped file must lie directly in the folder, so a slash is refused even where the path
    // would stay inside the kit. Its extension is not checked, and an empty value is refused by
    // inside_kit.
    if (!inside_kit(file) || file.find('/') != std::string::npos || !is_regular(plan->path + "/" + file)) {
      *error = "--map " + map + ": " + plan->path + " has no file named '" + file + "'";
      return -1;
    }
    // Replaces whatever the stem search found; when two maps name the same drum, the later one
    // stands.
    plan->drums[d].source = plan->path + "/" + file;
    plan->drums[d].mapped = true;
    any = true;
  }
  if (!any) {
    *error = plan->path + ": the folder holds none of the seven drums (kick, chh, sd, ohh, ride, crash or tamb, "
             "in any sound format)";
    return -1;
  }
  for (int d = 0; d < kKitSounds; ++d) {
    if (plan->drums[d].source.empty()) {
      plan->notes.push_back(plan->description + " has no " + std::string(kKitDrums[d].stem) + ".*: " + kKitDrums[d].command +
                            " plays drumkit's " + kKitDrums[d].file);
    }
  }
  return 0;
}

// The layer of instrument that plays, into drum; -1 with error set.
int plan_layer(const HydrogenKit& kit, const KitInstrument& instrument, DrumPlan* drum, std::string* error) {
  // choose_layer sees only the velocity ranges, in the order of the instrument's layers, so the
  // index it returns also indexes instrument.layers.
  std::vector<LayerRange> ranges;
  for (const KitLayer& layer : instrument.layers) ranges.push_back(LayerRange{layer.min, layer.max});
  const int chosen = choose_layer(ranges);
  const std::string xml = kit.folder + "/drumkit.xml";
  if (chosen < 0) {
    *error = xml + ": instrument '" + instrument.name + "' has no layer with a velocity range";
    return -1;
  }
  const KitLayer& layer = instrument.layers[static_cast<size_t>(chosen)];
  // The two gains multiply: an instrument at 0.8 with a layer at 0.5 plays at 0.4.
  const double gain = instrument.gain * layer.gain;
  // The isfinite test is needed beside the comparison, because NaN is not less than 0 and would
  // otherwise pass.
  if (!std::isfinite(gain) || gain < 0.0) {
    *error = xml + ": instrument '" + instrument.name + "' has a gain that is not a number of 0 or more";
    return -1;
  }
  if (!inside_kit(layer.file)) {
    *error = xml + ": instrument '" + instrument.name + "' names the sample '" + layer.file +
             "', which lies outside the kit";
    return -1;
  }
  drum->source = kit.folder + "/" + layer.file;
  drum->instrument = instrument.name;
  drum->gain = gain;
  // An instrument with a single layer leaves the text empty. Layers are counted from 1 here: index
  // 1 of three, covering 0.5 to 1, reads "layer 2 of 3 (0.5 .. 1)".
  if (instrument.layers.size() > 1) {
    drum->layer = "layer " + std::to_string(chosen + 1) + " of " + std::to_string(instrument.layers.size()) + " (" +
                  format_number(layer.min) + " .. " + format_number(layer.max) + ")";
  }
  return 0;
}

// Matches instruments to drums by name, applies the maps over that, then plans a layer for each
// drum that has an instrument. The folder is passed apart from plan->path because an archive's kit
// is read from its unpacked copy.
int plan_hydrogen(const std::string& folder, const KitRequest& request, KitPlan* plan, std::string* error) {
  HydrogenKit kit;
  if (read_hydrogen_kit(folder, &kit, error) != 0) return -1;
  // The caller has already set the name from the path; it stays when the kit gives none of its
  // own.
  if (!kit.name.empty()) plan->name = kit.name;
  std::vector<std::string> names;
  for (const KitInstrument& instrument : kit.instruments) names.push_back(instrument.name);
  int chosen[kKitSounds];
  // From here chosen[d] is an index into both names and kit.instruments, which run in step, or
  // negative for a drum without an instrument.
  choose_instruments(names, chosen);
  bool mapped[kKitSounds] = {};
  for (const std::string& map : request.maps) {
    int d = -1;
    std::string wanted;
    if (parse_map(map, &d, &wanted, error) != 0) return -1;
    // Forgets the automatic choice first: the loop below stops at the first match, and a value
    // still negative afterwards means the wanted name was not found, even if the drum had a match
    // before.
    chosen[d] = -1;
    for (size_t i = 0; i < names.size() && chosen[d] < 0; ++i) {
      if (same_name(names[i], wanted)) chosen[d] = static_cast<int>(i);
    }
    if (chosen[d] < 0) {
      std::string list;
      for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : ", ") + names[i];
      *error = "--map " + map + ": " + folder + "/drumkit.xml has no instrument named '" + wanted +
               "' (its instruments: " + (list.empty() ? "none" : list) + ")";
      return -1;
    }
    mapped[d] = true;
  }
  bool any = false;
  for (int d = 0; d < kKitSounds; ++d) {
    if (chosen[d] < 0) continue;
    // An instrument that was chosen but cannot be planned fails the whole kit; drumkit's sound
    // stands in for a missing instrument, not for a broken one.
    if (plan_layer(kit, kit.instruments[static_cast<size_t>(chosen[d])], &plan->drums[d], error) != 0) return -1;
    plan->drums[d].mapped = mapped[d];
    any = true;
  }
  if (!any) {
    *error = folder + "/drumkit.xml: the kit '" + plan->name + "' has none of the seven drums (no instrument is "
             "named like a kick, snare, closed or open hi-hat, ride, crash or tambourine); --map COMMAND=INSTRUMENT "
             "picks one";
    return -1;
  }
  for (int d = 0; d < kKitSounds; ++d) {
    if (plan->drums[d].source.empty()) {
      plan->notes.push_back(plan->description + " has no " + kKitDrums[d].title + ": " + kKitDrums[d].command +
                            " plays drumkit's " + kKitDrums[d].file);
    }
  }
  return 0;
}

// The folder inside an unpacked archive that holds drumkit.xml: the top, or one
// folder down; "" when none or several do (found then names the folders, sorted).
std::string unpacked_kit_folder(const std::string& top, std::vector<std::string>* found) {
  found->clear();
  // A drumkit.xml at the top wins without looking further down, and found stays empty then.
  if (is_regular(top + "/drumkit.xml")) return top;
  if (DIR* d = ::opendir(top.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // ".." has to be skipped, or a drumkit.xml beside the unpacked copy would be taken for one
      // inside it.
      if (name != "." && name != ".." && is_regular(top + "/" + name + "/drumkit.xml")) found->push_back(name);
    }
    ::closedir(d);
  }
  std::sort(found->begin(), found->end());
  // The caller tells the two failures apart by found: empty when there is no kit, filled when
  // there are several to choose from.
  if (found->size() != 1) return "";
  return top + "/" + found->front();
}

// A message about a file of an archive's unpacked copy, naming the archive and the
// entry instead ("/k/kit.h2drumkit: Kit/kick.wav: not a sound file ..."): the copy
// is private and removed before the message is read.
std::string from_archive(const KitPlan& plan, const std::string& message) {
  // Needs plan.unpacked still set, so callers rewrite a message before they call release_kit_plan,
  // which clears it.
  if (plan.unpacked.empty()) return message;
  const std::string copy = plan.unpacked + "/";
  std::string out;
  size_t at = 0;
  // Every occurrence of the copy's path is replaced: the text before it is copied, the archive's
  // path and ": " take its place, and the search resumes after it. The slash at the end of the
  // copy's path keeps a longer sibling name from matching.
  for (size_t found = message.find(copy); found != std::string::npos; found = message.find(copy, at)) {
    out.append(message, at, found - at).append(plan.path).append(": ");
    at = found + copy.size();
  }
  return out.append(message, at, std::string::npos);
}

std::string describe(KitKind kind, const std::string& name, const std::string& path) {
  switch (kind) {
    case KitKind::kHydrogen: return "Hydrogen kit '" + name + "' (" + path + ")";
    case KitKind::kArchive: return "kit archive " + path;
    case KitKind::kFolder: return "kit folder " + path;
    default: return "drumkit's kit";
  }
}

// Adds a file's size and bytes to hash; -1 with error set when it cannot be read.
int hash_file(KitHash* hash, const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check on the
  // open descriptor below then refuses what is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": " + (fd < 0 ? std::string("cannot open (") + std::strerror(errno) + ")" : "not a regular file");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The path and size go in ahead of the bytes, so the same bytes under another name give another
  // key.
  kit_hash_text(hash, path);
  kit_hash_number(hash, static_cast<uint64_t>(st.st_size));
  // Static to keep 64 KiB off the stack; calls share the block and so must not overlap.
  static char block[kHashBlockBytes];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    // A read interrupted by a signal has lost nothing and is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": cannot read (" + std::strerror(errno) + ")";
      ::close(fd);
      return -1;
    }
    if (got == 0) break;
    kit_hash_bytes(hash, block, static_cast<size_t>(got));
  }
  ::close(fd);
  return 0;
}

// The common beginning of the memo key and the content key. Raising kCacheFormat changes both, so
// kits stored under an earlier value are no longer found. The maps go in as written and in order,
// so the same maps in another order make another key.
KitHash start_key(const KitRequest& request, KitKind kind, const std::string& path) {
  KitHash hash = kit_hash_start();
  kit_hash_number(&hash, kCacheFormat);
  kit_hash_number(&hash, static_cast<uint64_t>(kind));
  kit_hash_text(&hash, path);
  for (const std::string& map : request.maps) kit_hash_text(&hash, map);
  return hash;
}

// The content key of a planned kit: what each drum is made from, bytes included.
int content_key(const KitRequest& request, const KitPlan& plan, std::string* key, std::string* error) {
  // Works from the plan's sources, so it serves folders and Hydrogen kits; resolve_kit hashes an
  // archive as one file instead.
  KitHash hash = start_key(request, plan.kind, plan.path);
  static uint8_t sound[kKitMaxFileBytes];
  for (int d = 0; d < kKitSounds; ++d) {
    const DrumPlan& drum = plan.drums[d];
    kit_hash_text(&hash, drum.instrument);
    // The 0 or 1 says which of the two forms follows, generated sound or gain and file.
    kit_hash_number(&hash, drum.source.empty() ? 0 : 1);
    if (drum.source.empty()) {
      // Hashing the generated sound itself means that a change to how drumkit makes it also
      // changes the key, and the kit is converted again.
      const size_t size = make_kit_file(d, sound);
      kit_hash_bytes(&hash, sound, size);
    } else {
      uint64_t gain_bits = 0;
      // The gain's exact bits are hashed, so no rounding to text can make two different gains
      // share a key.
      std::memcpy(&gain_bits, &drum.gain, sizeof gain_bits);
      kit_hash_number(&hash, gain_bits);
      if (hash_file(&hash, drum.source, error) != 0) return -1;
    }
  }
  *key = kit_hash_hex(hash);
  return 0;
}

// The seven sounds of a plan, converted (drumkit's where the kit has none).
int convert_plan(const KitPlan& plan, KitFiles* files, std::string* error) {
  std::vector<SampleConversion> jobs;
  // Maps a drum to its place in jobs, or -1. If only drum 1 lacks a source, the entries are 0, -1,
  // 1, 2, 3, 4, 5.
  std::vector<int> job_of(kKitSounds, -1);
  for (int d = 0; d < kKitSounds; ++d) {
    if (plan.drums[d].source.empty()) continue;
    job_of[static_cast<size_t>(d)] = static_cast<int>(jobs.size());
    jobs.push_back(SampleConversion{plan.drums[d].source, plan.drums[d].gain, {}, ""});
  }
  if (convert_samples(&jobs) != 0) {
    // Reports the first failure in drum order; the messages of later jobs are dropped.
    for (const SampleConversion& job : jobs) {
      if (!job.error.empty()) {
        *error = job.error;
        break;
      }
    }
    return -1;
  }
  static uint8_t sound[kKitMaxFileBytes];
  std::vector<int16_t> samples[kKitSounds];
  for (int d = 0; d < kKitSounds; ++d) {
    const int job = job_of[static_cast<size_t>(d)];
    // Swapping hands the samples over without copying them; a drum without a job keeps an empty
    // list.
    if (job >= 0) samples[d].swap(jobs[static_cast<size_t>(job)].samples);
  }
  encode_kit_files(samples, files);
  for (int d = 0; d < kKitSounds; ++d) {
    // Runs after encode_kit_files, so that drumkit's ready-made file replaces whatever was encoded
    // from the empty samples of a missing drum.
    if (job_of[static_cast<size_t>(d)] < 0) {
      const size_t size = make_kit_file(d, sound);
      files->file[d].assign(sound, sound + size);
    }
  }
  return 0;
}

void add_stored_messages(const StoredKit& stored, const std::string& what, KitChoice* out) {
  out->messages.push_back("using " + what + (stored.temporary ? " in the private folder " : " in ") + stored.dir +
                          (stored.made ? " (written just now)" : ""));
  if (!stored.warning.empty()) {
    out->messages.push_back("warning: the kit cache is not used: " + stored.warning +
                            "; the kit is in a private folder for this run only");
  }
}

// The memo's files: the kit folder itself (a file added or removed changes it),
// drumkit.xml and every source; or the archive alone.
std::vector<SourceFile> source_files(const KitPlan& plan) {
  // Taken before the content is hashed, so the recorded state is no newer than the bytes behind
  // the key. A sample shared by two drums is listed twice.
  std::vector<SourceFile> files;
  if (plan.kind == KitKind::kArchive) {
    files.push_back(SourceFile{plan.path, file_signature(plan.path)});
    return files;
  }
  files.push_back(SourceFile{plan.path, file_signature(plan.path)});
  if (plan.kind == KitKind::kHydrogen) {
    files.push_back(SourceFile{plan.path + "/drumkit.xml", file_signature(plan.path + "/drumkit.xml")});
  }
  for (const DrumPlan& drum : plan.drums) {
    if (!drum.source.empty()) files.push_back(SourceFile{drum.source, file_signature(drum.source)});
  }
  return files;
}

// Messages come out in a fixed order: the kit used, a cache warning, then the notes. It returns 0
// in every case so that resolve_kit can end with a call to it.
int stored_to_choice(const StoredKit& stored, const std::string& description, KitChoice* out) {
  out->dir = stored.dir;
  out->made = stored.made;
  std::string what = description;
  std::vector<std::string> notes;
  for (const std::string& line : stored.info) {
    // Reads back the lines resolve_kit stored with the kit: "kit " followed by the description and
    // "note " followed by a note. The prefixes must stay the same in both places; a kit stored
    // without a "kit " line falls back to the description passed in.
    if (line.rfind("kit ", 0) == 0) what = line.substr(4);
    if (line.rfind("note ", 0) == 0) notes.push_back("note: " + line.substr(5));
  }
  add_stored_messages(stored, what, out);
  out->messages.insert(out->messages.end(), notes.begin(), notes.end());
  return 0;
}

}  // namespace

// Checks the form alone, before any kit is opened; whether the kit has the named instrument or
// file shows when it is planned.
int check_kit_map(const std::string& map, std::string* error) {
  int drum = -1;
  std::string value;
  return parse_map(map, &drum, &value, error);
}

// After a success the caller owes a release_kit_plan, since an archive leaves its unpacked copy
// behind; failures past the unpacking step have already released it.
int plan_kit(const KitRequest& request, KitPlan* plan, std::string* error) {
  *plan = KitPlan{};
  if (request.kit.empty()) {
    plan->kind = kit_complete("") ? KitKind::kCurrentFolder : KitKind::kDrumkit;
    plan->description = plan->kind == KitKind::kDrumkit ? "drumkit's kit" : "the current folder";
    plan->ready = plan->kind == KitKind::kCurrentFolder;
    return 0;
  }
  if (locate_kit(request.kit, &plan->kind, &plan->path, error) != 0) return -1;
  // Takes what follows the last slash: "/k/Rock" gives "Rock". Without a slash, npos + 1 wraps to
  // 0 and the whole path is the name.
  plan->name = plan->path.substr(plan->path.rfind('/') + 1);
  // Set before the planners run, because the notes they write quote the description.
  plan->description = describe(plan->kind, plan->name, plan->path);
  plan->folder = plan->path;
  if (plan->kind == KitKind::kFolder) return plan_folder(request, plan, error);
  std::string folder = plan->path;
  if (plan->kind == KitKind::kArchive) {
    if (unpack_kit_archive(plan->path, &plan->unpacked, error) != 0) return -1;
    std::vector<std::string> kits;
    folder = unpacked_kit_folder(plan->unpacked, &kits);
    if (folder.empty()) {
      if (kits.empty()) {
        *error = plan->path + ": the archive holds no drumkit.xml (at its top or one folder down)";
      } else {
        std::string names;
        for (const std::string& k : kits) names += (names.empty() ? "" : ", ") + k;
        *error = plan->path + ": the archive holds " + std::to_string(kits.size()) + " kits (" + names +
                 "); unpack it and give the folder of one as --kit";
      }
      release_kit_plan(plan);
      return -1;
    }
    plan->folder = folder;
  }
  if (plan_hydrogen(folder, request, plan, error) != 0) {
    *error = from_archive(*plan, *error);
    release_kit_plan(plan);
    return -1;
  }
  // Described again because reading drumkit.xml may have replaced the name taken from the path.
  if (plan->kind == KitKind::kArchive) plan->description = "kit archive " + plan->path + " ('" + plan->name + "')";
  else plan->description = describe(plan->kind, plan->name, plan->path);
  return 0;
}

void release_kit_plan(KitPlan* plan) {
  // Clearing the path after removal makes a second call do nothing, and a plan that never unpacked
  // anything passes through unharmed.
  if (!plan->unpacked.empty()) remove_tree(plan->unpacked);
  plan->unpacked.clear();
}

int resolve_kit(const KitRequest& request, KitChoice* out, std::string* error) {
  *out = KitChoice{};
  if (request.kit.empty() && !request.maps.empty()) {
    *error = "--map " + request.maps[0] + ": --map needs --kit";
    return -1;
  }
  if (request.kit.empty()) {
    // Leaves out->dir empty, which stands for the current folder, and gives no message.
    if (kit_complete("")) return 0;
    StoredKit stored;
    if (ensure_drumkit_kit(&stored, error) != 0) return -1;
    out->dir = stored.dir;
    out->made = stored.made;
    out->messages.push_back("no --kit and not all seven sample files here: using drumkit's kit in " + stored.dir +
                            (stored.made ? " (written just now)" : ""));
    if (!stored.warning.empty()) {
      out->messages.push_back("warning: the kit cache is not used: " + stored.warning +
                              "; the kit is in a private folder for this run only");
    }
    return 0;
  }
  KitKind kind = KitKind::kFolder;
  std::string path;
  if (locate_kit(request.kit, &kind, &path, error) != 0) return -1;
  // A folder of the seven canonical files is used as it is: drumrender reads it so.
  KitPlan plan;
  // A plain folder is planned ahead of the cache lookups, because one that is ready needs neither
  // cache nor conversion.
  if (kind == KitKind::kFolder) {
    if (plan_kit(request, &plan, error) != 0) return -1;
    if (plan.ready) {
      out->dir = plan.path;
      return 0;
    }
  }
  // An unchanged source that was converted before: found by its memo, not read again.
  KitHash memo_hash = start_key(request, kind, path);
  // Sets the memo key apart from a content key, which begins with the same hashed values.
  kit_hash_text(&memo_hash, "memo");
  const std::string memo_key = kit_hash_hex(memo_hash);
  StoredKit stored;
  const std::string remembered = read_source_memo(memo_key);
  // A memo may outlive the kit it points to; when the cache no longer has that key, the work goes
  // on as if nothing were remembered.
  if (!remembered.empty() && find_cached_kit(remembered, &stored)) {
    return stored_to_choice(stored, describe(kind, path.substr(path.rfind('/') + 1), path), out);
  }
  std::string key;
  std::vector<SourceFile> sources;
  if (kind == KitKind::kArchive) {
    // An archive's key is its bytes: a cached kit needs no unpacking.
    sources.push_back(SourceFile{path, file_signature(path)});
    KitHash hash = start_key(request, kind, path);
    if (hash_file(&hash, path, error) != 0) return -1;
    key = kit_hash_hex(hash);
    if (find_cached_kit(key, &stored)) {
      // The bytes matched although the memo did not, for example after the archive was rewritten
      // unchanged. Recording the new signature lets the next run skip the hashing.
      write_source_memo(memo_key, key, sources);
      return stored_to_choice(stored, describe(kind, path.substr(path.rfind('/') + 1), path), out);
    }
  }
  // A plain folder already has its plan from above; an archive is unpacked only here, once the
  // cache has proved to lack it.
  if (kind != KitKind::kFolder && plan_kit(request, &plan, error) != 0) return -1;
  if (kind != KitKind::kArchive) {
    sources = source_files(plan);  // signatures before the bytes are read
    if (content_key(request, plan, &key, error) != 0) return -1;
    if (find_cached_kit(key, &stored)) {
      write_source_memo(memo_key, key, sources);
      return stored_to_choice(stored, plan.description, out);
    }
  }
  KitFiles files;
  if (request.progress) std::fprintf(stderr, "drumscore: converting %s ...", escaped(plan.description).c_str());
  const int converted = convert_plan(plan, &files, error);
  // Returns to the start of the line and erases it, on failure as well, so the error message
  // begins on a clean line.
  if (request.progress) std::fprintf(stderr, "\r\033[K");  // the line goes once the work is done
  if (converted != 0) *error = from_archive(plan, *error);
  // Comes after the message is rewritten, which needs the copy's path, and before either return,
  // so the copy goes whether or not the conversion worked.
  release_kit_plan(&plan);
  if (converted != 0) return -1;
  std::vector<std::string> info = {"kit " + plan.description};
  for (const std::string& note : plan.notes) info.push_back("note " + note);
  if (store_kit(key, files, info, &stored, error) != 0) return -1;
  // A kit in a private folder lasts for this run only, so a memo pointing to it would be of no use
  // to a later one.
  if (!stored.temporary) write_source_memo(memo_key, key, sources);
  return stored_to_choice(stored, plan.description, out);
}

}  // namespace drumrender
