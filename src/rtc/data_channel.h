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
#include "rtc/serial_worker.h"

namespace tendra {

enum class DataChannelState { Connecting, Open, Closing, Closed };
const char* ToString(DataChannelState s);

struct DataChannelMessage {
  bool IsString = false;
  std::string Data;
};

// Decides whether a received message is queued for the message handler,
// given what already waits there. Called on the stack's thread, in arrival
// order, so it must be quick and must not block.
using AdmitFunc = std::function<bool(const DataChannelMessage& m, const QueueLoad& waiting)>;

// Without an AdmitFunc a channel's handler has at most this much waiting; a
// message beyond either bound is dropped (an empty queue always takes one),
// so a viewer that sends faster than we handle cannot grow our memory.
inline constexpr size_t kChannelQueueMessages = 1024;
inline constexpr size_t kChannelQueueBytes = 16 << 20;
bool DefaultAdmit(const DataChannelMessage& m, const QueueLoad& waiting);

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
  // Replaces the default bound of the message queue; set it with OnMessage.
  void OnAdmit(AdmitFunc fn);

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
