// HTTPS download of one file: the body streams into "<name>.part", which is
// renamed into place once the body is complete (and, when a digest is
// expected, only when it matches).

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "download/hub.hpp"
#include "download/sha256.hpp"
#include "vantu/types/c_callback.hpp"

namespace vantu::hub {
namespace {

// Only a request to curl for its receive buffer size; on_body takes whatever size curl delivers.
constexpr long kBlockBytes = 8 * 1024;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;
// A transfer slower than 1 byte per second for a minute is abandoned.
constexpr long kStallSeconds = 60;

InferenceError fetch_io_error(int err) { return InferenceError::Io{std::error_code(err, std::generic_category())}; }

// call_once makes a second thread wait until the first has finished the global set-up, so no
// handle is created while it is still running.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What the body callback writes to.
struct Sink {
    std::filesystem::path part;
    // Stays -1 until the first body bytes arrive, so a request that fails before then neither
    // creates nor truncates the part file.
    int fd = -1;
    // Set by a failed open or write, else 0; fetch_file uses it to tell a disk fault from a
    // network fault.
    int write_errno = 0;
    std::optional<Sha256> digest;

    bool open() {
        // O_TRUNC drops what an earlier failed attempt left behind; a transfer starts over and
        // does not resume.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) write_errno = errno;
        return fd >= 0;
    }

    bool write(const char* data, std::size_t size) {
        if (fd < 0 && !open()) return false;
        // Hashed once per block, ahead of the loop, because a short write goes round the loop
        // again with only the remaining bytes.
        if (digest) digest->update(data, size);
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_errno = errno;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Closes the file; the errno of a failed close, else 0.
    int close() {
        if (fd < 0) return 0;
        const int rc = ::close(fd);
        // Cleared before the result is looked at, so that the destructor cannot close the same
        // descriptor number a second time.
        fd = -1;
        return rc == 0 ? 0 : errno;
    }

    // Covers early returns, where a close error is dropped; the success path calls close() itself
    // to see that error.
    ~Sink() { close(); }
};

// A count other than the body's fails the transfer, as a fault does.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    return c_callback(std::size_t{0}, std::size_t{0}, [&] {
        auto* sink = static_cast<Sink*>(user);
        const std::size_t bytes = size * count;
        return sink->write(data, bytes) ? bytes : 0;
    });
}

}  // namespace

// "model.safetensors" gives "model.part" and "vocab.txt" gives "vocab.part". Names in one
// directory that differ only in their extension share a part file, so they must not be fetched at
// the same time.
std::filesystem::path part_path(const std::filesystem::path& destination) {
    std::filesystem::path part = destination;
    part.replace_extension("part");
    return part;
}

std::expected<void, InferenceError> fetch_file(const HubAccess& access, std::string_view url,
                                               const std::filesystem::path& destination,
                                               std::optional<std::string_view> expected_sha256) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    const std::string url_text(url);
    if (!curl) return std::unexpected(InferenceError::Download{url_text + ": could not start the HTTPS client"});

    Sink sink;
    sink.part = part_path(destination);
    if (expected_sha256) sink.digest.emplace();
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string user_agent(kUserAgent);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    // Only HTTPS, for the first request and for every redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A status of 400 or above becomes an error, so the server's error page is not stored as the
    // file.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string roots;
    if (access.trusted_roots) {
        roots = access.trusted_roots->string();
        curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // Keeps curl from using signals for its timeouts, which is needed when transfers run in
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBlockBytes);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // The part file stays on disk after a failed transfer; the next attempt truncates it.
        sink.close();
        // on_body answers a failed write with 0, which curl reports as CURLE_WRITE_ERROR; the
        // saved errno then says more than curl's own text.
        if (rc == CURLE_WRITE_ERROR && sink.write_errno != 0) return std::unexpected(fetch_io_error(sink.write_errno));
        const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
        return std::unexpected(InferenceError::Download{url_text + ": " + detail});
    }
    // An empty body still gives an (empty) file.
    if (sink.fd < 0 && !sink.open()) return std::unexpected(fetch_io_error(sink.write_errno));
    // Must come before the rename, since some file systems report a failed write only at close.
    if (const int err = sink.close(); err != 0) return std::unexpected(fetch_io_error(err));

    if (expected_sha256) {
        std::string got = sink.digest->hex_digest();
        // An exact text comparison, so the expected digest has to be in lower-case hexadecimal
        // like hex_digest's result.
        if (got != *expected_sha256) {
            std::error_code ignored;
            std::filesystem::remove(sink.part, ignored);
            return std::unexpected(
                InferenceError::ChecksumMismatch{destination.string(), std::string(*expected_sha256), std::move(got)});
        }
    }
    std::error_code ec;
    // Both paths lie in the same directory, so the rename replaces the destination in one step and
    // a reader sees the old file or the complete new one, not a half-written one.
    std::filesystem::rename(sink.part, destination, ec);
    if (ec) return std::unexpected(InferenceError::Io{ec});
    return {};
}

}  // namespace vantu::hub
