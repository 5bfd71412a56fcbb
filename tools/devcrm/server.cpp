/*
 * Stands in for a CRM in development: agents register support codes and long-poll for sessions,
 * and technicians open, watch and end them through /tech routes. Each HTTP request runs on a
 * worker thread, and codes, tokens, sessions, scripts and the request log are shared under mu_. A
 * session change takes a new number from one counter and wakes every waiter on cv_, who then look
 * at the state again. An agent request is recorded first, then answered from a scripted reply if
 * one is queued, and otherwise by the normal handler. Stop wakes the waiters before it shuts the
 * listeners down.
 */
#include "devcrm/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>

#include "records/text.h"
#include "core/context.h"
#include "devcrm/certs.h"

namespace tendra::devcrm {

// Stays in codes_ after it is closed or has expired, so State can still list it; closing removes
// just the token.
struct Server::code {
  std::string Code;
  std::string Token;
  ClientInfo Info;
  SteadyTime Expires;
  bool Closed = false;
  std::string Pending;  // a session opened for this code, not yet told to the agent
};

// Ended means either side has finished; CRMEnded is set from the technician's side alone. Fields
// are changed under the server's mu_.
struct Server::session {
  std::string ID;
  std::string Code;
  std::string Viewer;
  std::string Offer;
  std::string Fingerprint;
  std::string Answer;
  std::string Consent;
  std::string Failed;
  bool Ended = false;
  bool CRMEnded = false;  // the technician ended it; the agent is told in its next reply
  std::string Reason;
  Json Events = Json::array();
  // The server-wide number of the last change, which techGet compares with the caller's "since".
  uint64_t Version = 0;
};

namespace {

constexpr const char* jsonType = "application/json";

// Two digits per byte, so 32 bytes make a token of 64 characters.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

std::string randomCode() {
  uint32_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  // Pads with zeros to nine digits: 42 becomes "000000042".
  return fmt::format("{:09d}", n % 1000000000u);
}

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpJSON(body), jsonType);
}

void fail(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, Json{{"error", message}});
}

// The prefix must match exactly, including case and the space. Anything else gives "", which
// codeByToken turns down, so callers need no check of their own.
std::string bearerOf(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return "";
  return auth.substr(prefix.size());
}

// A whole-number query parameter held to [0, MaxWaitSeconds]; absent or bad is 0.
int waitParam(const httplib::Request& req) {
  std::string v = req.get_param_value("wait");
  int n = 0;
  // Leaves n at 0 when there are no digits or the number does not fit an int. Text after the
  // digits is ignored, so "5s" is 5.
  std::from_chars(v.data(), v.data() + v.size(), n);
  return std::clamp(n, 0, MaxWaitSeconds);
}

double secondsLeft(SteadyTime until) {
  auto left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
  return left > 0 ? left : 0;
}

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// cpp-httplib hands handlers no socket, so the request's connection is found
// by its two ports and shut down: the client sees the connection drop before
// any reply.
void dropConnection(const httplib::Request& req) {
  std::error_code ec;
  // Passing ec makes a failure to open the folder end in an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    // Fails for descriptors that are not sockets, and getpeername fails for the listening ones, so
    // both are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    // A client in the same process has a socket with these two ports swapped, so its end is not
    // taken for the server's.
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
      // Shut down but not closed: httplib still owns the descriptor and closes it itself. Closing
      // it here could free the number for another connection in the meantime.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// The offer's SHA-256 certificate fingerprint ("AB:CD:..."), or "".
std::string offerFingerprint(const std::string& sdp) {
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // The last line may lack a newline; end + 1 then lies past the text and ends the loop.
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::string prefix = "a=fingerprint:";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string rest = line.substr(prefix.size());
    size_t space = rest.find(' ');
    if (space == std::string::npos) continue;
    std::string algo = rest.substr(0, space);
    std::transform(algo.begin(), algo.end(), algo.begin(), [](unsigned char c) { return std::tolower(c); });
    // The algorithm is compared in lower case, but the value is returned as written:
    // "a=fingerprint:SHA-256 AB:CD" gives "AB:CD". Lines for other algorithms are passed over.
    if (algo == "sha-256") return rest.substr(space + 1);
  }
  return "";
}

}  // namespace

// Names match without regard to case, as HTTP requires, and the first match wins. An absent header
// and an empty one both give ""; HasHeader tells them apart.
std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() && std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(a) == std::tolower(b);
           });
  });
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  if (opts_.Host.empty()) opts_.Host = "127.0.0.1";
}

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  // A peer that goes away while a reply is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  // On failure s is destroyed on return, and its destructor stops and joins a listener that had
  // already started.
  if (Error err = s->listen()) return err;
  return s;
}

// Also runs after an explicit Stop; the joinable check there makes the second pass harmless to the
// threads.
Server::~Server() { Stop(); }

Duration Server::lifetime() const { return opts_.Expires > Duration::zero() ? opts_.Expires : DefaultCodeLifetime; }

Error Server::listen() {
  auto start = [&](httplib::Server& srv, int port, const char* scheme, std::string& url) -> Error {
    // Routes are set before the thread starts, so the first request already finds them.
    routes(srv);
    // A long poll occupies its worker for the whole wait, so this number also limits how many can
    // wait at once.
    srv.new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
    int bound = port;
    // Port 0 asks the system for a free port. The one it picks goes into the URL, which is how
    // callers learn it.
    if (port == 0) {
      bound = srv.bind_to_any_port(opts_.Host);
      if (bound < 0) return Errorf("cannot listen on {}", opts_.Host);
    } else if (!srv.bind_to_port(opts_.Host, port)) {
      return Errorf("cannot listen on {}:{}", opts_.Host, port);
    }
    url = fmt::format("{}://{}:{}", scheme, opts_.Host, bound);
    // Holds a reference to a server owned by http_ or https_, so both must outlive the thread;
    // Stop joins it.
    threads_.emplace_back([&srv] { srv.listen_after_bind(); });
    // stop() only takes effect on a server that is running: wait for it here,
    // so that a later listener's failure can stop this one again.
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    return {};
  };

  if (opts_.ServeHTTPS) {
    if (opts_.CADir.empty()) return NewError("HTTPS needs a folder for the test CA");
    auto ca = EnsureTestCA(opts_.CADir);
    if (!ca.ok()) return ca.error();
    caFile_ = ca->CAFile;
    const std::string& cert = opts_.UntrustedCert ? ca->UntrustedCert : ca->ServerCert;
    const std::string& key = opts_.UntrustedCert ? ca->UntrustedKey : ca->ServerKey;
    https_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // The SSLServer constructor cannot return an error, so a bad certificate or key shows up here.
    if (!https_->is_valid()) return NewError("cannot load the test server certificate");
    if (Error err = start(*https_, opts_.HTTPSPort, "https", httpsURL_)) return err;
  }
  if (opts_.ServeHTTP) {
    http_ = std::make_unique<httplib::Server>();
    if (Error err = start(*http_, opts_.HTTPPort, "http", httpURL_)) return err;
  }
  return {};
}

void Server::Stop() {
  {
    // Setting the flag under the lock keeps a waiter from checking it, missing the change and then
    // going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Comes before stop() because requests still waiting would otherwise keep their workers, and the
  // joins below, busy until their deadlines.
  cv_.notify_all();
  if (http_) http_->stop();
  if (https_) https_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Server::routes(httplib::Server& s) {
  // The second group keeps its leading slash, so a path ending in "/session/ab/offer" arrives in
  // agent as exactly that.
  s.Post(R"(/api/tendra/v1/([^/]+)(/.*))", [this](const httplib::Request& req, httplib::Response& res) { agent(req, res); });
  s.Post("/tech/sessions", [this](const httplib::Request& req, httplib::Response& res) { techOpen(req, res); });
  s.Get(R"(/tech/sessions/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { techGet(req, res); });
  s.Post(R"(/tech/sessions/([^/]+)/end)",
         [this](const httplib::Request& req, httplib::Response& res) { techEnd(req, res); });
  s.Get("/tech/state", [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, State()); });
  if (!opts_.WebDir.empty()) s.set_mount_point("/", opts_.WebDir);
}

void Server::Script(const std::string& op, ScriptedReply r) {
  std::lock_guard lock(mu_);
  // Replies queue up per operation, and each serves one request, in the order added. The key has
  // the form agent uses, such as "/poll".
  scripts_[op].push_back(std::move(r));
}

std::vector<ReceivedRequest> Server::Requests() const {
  // The copy is made under the lock, so the caller can read it while requests keep coming in.
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::agent(const httplib::Request& req, httplib::Response& res) {
  const std::string op = req.matches[2];
  ReceivedRequest got{req.method, req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) got.Headers.emplace_back(k, v);

  std::optional<ScriptedReply> scripted;
  {
    std::lock_guard lock(mu_);
    // Recorded before anything is checked, so requests that are later refused, scripted or dropped
    // show up in Requests as well.
    requests_.push_back(std::move(got));
    auto it = scripts_.find(op);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  Log(opts_.Log, "devcrm: {} {}{}", req.method, req.path, scripted ? " (scripted)" : "");

  if (scripted) {
    if (scripted->Delay > Duration::zero()) {
      std::unique_lock lock(mu_);
      // Gives up mu_ while waiting, so other requests go on. Wake-ups meant for others just check
      // stopping_ again; only Stop ends the delay early.
      cv_.wait_for(lock, scripted->Delay, [&] { return stopping_; });
    }
    if (scripted->Drop) {
      dropConnection(req);
      return;
    }
    res.status = scripted->Status;
    if (scripted->DropAfter) {
      size_t sent = std::min(*scripted->DropAfter, scripted->Body.size());
      // Announces the full body size but sends the first part. With a body of 100 bytes and
      // DropAfter 10, the client is promised 100, gets 10 and then loses the connection.
      res.set_content_provider(
          scripted->Body.size(), scripted->ContentType.c_str(),
          [body = scripted->Body, sent](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0 && sent > 0) sink.write(body.data(), sent);
            return false;  // ends the reply here and closes the connection
          });
      return;
    }
    res.set_content(scripted->Body, scripted->ContentType.c_str());
    return;
  }

  // Static, so the pattern is compiled once; C++ makes that first use thread-safe. m points into
  // op, which lives until the end of the call.
  static const std::regex sessionPath(R"(^/session/([^/]+)/(offer|answer|event)$)");
  std::smatch m;
  if (op == "/register") {
    registerCode(req, res);
  } else if (op == "/poll") {
    poll(req, res);
  } else if (op == "/close") {
    close(req, res);
  } else if (std::regex_match(op, m, sessionPath)) {
    sessionOp(m[1], m[2], req, res);
  } else {
    fail(res, 404, "no such operation");
  }
}

// The caller must hold mu_, and the pointer is good only while it does. Null for an empty or
// unknown token, which includes that of a closed code.
Server::code* Server::codeByToken(const std::string& token) {
  if (token.empty()) return nullptr;
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return nullptr;
  auto c = codes_.find(t->second);
  return c == codes_.end() ? nullptr : c->second.get();
}

// The caller must hold mu_. Numbers come from one counter for the whole server, so a session's
// version rises with each change but may skip values.
void Server::changed(session& s) {
  s.Version = ++version_;
  cv_.notify_all();
}

void Server::registerCode(const httplib::Request& req, httplib::Response& res) {
  auto info = DecodeJSON<ClientInfo>(req.body);
  if (!info.ok()) return fail(res, 400, "bad request: " + info.error().Message());

  std::lock_guard lock(mu_);
  auto c = std::make_unique<code>();
  // Draws again until the code is unused; closed and expired codes still count as used.
  do {
    c->Code = randomCode();
  } while (codes_.count(c->Code) != 0);
  c->Token = randomHex(32);
  c->Info = *info;
  // Saturating, so a very long lifetime ends at the latest time instead of overflowing into the
  // past.
  c->Expires = AddSaturating(std::chrono::steady_clock::now(), lifetime());
  RegisterReply r{c->Code, c->Token, std::chrono::duration<double>(lifetime()).count()};
  tokens_[c->Token] = c->Code;
  // Last use of c: the reply and the token entry above had to be made before it is moved away.
  codes_[c->Code] = std::move(c);
  reply(res, 200, r);
}

void Server::poll(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearerOf(req);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitParam(req));

  std::unique_lock lock(mu_);
  for (;;) {
    // Looked up again on each round, because the wait releases mu_ and close may have removed the
    // token meanwhile; the poll then ends with 401.
    code* c = codeByToken(token);
    if (c == nullptr) return fail(res, 401, "unknown support code");
    PollReply r;
    // Checked before the expiry, so a session opened just before the code ran out still reaches
    // the agent.
    if (!c->Pending.empty()) {
      auto s = sessions_.find(c->Pending);
      // Cleared on delivery, so a session is announced to one poll only.
      c->Pending.clear();
      if (s != sessions_.end()) {
        r.State = "connect";
        r.ExpiresIn = secondsLeft(c->Expires);
        r.Session = SessionOffer{s->second->ID, s->second->Fingerprint, s->second->Viewer};
        return reply(res, 200, r);
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= c->Expires) {
      r.State = "expired";
      return reply(res, 200, r);
    }
    // With wait absent or 0 the deadline has passed already, and the poll answers at once.
    if (now >= deadline || stopping_) {
      r.State = "waiting";
      r.ExpiresIn = secondsLeft(c->Expires);
      return reply(res, 200, r);
    }
    // Wakes at whichever comes first: with a 25 s wait on a code that has 10 s left, the agent
    // hears "expired" after 10 s.
    cv_.wait_until(lock, std::min(deadline, c->Expires));
  }
}

void Server::close(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearerOf(req);
  auto body = ParseJSON(req.body);
  std::string reason;
  // A body that is not JSON still closes the code, with an empty reason; an exception while
  // reading the key gives 400.
  if (body.ok()) {
    try {
      ReadKey(*body, "reason", reason);
    } catch (const std::exception& e) {
      return fail(res, 400, std::string("bad request: ") + e.what());
    }
  }
  std::lock_guard lock(mu_);
  code* c = codeByToken(token);
  if (c == nullptr) return fail(res, 401, "unknown support code");
  closes_.emplace_back(c->Code, reason);
  c->Closed = true;
  tokens_.erase(token);
  ++version_;
  // Wakes a poll still waiting on this code, which then finds its token gone.
  cv_.notify_all();
  reply(res, 200, Json{{"ok", true}});
}

void Server::sessionOp(const std::string& id, const std::string& op, const httplib::Request& req,
                       httplib::Response& res) {
  const std::string token = bearerOf(req);
  std::lock_guard lock(mu_);
  code* c = codeByToken(token);
  if (c == nullptr) return fail(res, 401, "unknown support code");
  auto it = sessions_.find(id);
  // A session of another code gets the same answer as one that does not exist, so a token reaches
  // its own sessions only.
  if (it == sessions_.end() || it->second->Code != c->Code) return fail(res, 404, "unknown session");
  session& s = *it->second;

  if (op == "offer") {
    RemoteOfferReply r;
    r.OK = true;
    // A session ended before the agent fetched the offer gives the reason in place of the offer
    // and ICE servers.
    if (s.CRMEnded) {
      r.End = true;
      r.Reason = s.Reason;
    } else {
      r.Offer = s.Offer;
      r.ICEServers = opts_.ICEServers;
    }
    // Returns before changed, since reading the offer alters nothing a technician waits for.
    return reply(res, 200, r);
  }

  if (op == "answer") {
    auto a = DecodeJSON<RemoteAnswer>(req.body);
    if (!a.ok()) return fail(res, 400, "bad request: " + a.error().Message());
    // Empty fields leave the stored value alone, so consent and answer can arrive in separate
    // requests.
    if (!a->Answer.empty()) s.Answer = a->Answer;
    if (!a->Consent.empty()) s.Consent = a->Consent;
    if (!a->Failed.empty()) s.Failed = a->Failed;
  } else {
    auto ev = ParseJSON(req.body);
    if (!ev.ok() || !ev->is_object()) return fail(res, 400, "bad request: an event is a JSON object");
    s.Events.push_back(*ev);
    const Json* type = FindKey(*ev, "type");
    // The first end wins: after EndSession this is skipped, and the technician's reason stays. The
    // event itself is kept either way.
    if (type != nullptr && type->is_string() && *type == "ended" && !s.Ended) {
      s.Ended = true;
      if (const Json* reason = FindKey(*ev, "reason"); reason != nullptr && reason->is_string()) {
        s.Reason = reason->get<std::string>();
      }
    }
  }
  changed(s);
  // Every answer or event reply carries the technician's end, so the agent learns of it without a
  // separate request.
  RemoteReply r{true, s.CRMEnded, s.CRMEnded ? s.Reason : ""};
  reply(res, 200, r);
}

Result<std::string> Server::OpenSession(const std::string& codeText, const std::string& viewer,
                                        const std::string& offer, const std::string& fingerprint) {
  auto [digits, valid] = NormalizeCode(codeText);
  std::lock_guard lock(mu_);
  auto c = codes_.find(digits);
  // Bad, unknown, closed and expired codes share one message, so the caller cannot tell them
  // apart.
  if (!valid || c == codes_.end() || c->second->Closed || std::chrono::steady_clock::now() >= c->second->Expires) {
    return NewError("unknown code");
  }
  auto s = std::make_unique<session>();
  do {
    s->ID = randomHex(8);
  } while (sessions_.count(s->ID) != 0);
  s->Code = digits;
  s->Viewer = viewer;
  s->Offer = offer;
  // A fingerprint given by the caller goes first; otherwise it is taken from the offer, and may
  // stay empty.
  s->Fingerprint = fingerprint.empty() ? offerFingerprint(offer) : fingerprint;
  // There is room for one: a newer session replaces one the agent has not been told about, though
  // the older one stays listed.
  c->second->Pending = s->ID;
  std::string id = s->ID;
  // Notifies before the session is in the map, which is fine because waiters cannot go on until
  // mu_ is released.
  changed(*s);
  sessionOrder_.push_back(id);
  sessions_[id] = std::move(s);
  return id;
}

Error Server::EndSession(const std::string& id, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return NewError("unknown session");
  session& s = *it->second;
  // Set even if the agent ended first, while the agent's reason is then kept.
  s.CRMEnded = true;
  if (!s.Ended) {
    s.Ended = true;
    s.Reason = reason;
  }
  changed(s);
  return {};
}

// Takes no lock, so callers must hold mu_ already.
Json Server::recordOf(const session& s) const {
  return Json{{"id", s.ID},           {"code", s.Code},       {"viewer", s.Viewer},
              {"fingerprint", s.Fingerprint}, {"answer", s.Answer}, {"consent", s.Consent},
              {"failed", s.Failed},   {"ended", s.Ended},     {"reason", s.Reason},
              {"events", s.Events},   {"version", s.Version}};
}

Result<Json> Server::SessionRecord(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return NewError("unknown session");
  return recordOf(*it->second);
}

Json Server::State() const {
  std::lock_guard lock(mu_);
  Json codes = Json::array();
  for (const auto& [key, c] : codes_) {
    bool expired = std::chrono::steady_clock::now() >= c->Expires;
    codes.push_back(Json{{"code", c->Code},
                         {"computer", c->Info.Computer},
                         {"user", c->Info.User},
                         {"os", c->Info.OS},
                         {"version", c->Info.Version},
                         {"expiresIn", secondsLeft(c->Expires)},
                         {"expired", expired},
                         {"closed", c->Closed}});
  }
  Json closes = Json::array();
  for (const auto& [c, reason] : closes_) closes.push_back(Json{{"code", c}, {"reason", reason}});
  Json sessions = Json::array();
  // Lists sessions in the order they were opened. at() finds each one because OpenSession adds to
  // both containers under one lock.
  for (const auto& id : sessionOrder_) sessions.push_back(recordOf(*sessions_.at(id)));
  return Json{{"codes", codes}, {"closes", closes}, {"sessions", sessions}};
}

void Server::techOpen(const httplib::Request& req, httplib::Response& res) {
  auto body = ParseJSON(req.body);
  if (!body.ok() || !body->is_object()) return fail(res, 400, "bad request: expected a JSON object");
  std::string codeText, viewer, offer, fingerprint;
  try {
    ReadKey(*body, "code", codeText);
    ReadKey(*body, "viewer", viewer);
    ReadKey(*body, "offer", offer);
    ReadKey(*body, "fingerprint", fingerprint);
  } catch (const std::exception& e) {
    return fail(res, 400, std::string("bad request: ") + e.what());
  }
  // mu_ is not held here; OpenSession takes it itself.
  auto id = OpenSession(codeText, viewer, offer, fingerprint);
  if (!id.ok()) return fail(res, 404, id.error().Message());
  reply(res, 200, Json{{"id", *id}});
}

void Server::techGet(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  uint64_t since = 0;
  std::string sinceText = req.get_param_value("since");
  // Without a usable "since" this stays 0, so a session with any change on record is returned at
  // once.
  std::from_chars(sinceText.data(), sinceText.data() + sinceText.size(), since);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitParam(req));

  std::unique_lock lock(mu_);
  for (;;) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail(res, 404, "unknown session");
    // With since=7 a session at version 7 waits, and its next change, 8 or higher, answers. At the
    // deadline or on Stop the unchanged record is sent, and the caller tells by its version.
    if (it->second->Version > since || stopping_ || std::chrono::steady_clock::now() >= deadline) {
      return reply(res, 200, recordOf(*it->second));
    }
    cv_.wait_until(lock, deadline);
  }
}

void Server::techEnd(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  std::string reason;
  // An empty body is allowed and ends the session without a reason, while a body that is present
  // must parse.
  if (!req.body.empty()) {
    auto body = ParseJSON(req.body);
    if (!body.ok()) return fail(res, 400, "bad request: " + body.error().Message());
    try {
      ReadKey(*body, "reason", reason);
    } catch (const std::exception& e) {
      return fail(res, 400, std::string("bad request: ") + e.what());
    }
  }
  if (Error err = EndSession(id, reason)) return fail(res, 404, err.Message());
  reply(res, 200, Json{{"ok", true}});
}

}  // namespace tendra::devcrm
