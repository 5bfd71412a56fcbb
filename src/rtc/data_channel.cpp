/*
 * Carries a channel's events from the stack's threads to the application's handlers, and its sends
 * the other way. A received message passes the admission check and then waits on the channel's
 * worker. Handlers are copied under mu and called after it is released, so a handler may set
 * handlers itself. The open and close flags belong to the worker and keep either event from being
 * told twice. After stop() sends fail and nothing more is queued.
 */
#include "rtc/data_channel.h"

#include "rtc/internal.h"

namespace tendra {

const char* ToString(DataChannelState s) {
  switch (s) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "unknown";
}

// openSeen is set even without a handler, openTold only when there is one to call; that lets
// OnOpen try again later.
void dataChannelState::tellOpen() {
  openSeen = true;
  if (openTold) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = onOpen;
  }
  if (!fn) return;
  openTold = true;
  fn();
}

// The byte bound is 16 MiB: a 20 MiB message is taken when nothing waits, while one byte is
// refused behind a full 16 MiB.
bool DefaultAdmit(const DataChannelMessage& m, const QueueLoad& waiting) {
  return waiting.Messages == 0 ||
         (waiting.Messages < kChannelQueueMessages && waiting.Bytes + m.Data.size() <= kChannelQueueBytes);
}

void receiveMessage(const std::shared_ptr<dataChannelState>& c, DataChannelMessage m) {
  if (c->stopped) return;
  AdmitFunc admit;
  {
    std::lock_guard lock(c->mu);
    admit = c->admit;
  }
  const QueueLoad waiting = c->worker->Load();
  if (!(admit ? admit(m, waiting) : DefaultAdmit(m, waiting))) {
    // One line per run of drops, not one per message.
    if (!c->dropping.exchange(true)) Log(c->log, "webrtc: channel {}: handler is behind, dropping messages", c->label);
    return;
  }
  c->dropping = false;
  // Read before the capture below moves m away.
  const size_t n = m.Data.size();
  c->worker->PostMessage(n, [c, m = std::move(m)] {
    std::function<void(const DataChannelMessage&)> fn;
    {
      std::lock_guard lock(c->mu);
      fn = c->onMessage;
    }
    if (fn) fn(m);
  });
}

// A close is used up even when no handler is set; unlike an open, it is not told to one set later.
void dataChannelState::tellClose() {
  if (closeTold) return;
  closeTold = true;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = onClose;
  }
  if (fn) fn();
}

// stopped goes first, so that nothing new is queued; tasks already waiting then find the handlers
// empty.
void dataChannelState::stop() {
  stopped = true;
  std::function<void()> open, close;
  std::function<void(const DataChannelMessage&)> message;
  AdmitFunc admission;
  {
    std::lock_guard lock(mu);
    open.swap(onOpen);
    message.swap(onMessage);
    close.swap(onClose);
    admission.swap(admit);
  }
  worker->Stop();
}  // the handlers go here, outside the lock and after the last one ran

DataChannel::~DataChannel() = default;

std::string DataChannel::Label() const { return s_->label; }

void DataChannel::OnOpen(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    s_->onOpen = std::move(fn);
  }
  // An open seen before the handler was set is told now.
  auto s = s_;
  // Posted because openSeen and openTold may be touched on the worker only.
  s_->post([s] {
    if (s->openSeen) s->tellOpen();
  });
}

void DataChannel::OnMessage(std::function<void(const DataChannelMessage&)> fn) {
  std::lock_guard lock(s_->mu);
  s_->onMessage = std::move(fn);
}

void DataChannel::OnClose(std::function<void()> fn) {
  std::lock_guard lock(s_->mu);
  s_->onClose = std::move(fn);
}

void DataChannel::OnAdmit(AdmitFunc fn) {
  std::lock_guard lock(s_->mu);
  s_->admit = std::move(fn);
}

Error DataChannel::SendText(const std::string& text) {
  if (s_->stopped || !*s_->verified) return NewError("data channel is closed");
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(s_->ch.get(), text.c_str(), &err)) {
    return NewError("send: " + takeGError(err));
  }
  return {};
}

Error DataChannel::Send(std::span<const uint8_t> data) {
  if (s_->stopped || !*s_->verified) return NewError("data channel is closed");
  // g_bytes_new copies the data, so the caller's buffer is needed only during this call.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(s_->ch.get(), bytes, &err);
  g_bytes_unref(bytes);
  if (!ok) return NewError("send: " + takeGError(err));
  return {};
}

DataChannelState DataChannel::ReadyState() const {
  if (s_->stopped) return DataChannelState::Closed;
  GstWebRTCDataChannelState rs;
  g_object_get(s_->ch.get(), "ready-state", &rs, nullptr);
  switch (rs) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return *s_->verified ? DataChannelState::Open : DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
    default: return DataChannelState::Connecting;
  }
}

uint64_t DataChannel::BufferedAmount() const {
  guint64 n = 0;
  g_object_get(s_->ch.get(), "buffered-amount", &n, nullptr);
  return n;
}

void DataChannel::Close() { gst_webrtc_data_channel_close(s_->ch.get()); }

}  // namespace tendra
