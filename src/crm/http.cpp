/*
 * Performs HTTP requests over libcurl's multi interface while the calling thread waits. Post and
 * Get are thin fronts for perform, which builds fresh curl handles for the call, drives the
 * transfer until it ends or the context is cancelled, and then sorts the outcome into a response
 * or an error. The callbacks gather what arrives in a transfer record on perform's stack, so
 * concurrent calls share only the client's options, which perform just reads. An HTTP error status
 * is still a response here; errors stand for transport failures and cancellation.
 */
#include "crm/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <stop_token>

namespace tendra {

// perform attaches this as the cause when libcurl reports a time-out, so the error text can still
// carry the method and URL.
const Error ErrHTTPTimeout = NewError("the request timed out");

namespace {

// How long one wait for socket activity lasts before the loop looks again;
// cancellation wakes it at once, so this only bounds a missed wake-up.
constexpr int pollIntervalMs = 10000;

// Must run before the first curl handle is made, which is why the HTTPClient constructor calls it;
// the once flag lets several clients be constructed in parallel.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// libcurl keeps the pointer to a header list and does not copy it, so the list has to live until
// the transfer is over.
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer collects while it runs.
struct transfer {
  // Borrowed from perform, which owns it; onHeader needs it to ask for the status code.
  CURL* easy = nullptr;
  std::string body;
  size_t cap = MaxReplyBody;  // the most body bytes kept
  bool capped = false;       // the body reached cap and reading stopped
  bool headersDone = false;  // a final (non-1xx) status line and its headers arrived
};

// The body never grows past cap, so the subtraction for room cannot wrap. With cap 10 and 8 bytes
// held, a chunk of 5 adds 2, sets capped and returns 2, which libcurl reports as
// CURLE_WRITE_ERROR. A body of exactly cap bytes is not marked as capped.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  size_t room = t->cap - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->capped = true;
    return room;  // a short count makes libcurl stop reading
  }
  t->body.append(data, n);
  return n;
}

// libcurl hands over one header line per call, and the bare CRLF closes a block. An interim reply
// such as 103 ends with its own CRLF, hence the check for 200 or above. Returning anything but n
// would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  if (n == 2 && data[0] == '\r' && data[1] == '\n') {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headersDone = true;
  }
  return n;
}

// Adds the roots of an extra CA file to the verification store, beside the
// system's, so a test authority is trusted without dropping the usual roots.
CURLcode addExtraRoots(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(file->c_str(), "r"), fclose);
  if (!f) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  // Reading stops at the end of the file or at the first block that does not parse; certificates
  // added before that stay in the store.
  while (X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so this one is released whether or not the add worked.
    X509_free(cert);
  }
  // A file that yields no certificate fails the connection instead of quietly going on with the
  // system roots alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// A failure that happened after the status and headers arrived is a failure
// to read the body: what was read is used, as for any other short body.
bool isBodyReadError(CURLcode rc) {
  // A time-out is not in this list, so one that strikes in the middle of a body is still an error.
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
}

}  // namespace

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

HTTPClient::HTTPClient(HTTPOptions opts) : opts_(std::move(opts)) { initCurlOnce(); }

Result<HTTPResponse> HTTPClient::Post(const Context& ctx, const std::string& url,
                                      const std::vector<std::string>& headers, std::string_view body) const {
  return perform(ctx, "POST", url, headers, body, MaxReplyBody);
}

Result<HTTPResponse> HTTPClient::Get(const Context& ctx, const std::string& url, size_t maxBody) const {
  return perform(ctx, "GET", url, {}, {}, maxBody);
}

// Blocks until the transfer finishes, fails, times out or is cancelled. Once the easy handle has
// been added, each way out removes it from the multi handle first.
Result<HTTPResponse> HTTPClient::perform(const Context& ctx, std::string_view method, const std::string& url,
                                         const std::vector<std::string>& headers, std::string_view body,
                                         size_t maxBody) const {
  if (ctx.Done()) return ctx.Err();
  const bool post = method == "POST";

  // Declared before the easy handle so that it is destroyed after it, the order libcurl asks for.
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
  if (!multi || !easy) return NewError("cannot start an HTTP request");

  curl_slist* list = nullptr;
  // curl_slist_append copies the string, so the list does not depend on the caller's vector.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  if (post) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, slistDeleter> headerList(list);

  transfer t;
  t.easy = easy.get();
  t.cap = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Duration timeout = opts_.Timeout > Duration::zero() ? opts_.Timeout : DefaultHTTPTimeout;
  // Rounded up because libcurl reads 0 as no limit: a positive time-out below one millisecond
  // becomes 1.
  long timeoutMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Any other scheme in the URL, such as file, is refused. Redirects are not followed, since that
  // option is left off, so a 302 comes back as the response.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes; the caller's buffer has to stay valid until perform
    // returns. The explicit size below lets the body contain zero bytes and lack a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A request cancelled while its host name is still being looked up returns
  // at once instead of waiting for the resolver thread to finish.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraRoots);
    // Only a pointer is passed; it stays valid because opts_ belongs to the client, which must
    // outlive the call.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &opts_.CAFile);
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return NewError("cannot start an HTTP request");

  CURLcode rc = CURLE_OK;
  {
    // Cancelling the context wakes the poll below at once, wherever the
    // transfer is (resolving, connecting, waiting for a long poll's reply).
    CURLM* m = multi.get();
    // The callback runs on the cancelling thread, and curl_multi_wakeup is the multi call that may
    // be made from another thread. The inner scope destroys the callback, waiting for one in
    // progress, before the multi handle goes away.
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0 && !ctx.Done()) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Errorf("{} {}: {}", method, url, curl_multi_strerror(mc));
      }
      if (running == 0 || ctx.Done()) break;
      // A wake-up sent between the check above and this call is not lost: it makes the poll return
      // at once.
      mc = curl_multi_poll(m, nullptr, 0, pollIntervalMs, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Errorf("{} {}: {}", method, url, curl_multi_strerror(mc));
      }
    }
    // A transfer that finished just as the context was cancelled has running at 0 and still counts
    // as finished.
    if (running > 0) {  // stopped by the context, not finished
      curl_multi_remove_handle(m, h);
      return ctx.Err();
    }
    // running also drops to 0 when a transfer fails, so the real result comes from its message. It
    // is read before the handle is removed, which would invalidate the message.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // Two failures still give a response: our own stop at the cap, and a connection lost after the
  // final headers. With a cap of 1048576, a 3 MiB reply yields its first 1048576 bytes and its
  // normal status. A connection lost before the headers ended remains an error.
  bool bodyCut = (rc == CURLE_WRITE_ERROR && t.capped) || (t.headersDone && isBodyReadError(rc));
  if (rc != CURLE_OK && !bodyCut) {
    // libcurl does not fill the buffer for each failure; when it is empty, the general text for
    // the code is used.
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    std::string text = fmt::format("{} {}: {}", method, url, detail);
    if (rc == CURLE_OPERATION_TIMEDOUT) return WrapText(std::move(text), ErrHTTPTimeout);
    return NewError(std::move(text));
  }

  HTTPResponse res;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  res.Status = static_cast<int>(code);
  res.Body = std::move(t.body);
  return res;
}

}  // namespace tendra
