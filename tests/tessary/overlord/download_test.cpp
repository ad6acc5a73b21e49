#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "common/digest/md5.h"
#include "common/platform/files.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tessary/overlord/store.h"

namespace corvantis::tessary::overlord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using testsupport::WriteFile;

std::string md5Of(std::string_view data) {
  digest::Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(FileMd5Test, KnownDigestsAndTheTraceLine) {
  TempDir tmp;
  struct Case {
    std::string content, md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp.File("f"), c.content);
    LogCapture logs;
    auto got = fileMd5(tmp.File("f"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.md5);
    EXPECT_EQ(logs.Messages("TRACE"),
              std::vector<std::string>{"MD5 hash of " + tmp.File("f") + " = " + c.md5});
  }
  LogCapture logs;
  auto missing = fileMd5(tmp.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + tmp.File("missing") + ": no such file or directory");
  EXPECT_TRUE(logs.Lines().empty());
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : tracker(10, 2, 2.0f, 300ms, 1200ms), store(tmp.str(), tracker) {
    std::mt19937 gen(7);
    archive.resize(1 << 20);
    for (char& c : archive) c = static_cast<char>(gen());
    loc = ModuleLocation{.Url = server.Url() + "/m.tgz", .Hash = md5Of(archive), .Version = "1.0"};
    tgz = *store.modTgz("mod", "1.0");
  }
  void serveArchive() {
    server.Handle("/m.tgz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
  }

  TempDir tmp;
  timeout::Tracker tracker;
  Store store;
  // What the handlers read lives longer than the server, whose destruction ends its threads.
  std::string archive;
  std::atomic<bool> available = false;
  TestHttpServer server;
  ModuleLocation loc;
  std::string tgz;
};

TEST_F(DownloadTest, FetchesIntoTheStoreAndVerifies) {
  serveArchive();
  LogCapture logs;
  ASSERT_TRUE(store.downloadModule("mod", loc));
  EXPECT_EQ(ReadFile(tgz), archive);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].target, "/m.tgz");
  EXPECT_EQ(logs.Messages("DEBUG"), std::vector<std::string>{"Module Download Timeout mod 300ms"});
  EXPECT_EQ(logs.Messages("INFO"), std::vector<std::string>{"Downloaded module mod to " + tgz});
  EXPECT_TRUE(logs.Messages("ERROR").empty());
  EXPECT_EQ(tracker.Size(), 1);
  EXPECT_EQ(fs::status(fs::path(tgz).parent_path()).permissions(), fs::perms(0755));
}

TEST_F(DownloadTest, ReusesAGoodArchiveWithoutARequest) {
  serveArchive();
  fs::create_directories(fs::path(tgz).parent_path());
  WriteFile(tgz, archive);
  for (const std::string& hash : {loc.Hash, upper(loc.Hash)}) {
    ModuleLocation l = loc;
    l.Hash = hash;
    LogCapture logs;
    ASSERT_TRUE(store.downloadModule("mod", l)) << hash;
    EXPECT_EQ(logs.Messages(), std::vector<std::string>{"MD5 hash of " + tgz + " = " + loc.Hash});
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(tracker.Size(), 0);
}

TEST_F(DownloadTest, ReplacesOtherContent) {
  serveArchive();
  fs::create_directories(fs::path(tgz).parent_path());
  WriteFile(tgz, std::string(3 << 20, 'o'));
  ASSERT_TRUE(store.downloadModule("mod", loc));
  EXPECT_EQ(ReadFile(tgz), archive);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A status other than 2xx says the archive is not there: a clear error, and nothing is kept.
TEST_F(DownloadTest, AnErrorStatusIsAClearErrorAndLeavesNoArchive) {
  server.Handle("/m.tgz", [this](const httplib::Request&, httplib::Response& res) {
    if (available) {
      res.set_content(archive, "application/octet-stream");
    } else {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
    }
  });
  LogCapture logs;
  auto st = store.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrorKind::kChecksum));
  EXPECT_EQ(st.error().text(), "Unexpected status code on module download: 404 Not Found");
  EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{"Failed to get module URL mod " + loc.Url +
                                                             " Unexpected status code on module download: "
                                                             "404 Not Found"});
  EXPECT_FALSE(fs::exists(tgz));
  EXPECT_EQ(tracker.Size(), 0);

  available = true;
  ASSERT_TRUE(store.downloadModule("mod", loc));
  EXPECT_EQ(ReadFile(tgz), archive);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(DownloadTest, FollowsARedirectToTheArchive) {
  server.Handle("/m.tgz", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/store/m-1.0.tgz");
  });
  server.Handle("/store/m-1.0.tgz", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  LogCapture logs;
  ASSERT_TRUE(store.downloadModule("mod", loc));
  EXPECT_EQ(ReadFile(tgz), archive);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/store/m-1.0.tgz");
  EXPECT_TRUE(logs.Messages("ERROR").empty());
  EXPECT_EQ(tracker.Size(), 1);
}

TEST_F(DownloadTest, ARedirectLoopIsAClearError) {
  server.Handle("/m.tgz", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/m.tgz");
  });
  LogCapture logs;
  auto st = store.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "GET " + loc.Url + ": stopped after 10 redirects");
  EXPECT_EQ(logs.Messages("ERROR"),
            std::vector<std::string>{"Failed to get module URL mod " + loc.Url + " " + st.error().text()});
  EXPECT_EQ(server.Requests().size(), 11u);
  EXPECT_EQ(tracker.Size(), 0);
}

TEST_F(DownloadTest, AnEmptyHashNeverMatches) {
  serveArchive();
  ModuleLocation l = loc;
  l.Hash = "";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto st = store.downloadModule("mod", l);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Checksum Mismatch. Expected , but got " + loc.Hash);
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(attempt));
  }
}

TEST_F(DownloadTest, ATimeOutBeforeTheHeadersCountsWithTheTracker) {
  server.Handle("/m.tgz", [this](const httplib::Request&, httplib::Response&) { server.Stall(); });
  LogCapture logs;
  auto st = store.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(logs.Messages("ERROR"),
            std::vector<std::string>{"Timeout during module download mod . Increasing timeout"});
  EXPECT_EQ(tracker.Timeout(), 600ms);
  EXPECT_EQ(tracker.Size(), 0);
}

TEST_F(DownloadTest, ATimeOutDuringTheBodyIsNotCounted) {
  server.Handle("/m.tgz", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(archive.size(), "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(archive.data(), 1000);
                               server.Stall();
                               return false;
                             });
  });
  LogCapture logs;
  auto st = store.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(logs.Messages("ERROR"),
            std::vector<std::string>{"Failed to copy module bytes mod " + st.error().text()});
  EXPECT_EQ(tracker.Timeout(), 300ms);
  EXPECT_EQ(tracker.Size(), 0);
  EXPECT_EQ(ReadFile(tgz), archive.substr(0, 1000));
}

// A download stops where it passes the store's bound, whatever the server announced.
TEST_F(DownloadTest, AnArchiveBeyondTheBoundIsRefused) {
  serveArchive();
  Store bounded(tmp.str(), tracker, archive.size() - 1);
  LogCapture logs;
  auto st = bounded.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kTooLarge));
  EXPECT_EQ(st.error().text(), "GET " + loc.Url + ": the response body is larger than 1048575 bytes");
  EXPECT_EQ(logs.Messages("ERROR"),
            std::vector<std::string>{"Failed to copy module bytes mod " + st.error().text()});
  Store exact(tmp.str(), tracker, archive.size());
  EXPECT_TRUE(exact.downloadModule("mod", loc));
  EXPECT_EQ(ReadFile(tgz), archive);
}

// A download called off while the body comes fails as cancelled at once, logs no error and keeps no part
// of the archive.
TEST_F(DownloadTest, ACancelledDownloadKeepsNothing) {
  testsupport::RawHttpServer holding("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                         "\r\n\r\n" + archive.substr(0, 1000),
                                     /*hold=*/true);
  ModuleLocation l = loc;
  l.Url = holding.Url() + "/m.tgz";
  sync::Signal cancel;
  std::thread stopper([&] {
    EXPECT_TRUE(holding.WaitForAnswers(1, 5s));
    cancel.Raise();
  });
  LogCapture logs;
  auto st = store.downloadModule("mod", l, &cancel);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE(logs.Messages("ERROR").empty());
  EXPECT_FALSE(fs::exists(tgz));
  EXPECT_EQ(tracker.Size(), 0);
}

TEST_F(DownloadTest, OtherRequestFailures) {
  std::string url;
  {
    TestHttpServer gone;
    url = gone.Url() + "/m.tgz";
  }
  ModuleLocation l = loc;
  l.Url = url;
  LogCapture logs;
  auto st = store.downloadModule("mod", l);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(logs.Messages("ERROR"),
            std::vector<std::string>{"Failed to get module URL mod " + url + " " + st.error().text()});
  EXPECT_EQ(tracker.Timeout(), 300ms);
}

TEST_F(DownloadTest, AnUnreadableArchiveIsNotReplaced) {
  serveArchive();
  fs::create_directories(tgz);
  LogCapture logs;
  auto st = store.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + tgz + ": is a directory");
  EXPECT_EQ(logs.Messages("DEBUG"),
            std::vector<std::string>{"Error calculating md5 of " + tgz + " " + st.error().text()});
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadTest, TheVersionDirectoryCannotBeMade) {
  serveArchive();
  WriteFile(tmp.File("modules"), "a file where the store's directory belongs");
  LogCapture logs;
  auto st = store.downloadModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + tmp.File("modules") + ": not a directory");
  EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{"Can't create dir to save module in mod " + tgz +
                                                             " " + st.error().text()});
  EXPECT_TRUE(server.Requests().empty());
}

// A proxy the transport cannot use is quoted in its error, password and all: never in a log line.
TEST_F(DownloadTest, AMalformedProxyPasswordReachesNoLogLine) {
  serveArchive();
  testsupport::ScopedEnv proxy("HTTP_PROXY", "http://user:Hunter2pw@127.0.0.1:99999");
  testsupport::ScopedEnv noExceptions1("NO_PROXY", nullptr);
  testsupport::ScopedEnv noExceptions2("no_proxy", nullptr);
  ModuleLocation l = loc;
  // Not loopback to the proxy decision, yet never sent to a resolver.
  l.Url = "http://downloads.localhost:" + std::to_string(server.Port()) + "/m.tgz";
  LogCapture logs;
  auto st = store.downloadModule("mod", l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "GET " + l.Url + ": Unsupported proxy syntax in 'http://user:********@127.0.0.1:99999'");
  EXPECT_EQ(logs.Messages("ERROR"),
            std::vector<std::string>{"Failed to get module URL mod " + l.Url + " " + st.error().text()});
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.raw.find("Hunter2pw"), std::string::npos) << line.raw;
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace corvantis::tessary::overlord
