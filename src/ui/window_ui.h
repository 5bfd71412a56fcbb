// The support application's window: the main support window for every
// screen but "connected", and the connected bar that replaces it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "records/view.h"
#include "ui/image.h"
#include "ui/panel.h"

namespace tendra {

inline constexpr size_t kWindowEventCapacity = 8;

using PanelOpener = std::function<Result<std::shared_ptr<Panel>>(PanelOptions)>;

class windowUI : public UI {
 public:
  ~windowUI() override;
  void Show(const View& v) override;
  Chan<std::string> Events() override { return ev_; }
  // Closes the bar, then the main window. Safe to call twice.
  void Close();

 private:
  friend Result<std::shared_ptr<windowUI>> newWindowUI(std::shared_ptr<const DecodedImage>, const Brand&,
                                                       PanelOpener, NowFunc);
  windowUI() = default;
  View current();

  std::shared_ptr<Panel> main_;
  std::shared_ptr<Panel> bar_;
  Chan<std::string> ev_{kWindowEventCapacity};
  std::mutex mu_;  // guards v_ and shown_
  View v_;
  bool shown_ = false;  // a view has been shown
};

// Opens both panels (with OpenPanel unless open is given) and shows the main
// window at once. logo may be null: the windows then show no logo.
Result<std::shared_ptr<windowUI>> newWindowUI(std::shared_ptr<const DecodedImage> logo, const Brand& brand,
                                              PanelOpener open = {}, NowFunc now = {});

}  // namespace tendra
