// OpenH264: the download from a test HTTPS server on loopback (a bzip2 of a
// real ABI-8 library, pinned by digests the test computes), the status line,
// the environment switch, and the option rules seen through a fake library.
#include <bzlib.h>
#include <dlfcn.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crm/http.h"
#include "devcrm/certs.h"
#include "video/annexb.h"
#include "video/openh264.h"
#include "video/pictures.h"

namespace tendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const testKey = "test/amd64";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string compress(const std::string& in) {
  // Sized for bzip2's documented worst case, the input plus one percent plus 600 bytes, so data
  // that does not shrink still fits. The 1024 also covers the rounding down of the division.
  std::string out(in.size() + in.size() / 100 + 1024, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  // n goes in as the capacity of out and comes back as the compressed length, which the resize
  // below relies on. The C interface takes a non-const source although it only reads it, hence the
  // cast.
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()),
                                     9, 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

std::string tempDir() {
  // mkdtemp replaces the six X characters in place, so the template must be a writable string and
  // not a literal.
  std::string tmpl = (fs::temp_directory_path() / "oh264-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// fileSHA256 takes a path, so the bytes make a detour through a file in a folder of their own,
// which is removed before the digest is returned.
std::string hashOf(const std::string& bytes) {
  std::string dir = tempDir();
  writeAll(dir + "/x", bytes);
  std::string h = fileSHA256(dir + "/x");
  fs::remove_all(dir);
  return h;
}

// Sets an environment variable for one scope.
class envVar {
 public:
  // Keeps the pointer and does not copy the name, so the name must outlive the object. The
  // destructor removes the variable; it does not bring back a value from before.
  envVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~envVar() { unsetenv(name_); }

 private:
  const char* name_;
};

// One HTTPS file server on loopback with the devcrm test CA; it counts requests.
class fileServer {
 public:
  // The order matters: the route exists before the server listens, the port is bound before the
  // thread starts so that URL() can name it, and the constructor returns once the server runs. The
  // handler and the thread hold this, so the object must stay where it was built.
  explicit fileServer(const std::string& caDir) {
    auto ca = devcrm::EnsureTestCA(caDir);
    EXPECT_TRUE(ca.ok());
    caFile_ = ca->CAFile;
    srv_ = std::make_unique<httplib::SSLServer>(ca->ServerCert.c_str(), ca->ServerKey.c_str());
    srv_->Get("/lib.bz2", [this](const httplib::Request&, httplib::Response& res) {
      // Counted on a server thread while the test reads it, which is why the counter is atomic and
      // needs no lock.
      ++requests;
      // Status and body are read under one lock, so a reply cannot mix the values of two Serve
      // calls.
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/octet-stream");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return; without it the join would wait forever.
  ~fileServer() {
    srv_->stop();
    thread_.join();
  }
  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return fmt::format("https://127.0.0.1:{}", port_); }
  // Returns a function that owns a copy of the client, set up to accept the test CA, and does not
  // refer back to this server. An HTTP status such as 404 comes through as a normal reply; an
  // error means that no reply was received.
  FetchFunc Fetch() const {
    HTTPClient client(HTTPOptions{.Timeout = OpenH264DownloadTimeout, .CAFile = caFile_});
    return [client](const Context& ctx, const std::string& url, size_t maxBody) -> Result<FetchReply> {
      auto res = client.Get(ctx, url, maxBody);
      if (!res.ok()) return res.error();
      return FetchReply{res->Status, std::move(res->Body)};
    };
  }
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<httplib::SSLServer> srv_;
  std::string caFile_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

class OpenH264Fetch : public testing::Test {
 protected:
  void SetUp() override {
    lib = readAll(TENDRA_OPENH264_ABI8);
    // readAll gives an empty string for a file it cannot open, so this size check is what reports
    // a missing library before the other steps build on it.
    ASSERT_GT(lib.size(), 100000u) << "no ABI-8 library at " << TENDRA_OPENH264_ABI8 << ": run scripts/deps";
    bz2 = compress(lib);
    root = tempDir();
    // Two levels that do not exist yet: a fetch has to create both codecs and inner, and the first
    // test checks the mode of each.
    dir = root + "/codecs/inner";
    server = std::make_unique<fileServer>(root + "/ca");
    server->Serve(200, bz2);
    src.Fetch = server->Fetch();
    src.Base = server->URL();
    src.Key = testKey;
    // One row: the path on the server, the file name on disk, then the digest of the compressed
    // bytes and that of the unpacked library. Tests break one or the other through row().
    src.Table = codecTable{{testKey, {"/lib.bz2", "libopenh264-test.8.so", hashOf(bz2), hashOf(lib)}}};
    path = dir + "/libopenh264-test.8.so";
  }
  void TearDown() override {
    // The server goes first, so its thread has ended before the folder it was set up from is
    // deleted.
    server.reset();
    fs::remove_all(root);
  }
  codecBinary& row() { return (*src.Table)[testKey]; }

  std::string lib, bz2, root, dir, path;
  std::unique_ptr<fileServer> server;
  CodecSource src;
  Context ctx = Context::Background();
};

TEST_F(OpenH264Fetch, DownloadsChecksAndWritesTheLibrary) {
  EXPECT_EQ(OpenH264Status(src, dir), "not downloaded yet (fetched from Cisco on first use)");
  auto got = FetchOpenH264(ctx, src, dir);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, path);
  // Exactly one request, although the status was asked for before the fetch: reading the status
  // does not touch the network.
  EXPECT_EQ(server->requests, 1);
  EXPECT_EQ(readAll(path), lib);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  for (const std::string& d : {root + "/codecs", dir}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Both created folders must be
    // open to their owner alone, the parent as well as the last one.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(OpenH264Status(src, dir), "ready: libopenh264-test.8.so");

  // A verified file is used as it is: no second request.
  auto again = FetchOpenH264(ctx, src, dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(server->requests, 1);
}

// A file with the right name but the wrong content is neither accepted nor an obstacle: the status
// reports the mismatch, and the next fetch downloads once and replaces it.
TEST_F(OpenH264Fetch, AWrongFileIsReplaced) {
  fs::create_directories(dir);
  writeAll(path, "not the library");
  EXPECT_EQ(OpenH264Status(src, dir), "present but does not match the pinned hash (will be re-fetched)");
  auto got = FetchOpenH264(ctx, src, dir);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(server->requests, 1);
  EXPECT_EQ(readAll(path), lib);
  EXPECT_EQ(OpenH264Status(src, dir), "ready: libopenh264-test.8.so");
}

TEST_F(OpenH264Fetch, RefusalsLeaveNoLibrary) {
  // The body is 4096 bytes over the download cap, and its case pins the digest of the whole body.
  // The digest can therefore only mismatch if the client cut the body short; an uncut one would
  // get as far as unpacking.
  std::string big(MaxOpenH264Download + 4096, 'x');
  struct refusal {
    const char* what;
    int status;
    std::string body;
    std::string pinBZ2;  // empty: the real one
    std::string pinLib;
    std::string message;  // the whole text, or its start when it ends in ": "
  };
  // The cases follow the order of the checks: status, digest of the download, unpacking, digest of
  // the library. Each one passes the checks before its own; "not bzip2", for example, pins the
  // digest of its plain bytes so that it reaches the unpacking.
  const refusal cases[] = {
      {"404", 404, "gone", "", "", "download openh264 from Cisco: HTTP 404"},
      {"another file", 200, compress("something else"), "", "", "openh264 download does not match the pinned hash; not used"},
      {"cut at the cap", 200, big, hashOf(big), "", "openh264 download does not match the pinned hash; not used"},
      {"not bzip2", 200, "plain bytes", hashOf("plain bytes"), "", "unpack openh264: "},
      {"other library", 200, bz2, "", hashOf("another library"), "unpacked openh264 does not match the pinned hash; not used"},
  };
  // A copy, because the loop overwrites the row. Without it the wrong pin of one case would leak
  // into the next.
  const codecBinary pinned = row();
  for (const auto& c : cases) {
    server->Serve(c.status, c.body);
    row().SHA256BZ2 = c.pinBZ2.empty() ? pinned.SHA256BZ2 : c.pinBZ2;
    row().SHA256 = c.pinLib.empty() ? pinned.SHA256 : c.pinLib;
    auto got = FetchOpenH264(ctx, src, dir);
    ASSERT_FALSE(got.ok()) << c.what;
    // These messages end in text from a lower layer, so the test compares the start and asks for a
    // cause instead of fixing the wording.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.message)) << c.what << ": " << got.error().Message();
      EXPECT_TRUE(got.error().Cause()) << c.what;
    } else {
      EXPECT_EQ(got.error().Message(), c.message) << c.what;
    }
    // Checked after every case: whichever step refuses, nothing may stand under the final name,
    // where a later run would look for the library.
    EXPECT_FALSE(fs::exists(path)) << c.what;
  }
}

TEST_F(OpenH264Fetch, ATransportFailureKeepsItsCause) {
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
  // status to report.
  src.Base = "https://127.0.0.1:1";
  auto got = FetchOpenH264(ctx, src, dir);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("download openh264 from Cisco: GET https://127.0.0.1:1/lib.bz2: "))
      << got.error().Message();
  EXPECT_TRUE(got.error().Cause());
}

TEST_F(OpenH264Fetch, NoRowNoFolder) {
  // A copy with another key, so src keeps its valid row for the second half of the test.
  CodecSource other = src;
  other.Key = "plan9/mips";
  auto noRow = FetchOpenH264(ctx, other, dir);
  ASSERT_FALSE(noRow.ok());
  EXPECT_EQ(noRow.error().Message(), "no openh264 build for plan9/mips");
  EXPECT_EQ(OpenH264Status(other, dir), "not available for this platform");
  auto noDir = FetchOpenH264(ctx, src, "");
  ASSERT_FALSE(noDir.ok());
  EXPECT_EQ(noDir.error().Message(), "no codec folder");
  EXPECT_EQ(OpenH264Status(src, ""), "not available for this platform");
  // Both refusals come before any network use, although the server was ready to answer.
  EXPECT_EQ(server->requests, 0);
}

TEST_F(OpenH264Fetch, OnlyOneTurnsItOff) {
  // Puts a verified library in place first. The loop then shows that the switch wins over a file
  // that is ready, and that the other values use that file without a new request.
  ASSERT_TRUE(FetchOpenH264(ctx, src, dir).ok());
  struct switchCase {
    const char* value;
    bool off;
  };
  for (auto c : {switchCase{"1", true}, switchCase{"true", false}, switchCase{"0", false}, switchCase{"", false}}) {
    // Lives for one pass, so each value is removed before the next one is set.
    envVar env(kNoOpenH264Env, c.value);
    auto got = FetchOpenH264(ctx, src, dir);
    EXPECT_EQ(!got.ok(), c.off) << c.value;
    if (c.off) {
      EXPECT_EQ(got.error().Message(), "openh264 download turned off on this computer");
      EXPECT_EQ(OpenH264Status(src, dir), "turned off on this computer (VELTO_REMOTE_NO_OPENH264=1)");
    } else {
      EXPECT_EQ(OpenH264Status(src, dir), "ready: libopenh264-test.8.so") << c.value;
    }
  }
  EXPECT_EQ(server->requests, 1);
}

// The loader's first result stands for the life of the process: a 404 is
// not asked again.
TEST_F(OpenH264Fetch, AFailedLoadStands) {
  server->Serve(404, "gone");
  openH264Loader loader;
  for (int i = 0; i < 3; ++i) {
    auto got = loader.Load(ctx, src, dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "download openh264 from Cisco: HTTP 404");
  }
  // From here a new attempt would succeed. That Load still fails, with the count at one after four
  // calls, shows that the stored result was returned.
  server->Serve(200, bz2);
  EXPECT_FALSE(loader.Load(ctx, src, dir).ok());
  EXPECT_EQ(server->requests, 1);
}

// From the served file to an IDR frame: the library runs only after both
// digests matched, and the ABI-8 records are read right.
TEST_F(OpenH264Fetch, TheServedLibraryEncodes) {
  openH264Loader loader;
  auto loaded = loader.Load(ctx, src, dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The same pointer twice: the second Load hands out the library already opened and does not open
  // it again.
  EXPECT_EQ(loader.Load(ctx, src, dir)->get(), loaded->get());
  auto enc = newOpenH264(*loaded, VideoConfig{.Width = 256, .Height = 144, .FPS = 30, .Kbps = 1000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  auto out = (*enc)->Encode(testpic::Desktop(256, 144), VideoParams{.Key = true, .FPS = 30, .Kbps = 1000});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Key);
  auto types = nalTypes(out->Data);
  ASSERT_GE(types.size(), 3u);
  // A decoder needs both parameter sets before the slice that refers to them, so their place at
  // the front matters as much as their presence.
  EXPECT_EQ(types[0], kNALSPS);
  EXPECT_EQ(types[1], kNALPPS);
  EXPECT_EQ(types.back(), kNALIDR);
  // The units fill the frame exactly: the lengths were read from the right places.
  size_t units = 0;
  for (auto u : splitAnnexB(out->Data)) units += u.size();
  // Each unit is preceded by a start code of four bytes. Units of 10, 4 and 500 bytes, for
  // example, must come from 526 bytes of data: 514 plus 3 times 4. A layer length read from the
  // wrong offset would break this sum.
  EXPECT_EQ(units + 4 * types.size(), out->Data.size());
  (*enc)->Close();
  EXPECT_EQ(server->requests, 1);
}

TEST(OpenH264Library, LoaderErrors) {
  auto missing = openH264Library("/nonexistent/libopenh264.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("load openh264: ")) << missing.error().Message();
  EXPECT_TRUE(missing.error().Cause());
}

TEST(OpenH264Table, TheProductsRowAndHost) {
  EXPECT_EQ(BuildKey(), "linux/amd64");
  EXPECT_EQ(std::string(OpenH264Host), "https://ciscobinary.openh264.org");
  const auto& t = DefaultCodecTable();
  ASSERT_TRUE(t.contains("linux/amd64"));
  EXPECT_EQ(t.at("linux/amd64").URL, "/libopenh264-2.7.0-linux64.8.so.bz2");
  EXPECT_EQ(t.at("linux/amd64").File, "libopenh264-2.7.0-linux64.8.so");
  EXPECT_FALSE(t.contains("windows/386"));  // no published digests known
  // Holds for every row, including ones added later: a SHA-256 digest is 32 bytes, so 64 hex
  // digits, and they must be lower case.
  for (const auto& [key, row] : t) {
    for (const auto* d : {&row.SHA256BZ2, &row.SHA256}) {
      EXPECT_EQ(d->size(), 64u) << key;
      EXPECT_EQ(d->find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    }
  }
}

// The fake library records its calls; these are the rules for what is sent.
class OpenH264Options : public testing::Test {
 protected:
  void SetUp() override {
    auto l = openH264Library(TENDRA_FAKE_OPENH264);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    lib = *l;
    // RTLD_NOLOAD returns a handle to the copy that openH264Library has just loaded, or null if
    // there is none. The hooks below thus act on the same instance that the encoder calls.
    void* h = dlopen(TENDRA_FAKE_OPENH264, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    take = reinterpret_cast<const char* (*)()>(dlsym(h, "fakeTakeCalls"));
    set = reinterpret_cast<void (*)(int, int, int, int, int)>(dlsym(h, "fakeSet"));
    ASSERT_TRUE(take && set);
    set(0, 0, 0, -1, -1);
    // The fake keeps its state between tests in one process. Taking the record also clears it, so
    // this drops whatever an earlier test left behind.
    take();
  }
  // Records a failed opening and returns null, so callers have to assert the pointer before they
  // use it.
  std::unique_ptr<VideoEncoder> open(VideoConfig c) {
    auto enc = newOpenH264(lib, c);
    EXPECT_TRUE(enc.ok()) << enc.error().Message();
    return enc.ok() ? std::move(*enc) : nullptr;
  }
  std::string calls() { return take(); }

  std::shared_ptr<const h264lib> lib;
  const char* (*take)() = nullptr;
  // The return codes are passed on as the library's own, with 0 for success. A layers value of -1
  // asks for a normal frame, which is why the test for negative counts uses -2.
  void (*set)(int createRc, int initRc, int encodeRc, int frameType, int layers) = nullptr;
  RGBAImage pic = testpic::Filled(32, 16, 10, 200, 30);
};

TEST_F(OpenH264Options, OpeningClampsRateAndFrameRate) {
  struct openCase {
    int kbps, fps;
    const char* init;
  };
  // Rates are held between 100 and 20000 kbps and sent in bits per second: 50 becomes 100000 and
  // 30000 becomes 20000000. The frame rate is held between 1 and 30, so 60 becomes 30 and 0
  // becomes 1.
  for (auto c : {openCase{3000, 15, "bitrate=3000000 rc=1 fps=15"}, openCase{50, 60, "bitrate=100000 rc=1 fps=30"},
                 openCase{30000, 0, "bitrate=20000000 rc=1 fps=1"}}) {
    // Odd on purpose: 33 x 17 must reach the library as 32 x 16.
    auto enc = open(VideoConfig{.Width = 33, .Height = 17, .FPS = c.fps, .Kbps = c.kbps});
    ASSERT_TRUE(enc);
    EXPECT_EQ(calls(), fmt::format("WelsCreateSVCEncoder\nSetOption 25 0\nInitialize usage=1 size=32x16 {}\n"
                                   "SetOption 1 0\n",
                                   c.init));
    enc->Close();
    EXPECT_EQ(calls(), "Uninitialize\nWelsDestroySVCEncoder\n");
    // A second Close must make no calls, or the library would be asked to destroy the same encoder
    // twice.
    enc->Close();
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(OpenH264Options, OnlyChangedOptionsAreSent) {
  auto enc = open(VideoConfig{.Width = 32, .Height = 16, .FPS = 15, .Kbps = 3000});
  ASSERT_TRUE(enc);
  calls();
  struct step {
    VideoParams p;
    const char* sent;  // before EncodeFrame
  };
  // One encoder runs through all steps, so each expectation depends on the steps before it and the
  // order cannot be changed. The maximum sent with a new rate is one and a half times that rate:
  // 100000 goes with 150000. A rate or frame rate of 0 keeps the current value, and the last
  // step's 30 sends nothing because 60 was already limited to 30.
  const step steps[] = {
      {{.FPS = 15, .Kbps = 3000}, "SetOption 9 false\n"},  // the first frame always sets frame skipping
      {{.FPS = 15, .Kbps = 3000}, ""},
      {{.FPS = 15, .Kbps = 3000, .Congested = true}, "SetOption 9 true\n"},
      {{.FPS = 15, .Kbps = 3000, .Congested = true}, ""},
      {{.FPS = 15, .Kbps = 50}, "SetOption 5 4/100000\nSetOption 6 4/150000\nSetOption 9 false\n"},
      {{.FPS = 15, .Kbps = 30000}, "SetOption 5 4/20000000\nSetOption 6 4/30000000\n"},
      {{.FPS = 15, .Kbps = 40000}, ""},  // still 20000 after the limit
      {{.FPS = 60, .Kbps = 0}, "SetOption 4 30\n"},
      {{.FPS = 0, .Kbps = 0}, ""},
      {{.Key = true, .FPS = 30}, "ForceIntraFrame true -1\n"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto out = enc->Encode(pic, steps[i].p);
    ASSERT_TRUE(out.ok()) << i;
    std::string got = calls();
    auto at = got.find("EncodeFrame");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_EQ(got.substr(0, at), steps[i].sent) << "step " << i;
  }
}

TEST_F(OpenH264Options, SourcePictureAndTimestamps) {
  auto enc = open(VideoConfig{.Width = 32, .Height = 16, .FPS = 15, .Kbps = 1000});
  ASSERT_TRUE(enc);
  calls();
  std::string frames;
  // With whole-number division the steps are 66, 66, 33 and 1000 ms, which add up to the stamps
  // 66, 132, 165 and 1165. The sum continues when the rate changes, so the stamps keep rising.
  for (int fps : {15, 15, 30, 1}) {
    ASSERT_TRUE(enc->Encode(pic, VideoParams{.FPS = fps}).ok());
    std::string got = calls();
    frames += got.substr(got.find("EncodeFrame"));
  }
  // 1000 / fps milliseconds are added before each frame; below 2 fps, 1000.
  EXPECT_EQ(frames,
            "EncodeFrame format=23 size=32x16 strides=32,16,16,0 ts=66\n"
            "EncodeFrame format=23 size=32x16 strides=32,16,16,0 ts=132\n"
            "EncodeFrame format=23 size=32x16 strides=32,16,16,0 ts=165\n"
            "EncodeFrame format=23 size=32x16 strides=32,16,16,0 ts=1165\n");
}

TEST_F(OpenH264Options, OutputsOfTheLibrary) {
  struct outCase {
    const char* what;
    int encodeRc, frameType, layers;
    std::string err;  // empty: no error
    bool bytes, key;
  };
  // Types 1 and 2 both count as key frames. A skipped frame and a frame without layers are
  // successes with no data, while an impossible layer count or a failing call is an error.
  const outCase cases[] = {
      {"IDR", 0, 1, -1, "", true, true},
      {"I", 0, 2, -1, "", true, true},
      {"P", 0, 3, -1, "", true, false},
      {"skipped", 0, 4, -1, "", false, false},
      {"no layers", 0, 3, 0, "", false, false},
      {"too many layers", 0, 3, 129, "openh264: 129 layers", false, false},
      {"negative layers", 0, 3, -2, "openh264: -2 layers", false, false},
      {"failure", -7, 3, -1, "openh264 EncodeFrame: -7", false, false},
  };
  for (const auto& c : cases) {
    auto enc = open(VideoConfig{.Width = 32, .Height = 16, .FPS = 15, .Kbps = 1000});
    ASSERT_TRUE(enc);
    set(0, 0, c.encodeRc, c.frameType, c.layers);
    auto out = enc->Encode(pic, VideoParams{.FPS = 15});
    if (!c.err.empty()) {
      ASSERT_FALSE(out.ok()) << c.what;
      EXPECT_EQ(out.error().Message(), c.err) << c.what;
    } else {
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().Message();
      // Empty data without an error means that there is nothing to send for this picture, so
      // callers must check for it.
      EXPECT_EQ(!out->Data.empty(), c.bytes) << c.what;
      EXPECT_EQ(out->Key, c.key) << c.what;
    }
    set(0, 0, 0, -1, -1);
  }
  // The IDR's layers are joined: parameter sets first, then the slice.
  auto enc = open(VideoConfig{.Width = 32, .Height = 16, .FPS = 15, .Kbps = 1000});
  ASSERT_TRUE(enc);
  auto out = enc->Encode(pic, VideoParams{.Key = true, .FPS = 15});
  ASSERT_TRUE(out.ok());
  // The NAL types of H.264: 7 and 8 are the sequence and picture parameter sets, 5 is the IDR
  // slice.
  EXPECT_EQ(nalTypes(out->Data), (std::vector<uint8_t>{7, 8, 5}));
}

TEST_F(OpenH264Options, OpeningFailures) {
  set(-3, 0, 0, -1, -1);
  auto created = newOpenH264(lib, VideoConfig{.Width = 32, .Height = 16, .FPS = 15, .Kbps = 1000});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(), "WelsCreateSVCEncoder: -3");
  // Drops the calls of the first failure, so the check at the end sees those of the second one
  // alone.
  calls();
  set(0, 5, 0, -1, -1);
  auto init = newOpenH264(lib, VideoConfig{.Width = 32, .Height = 16, .FPS = 15, .Kbps = 1000});
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().Message(), "openh264 Initialize: 5");
  std::string got = calls();
  // The encoder exists by the time Initialize fails, so it has to be destroyed on this path too or
  // it would leak.
  EXPECT_TRUE(got.ends_with("WelsDestroySVCEncoder\n")) << got;
}

}  // namespace
}  // namespace tendra
