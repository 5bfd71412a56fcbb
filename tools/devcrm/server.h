// A development CRM: the agent-facing API under /api/tendra/v1/<brand>/ and a
// technician-side API under /tech/, over HTTP and HTTPS on one address, plus
// the viewer's static files. Tests run it in-process, script the next replies
// of an agent path and read back what the agent sent.
//
// Technician API (JSON, no authorization):
//   POST /tech/sessions {"code","viewer","offer"[,"fingerprint"]} -> {"id"}
//   GET  /tech/sessions/{id}?wait=N&since=V -> the session record, at once when
//        its "version" is above V, else after at most N seconds
//   POST /tech/sessions/{id}/end {"reason"} -> {"ok":true}
//   GET  /tech/state -> {"codes","closes","sessions"}
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "crm/records.h"

namespace tendra::devcrm {

// How long a support code lives when Options leaves it zero.
inline constexpr Duration DefaultCodeLifetime = 600s;
// The longest an agent's poll or a technician's wait is held, whatever it asks.
inline constexpr int MaxWaitSeconds = 60;
// Worker threads: every held poll and wait takes one.
inline constexpr size_t WorkerThreads = 64;

struct Options {
  std::string Host;             // empty: 127.0.0.1
  bool ServeHTTP = true;
  int HTTPPort = 0;             // 0: any free port
  bool ServeHTTPS = false;
  int HTTPSPort = 0;
  std::string CADir;            // HTTPS: where the test CA lives (made when missing)
  bool UntrustedCert = false;   // HTTPS: serve a certificate the test CA did not sign
  std::string WebDir;           // static files served at "/"; empty: none
  Duration Expires{};           // support code lifetime; zero: DefaultCodeLifetime
  std::vector<ICEServer> ICEServers;
  Logf Log;                     // one line per agent request; never carries tokens
};

// A reply to send instead of the CRM's own, once.
struct ScriptedReply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  Duration Delay{};   // wait this long before replying
  bool Drop = false;  // close the connection without replying
  // Send the status, the headers (with the full length) and this many bytes
  // of Body, then close the connection.
  std::optional<size_t> DropAfter;
};

// An agent request as it arrived.
struct ReceivedRequest {
  std::string Method;
  std::string Target;  // path and query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of the header name (any letter case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class Server {
 public:
  // Binds the listeners and starts serving in the background.
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Base addresses without a trailing "/", "" for a scheme not served.
  std::string HTTPURL() const { return httpURL_; }
  std::string HTTPSURL() const { return httpsURL_; }
  // The HTTPS address when served, else the HTTP one.
  std::string URL() const { return httpsURL_.empty() ? httpURL_ : httpsURL_; }
  // The CA certificate a client must trust for HTTPS ("" without HTTPS).
  std::string CAFile() const { return caFile_; }

  // Queues a reply for the next request to op, the path after the brand
  // without the query ("/poll", "/register", "/session/<id>/event").
  void Script(const std::string& op, ScriptedReply reply);
  std::vector<ReceivedRequest> Requests() const;

  // The technician side, in-process (the same as the /tech/ requests).
  Result<std::string> OpenSession(const std::string& code, const std::string& viewer, const std::string& offer,
                                  const std::string& fingerprint = "");
  Error EndSession(const std::string& id, const std::string& reason);
  // The session record, as GET /tech/sessions/{id} returns it.
  Result<Json> SessionRecord(const std::string& id) const;
  Json State() const;

  // Stops serving; held polls are answered at once. Also run by the destructor.
  void Stop();

 private:
  struct code;
  struct session;

  explicit Server(Options opts);
  Error listen();
  void routes(httplib::Server& s);

  void agent(const httplib::Request& req, httplib::Response& res);
  void registerCode(const httplib::Request& req, httplib::Response& res);
  void poll(const httplib::Request& req, httplib::Response& res);
  void close(const httplib::Request& req, httplib::Response& res);
  void sessionOp(const std::string& id, const std::string& op, const httplib::Request& req, httplib::Response& res);

  void techOpen(const httplib::Request& req, httplib::Response& res);
  void techGet(const httplib::Request& req, httplib::Response& res);
  void techEnd(const httplib::Request& req, httplib::Response& res);

  // Under mu_.
  code* codeByToken(const std::string& token);
  Json recordOf(const session& s) const;
  void changed(session& s);
  Duration lifetime() const;

  Options opts_;
  std::string httpURL_, httpsURL_, caFile_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::Server> https_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t version_ = 0;
  std::map<std::string, std::unique_ptr<code>> codes_;  // by code
  std::map<std::string, std::string> tokens_;           // token -> code
  std::map<std::string, std::unique_ptr<session>> sessions_;
  std::vector<std::string> sessionOrder_;
  std::vector<std::pair<std::string, std::string>> closes_;  // code, reason
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace tendra::devcrm
