// A data channel that the viewer opened. Callbacks of one channel run one
// after another, in order, on a thread of that channel; they may block
// without holding up other channels or the WebRTC stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace tendra {

enum class DataChannelState { Connecting, Open, Closing, Closed };
const char* ToString(DataChannelState s);

struct DataChannelMessage {
  bool IsString = false;
  std::string Data;
};

struct dataChannelState;

class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<dataChannelState> s) : s_(std::move(s)) {}
  ~DataChannel();

  std::string Label() const;
  // Set the handlers from the data-channel callback: events that arrive
  // earlier wait for it. An open that happened before OnOpen is still told.
  void OnOpen(std::function<void()> fn);
  void OnMessage(std::function<void(const DataChannelMessage&)> fn);
  void OnClose(std::function<void()> fn);

  // Queues a message; never blocks. BufferedAmount is the only back-pressure.
  Error SendText(const std::string& text);
  Error Send(std::span<const uint8_t> data);
  DataChannelState ReadyState() const;
  uint64_t BufferedAmount() const;
  void Close();

 private:
  std::shared_ptr<dataChannelState> s_;
};

}  // namespace tendra
