// State shared by the peer connection, its data channels and its video track.
// Private to this module.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/log.h"
#include "core/once.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/gst_util.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp_text.h"
#include "rtc/serial_worker.h"
#include "rtc/video_track.h"

namespace tendra {

// Signal handlers get a weak reference, freed with the signal connection,
// so that a callback that races with teardown finds nothing instead of freed
// memory.
template <typename T>
gulong connectWeak(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& target) {
  auto* box = new std::weak_ptr<T>(target);
  return g_signal_connect_data(
      instance, signal, cb, box, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags(0));
}

template <typename T>
std::shared_ptr<T> lockBox(gpointer box) {
  return static_cast<std::weak_ptr<T>*>(box)->lock();
}

struct dataChannelState {
  dataChannelState(std::string l, Logf lg)
      : label(std::move(l)), log(std::move(lg)), worker(std::make_unique<SerialWorker>(handlerLog(label, log))) {}

  GRef<GstWebRTCDataChannel> ch;
  const std::string label;
  const Logf log;
  // Set once the viewer's certificate matched; shared with the connection.
  std::shared_ptr<std::atomic<bool>> verified;
  // Set when the connection closes: nothing more is queued or sent.
  std::atomic<bool> stopped{false};
  std::atomic<bool> dropping{false};  // the latest message did not fit the queue

  std::mutex mu;  // guards the handlers
  std::function<void()> onOpen;
  std::function<void(const DataChannelMessage&)> onMessage;
  std::function<void()> onClose;
  AdmitFunc admit;

  // Read and written on the worker only.
  bool openSeen = false;
  bool openTold = false;
  bool closeTold = false;

  // Last member: destroyed (and joined) first.
  const std::unique_ptr<SerialWorker> worker;

  void post(std::function<void()> fn) {
    if (!stopped) worker->Post(std::move(fn));
  }
  void tellOpen();
  void tellClose();
  // Clears the handlers and waits for the one that is running.
  void stop();

  static Logf handlerLog(const std::string& label, const Logf& log) {
    return PrefixLog(log, "webrtc: channel " + label + ": handler ");
  }
};

// Queues a received message for the message handler if the channel's
// admission (or the default bound) takes it.
void receiveMessage(const std::shared_ptr<dataChannelState>& c, DataChannelMessage m);

struct videoTrackState {
  TrackInit init;
  int payloadType = 0;
  uint32_t ssrc = 0;
  GRef<GstElement> appsrc;
  std::vector<GRef<GstElement>> branch;  // appsrc, parser, payloader: our own sending side
  std::shared_ptr<std::atomic<bool>> verified;
  std::shared_ptr<std::atomic<bool>> closed;
  std::mutex mu;  // guards nextPTS
  std::optional<GstClockTime> nextPTS;
  GRef<GstElement> pipeline;  // for the running time of the first sample
  Chan<std::vector<RTCPPacket>> rtcp{64};
};

struct peerState : std::enable_shared_from_this<peerState> {
  SettingEngine settings;
  PacingHook pace;
  Logf log;

  GRef<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline

  std::shared_ptr<std::atomic<bool>> verified = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> failed{false};
  std::atomic<bool> stackConnected{false};
  std::atomic<bool> closing{false};  // Close has begun: no new channels or handler calls

  std::mutex mu;  // guards the fields below
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;
  std::string expectedFingerprint;
  std::optional<H264Choice> h264;
  std::vector<std::shared_ptr<dataChannelState>> channels;
  // Channels the viewer opened after Close began: closed at once, and
  // teardown waits for their close like for the others.
  std::vector<std::shared_ptr<GstWebRTCDataChannel>> lateChannels;
  std::vector<std::shared_ptr<videoTrackState>> tracks;
  std::vector<gpointer> hooked;  // DTLS transports, decoders and RTP sessions already watched

  // Read and written on the events worker only.
  PeerConnectionState told = PeerConnectionState::New;

  Chan<bool> gathered{1};
  Once gatheredOnce;
  Once teardownOnce;
  Once closeOnce;

  // Last member: destroyed (and joined) first.
  std::unique_ptr<SerialWorker> events = std::make_unique<SerialWorker>();

  // Reports a state on the events worker, in order; after failed or closed
  // nothing more is told.
  void report(PeerConnectionState s);
  // Marks obj as watched; false when it already was.
  bool hookOnce(gpointer obj);
  void hookTransports();
  void hookDecoder(GstElement* dec);
  void checkPeerCertificate(GstElement* dec);
  // Drops everything that goes to or comes from the network from now on.
  void cutNetwork();
  // The SCTP streams the viewer has opened so far, announced or not.
  std::vector<int> viewerStreams();
  // An error on the pipeline's bus, from element src.
  void onPipelineError(GstObject* src, const std::string& text);
  // Closes the channels, then stops the pipeline.
  void teardown();
  // Close: refuse new work, clear the handlers and wait for the running
  // ones, then tear down.
  void close();
};

}  // namespace tendra
