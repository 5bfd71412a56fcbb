// devcrm: the development CRM on its own, for the demo and manual tests.
//   devcrm --listen 127.0.0.1:8080 [--https] [--ca-dir DIR] [--web DIR (default: viewer/)]
//          [--expires SECONDS] [--ice-servers JSON]
// Prints its base address on the first line of standard output and serves
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "devcrm/server.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "devcrm: " << why << "\n"
            << "usage: devcrm --listen HOST:PORT [--https] [--ca-dir DIR] [--web DIR] [--expires SECONDS]"
               " [--ice-servers JSON]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tendra;
  devcrm::Options opts;
  // Without --web it serves the viewer of the tree it was built from.
  opts.WebDir = TENDRA_VIEWER_DIR;
  bool https = false;
  int port = 8080;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--https") {
      https = true;
    } else if (arg == "--listen" || arg == "--ca-dir" || arg == "--web" || arg == "--expires" ||
               arg == "--ice-servers") {
      const char* v = value();
      if (v == nullptr) return usage(arg + " needs a value");
      std::string text = v;
      if (arg == "--listen") {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return usage("--listen takes HOST:PORT");
        opts.Host = text.substr(0, colon);
        char* end = nullptr;
        long p = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || p < 0 || p > 65535) return usage("bad port in --listen");
        port = static_cast<int>(p);
      } else if (arg == "--ca-dir") {
        opts.CADir = text;
      } else if (arg == "--web") {
        opts.WebDir = text;
      } else if (arg == "--expires") {
        char* end = nullptr;
        double s = std::strtod(text.c_str(), &end);
        if (*end != '\0' || !(s > 0)) return usage("--expires takes a positive number of seconds");
        opts.Expires = SecondsToDuration(s);
      } else {
        auto parsed = ParseJSON(text);
        if (!parsed.ok()) return usage("--ice-servers: " + parsed.error().Message());
        try {
          opts.ICEServers = parsed->get<std::vector<ICEServer>>();
        } catch (const std::exception& e) {
          return usage(std::string("--ice-servers: ") + e.what());
        }
      }
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (https) {
    opts.ServeHTTP = false;
    opts.ServeHTTPS = true;
    opts.HTTPSPort = port;
    if (opts.CADir.empty()) return usage("--https needs --ca-dir");
  } else {
    opts.HTTPPort = port;
  }
  opts.Log = [](const std::string& line) { std::cerr << line << "\n"; };

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = devcrm::Server::Start(opts);
  if (!server.ok()) {
    std::cerr << "devcrm: " << server.error().Message() << "\n";
    return 1;
  }
  std::cout << (*server)->URL() << std::endl;
  if (https) std::cerr << "devcrm: clients must trust " << (*server)->CAFile() << "\n";

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}
