// The model cache: where it lives, when files are fetched, and how fetched
// and present files are checked. Fetches go to a local HTTPS server (python3
// with a throw-away certificate made by the openssl tool) that answers every
// "/resolve/main/" address with a redirect to the file it serves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "download/hub.hpp"
#include "download/sha256.hpp"
#include "env_guard.hpp"
#include "vantu/inference/model_files.hpp"
#include "weights_test_files.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;
using test_env::EnvGuard;
using weights_test::TempDir;
using weights_test::write_bytes;

// Reads the file as raw bytes. One that can't be opened gives an empty string, not an error, so
// tests that care must compare the content.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lets a test derive the expected digest from the very text it serves or writes, instead of
// holding a literal.
std::string sha256_of(std::string_view text) {
    hub::Sha256 digest;
    digest.update(text.data(), text.size());
    return digest.hex_digest();
}

TEST(ModelCacheDir, FollowsTheCacheVariableThenHome) {
    // The guard puts both variables back when the test ends, also when an ASSERT returns early.
    EnvGuard env;
    env.set("QUARVEL_MODEL_CACHE", "/srv/models");
    env.set("HOME", "/home/u");
    // The cache variable wins over HOME and is taken as the directory itself; only under HOME is
    // .quarvel/models added.
    EXPECT_EQ(model_cache_dir().value(), fs::path("/srv/models"));

    env.set("QUARVEL_MODEL_CACHE", "/srv/\xff");  // not UTF-8: counts as unset
    EXPECT_EQ(model_cache_dir().value(), fs::path("/home/u/.quarvel/models"));

    env.set("QUARVEL_MODEL_CACHE", nullptr);
    env.set("HOME", nullptr);
    const auto none = model_cache_dir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(),
              "Model not found: unable to determine cache directory; HOME and QUARVEL_MODEL_CACHE are unset");
    // The missing directory must reach callers of load_bert_model under the same error kind.
    const auto load = load_bert_model("bge-small-en-v1.5");
    ASSERT_FALSE(load);
    EXPECT_TRUE(load.error().is<InferenceError::ModelNotFound>());
}

// Nothing may be fetched through this access: its address doesn't resolve.
hub::HubAccess unreachable_hub(std::optional<ModelChecksums> sums = std::nullopt) {
    // The lookup ignores the model name and gives the same answer for each model; nullopt stands
    // for a model without digests. It captures sums by value because the returned access outlives
    // this call.
    return {"https://hub.invalid", std::nullopt, [sums](std::string_view) { return sums; }};
}

TEST(EnsureModelFiles, RefusesNamesOutsideTheBertFamily) {
    TempDir root;
    // Among these are the lower-case spelling of an id that is accepted as BAAI/bge-small-en-v1.5
    // and a name cut short, so names must match exactly.
    for (const char* name : {"qwen3-embedding-0.6b", "Qwen/Qwen3-Embedding-0.6B", "baai/bge-small-en-v1.5",
                             "text-embedding-3-small", "bge-small"}) {
        // This call uses the default hub rather than a test server, so the name has to be refused
        // before anything is fetched. The error repeats the name as it was given.
        const auto dir = ensure_model_files(name, root.path());
        ASSERT_FALSE(dir) << name;
        EXPECT_EQ(dir.error(), InferenceError(InferenceError::UnsupportedModel{name}));
    }
}

TEST(EnsureModelFiles, UsesAPresentDirectoryAsItIs) {
    TempDir root;
    // The model id maps to the canonical directory; either tokenizer file makes
    // the directory complete, and nothing is verified.
    fs::create_directories(root / "bge-small-en-v1.5");
    write_bytes(root / "bge-small-en-v1.5" / "model.safetensors", "not checked");
    write_bytes(root / "bge-small-en-v1.5" / "tokenizer.json", "{}");
    // The access has no digests and an address that can't be reached, so success shows that
    // neither was needed.
    const auto dir = hub::ensure_model_files(unreachable_hub(), "BAAI/bge-small-en-v1.5", root.path());
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(*dir, root / "bge-small-en-v1.5");
    EXPECT_EQ(read_text(*dir / "model.safetensors"), "not checked");
}

TEST(EnsureModelFiles, FetchesNothingForAModelWithoutDigests) {
    TempDir root;
    const auto dir = hub::ensure_model_files(unreachable_hub(), "all-minilm-l6-v2", root.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().to_string(),
              "Download failed: No checksum available for model 'all-minilm-l6-v2' model.safetensors. Cannot verify "
              "integrity. Add the SHA-256 hash to expected_checksums().");
    // Not even the model's directory may appear: the digests are looked up before anything is
    // created or fetched.
    EXPECT_TRUE(fs::is_empty(root.path()));
}

// The built-in table must hold exactly the digests of the published files, as
// gathered in the project's shared digest list.
TEST(ExpectedChecksums, MatchTheSharedDigestList) {
    const fs::path list = fs::path(VANTU_SOURCE_DIR) / ".." / "shared" / "data" / "model-file-digests.tsv";
    // The list lies outside this source directory, so a checkout without it skips the test instead
    // of failing.
    if (!fs::exists(list)) GTEST_SKIP() << "no digest list at " << list;
    std::ifstream in(list);
    std::string line;
    std::map<std::string, std::map<std::string, std::string>> listed;  // model id -> file -> digest
    while (std::getline(in, line)) {
        // Blank lines, remarks and the heading line, which starts with the column name model_id,
        // hold no digest.
        if (line.empty() || line[0] == '#' || line.starts_with("model_id\t")) continue;
        std::istringstream fields(line);
        std::string id, file, digest;
        std::getline(fields, id, '\t');
        std::getline(fields, file, '\t');
        // Reading up to the next tab leaves out any further columns after the digest.
        std::getline(fields, digest, '\t');
        listed[id][file] = digest;
    }
    // Each short name, as expected_checksums takes it, stands beside the hub id that the list
    // uses. The sizes must match, so a model added to the list needs a row here too.
    const std::pair<const char*, const char*> models[] = {
        {"bge-small-en-v1.5", "BAAI/bge-small-en-v1.5"},
        {"bge-base-en-v1.5", "BAAI/bge-base-en-v1.5"},
        {"bge-large-en-v1.5", "BAAI/bge-large-en-v1.5"},
        {"multilingual-e5-small", "intfloat/multilingual-e5-small"},
        {"multilingual-e5-base", "intfloat/multilingual-e5-base"},
        {"all-minilm-l6-v2", "sentence-transformers/all-MiniLM-L6-v2"},
        {"paraphrase-multilingual-minilm-l12-v2", "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"},
    };
    ASSERT_EQ(listed.size(), std::size(models));
    for (const auto& [name, id] : models) {
        const auto sums = expected_checksums(name);
        ASSERT_TRUE(sums) << name;
        const auto& files = listed.at(id);
        ASSERT_EQ(files.size(), 2u) << id;
        EXPECT_EQ(sums->weights, files.at("model.safetensors")) << name;
        // Two files per model means the weights and one tokenizer file, either tokenizer.json or
        // vocab.txt. If neither is listed, at throws and the test fails.
        const bool json = files.contains("tokenizer.json");
        EXPECT_EQ(sums->tokenizer, files.at(json ? "tokenizer.json" : "vocab.txt")) << name;
    }
    EXPECT_FALSE(expected_checksums("qwen3-embedding-0.6b"));
}

TEST(ModelHubUrl, IsASettingWithThePublicHubAsDefault) {
    EnvGuard env;
    // The variable is changed several times within one process, so each call must read it anew
    // instead of keeping the first answer.
    env.set("QUARVEL_MODEL_HUB", nullptr);
    EXPECT_EQ(model_hub_url(), "https://huggingface.co");
    // An empty value counts as unset.
    env.set("QUARVEL_MODEL_HUB", "");
    EXPECT_EQ(model_hub_url(), "https://huggingface.co");
    // The closing slash is dropped, so that a path starting with a slash can be appended without
    // doubling it.
    env.set("QUARVEL_MODEL_HUB", "https://mirror.example/hub/");
    EXPECT_EQ(model_hub_url(), "https://mirror.example/hub");
    EXPECT_EQ(hub::default_hub_access().base_url, "https://mirror.example/hub");
}

TEST(VerifyFileSha256, ComparesLowerCaseHexAndRemovesAMismatch) {
    TempDir dir;
    const auto path = dir / "vocab.txt";
    const std::string digest = sha256_of("hello\n");
    write_bytes(path, "hello\n");
    EXPECT_TRUE(verify_file_sha256(path, digest));
    EXPECT_TRUE(fs::exists(path));

    // The right digest in capitals must fail: the characters are compared as they are, and the
    // caller has to pass lower case.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto bad = verify_file_sha256(path, upper);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Checksum mismatch for " + path.string() + ": expected " + upper + ", got " + digest);
    EXPECT_FALSE(fs::exists(path));

    // The mismatch above has removed the file, so the same path now serves as the missing one.
    // This must be an Io error, not a checksum error, and these steps can't change places.
    const auto missing = verify_file_sha256(path, digest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<InferenceError::Io>());
}

// Takes the certificate, key, file root and log paths. Each request is logged as its path and user
// agent before it is answered. A /resolve/main/ address is redirected to the same path under
// /files/, which gives the file or a 404. A body that starts with CUT is announced as 1000 bytes
// longer than it is and the connection then closed, like a broken transfer. Port 0 lets the system
// pick a free port, which is printed as the only output.
constexpr const char* kServerScript = R"PY(
import http.server, os, ssl, sys
cert, key, root, log = sys.argv[1:5]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + " " + self.headers.get("User-Agent", "") + "\n")
        if "/resolve/main/" in self.path and not self.path.startswith("/files/"):
            self.send_response(302)
            self.send_header("Location", "/files" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, self.path[len("/files/"):]) if self.path.startswith("/files/") else ""
        if not path or not os.path.isfile(path):
            self.send_error(404)
            return
        body = open(path, "rb").read()
        cut = body.startswith(b"CUT")
        self.send_response(200)
        self.send_header("Content-Length", str(len(body) + (1000 if cut else 0)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if cut:
            self.close_connection = True
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// A local HTTPS server over a folder of files, laid out as "<model id>/<file>".
class LocalHub {
public:
    // Makes the certificate, starts the server and waits for its port. If a tool is missing or a
    // step fails, port_ stays 0 and running() says so.
    LocalHub() {
        if (std::system("command -v python3 >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) return;
        const std::string make_cert =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
        if (std::system(make_cert.c_str()) != 0) return;
        write_bytes(dir_ / "server.py", kServerScript);
        fs::create_directories(dir_ / "files");
        // The pipe brings the port number from the server's standard output to this process.
        int out[2];
        if (::pipe(out) != 0) return;
        // If fork fails, pid_ is -1: no child runs, the read below finds the end of the pipe at
        // once, and the destructor has nothing to stop.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // The strings are named so that the pointers from c_str stay valid until execlp has
            // run.
            const std::string script = (dir_ / "server.py").string(), cert = (dir_ / "cert.pem").string(),
                              key = (dir_ / "key.pem").string(), files = (dir_ / "files").string(),
                              log = (dir_ / "requests.log").string();
            // Without a python3 in /usr/bin, execlp searches PATH. If that fails as well, _exit
            // ends the child without running the exit handlers and flushing the buffers it shares
            // with the test process.
            const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            ::execlp(python, python, script.c_str(), cert.c_str(), key.c_str(), files.c_str(), log.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // This process has closed its own write end, so if python ends before printing a port, the
        // read meets the end of the pipe instead of waiting forever.
        FILE* from_server = ::fdopen(out[0], "r");
        unsigned port = 0;
        // This blocks until the script prints its port. By then its socket is already listening,
        // so tests can send requests right away.
        if (from_server && std::fscanf(from_server, "%u", &port) == 1) port_ = port;
        if (from_server) std::fclose(from_server);
    }
    ~LocalHub() {
        // The check matters because kill with -1 would signal every process the user may signal.
        // Waiting reaps the child, and it makes sure the server has ended before dir_ is
        // destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool running() const { return port_ != 0; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Names the server's own certificate as the root, without which the connection is refused, and
    // answers each model name with the given digests.
    hub::HubAccess access(std::optional<ModelChecksums> sums) const {
        return {base_url(), dir_ / "cert.pem", [sums](std::string_view) { return sums; }};
    }

    // Puts the body where the redirect for this model and file leads. The script opens the file on
    // each request, so a new body takes effect without a restart.
    void serve(const std::string& model_id, const std::string& file, std::string_view body) const {
        const auto path = dir_ / "files" / model_id / "resolve" / "main" / file;
        fs::create_directories(path.parent_path());
        write_bytes(path, body);
    }

    // The log runs over the whole suite, so a test should search for its own addresses and not
    // compare the full text.
    std::string requests() const { return read_text(dir_ / "requests.log"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    unsigned port_ = 0;
};

// One server for the whole suite (starting python takes most of a second);
// each test serves its own addresses.
class HubDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new LocalHub(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A skip in SetUp keeps the test body from running, so the tests can take a working server for
    // granted.
    void SetUp() override {
        if (!hub_.running()) GTEST_SKIP() << "python3 or openssl is not available";
    }

    static inline LocalHub* server_ = nullptr;
    // GoogleTest makes the fixture object after SetUpTestSuite has run, so server_ is set by the
    // time it is dereferenced here.
    const LocalHub& hub_ = *server_;
    TempDir root_;
};

TEST_F(HubDownload, FetchesBothFilesThroughRedirectsWithTheUserAgent) {
    hub_.serve("BAAI/bge-small-en-v1.5", "model.safetensors", "weights");
    hub_.serve("BAAI/bge-small-en-v1.5", "vocab.txt", "[PAD]\n");
    const std::string weights_digest = sha256_of("weights"), vocab_digest = sha256_of("[PAD]\n");
    // The short name chooses the directory, while the request goes to the hub id,
    // BAAI/bge-small-en-v1.5.
    const auto dir = hub::ensure_model_files(hub_.access(ModelChecksums{weights_digest, vocab_digest}),
                                             "bge-small-en-v1.5", root_.path());
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(read_text(*dir / "model.safetensors"), "weights");
    EXPECT_EQ(read_text(*dir / "vocab.txt"), "[PAD]\n");
    // A file is fetched under its name with the extension replaced by .part and renamed when
    // complete, so neither part file may remain.
    EXPECT_FALSE(fs::exists(*dir / "model.part"));
    EXPECT_FALSE(fs::exists(*dir / "vocab.part"));
    // The line break at the end pins the user agent: a longer one would not match.
    EXPECT_NE(hub_.requests().find("/BAAI/bge-small-en-v1.5/resolve/main/model.safetensors quarvel-inference/0.3.3\n"),
              std::string::npos)
        << hub_.requests();
}

TEST_F(HubDownload, AnErrorStatusWritesNothing) {
    const std::string d(64, '0');
    // No file is served for this model, so the redirect ends in a 404 and no digest is ever
    // compared.
    const auto dir = hub::ensure_model_files(hub_.access(ModelChecksums{d, d}), "bge-base-en-v1.5", root_.path());
    ASSERT_FALSE(dir);
    // The error names the address first asked for, not the one the redirect led to.
    const std::string url = hub_.base_url() + "/BAAI/bge-base-en-v1.5/resolve/main/model.safetensors";
    EXPECT_TRUE(dir.error().is<InferenceError::Download>());
    EXPECT_TRUE(dir.error().to_string().starts_with("Download failed: " + url + ": ")) << dir.error().to_string();
    // The directory itself has been made by now, but it holds no part file.
    EXPECT_TRUE(fs::is_empty(root_ / "bge-base-en-v1.5"));
}

TEST_F(HubDownload, AFetchedFileThatFailsItsDigestNeverTakesItsName) {
    hub_.serve("BAAI/bge-large-en-v1.5", "model.safetensors", "tampered");
    const std::string expected = sha256_of("weights"), vocab = sha256_of("v");
    const auto dir =
        hub::ensure_model_files(hub_.access(ModelChecksums{expected, vocab}), "bge-large-en-v1.5", root_.path());
    ASSERT_FALSE(dir);
    const auto weights = root_ / "bge-large-en-v1.5" / "model.safetensors";
    // The error gives the final file name, although the bytes never stood under it.
    EXPECT_EQ(dir.error(),
              InferenceError(InferenceError::ChecksumMismatch{weights.string(), expected, sha256_of("tampered")}));
    // A complete body with the wrong digest is deleted, part file included, unlike a transfer that
    // broke off.
    EXPECT_TRUE(fs::is_empty(root_ / "bge-large-en-v1.5"));
}

TEST_F(HubDownload, PresentWeightsAreCheckedAfterTheMissingTokenizerIsFetched) {
    const auto model_dir = root_ / "multilingual-e5-base";
    fs::create_directories(model_dir);
    // Weights without a tokenizer file make an incomplete directory, so it is not used as it is
    // and its digests do count.
    write_bytes(model_dir / "model.safetensors", "stale");
    hub_.serve("intfloat/multilingual-e5-base", "tokenizer.json", "{}");
    const std::string expected = sha256_of("weights"), tok = sha256_of("{}");
    const auto dir =
        hub::ensure_model_files(hub_.access(ModelChecksums{expected, tok}), "multilingual-e5-base", root_.path());
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is<InferenceError::ChecksumMismatch>()) << dir.error().to_string();
    EXPECT_FALSE(fs::exists(model_dir / "model.safetensors"));
    EXPECT_EQ(read_text(model_dir / "tokenizer.json"), "{}");
    // The old weights were removed but not fetched again in this call. The search relies on no
    // other test in the suite asking for this model's weights.
    EXPECT_EQ(hub_.requests().find("multilingual-e5-base/resolve/main/model.safetensors"), std::string::npos);
}

TEST_F(HubDownload, ABrokenBodyLeavesOnlyThePartFileAndTheNextTryStartsAgain) {
    const auto dest = root_ / "paraphrase-multilingual-minilm-l12-v2" / "tokenizer.json";
    fs::create_directories(dest.parent_path());
    const std::string url = hub_.base_url() + "/m/resolve/main/tokenizer.json";
    // The CUT at the start makes the server announce 1000 bytes more than the 14 it sends.
    hub_.serve("m", "tokenizer.json", "CUT short body");
    const auto broken = hub::fetch_file(hub_.access(std::nullopt), url, dest);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<InferenceError::Download>()) << broken.error().to_string();
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(fs::exists(dest.parent_path() / "tokenizer.part"));

    // The second body replaces the first at the same address. The exact comparison below shows
    // that the 14 bytes left in the part file are not continued.
    hub_.serve("m", "tokenizer.json", "{\"whole\": true}");
    ASSERT_TRUE(hub::fetch_file(hub_.access(std::nullopt), url, dest));
    EXPECT_EQ(read_text(dest), "{\"whole\": true}");
    EXPECT_FALSE(fs::exists(dest.parent_path() / "tokenizer.part"));
}

// The built-in table decides: a body that differs from the published file is
// refused with the table's digest and never takes its name.
TEST_F(HubDownload, TheBuiltInDigestsCheckWhatIsFetched) {
    hub_.serve("sentence-transformers/all-MiniLM-L6-v2", "model.safetensors", "not the published weights");
    hub::HubAccess access = hub_.access(std::nullopt);
    // Only the digest lookup is replaced; the address and certificate are still those of the local
    // server.
    access.checksums = expected_checksums;
    const auto dir = hub::ensure_model_files(access, "sentence-transformers/all-MiniLM-L6-v2", root_.path());
    ASSERT_FALSE(dir);
    const auto weights = root_ / "all-minilm-l6-v2" / "model.safetensors";
    EXPECT_EQ(dir.error(), InferenceError(InferenceError::ChecksumMismatch{
                               weights.string(), std::string(expected_checksums("all-minilm-l6-v2")->weights),
                               sha256_of("not the published weights")}));
    EXPECT_TRUE(fs::is_empty(root_ / "all-minilm-l6-v2"));
}

// An address other than HTTPS is never fetched, also when the hub setting names one.
TEST_F(HubDownload, APlainHttpHubIsRefused) {
    EnvGuard env;
    env.set("QUARVEL_MODEL_HUB", "http://127.0.0.1:9");
    // The built-in table has digests for this model, so the call gets past that lookup and the
    // refusal must come from the address.
    const auto dir = hub::ensure_model_files(hub::default_hub_access(), "all-minilm-l6-v2", root_.path());
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is<InferenceError::Download>()) << dir.error().to_string();
    EXPECT_FALSE(fs::exists(root_ / "all-minilm-l6-v2" / "model.safetensors"));
    EXPECT_FALSE(fs::exists(root_ / "all-minilm-l6-v2" / "model.part"));
}

TEST_F(HubDownload, AnUntrustedCertificateIsRefused) {
    // The file is there to be served, so a missing file can't be the cause of the failure.
    hub_.serve("m", "vocab.txt", "x");
    const auto dest = root_ / "vocab.txt";
    // The system's roots don't include the server's throw-away certificate.
    const auto refused = download_file(hub_.base_url() + "/m/resolve/main/vocab.txt", dest);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<InferenceError::Download>()) << refused.error().to_string();
    EXPECT_FALSE(fs::exists(dest));
    // The connection fails before any body arrives, so here no part file is left either.
    EXPECT_FALSE(fs::exists(root_ / "vocab.part"));
}

}  // namespace
}  // namespace vantu
