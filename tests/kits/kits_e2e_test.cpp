// drumscore --kit with kits that are not drumrender's own, run as a user runs it:
// a small Hydrogen kit made here (found by name, as a folder and as an archive),
// a folder of mixed formats, the conversion's sound, the errors, and one installed
// kit. The kit cache has tests of its own (kit_cache_e2e_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "e2e/terminal_run.h"
#include "kits/kit_fixture.h"
#include "kits/kits_e2e.h"

#if defined(DRUMSCORE_BIN)

namespace drumtest {
namespace {

TEST(KitsHydrogen, ConvertedOnceFoundByNameAndRenderedAsDrumrenderWould) {
  REQUIRE_CONVERSION();
  const TestKit kit = make_test_kit();
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  ScopedEnv path("DRUMSCORE_KIT_PATH", kit.root.c_str());
  const std::string dir = make_scratch_dir();

  const RunResult first = run_drumscore({"render", "--kit", "test kit", kGroove, "first.wav"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(has(first.err, "using Hydrogen kit 'Test Kit' (" + kit.folder + ") in ")) << first.err;
  EXPECT_TRUE(has(first.err, "(written just now)")) << first.err;
  EXPECT_FALSE(has(first.err, "will sound wrong") || has(first.err, "warning")) << first.err;
  for (const char* lacking : {"open hi-hat: s_hho", "ride: s_ride", "crash: s_crash", "tambourine: s_tamb"}) {
    EXPECT_TRUE(has(first.err, std::string("note: Hydrogen kit 'Test Kit' (") + kit.folder + ") has no " + lacking))
        << lacking << "\n" << first.err;
  }
  const RunResult again = run_drumscore({"render", "--kit", "Test Kit", kGroove, "again.wav"}, dir);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(has(again.err, "written just now")) << again.err;
  EXPECT_TRUE(has(again.err, "has no tambourine")) << again.err;
  EXPECT_EQ(read_file(dir + "/again.wav"), read_file(dir + "/first.wav"));

  // kit make writes the same seven files; drumrender in that folder gives the same bytes.
  const RunResult made = run_drumscore({"kit", "make", kit.folder, "made"}, dir);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(run_drumrender({"plain.wav"}, dir + "/made", read_file(kGroove)).status, 0);
  EXPECT_EQ(read_file(dir + "/made/plain.wav"), read_file(dir + "/first.wav"));
  // The canonical snare is kept bit for bit; the kick is the hard layer at gain 1,
  // mono and at 44.1 kHz; the 22.05 kHz hat is twice as many samples.
  EXPECT_EQ(read_file(dir + "/made/sd.wav"), kit.snare);
  const std::string kick = read_file(dir + "/made/kick.wav");
  EXPECT_NEAR((kick.size() - 44) / 2.0, 22050.0, 1.0);
  EXPECT_NEAR(peak(kick), 0.3 * 32767, 0.01 * 32767);
  EXPECT_NEAR((read_file(dir + "/made/chh.wav").size() - 44) / 2.0, 4410.0, 1.0);
  // Drums the kit lacks are drumkit's.
  const std::string drumkit_dir = make_scratch_dir();
  ASSERT_EQ(run_in(DRUMKIT_BIN, {"."}, drumkit_dir, Stdin::text("")).status, 0);
  EXPECT_EQ(read_file(dir + "/made/tamb.wav"), read_file(drumkit_dir + "/tamb.wav"));
  // A second make over the same files changes nothing.
  const RunResult remade = run_drumscore({"kit", "make", kit.folder, "made"}, dir);
  EXPECT_EQ(remade.status, 0);
  EXPECT_TRUE(has(remade.err, "unchanged " + std::string("made/kick.wav"))) << remade.err;

  // The same kit in an archive renders the same bytes; check says which kit it uses.
  ASSERT_EQ(std::system(("tar -czf '" + dir + "/test.h2drumkit' -C '" + kit.root + "' 'Test Kit'").c_str()), 0);
  const RunResult packed = run_drumscore({"render", "--kit", "test.h2drumkit", kGroove, "packed.wav"}, dir);
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(read_file(dir + "/packed.wav"), read_file(dir + "/first.wav"));
  const RunResult checked = run_drumscore({"check", "--kit", "test.h2drumkit", kGroove}, dir);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(has(checked.err, "drumscore check: using kit archive " + dir + "/test.h2drumkit ('Test Kit') in "))
      << checked.err;
}

TEST(KitsHydrogen, ShowListAndMapNameWhatPlays) {
  REQUIRE_CONVERSION();
  const TestKit kit = make_test_kit();
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  ScopedEnv path("DRUMSCORE_KIT_PATH", kit.root.c_str());
  const std::string dir = make_scratch_dir();

  const RunResult show = run_drumscore({"kit", "show", "Test Kit"}, dir);
  EXPECT_EQ(show.status, 0) << show.err;
  struct Row {
    const char* command;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {"s_bd", {"Kick", "kick_hard.wav", "layer 2 of 2 (0.5 .. 1)", " 1\n"}},
      {"s_sd", {"Snare ", "snare.wav"}},
      {"s_hhc", {"Closed HH", "hat.wav"}},
      {"s_tamb", {"drumkit's tamb.wav"}},
  };
  for (const Row& row : rows) {
    const size_t at = show.out.find(std::string("\n") + row.command + " ");
    ASSERT_NE(at, std::string::npos) << row.command << "\n" << show.out;
    const std::string line = show.out.substr(at + 1, show.out.find('\n', at + 1) - at);
    for (const std::string& word : row.words) EXPECT_TRUE(has(line, word)) << line;
  }

  const RunResult list = run_drumscore({"kit", "list"}, dir);
  EXPECT_TRUE(has(list.out, "Test Kit")) << list.out;
  EXPECT_TRUE(has(list.out, "s_bd s_hhc s_sd -     -      -       -       " + kit.folder)) << list.out;

  // --map puts the cowbell on s_tamb: no note for it, and its sound in tamb.wav.
  const RunResult mapped = run_drumscore({"kit", "make", "--map", "s_tamb=cowbell", "Test Kit", "mapped/"}, dir);
  EXPECT_EQ(mapped.status, 0) << mapped.err;
  EXPECT_FALSE(has(mapped.err, "has no tambourine")) << mapped.err;
  EXPECT_TRUE(has(mapped.err, "drumscore kit: wrote mapped/tamb.wav\n")) << mapped.err;
  EXPECT_NEAR(peak(read_file(dir + "/mapped/tamb.wav")), 0.3 * 32767, 0.01 * 32767);
  // Options may follow the kit, as render's follow its files.
  const RunResult after = run_drumscore({"kit", "show", "Test Kit", "--map", "s_tamb=cowbell"}, dir);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(has(after.out, "Cowbell (--map)")) << after.out;
}

// On a terminal a line says which kit converts while it does; a kit's own name
// there is shown escaped, as in every other message (a C1 control is a command).
TEST(KitsHydrogen, TheConvertingLineOnATerminalShowsTheKitEscaped) {
  REQUIRE_CONVERSION();
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  const std::string dir = make_scratch_dir();
  mkdir((dir + "/kit").c_str(), 0777);
  write_file(dir + "/kit/k.wav", sine_wav(2, 48000, 24, 480, 100.0, 0.5));
  write_file(dir + "/kit/drumkit.xml", drumkit_xml("N\xc2\x9b" "31mRED", {{"Kick", 1.0, {{"k.wav", 0.0, 1.0, 1.0}}}}));
  TerminalRun how;
  how.stderr_terminal = true;
  const RunResult r = run_on_terminal(DRUMSCORE_BIN, {"render", "--kit", "kit", kGroove, "out.wav"}, dir, how);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "drumscore: converting Hydrogen kit 'N\\u009B31mRED' (" + dir + "/kit) ...")) << r.err;
  EXPECT_FALSE(has(r.err, "\xc2\x9b")) << r.err;
}

// kit make writes each file whole or not at all: past a file size limit it stops
// with status 2, and what it leaves in the folder is the kit's files, uncut.
TEST(KitsMake, AFailedWriteLeavesNoCutFile) {
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(run_in(DRUMKIT_BIN, {"kit"}, dir, Stdin::text("")).status, 0);
  ScopedEnv cache("XDG_CACHE_HOME", (dir + "/cache").c_str());
  const RunResult r = run_in("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\" kit make kit out", DRUMSCORE_BIN},
                             dir, Stdin::text(""));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(r.err, "cannot write out/")) << r.err;
  const RunResult listing = run_in("/bin/ls", {"-A", "out"}, dir, Stdin::text(""));
  EXPECT_FALSE(has(listing.out, ".drumscore-")) << listing.out;
  for (const char* file : kFiles) {
    if (!file_exists(dir + "/out/" + file)) continue;
    EXPECT_TRUE(read_file(dir + "/out/" + file) == read_file(dir + "/kit/" + file)) << file << " is cut";
  }
  // A file that -f replaces keeps its permission bits.
  write_file(dir + "/out/kick.wav", "not the kit's kick");
  ASSERT_EQ(::chmod((dir + "/out/kick.wav").c_str(), 0600), 0);
  const RunResult forced = run_drumscore({"kit", "make", "-f", "kit", "out"}, dir);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(read_file(dir + "/out/kick.wav") == read_file(dir + "/kit/kick.wav"));
  struct stat kick {};
  ASSERT_EQ(::stat((dir + "/out/kick.wav").c_str(), &kick), 0);
  EXPECT_EQ(kick.st_mode & 0777, 0600U);
}

TEST(KitsFolder, MixedFormatsAreConvertedAndMissingDrumsAreDrumkits) {
  REQUIRE_CONVERSION();
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(mkdir((dir + "/mine").c_str(), 0777), 0);
  write_file(dir + "/mine/kick.wav", sine_wav(2, 48000, 24, 4800, 50.0, 0.5));
  write_file(dir + "/mine/sd.aiff.bak", "not a sound");  // not sd.*: ignored
  // A sound file is taken before a file of the same stem that is none (an editor's project).
  write_file(dir + "/mine/chh.aup", "<project/>");
  write_file(dir + "/mine/chh.wave", sine_wav(1, 48000, 16, 4800, 6000.0, 0.3));
  const RunResult r = run_drumscore({"render", "--kit", "mine", kGroove, "out.wav"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.err, "chh")) << r.err;
  EXPECT_TRUE(has(r.err, "using kit folder " + dir + "/mine in ")) << r.err;
  EXPECT_TRUE(has(r.err, "note: kit folder " + dir + "/mine has no sd.*: s_sd plays drumkit's sd.wav")) << r.err;
  EXPECT_FALSE(has(r.err, "kick")) << r.err;
}

#if !defined(__SANITIZE_ADDRESS__)
// The conversion runs on threads and through libsndfile: at every address-space
// limit from the program's start up to plenty, a kit of seven 3 s stereo 48 kHz
// files is converted or refused with status 2 and a message, never an abort or a crash.
TEST(KitsFolder, ConversionUnderSmallMemoryEndsClearly) {
  REQUIRE_CONVERSION();
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(mkdir((dir + "/mine").c_str(), 0777), 0);
  for (const char* file : kFiles) write_file(dir + "/mine/" + file, sine_wav(2, 48000, 16, 144000, 200.0, 0.3));
  int last = -1;
  for (int kilobytes = 24000; kilobytes <= 120000; kilobytes += 3000) {
    const std::string cache = dir + "/cache" + std::to_string(kilobytes);
    const std::string line = "XDG_CACHE_HOME='" + cache + "'; export XDG_CACHE_HOME; ulimit -v " +
                             std::to_string(kilobytes) + "; exec \"$0\" render --kit mine '" + kGroove + "' out.wav";
    const RunResult r = run_in("/bin/sh", {"-c", line, DRUMSCORE_BIN}, dir, Stdin::text(""));
    if (r.err.find("error while loading shared libraries") != std::string::npos) continue;  // too small to start
    last = r.status;
    EXPECT_TRUE(r.status == 0 || r.status == 2) << kilobytes << " status " << r.status << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "terminate called")) << kilobytes << "\n" << r.err;
  }
  EXPECT_EQ(last, 0);
}
#endif

TEST(KitsErrors, BadKitsStopWithStatusTwoNamingTheFile) {
  REQUIRE_CONVERSION();
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  ScopedEnv path("DRUMSCORE_KIT_PATH", nullptr);
  struct Case {
    const char* rule;
    void (*make)(const std::string& dir);  // makes "kit" in dir
    std::vector<std::string> extra;         // options before --kit
    const char* message;                    // part of the message; KIT stands for dir + "/kit"
  };
  const Case cases[] = {
      {"malformed drumkit.xml",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/drumkit.xml", "<drumkit_info><name>x</name>\n<instrumentList>\n</drumkit_info>\n");
       },
       {}, "KIT/drumkit.xml:3: malformed drumkit.xml: "},
      {"a sample cut inside its header",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/kick.wav", sine_wav(2, 48000, 24, 480, 100.0, 0.5).substr(0, 30));
       },
       {}, "KIT/kick.wav: not a sound file libsndfile reads"},
      {"a sample cut inside its data",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         const std::string xml = drumkit_xml("Cut", {{"Kick", 1.0, {{"k.wav", 0.0, 1.0, 1.0}}}});
         write_file(d + "/kit/drumkit.xml", xml);
         write_file(d + "/kit/k.wav", sine_wav(2, 48000, 24, 4800, 100.0, 0.5).substr(0, 20000));
       },
       {}, "KIT/k.wav: the sound ends early"},
      {"an AIFF sample cut inside its data",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/sd.aiff", sine_aiff(48000, 4800, 200.0, 0.5).substr(0, 5000));
       },
       {}, "KIT/sd.aiff: the sound ends early"},
      {"a kit without any of the seven",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/drumkit.xml", drumkit_xml("Djembes", {{"Djembe Slap", 1.0, {{"s.wav", 0.0, 1.0, 1.0}}}}));
       },
       {}, "KIT/drumkit.xml: the kit 'Djembes' has none of the seven drums"},
      {"a sample outside the kit",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/drumkit.xml", drumkit_xml("Out", {{"Kick", 1.0, {{"../k.wav", 0.0, 1.0, 1.0}}}}));
       },
       {}, "KIT/drumkit.xml: instrument 'Kick' names the sample '../k.wav', which lies outside the kit"},
      {"--map naming no instrument",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/drumkit.xml", drumkit_xml("M", {{"Kick", 1.0, {{"k.wav", 0.0, 1.0, 1.0}}}}));
       },
       {"--map", "s_tamb=Cowbell"}, "--map s_tamb=Cowbell: KIT/drumkit.xml has no instrument named 'Cowbell' (its instruments: Kick)"},
      {"an empty folder",
       [](const std::string& d) { mkdir((d + "/kit").c_str(), 0777); },
       {}, "KIT: the folder holds none of the seven drums"},
      {"an archive entry outside its folder",
       [](const std::string& d) {
         mkdir((d + "/x").c_str(), 0777);
         write_file(d + "/evil", "x");
         std::system(("cd '" + d + "/x' && tar -cPf ../kit ../evil 2>/dev/null").c_str());
       },
       {}, "KIT: entry '../evil' has an unsafe path"},
      {"an archive holding a link",
       [](const std::string& d) {
         symlink("/etc/passwd", (d + "/link").c_str());
         std::system(("cd '" + d + "' && tar -cf kit link").c_str());
       },
       {}, "KIT: entry 'link' is a link, a device or another special file"},
      {"an archive that says it unpacks past the cap",
       [](const std::string& d) { write_file(d + "/kit", tar_header("KitA/k.wav", int64_t{2} << 30)); },
       {}, "KIT: the archive unpacks to more than 1024 MiB"},
      {"an archive without drumkit.xml",
       [](const std::string& d) {
         write_file(d + "/readme", "x");
         std::system(("cd '" + d + "' && tar -cf kit readme").c_str());
       },
       {}, "KIT: the archive holds no drumkit.xml"},
      {"an archive holding two kits",
       [](const std::string& d) {
         for (const char* name : {"Rock", "Jazz"}) {
           mkdir((d + "/" + name).c_str(), 0777);
           write_file(d + "/" + name + "/drumkit.xml", drumkit_xml(name, {{"Kick", 1.0, {{"k.wav", 0.0, 1.0, 1.0}}}}));
         }
         std::system(("cd '" + d + "' && tar -cf kit Rock Jazz").c_str());
       },
       {}, "KIT: the archive holds 2 kits (Jazz, Rock); unpack it and give the folder of one as --kit"},
      // A file that came out of an archive is named by the archive and its entry:
      // the unpacked copy is private and gone by the time the message is read.
      {"an archive whose sample is no sound file",
       [](const std::string& d) {
         mkdir((d + "/T").c_str(), 0777);
         write_file(d + "/T/drumkit.xml", drumkit_xml("T", {{"Kick", 1.0, {{"kick.wav", 0.0, 1.0, 1.0}}}}));
         write_file(d + "/T/kick.wav", "not a sound\n");
         std::system(("cd '" + d + "' && tar -czf kit T").c_str());
       },
       {}, "KIT: T/kick.wav: not a sound file libsndfile reads"},
      {"an archive whose drumkit.xml is malformed",
       [](const std::string& d) {
         mkdir((d + "/T").c_str(), 0777);
         write_file(d + "/T/drumkit.xml", "<drumkit_info><name>x</name>\n<instrumentList>\n</drumkit_info>\n");
         std::system(("cd '" + d + "' && tar -cf kit T").c_str());
       },
       {}, "KIT: T/drumkit.xml:3: malformed drumkit.xml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string dir = make_scratch_dir();
    c.make(dir);
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--kit", dir + "/kit", kGroove, "out.wav"});
    const RunResult r = run_drumscore(args, dir);
    EXPECT_EQ(r.status, 2);
    std::string message = c.message;
    message.replace(message.find("KIT"), 3, dir + "/kit");
    EXPECT_EQ(r.err.rfind("drumscore: ", 0), 0U) << r.err;
    EXPECT_TRUE(has(r.err, message)) << r.err;
    EXPECT_FALSE(file_exists(dir + "/out.wav"));
    EXPECT_FALSE(file_exists(dir + "/evil.wav"));
  }
  // A name that matches no installed kit lists the nearest ones: those whose names
  // hold it (case, blanks, hyphens and underscores aside) first, then by spelling.
  const std::string root = make_scratch_dir();
  for (const char* name : {"Rock Kit", "Jazz Kit", "Zzz", "The Zebra-Pearl 1.0", "Zebra Two"}) {
    mkdir((root + "/" + name).c_str(), 0777);
    write_file(root + "/" + name + "/drumkit.xml", drumkit_xml(name, {}));
  }
  ScopedEnv kits("DRUMSCORE_KIT_PATH", root.c_str());
  const struct {
    const char* typed;
    const char* nearest;
  } names[] = {
      {"Rok Kit", "Rock Kit, Jazz Kit"},
      {"zebra", "Zebra Two, The Zebra-Pearl 1.0, "},  // Zzz is nearer by spelling
      {"ZEBRA_pearl", "The Zebra-Pearl 1.0, "},
  };
  for (const auto& n : names) {
    const RunResult unknown = run_drumscore({"render", "--kit", n.typed, kGroove, "out.wav"}, root);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(has(unknown.err, std::string(n.typed) + ": no such kit folder or archive, and no installed kit of that name; "
                                 "the nearest installed kits: " + n.nearest)) << unknown.err;
  }
  // An empty --kit is no kit to fall back from: it is refused.
  const RunResult empty = run_drumscore({"render", "--kit", "", kGroove, "out.wav"}, root);
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(has(empty.err, "drumscore render: --kit needs a kit")) << empty.err;
  EXPECT_FALSE(file_exists(root + "/out.wav"));
}

// The kit libraries are loaded when a kit first needs one: with one that cannot
// be loaded (files under its names that are no libraries, found first through
// LD_LIBRARY_PATH), drumscore still starts, and the kit that needs it stops with
// status 2 naming the file, the library and its Debian package.
TEST(KitsErrors, ALibraryThatCannotBeLoadedIsNamedWithItsPackage) {
  REQUIRE_CONVERSION();
  ScopedEnv path("DRUMSCORE_KIT_PATH", nullptr);
  struct Case {
    const char* library;                   // its file names, LIBRARY.so.N and LIBRARY.so, hold no library
    const char* version;                   // N
    const char* package;                   // the Debian package the message names
    void (*make)(const std::string& dir);  // makes "kit" in dir
    const char* message;                   // KIT stands for dir + "/kit"
  };
  const Case cases[] = {
      {"libsndfile", "1", "libsndfile1",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/kick.wav", sine_wav(2, 44100, 24, 441, 100.0, 0.5));
       },
       "KIT/kick.wav: cannot read it: libsndfile cannot be loaded ("},
      {"libsamplerate", "0", "libsamplerate0",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/kick.wav", sine_wav(1, 48000, 16, 480, 100.0, 0.5));
       },
       "KIT/kick.wav: cannot resample it: libsamplerate cannot be loaded ("},
      {"libxml2", "2", "libxml2",
       [](const std::string& d) {
         mkdir((d + "/kit").c_str(), 0777);
         write_file(d + "/kit/drumkit.xml", drumkit_xml("X", {{"Kick", 1.0, {{"k.wav", 0.0, 1.0, 1.0}}}}));
         write_file(d + "/kit/k.wav", make_wav({1000, -1000}));
       },
       "KIT/drumkit.xml: cannot read it: libxml2 cannot be loaded ("},
      {"libarchive", "13", "libarchive13",
       [](const std::string& d) {
         write_file(d + "/drumkit.xml", drumkit_xml("X", {}));
         std::system(("cd '" + d + "' && tar -cf kit drumkit.xml").c_str());
       },
       "KIT: cannot unpack it: libarchive cannot be loaded ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const std::string dir = make_scratch_dir();
    const std::string versioned = std::string(c.library) + ".so." + c.version;
    for (const std::string& name : {versioned, std::string(c.library) + ".so"}) write_file(dir + "/" + name, "no library");
    ScopedEnv libraries("LD_LIBRARY_PATH", dir.c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (dir + "/cache").c_str());
    c.make(dir);
    const RunResult version = run_drumscore({"--version"}, dir);
    EXPECT_EQ(version.status, 0) << version.err;
    const RunResult r = run_drumscore({"render", "--kit", dir + "/kit", kGroove, "out.wav"}, dir);
    EXPECT_EQ(r.status, 2);
    std::string message = c.message;
    message.replace(message.find("KIT"), 3, dir + "/kit");
    EXPECT_EQ(r.err.rfind("drumscore: ", 0), 0U) << r.err;
    EXPECT_TRUE(has(r.err, message + dir + "/" + versioned + ": ")) << r.err;
    EXPECT_TRUE(has(r.err, std::string("): install the Debian package ") + c.package + "\n")) << r.err;
    EXPECT_FALSE(file_exists(dir + "/out.wav"));
  }
}

// Zero crossings per second of the first 50 ms after a hit at 0: low for a kick,
// high for a closed hat.
double crossings_per_second(const std::string& wav) {
  int64_t crossings = 0;
  const int64_t n = std::min<int64_t>(2205, (static_cast<int64_t>(wav.size()) - 44) / 2);
  for (int64_t i = 1; i < n; ++i) crossings += (wav_slot(wav, i - 1) < 0) != (wav_slot(wav, i) < 0);
  return static_cast<double>(crossings) * 44100.0 / static_cast<double>(n);
}

TEST(KitsInstalled, DebianKitPlaysEveryDrumOnItsSound) {
  const std::string kit = "/usr/share/hydrogen/data/drumkits/BJA_Pacific";
  if (!file_exists(kit + "/drumkit.xml")) GTEST_SKIP() << "hydrogen-drumkits is not installed";
  REQUIRE_CONVERSION();
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  ScopedEnv path("DRUMSCORE_KIT_PATH", nullptr);
  const std::string dir = make_scratch_dir();
  const RunResult groove = run_drumscore({"render", "--kit", "BJA_Pacific", kGroove, "groove.wav"}, dir);
  ASSERT_EQ(groove.status, 0) << groove.err;
  EXPECT_FALSE(has(groove.err, "warning")) << groove.err;
  struct Lone {
    const char* command;
    double min_crossings;
    double max_crossings;
  };
  const Lone lones[] = {{"s_bd", 0, 1000}, {"s_hhc", 4000, 44100}, {"s_sd", 0, 44100}, {"s_crash", 0, 44100}};
  for (const Lone& lone : lones) {
    SCOPED_TRACE(lone.command);
    write_file(dir + "/lone.txt", std::string("len 500 0 0\n") + lone.command + " 0 0 1\n");
    const RunResult r = run_drumscore({"render", "--kit", "BJA_Pacific", "lone.txt", "lone.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wav = read_file(dir + "/lone.wav");
    EXPECT_GT(peak(wav), 1000) << "heard";
    const double crossings = crossings_per_second(wav);
    EXPECT_GE(crossings, lone.min_crossings);
    EXPECT_LE(crossings, lone.max_crossings);
  }
}

}  // namespace
}  // namespace drumtest

#endif
