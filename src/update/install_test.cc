// The install step over real files and a loopback HTTP server: the verified download, archive
// extraction, the file swap, the installers, the clean-up of leftovers.

#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"
#include "instance/test_support.h"
#include "model/errors.h"
#include "update/test_feed.h"
#include "update/test_server.h"
#include "update/updater.h"

namespace emberline::update {
namespace {

namespace fs = std::filesystem;
using instance::FakeHttpServer;
using instance::HttpReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The port is read from the running server, so the server has to be constructed before an address
// for it can be built.
std::string Url(const FakeHttpServer& server, const std::string& path = "/artifact") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Digest and size are computed from `body`, not from what the server is set to reply, so a test
// makes a mismatch by giving the two different bytes. The kind stays "archive" even in the
// AppImage and installer tests: they hand the artifact straight to InstallUpdate, which goes by
// the kind in Install.
Artifact ArtifactFor(const std::string& name, const std::string& body, const FakeHttpServer& server) {
  return Artifact{.kind = "archive",
                  .os = "linux",
                  .arch = "amd64",
                  .name = name,
                  .url = Url(server),
                  .sha256 = base::Sha256Hex(body),
                  .size = static_cast<int64_t>(body.size())};
}

// Sorted because directory_iterator gives no fixed order. Names with a leading dot are included,
// so a forgotten ".emberline-update-" file shows up in the comparisons; entries of subdirectories
// are not listed.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  // The zeroed struct makes the result 0 when stat fails. An ASSERT cannot be used here, since it
  // needs a function that returns void.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file-type bits and keeps the permission bits along with set-uid, set-gid and sticky,
  // so the result compares directly with an octal mode.
  return st.st_mode & 07777;
}

void WriteMode(const std::string& path, std::string_view data, mode_t mode) {
  base::WriteFileAtomic(path, data, mode);
}

// An archive entry for the writer: a directory, a symbolic link, a hard link or a regular file.
struct Entry {
  std::string path;
  // The value 0 is no file type; WriteArchive takes it as the mark of a hard link.
  mode_t type = AE_IFREG;
  std::string data;  // the file's content, or the link's target
};

// kTar is a tar without compression, which exists to show that a name other than ".zip" demands
// gzip and not just tar.
enum class Format { kTarGz, kZip, kTar };

// Writes an archive of the format with the entries in order.
void WriteArchive(const std::string& path, Format format, const std::vector<Entry>& entries) {
  // The ASSERT macros return from this helper alone: after a failure the calling test is marked as
  // failed but runs on.
  archive* a = archive_write_new();
  if (format == Format::kZip) {
    archive_write_set_format_zip(a);
  } else {
    // Both tar formats share this writer and differ only in the gzip filter. Format and filter
    // have to be chosen before the archive is opened.
    archive_write_set_format_pax_restricted(a);
    if (format == Format::kTarGz) archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.type == AE_IFLNK) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.data.c_str());
    } else if (e.type == 0) {  // a hard link to the path in data
      // A hard link is written with the regular type, a link target and no content, so a reader
      // cannot rely on the type alone to tell it from a real file.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
      // The size goes into the entry's header, which is written ahead of the content, so it must
      // equal the number of bytes passed to archive_write_data below.
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // For both kinds of link `data` holds the target's path, which must not be written as content;
    // their types, AE_IFLNK and 0, fail this test.
    if (e.type == AE_IFREG && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, for a zip its central directory, so the file is
  // readable only after it. It is called separately from the free so that its result can be
  // checked.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// A release archive as the release tooling lays it out: the program deep inside, with decoys named like
// it before it (a directory, a symbolic link and a hard link).
void WriteRelease(const std::string& path, Format format, const std::string& program) {
  // The symbolic link's last path element is "emberline" and it stands before the real program, so
  // an extraction that took the first matching name without looking at the entry's type would not
  // produce the program's bytes.
  WriteArchive(path, format,
               {{"emberline-1.2.0/", AE_IFDIR, ""},
                {"emberline-1.2.0/emberline/", AE_IFDIR, ""},
                {"emberline-1.2.0/link/emberline", AE_IFLNK, "../bin/emberline"},
                {"emberline-1.2.0/README.md", AE_IFREG, "read me"},
                {"emberline-1.2.0/bin/", AE_IFDIR, ""},
                {"emberline-1.2.0/bin/emberline", AE_IFREG, program}});
}

TEST(DownloadTest, ChecksSizeAndDigestAndLeavesNothingBehindOnFailure) {
  // Ten bytes, the "10" in the expected error texts. Each case starts from a correct artifact for
  // this body and then departs from it in the reply or through `change`.
  const std::string body = "0123456789";
  struct Case {
    const char* name;
    std::string reply;
    std::function<void(Artifact&)> change;
    const char* error;  // nullptr: the download succeeds
    // Whether the server is to see a request. A feed entry without a usable size or digest must be
    // refused before any connection is made.
    bool requested;
  };
  // The short replies fail at different places. Without a Content-Length the closed connection is
  // a regular end, so just the size comparison notices 5 bytes instead of 10; with Content-Length
  // 10 the transfer itself fails, and the rest of that text is left open. The wrong-digest body
  // also has 10 bytes, so it passes the size check and reaches the digest check.
  const std::vector<Case> cases = {
      {"upper-case digest", HttpReply("200 OK", body),
       [](Artifact& a) {
         // The digest comparison has to ignore case. The cast to unsigned char is needed because
         // toupper is undefined for negative char values.
         for (char& c : a.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       nullptr, true},
      {"digest of 63 digits", HttpReply("200 OK", body), [](Artifact& a) { a.sha256.pop_back(); },
       "feed: app.tar.gz has no size or sha256", false},
      {"no size", HttpReply("200 OK", body), [](Artifact& a) { a.size = 0; },
       "feed: app.tar.gz has no size or sha256", false},
      {"one byte too many", HttpReply("200 OK", body + "!"), [](Artifact&) {},
       "download app.tar.gz: got 11 bytes, the feed says 10", true},
      {"ends early without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01234", [](Artifact&) {},
       "download app.tar.gz: got 5 bytes, the feed says 10", true},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01234",
       [](Artifact&) {}, "download app.tar.gz: ", true},
      {"wrong digest", HttpReply("200 OK", "9876543210"), [](Artifact&) {},
       "download app.tar.gz: sha256 does not match the feed", true},
      {"not found", HttpReply("404 Not Found", "no such file"), [](Artifact&) {},
       "download app.tar.gz: HTTP 404", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and server for each case, so that the directory listing and the request
    // count below belong to this case alone.
    base::TempDir dir;
    FakeHttpServer server(c.reply);
    Artifact art = ArtifactFor("app.tar.gz", body, server);
    c.change(art);
    std::vector<double> reports;
    if (c.error == nullptr) {
      const std::string path = Download(base::Context::Background(), dir.path(), "", art, {},
                                        [&](double p) { reports.push_back(p); });
      EXPECT_EQ(base::ReadFile(path), body);
      EXPECT_THAT(base::BaseName(path), StartsWith(".emberline-update-"));
      // Group and others get no permission on the download, which is created with mode 0700.
      EXPECT_EQ(ModeOf(path) & 077, 0u);
      ASSERT_FALSE(reports.empty());
      // Exact equality is intended: the closing report is the value 1 itself, not a quotient that
      // comes near it.
      EXPECT_EQ(reports.back(), 1.0);
    } else {
      try {
        (void)Download(base::Context::Background(), dir.path(), "", art, {}, {});
        ADD_FAILURE() << "no error";
      } catch (const base::Error& e) {
        // A prefix is compared because the transport's own wording follows it in some cases.
        EXPECT_THAT(e.what(), StartsWith(c.error));
      }
      EXPECT_THAT(Names(dir.path()), IsEmpty());
    }
    EXPECT_EQ(server.requests().size(), c.requested ? 1u : 0u);
  }
}

TEST(DownloadTest, NamedFileIsCreatedExecutable) {
  base::TempDir dir;
  const std::string body = "installer";
  FakeHttpServer server(HttpReply("200 OK", body));
  // The file name argument decides the path, not the artifact's name "x/setup.exe" with its
  // directory part. The progress function is empty, and the download must succeed without one.
  const std::string path = Download(base::Context::Background(), dir.path(), "setup.exe",
                                    ArtifactFor("x/setup.exe", body, server), {}, {});
  EXPECT_EQ(path, dir.Join("setup.exe"));
  EXPECT_EQ(ModeOf(path) & 0700, 0700u);
  EXPECT_EQ(base::ReadFile(path), body);
}

TEST(DownloadTest, StalledServerIsAborted) {
  base::TempDir dir;
  FakeHttpServer server("");  // reads the request and never answers
  InstallOptions o;
  // `stall_bytes` stays 0 and so takes its default of 4096 bytes per second. A server that sends
  // nothing is below that from the start, so the limit is reached after about one second.
  o.stall_time = std::chrono::seconds(1);
  // The deadline lies well before the default stall limit: only the configured one can end the download
  // without it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  try {
    (void)Download(ctx, dir.path(), "", ArtifactFor("app.tar.gz", "body", server), o, {});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("download app.tar.gz: "));
    // A stall must be distinguishable from the end of the context, so the error may carry neither
    // of the context's kinds.
    EXPECT_FALSE(base::is(e, base::ErrCanceled));
    EXPECT_FALSE(base::is(e, base::ErrDeadlineExceeded)) << e.what();
  }
  cancel();
  EXPECT_THAT(Names(dir.path()), IsEmpty());
}

TEST(DownloadTest, EndsWithItsContext) {
  base::TempDir dir;
  FakeHttpServer server("");
  base::CancelContext c = base::WithCancel(base::Context::Background());
  // The pause gives Download time to reach its wait for the answer, so that the cancellation
  // interrupts a transfer under way. The default stall limit of 60 s is far off and cannot end the
  // download first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.cancel();
  });
  try {
    (void)Download(c.ctx, dir.path(), "", ArtifactFor("app.tar.gz", "body", server), {}, {});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // The wrapped error keeps the context's kind underneath the "download" prefix, so callers can
    // still recognise a cancellation.
    EXPECT_TRUE(base::is(e, base::ErrCanceled)) << e.what();
    EXPECT_THAT(e.what(), StartsWith("download app.tar.gz: "));
  }
  // The thread uses `c` by reference and must have ended before `c` goes away; destroying an
  // unjoined std::thread would also end the process.
  canceller.join();
}

TEST(DownloadTest, ReportsAboutOncePerPercentAndEndsAtOne) {
  base::TempDir dir;
  // At 10,000,000 bytes one percent is 100,000 bytes, enough for several reads to fall within one
  // step.
  std::string body(10'000'000, 'x');
  // Letters scattered through the x's keep the body from being uniform, so that blocks delivered
  // in the wrong order are likely to change the digest. Offset 0 gets 'a', offset 4099 gets 'r'
  // (4099 % 26 is 17).
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  FakeHttpServer server(HttpReply("200 OK", body));
  InstallOptions o;
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  o.now = [t0] { return t0; };  // time stands still: only the 1 % steps report
  std::vector<double> reports;
  (void)Download(base::Context::Background(), dir.path(), "", ArtifactFor("app.tar.gz", body, server), o,
                 [&](double p) { reports.push_back(p); });
  // If a step is counted from the last report and a read brings 16,384 bytes, the 100,000-byte
  // mark is passed at the seventh read, at 114,688 bytes, which makes about 87 reports instead of
  // 100. The upper bound leaves room for 100 steps and the closing report.
  EXPECT_GE(reports.size(), 80u);  // 1 % steps overshoot by up to one read
  EXPECT_LE(reports.size(), 102u);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), 1.0);
}

TEST(ExtractTest, FindsTheProgramAndRefusesWhatIsNotIt) {
  // `format` and `file` are independent: the first says what the bytes are, the second is the name
  // from which ExtractBinary picks its reader. Pairs that disagree must fail as an unreadable
  // archive.
  struct Case {
    const char* name;
    Format format;               // how the archive is written
    std::string file;            // the artifact's name
    std::vector<Entry> entries;  // empty: the release layout
    std::string entry;           // the program's file name
    const char* error;           // nullptr: "new program" is extracted
  };
  // The ".zip" suffix is compared with its case, so "emberline.ZIP" goes to the tar.gz reader. In
  // the backslash case `a\b\emberline.exe` has the last element "emberline.exe" and matches, while
  // the directory before it must be passed over. A hard link holds no program bytes, so an archive
  // with nothing else under that name counts as lacking the program.
  const std::vector<Case> cases = {
      {"tar.gz", Format::kTarGz, "emberline.tar.gz", {}, "emberline", nullptr},
      {"zip", Format::kZip, "emberline.zip", {}, "emberline", nullptr},
      {"upper-case ZIP is a tar.gz", Format::kTarGz, "emberline.ZIP", {}, "emberline", nullptr},
      {"zip with backslashes",
       Format::kZip,
       "emberline.zip",
       {{"emberline.exe\\", AE_IFDIR, ""}, {"a\\b\\emberline.exe", AE_IFREG, "new program"}},
       "emberline.exe",
       nullptr},
      {"only a hard link",
       Format::kTarGz,
       "emberline.tar.gz",
       {{"bin/other", AE_IFREG, "x"}, {"bin/emberline", 0, "bin/other"}},
       "emberline",
       "emberline is not in the update archive"},
      {"missing",
       Format::kZip,
       "emberline.zip",
       {{"README", AE_IFREG, "x"}},
       "emberline",
       "emberline is not in the update archive"},
      {"tar without gzip", Format::kTar, "emberline.tar.gz", {}, "emberline", "update archive: "},
      {"zip read as tar.gz", Format::kZip, "emberline.tar.gz", {}, "emberline", "update archive: "},
      {"tar.gz read as zip", Format::kTarGz, "emberline.zip", {}, "emberline", "update archive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    // The file on disk has no extension, so the choice of reader can come only from the name
    // passed as `archive_name`.
    const std::string archive_path = dir.Join("download");
    if (c.entries.empty()) {
      WriteRelease(archive_path, c.format, "new program");
    } else {
      WriteArchive(archive_path, c.format, c.entries);
    }
    const std::string out = dir.Join("out");
    if (c.error == nullptr) {
      ExtractBinary(archive_path, c.file, c.entry, out);
      EXPECT_EQ(base::ReadFile(out), "new program");
      // The extracted file is to run as the program, so its owner needs execute permission
      // whatever mode the archive records; the entry was written with 0644.
      EXPECT_EQ(ModeOf(out) & 0700, 0700u);
    } else {
      try {
        ExtractBinary(archive_path, c.file, c.entry, out);
        ADD_FAILURE() << "no error";
      } catch (const base::Error& e) {
        // Whether `out` exists after a failure is not examined here; the InstallUpdate failure
        // test checks that no temporary file remains.
        EXPECT_THAT(e.what(), StartsWith(c.error));
      }
    }
  }
}

TEST(ExtractTest, PathBaseTakesBothSeparators) {
  EXPECT_EQ(PathBase("a/b\\c"), "c");
  EXPECT_EQ(PathBase("emberline"), "emberline");
  // A name that ends in a separator has an empty last element, so it equals no program name.
  EXPECT_EQ(PathBase("dir/"), "");
}

TEST(SwapTest, KeepsTheTargetsModeWithOwnerExecute) {
  struct Case {
    mode_t before;  // 0: no target
    mode_t after;
  };
  // The expected mode is the old one with 0100 added: 0600 becomes 0700, 0644 becomes 0744, and
  // 0750 already has the bit. Without a target the mode is 0755.
  for (const Case c : {Case{0600, 0700}, Case{0644, 0744}, Case{0750, 0750}, Case{0, 0755}}) {
    SCOPED_TRACE(c.before);
    base::TempDir dir;
    const std::string target = dir.Join("emberline");
    if (c.before != 0) WriteMode(target, "old", c.before);
    // The new file has mode 0600, which is none of the expected results, so the final mode must
    // have been set by the swap.
    WriteMode(dir.Join("new"), "new", 0600);
    SwapFile(target, dir.Join("new"), "linux");
    EXPECT_EQ(base::ReadFile(target), "new");
    EXPECT_EQ(ModeOf(target), c.after);
    // The new file's own name is gone after the swap, and on "linux" no ".old" file is made.
    EXPECT_THAT(Names(dir.path()), ElementsAre("emberline"));
  }
}

TEST(SwapTest, WindowsKeepsTheOldFileAndPutsItBackOnFailure) {
  base::TempDir dir;
  const std::string target = dir.Join("emberline.exe");
  WriteMode(target, "old", 0755);
  // An ".old" file from an earlier update must not block the swap: it gives way to the program now
  // being replaced.
  WriteMode(target + ".old", "older", 0755);
  WriteMode(dir.Join("new"), "new", 0600);
  // The system is an argument, so the Windows sequence of renames can be exercised on any build.
  SwapFile(target, dir.Join("new"), "windows");
  EXPECT_EQ(base::ReadFile(target), "new");
  EXPECT_EQ(base::ReadFile(target + ".old"), "old");

  // With no new file the last rename fails after the target has been moved aside. The target must
  // then be moved back, so the content installed by the first swap is found again.
  EXPECT_THROW(SwapFile(target, dir.Join("missing"), "windows"), base::Error);
  EXPECT_EQ(base::ReadFile(target), "new");
}

TEST(SwapTest, FailedRenameLeavesTheProgram) {
  base::TempDir dir;
  const std::string target = dir.Join("emberline");
  WriteMode(target, "old", 0755);
  EXPECT_THROW(SwapFile(target, dir.Join("missing"), "linux"), base::Error);
  EXPECT_EQ(base::ReadFile(target), "old");
}

// Sets access and modification time alike, in whole seconds, and for a symbolic link those of the
// link itself. It has to run after the last write to the path, which would set the time anew.
void SetMtime(const std::string& path, base::Time t) {
  const timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CleanupTest, RemovesOldLeftoversAndAlwaysTheOldFile) {
  const base::Time now = base::Time::FromUnix(1'700'000'000);
  base::TempDir dir;
  const std::string target = dir.Join("emberline");
  WriteMode(target, "program", 0755);
  WriteMode(target + ".old", "the program before the last update", 0755);
  WriteMode(dir.Join(".emberline-update-old"), "x", 0600);
  base::MakePrivateDir(dir.Join(".emberline-update-olddir"));
  WriteMode(dir.Join(".emberline-update-olddir/inside"), "x", 0600);
  WriteMode(dir.Join(".emberline-update-recent"), "x", 0600);
  WriteMode(dir.Join("emberline-update-notours"), "x", 0600);
  SetMtime(target + ".old", now);  // however fresh it is
  // The limit is one hour before `now`: 61 minutes is past it and goes, 59 minutes is within it
  // and stays.
  SetMtime(dir.Join(".emberline-update-old"), now.Add(-std::chrono::minutes(61)));
  // Set after the file inside was created, because adding an entry renews a directory's
  // modification time. The inner file keeps its real, later time and is deleted all the same: the
  // directory's own time decides.
  SetMtime(dir.Join(".emberline-update-olddir"), now.Add(-std::chrono::minutes(61)));
  SetMtime(dir.Join(".emberline-update-recent"), now.Add(-std::chrono::minutes(59)));
  // Old enough to go, but the name lacks the leading dot of the ".emberline-update-" prefix, so it
  // must stay.
  SetMtime(dir.Join("emberline-update-notours"), now.Add(-std::chrono::hours(5)));

  CleanupAt(target, now);
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{".emberline-update-recent", "emberline", "emberline-update-notours"}));
  CleanupAt("", now);  // no program path: nothing to do, nothing thrown
}

// What the install step told its updater.
struct Recorder {
  std::vector<std::string> events;  // "state installing", "restart <path>", "quit", ...
  std::vector<double> progress;

  // The hooks keep a pointer to this recorder, so it must outlive them and stay where it is. A
  // temporary `Recorder()` in a call's arguments is enough, as it lives until the full expression
  // ends. No lock is needed, since the hooks run on the thread that called the install step.
  InstallHooks Hooks(bool with_restart) {
    InstallHooks h;
    // Kept apart from the events because the number of reports depends on how the data arrives,
    // while the events are compared exactly.
    h.progress = [this](double p) { progress.push_back(p); };
    h.set_state = [this](const std::string& s) { events.push_back("state " + s); };
    h.remember_package = [this](const std::string& p) { events.push_back("package " + p); };
    // Left empty otherwise, which stands for an owner that cannot restart; the step then returns
    // true.
    if (with_restart) h.restart = [this](const std::string& p) { events.push_back("restart " + p); };
    h.quit = [this] { events.push_back("quit"); };
    return h;
  }
  /// Takes what the step returned: whether it ended ready.
  void Ended(bool ready) {
    // The step does not report "ready" through set_state but by its result; recording it in the
    // same form puts the whole course into one ordered list.
    if (ready) events.push_back("state ready");
  }
};

TEST(InstallUpdateTest, ArchiveInstallSwapsTheProgramAndRestarts) {
  for (const bool zip : {false, true}) {
    for (const bool with_restart : {true, false}) {
      SCOPED_TRACE(std::string(zip ? "zip" : "tar.gz") +
                   (with_restart ? " with restart" : " without restart"));
      base::TempDir dir;
      const std::string target = dir.Join("emberline");
      WriteMode(target, "old program", 0750);
      WriteRelease(dir.Join("release"), zip ? Format::kZip : Format::kTarGz, "new program");
      const std::string release = base::ReadFile(dir.Join("release"));
      // The archive was built in the target's directory and is removed again, so that the listing
      // after the update shows only what the update itself left there.
      fs::remove(dir.Join("release"));
      FakeHttpServer server(HttpReply("200 OK", release));
      const std::string name = zip ? "emberline-linux-amd64.zip" : "emberline-linux-amd64.tar.gz";

      Recorder rec;
      claude::fake::LogCapture log;
      InstallOptions o;
      o.log = log.Logger();
      rec.Ended(InstallUpdate(base::Context::Background(), Install{"archive", target, target},
                              ArtifactFor(name, release, server), "1.2.0", o, rec.Hooks(with_restart)));
      EXPECT_EQ(log.Count({"level=INFO", "msg=\"update installed\"", "version=1.2.0"}), 1u);
      EXPECT_EQ(base::ReadFile(target), "new program");
      // Download and extraction create their files with mode 0700, so 0750 shows that the old
      // program's mode was carried over.
      EXPECT_EQ(ModeOf(target), 0750u);
      EXPECT_THAT(Names(dir.path()), ElementsAre("emberline"));
      // The two endings exclude each other: a step that asked for a restart returns false, so
      // "state ready" must not follow.
      EXPECT_THAT(rec.events,
                  ElementsAre("state installing", with_restart ? "restart " + target : "state ready"));
      ASSERT_FALSE(rec.progress.empty());
      EXPECT_EQ(rec.progress.back(), 1.0);
    }
  }
}

TEST(InstallUpdateTest, AppImageInstallReplacesTheTargetWithTheDownload) {
  base::TempDir dir;
  const std::string target = dir.Join("Emberline.AppImage");
  WriteMode(target, "old image", 0755);
  FakeHttpServer server(HttpReply("200 OK", "new image"));
  Recorder rec;
  // The second value of Install differs from the target here, and the file to be replaced is the
  // target. The download is the new program as it stands, with no extraction between.
  rec.Ended(InstallUpdate(base::Context::Background(), Install{"appimage", "/tmp/.mount/emberline", target},
                          ArtifactFor("Emberline.AppImage", "new image", server), "1.2.0", {},
                          rec.Hooks(true)));
  EXPECT_EQ(base::ReadFile(target), "new image");
  EXPECT_EQ(ModeOf(target), 0755u);
  EXPECT_THAT(Names(dir.path()), ElementsAre("Emberline.AppImage"));
  EXPECT_THAT(rec.events, ElementsAre("state installing", "restart " + target));
}

TEST(InstallUpdateTest, FailuresLeaveTheProgramAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string served;  // the artifact's bytes as served
    bool good_digest;    // the feed's digest is of what is served
    const char* error;
  };
  base::TempDir scratch;
  // A sound archive that merely lacks the program, served with its correct digest, so the failure
  // arises in the extraction and not in the download.
  WriteArchive(scratch.Join("r"), Format::kTarGz, {{"README", AE_IFREG, "x"}});
  const std::string without_program = base::ReadFile(scratch.Join("r"));
  const std::vector<Case> cases = {
      {"wrong digest", "tampered", false, "download app.tar.gz: sha256 does not match the feed"},
      {"no program inside", without_program, true, "emberline is not in the update archive"},
      {"not an archive", "plain text", true, "update archive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string target = dir.Join("emberline");
    WriteMode(target, "old program", 0755);
    FakeHttpServer server(HttpReply("200 OK", c.served));
    Artifact art = ArtifactFor("app.tar.gz", c.served, server);
    // The size still fits what is served, so the digest is the check that fails.
    if (!c.good_digest) art.sha256 = base::Sha256Hex("what the feed signed");
    Recorder rec;
    try {
      (void)InstallUpdate(base::Context::Background(), Install{"archive", target, target}, art, "1.2.0", {},
                          rec.Hooks(true));
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.error));
    }
    EXPECT_EQ(base::ReadFile(target), "old program");
    EXPECT_THAT(Names(dir.path()), ElementsAre("emberline"));
    // These failures come before the state "installing", so the updater has seen neither that
    // state nor a restart.
    EXPECT_THAT(rec.events, IsEmpty());
  }
}

TEST(InstallUpdateTest, FailedSwapIsReportedWithTheTarget) {
  base::TempDir dir;
  const std::string target = dir.Join("emberline");
  // Makes the final rename fail after a good download, which puts the failure in the swap itself.
  base::MakePrivateDir(target);  // a directory cannot be replaced by a file
  FakeHttpServer server(HttpReply("200 OK", "new image"));
  Recorder rec;
  try {
    (void)InstallUpdate(base::Context::Background(), Install{"appimage", target, target},
                        ArtifactFor("x.AppImage", "new image", server), "1.2.0", {}, rec.Hooks(true));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("replace " + target + ": "));
  }
  EXPECT_THAT(Names(dir.path()), ElementsAre("emberline"));
  // "installing" is set before the swap and therefore appears even though the swap fails; a
  // restart must not follow.
  EXPECT_THAT(rec.events, ElementsAre("state installing"));
}

TEST(InstallUpdateTest, KindsThatCannotUpdateThemselves) {
  // An unknown kind such as "bogus" is refused like the package-manager kinds. The artifact is
  // empty, so the refusal cannot depend on a download.
  for (const std::string kind : {"deb", "rpm", "brew", "dev", "bogus"}) {
    Recorder rec;
    try {
      (void)InstallUpdate(base::Context::Background(),
                          Install{kind, "/usr/bin/emberline", "/usr/bin/emberline"}, Artifact{}, "1.2.0", {},
                          rec.Hooks(true));
      ADD_FAILURE() << kind;
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::is(e, model::ErrUnavailable)) << kind;
      EXPECT_THAT(e.what(), HasSubstr(": a " + kind + " installation cannot update itself"));
    }
  }
}

TEST(InstallUpdateTest, WindowsSetupStartsTheInstallerAndQuits) {
  base::TempDir tmp;
  FakeHttpServer server(HttpReply("200 OK", "setup program"));
  InstallOptions o;
  o.temp_dir = tmp.path();
  std::string started;
  o.run_setup = [&](const std::string& path) {
    started = path;
    // Read inside the callback, because the installer must be complete at the moment it is
    // started.
    EXPECT_EQ(base::ReadFile(path), "setup program");
  };
  Recorder rec;
  rec.Ended(InstallUpdate(
      base::Context::Background(), Install{"windows-setup", "C:/e/emberline.exe", "C:/e/emberline.exe"},
      ArtifactFor("win/emberline-setup.exe", "setup program", server), "1.2.0", o, rec.Hooks(true)));
  // Of the artifact name "win/emberline-setup.exe" only the last element becomes the file name.
  // The path is thus `temp_dir`, a new directory "emberline-update-" plus a suffix, and then the
  // file.
  EXPECT_EQ(base::BaseName(started), "emberline-setup.exe");
  EXPECT_THAT(base::BaseName(base::DirName(started)), StartsWith("emberline-update-"));
  EXPECT_EQ(base::DirName(base::DirName(started)), tmp.path());
  // The installer replaces the program itself, so the owner is asked to quit and not to restart,
  // although a restart hook is present. The step does not end ready either.
  EXPECT_THAT(rec.events, ElementsAre("state installing", "quit"));

  o.run_setup = [](const std::string&) { throw base::Error("exec format error"); };
  FakeHttpServer again(HttpReply("200 OK", "setup program"));
  try {
    (void)InstallUpdate(base::Context::Background(), Install{"windows-setup", "", ""},
                        ArtifactFor("emberline-setup.exe", "setup program", again), "1.2.0", o,
                        Recorder().Hooks(true));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "start the installer: exec format error");
  }
}

TEST(InstallUpdateTest, MacPackageIsRememberedAndOpened) {
  base::TempDir tmp;
  FakeHttpServer server(HttpReply("200 OK", "package"));
  InstallOptions o;
  o.temp_dir = tmp.path();
  std::vector<std::string> opened;
  o.open_pkg = [&](const std::string& path) { opened.push_back(path); };
  Recorder rec;
  rec.Ended(InstallUpdate(base::Context::Background(),
                          Install{"macos-pkg", "/Applications/e", "/Applications/e"},
                          ArtifactFor("emberline.pkg", "package", server), "1.2.0", o, rec.Hooks(true)));
  ASSERT_EQ(opened.size(), 1u);
  // The package must still be there after the step has returned, because Apply can open it again
  // later.
  EXPECT_EQ(base::ReadFile(opened[0]), "package");
  // The path is remembered before the package is opened, so it is known to the updater even when
  // opening fails.
  EXPECT_THAT(rec.events, ElementsAre("package " + opened[0], "state installing", "state ready"));

  o.open_pkg = [](const std::string&) { throw base::Error("exit status 1"); };
  Recorder failed;
  // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the error;
  // a call that did not throw would fail the test.
  EXPECT_THROW(
      {
        try {
          OpenPackage(opened[0], o, failed.Hooks(true));
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "open the installer: exit status 1");
          throw;
        }
      },
      base::Error);
  // OpenPackage by itself does not remember the path, and after a failure there is no "ready".
  EXPECT_THAT(failed.events, ElementsAre("state installing"));
}

TEST(InstallUpdateTest, FailedInstallerDownloadRemovesItsDirectory) {
  base::TempDir tmp;
  FakeHttpServer server(HttpReply("500 Internal Server Error", "oops"));
  InstallOptions o;
  o.temp_dir = tmp.path();
  EXPECT_THROW((void)InstallUpdate(base::Context::Background(), Install{"macos-pkg", "", ""},
                                   ArtifactFor("emberline.pkg", "package", server), "1.2.0", o,
                                   Recorder().Hooks(true)),
               base::Error);
  // The new directory made for the installer must go along with the failed download, not just the
  // file in it.
  EXPECT_THAT(Names(tmp.path()), IsEmpty());
}

// The whole road of an "archive" install: a signed feed names a release archive, Apply downloads and
// verifies it, takes the program out, swaps it in and asks the owner to restart into it.
TEST(ApplyTest, ArchiveInstallIsUpdatedInPlaceAndRestarted) {
  base::TempDir dir;
  const std::string target = dir.Join("emberline");
  WriteMode(target, "old program", 0750);
  WriteRelease(dir.Join("release"), Format::kTarGz, "new program");
  const std::string release = base::ReadFile(dir.Join("release"));
  fs::remove(dir.Join("release"));

  testing::FakeUpdateServer server;
  server.Set("/download/emberline_1.3.0_linux_amd64.tar.gz", 200, release);
  const TestSigner signer;
  // Digest and size come from the same bytes the server hands out, so the feed entry is
  // consistent. The size is spliced in without quotes because it is a number in the feed.
  server.Set(
      "/download/latest.json", 200,
      signer.Signed(R"({"version":"1.3.0","publishedAt":"2026-05-01T10:00:00Z","notes":"","page":"",)"
                    R"("artifacts":[{"kind":"archive","os":"linux","arch":"amd64",)"
                    R"("name":"emberline_1.3.0_linux_amd64.tar.gz","url":")" +
                    server.Url("/download/emberline_1.3.0_linux_amd64.tar.gz") + R"(","sha256":")" +
                    base::Sha256Hex(release) + R"(","size":)" + std::to_string(release.size()) + "}]}"));

  // Carries the path from the updater's install task to this thread. A promise accepts one value,
  // so a second restart request would throw.
  std::promise<std::string> restarted;
  Options o;
  // Lower than the feed's 1.3.0, so the check finds an update to offer.
  o.version = "1.2.0";
  o.feed_url = server.Url("/download/latest.json");
  o.public_key = signer.PublicKey();
  o.install = Install{"archive", target, target};
  o.restart = [&](const std::string& path) { restarted.set_value(path); };
  const std::shared_ptr<Updater> u = Updater::New(o);

  // A subscriber may be called once more after it cancels: what it writes outlives this test's frame.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> states;  // each state once, in the order first seen
    double progress = 0;
  };
  // The callback holds its own shared_ptr, which keeps the record alive for a late call.
  const auto seen = std::make_shared<Seen>();
  const apitypes::Cancel cancel = u->Subscribe([seen](const apitypes::UpdateStatus& st) {
    std::lock_guard lock(seen->mu);
    // Each progress report arrives as another "downloading" status, so equal states in a row are
    // collapsed into one.
    if (seen->states.empty() || seen->states.back() != st.state) seen->states.push_back(st.state);
    // Taken only while downloading, so that a status of a later state cannot overwrite the last
    // download progress.
    if (st.state == "downloading") seen->progress = st.progress;
  });
  // Apply needs the release that a check has found. The action is read directly afterwards, so
  // Check must have finished by the time it returns.
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status().action, "apply");
  u->Apply(base::Context::Background());

  // The future may be fetched after Apply has started the work: the promise keeps a value that was
  // set earlier.
  std::future<std::string> done = restarted.get_future();
  // Bounds the wait, since `get` would block for ever if the restart were never requested.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), target);
  EXPECT_EQ(base::ReadFile(target), "new program");
  EXPECT_EQ(ModeOf(target), 0750u);
  EXPECT_THAT(Names(dir.path()), ElementsAre("emberline"));
  const apitypes::UpdateStatus st = u->Status();
  // Once the restart is requested the state stays "installing"; there is no "ready" for an owner
  // that can restart.
  EXPECT_EQ(st.state, "installing");
  EXPECT_EQ(st.error, "");
  cancel();
  std::lock_guard lock(seen->mu);
  EXPECT_THAT(seen->states, ElementsAre("checking", "available", "downloading", "installing"));
  EXPECT_EQ(seen->progress, 1.0);
  u->Close();
}

}  // namespace
}  // namespace emberline::update
