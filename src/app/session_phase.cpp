#include "app/app.h"

namespace tendra {

// This build cannot run a session yet: an offered session ends the run.
RunOutcome App::session(const Context&, const std::string& id, const std::string&, const std::string&,
                        QuitSignal&) {
  Log(Logf, "tendra: session {} offered; sessions are not supported by this build yet", id);
  return RunOutcome{"failed-to-start", false};
}

}  // namespace tendra
