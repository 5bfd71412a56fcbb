/*
 * Runs the answering side of a WebRTC connection on GStreamer's webrtcbin. SetRemoteDescription
 * comes first, because AddVideoTrack takes its format from the offer; the track goes in before
 * CreateAnswer, and SetLocalDescription then applies the answer. Signal callbacks reach the shared
 * peerState through weak references, and its events worker tells the states in order. Until the
 * viewer's certificate matches the offer's fingerprint, Connected is withheld and channels,
 * messages and RTCP are turned away. A mismatch cuts the network and tears the connection down;
 * Close stops the handlers first and then tears down.
 */
#include "rtc/peer_connection.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/nice/nicetransport.h>
#include <nice/agent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/socket.h>

#include "rtc/certificate.h"
#include "rtc/internal.h"

namespace tendra {

namespace {

// How long closing waits for the data channels' close to complete: the
// viewer's channel closes only once both directions are reset, which takes
// a round trip and the viewer's answer (about 100 ms with Chromium, longer
// on a loaded machine).
constexpr auto kChannelCloseWait = std::chrono::seconds(2);
// With the limit of 2 s above, teardown() looks at the channels about 400 times at most.
constexpr auto kChannelClosePoll = std::chrono::milliseconds(5);
// After the close, our answer to the viewer's reset still has to leave.
constexpr auto kChannelCloseGrace = std::chrono::milliseconds(20);
// RTP sessions of webrtcbin's rtpbin that may carry our video (bundled: one).
constexpr unsigned kMaxRTPSessions = 4;

const char* stateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

PeerConnectionState fromGst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  // A value outside the enum counts as New, which report() drops as a repeat while no other state
  // has been told.
  return PeerConnectionState::New;
}

// Runs an action signal that answers through a promise and waits for it.
Result<const GstStructure*> await(GstPromise* promise) {
  // Blocks the calling thread until the stack answers. The structure returned belongs to the
  // promise, so it may be used only while the caller still holds its PromiseRef. It can be null on
  // success, when there is nothing to hand back.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return NewError("no reply");
  const GstStructure* reply = gst_promise_get_reply(promise);
  // A failed operation is also "replied"; only the error field tells it apart. gst_structure_get
  // hands out a copy of the error, which takeGError frees.
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    return NewError(err ? takeGError(err) : std::string("failed"));
  }
  return reply;
}

// The caller owns the result and frees it with gst_webrtc_session_description_free. The new
// description takes over msg, so msg is freed here only when the text has no media section and no
// description is made.
Result<GstWebRTCSessionDescription*> parseDescription(const SessionDescription& d, GstWebRTCSDPType type) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.SDP.c_str(), &msg) != GST_SDP_OK || !msg) return NewError("unreadable sdp");
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return NewError("sdp without media sections");
  }
  return gst_webrtc_session_description_new(type, msg);
}

std::string descriptionText(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return "";
  GString_ text(gst_sdp_message_as_text(d->sdp));
  return text ? std::string(text.get()) : std::string();
}

// "stun:host:port" → "stun://host:port"; TURN with escaped credentials.
std::string iceURL(const std::string& url, const std::string& user, const std::string& pass) {
  // An empty result means that the URL has no scheme or one that is not supported;
  // NewPeerConnection turns that into an error. What follows the scheme is kept as it is, apart
  // from leading slashes, so a transport query of a TURN URL survives.
  size_t colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (scheme == "stun" || scheme == "stuns") return scheme + "://" + rest;
  if (scheme != "turn" && scheme != "turns") return "";
  // Without escaping, a colon or an at sign in the credentials would be read as one of the URL's
  // own separators: the user a:b becomes a%3Ab and the password p@q becomes p%40q.
  GString_ u(g_uri_escape_string(user.c_str(), nullptr, FALSE));
  GString_ p(g_uri_escape_string(pass.c_str(), nullptr, FALSE));
  return scheme + "://" + u.get() + ":" + p.get() + "@" + rest;
}

// The ICE stream and agent behind the DTLS transport of the connection.
struct iceLink {
  GRef<GstWebRTCICE> ice;
  GRef<GstWebRTCICETransport> transport;
};

// Tries the SCTP transport first and then the senders of the transceivers, so it works with data
// channels alone and with video alone. The result is empty while webrtcbin has made no transport
// yet. Each getter hands out a reference of its own, which is why the intermediate objects are
// released here and the caller owns the one returned.
GRef<GstWebRTCDTLSTransport> dtlsTransportOf(GstElement* webrtc) {
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  GRef<GstWebRTCSCTPTransport> sctpRef(sctp);
  GstWebRTCDTLSTransport* dtls = nullptr;
  if (sctp) g_object_get(sctp, "transport", &dtls, nullptr);
  if (dtls) return GRef<GstWebRTCDTLSTransport>(dtls);
  GArray* trans = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &trans);
  if (!trans) return {};
  // Stops at the first sender that has a transport; with the default bundle policy they all share
  // one.
  for (guint i = 0; i < trans->len && !dtls; i++) {
    auto* t = g_array_index(trans, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(t, "sender", &sender, nullptr);
    if (sender) {
      g_object_get(sender, "transport", &dtls, nullptr);
      g_object_unref(sender);
    }
  }
  g_array_unref(trans);
  return GRef<GstWebRTCDTLSTransport>(dtls);
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer box) {
  auto s = lockBox<peerState>(box);
  if (!s) return;
  GstWebRTCPeerConnectionState gs;
  g_object_get(webrtc, "connection-state", &gs, nullptr);
  PeerConnectionState st = fromGst(gs);
  // Stored before verified is read, while checkPeerCertificate sets verified before it reads
  // stackConnected. The two run on different threads, and in this order whichever comes last sees
  // the other's flag and reports Connected. If both do, report() drops the second.
  s->stackConnected = st == PeerConnectionState::Connected;
  // Connected waits for the certificate check.
  if (st == PeerConnectionState::Connected && !*s->verified) return;
  s->report(st);
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer box) {
  auto s = lockBox<peerState>(box);
  if (!s) return;
  GstWebRTCICEGatheringState gs;
  g_object_get(webrtc, "ice-gathering-state", &gs, nullptr);
  // Nothing is ever sent on gathered: closing it is the signal, and the Once keeps a repeated
  // notification from closing it again.
  if (gs == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) s->gatheredOnce.Do([&] { s->gathered.Close(); });
}

void onDTLSState(GstWebRTCDTLSTransport* dtls, GParamSpec*, gpointer box) {
  auto s = lockBox<peerState>(box);
  if (!s) return;
  GstWebRTCDTLSTransportState ds;
  g_object_get(dtls, "state", &ds, nullptr);
  // webrtcbin's connection state does not follow a close by the viewer.
  if (ds == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) s->report(PeerConnectionState::Closed);
  if (ds == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) s->report(PeerConnectionState::Failed);
}

void onPeerPem(GstElement* dec, GParamSpec*, gpointer box) {
  if (auto s = lockBox<peerState>(box)) s->checkPeerCertificate(dec);
}

// The element may be a decoder itself or a bin that was added with decoders already inside, at any
// depth. hookOnce passes over those found before, so the same bin can be searched repeatedly.
void findDecoders(peerState& s, GstElement* element) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (f && g_strcmp0(GST_OBJECT_NAME(f), "dtlssrtpdec") == 0) {
    s.hookDecoder(element);
    return;
  }
  if (!GST_IS_BIN(element)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* child = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* cf = gst_element_get_factory(child);
    if (cf && g_strcmp0(GST_OBJECT_NAME(cf), "dtlssrtpdec") == 0) s.hookDecoder(child);
    // Drops the reference to the child that the iterator put into item, before the next round
    // fills it again.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Catches the decoders that webrtcbin makes after start-up. The signal covers elements added at
// any depth below the pipeline, hence the two bins in its arguments.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer box) {
  if (auto s = lockBox<peerState>(box)) findDecoders(*s, element);
}

// Runs on the thread that posts the message, so an error reaches onPipelineError at once and no
// main loop is needed.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer box) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    if (auto s = lockBox<peerState>(box)) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      s->onPipelineError(GST_MESSAGE_SRC(msg), takeGError(err));
    }
  }
  return GST_BUS_DROP;
}

void onMessageString(GstWebRTCDataChannel*, const gchar* str, gpointer box) {
  auto c = lockBox<dataChannelState>(box);
  // A message that comes before the certificate check has passed is dropped, not kept for later.
  if (!c || !*c->verified) return;
  receiveMessage(c, DataChannelMessage{true, str ? std::string(str) : std::string()});
}

void onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer box) {
  auto c = lockBox<dataChannelState>(box);
  if (!c || !*c->verified) return;
  DataChannelMessage m{false, {}};
  // Null data is still passed on, as an empty binary message. The length is taken from the GBytes,
  // so zero bytes inside the data are kept.
  if (data) {
    gsize n = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(data, &n));
    if (p) m.Data.assign(p, n);
  }
  receiveMessage(c, std::move(m));
}

void onChannelOpen(GstWebRTCDataChannel*, gpointer box) {
  auto c = lockBox<dataChannelState>(box);
  if (!c || !*c->verified) return;
  c->post([c] { c->tellOpen(); });
}

// Does not ask for verified, unlike the other channel callbacks: a failed check may have withdrawn
// it by now, and the channel's user still has to hear of the close.
void onChannelClose(GstWebRTCDataChannel*, gpointer box) {
  auto c = lockBox<dataChannelState>(box);
  if (!c) return;
  c->post([c] { c->tellClose(); });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer box) {
  auto s = lockBox<peerState>(box);
  if (!s) return;
  if (!*s->verified) {
    gst_webrtc_data_channel_close(ch);
    return;
  }
  // Records the channel before closing it: teardown() may already be polling on another thread,
  // and it needs the channel in the list to recognise its stream and wait for it. The reference
  // taken here keeps the object alive for that.
  auto closeLate = [&] {
    {
      std::lock_guard lock(s->mu);
      s->lateChannels.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)), g_object_unref);
    }
    gst_webrtc_data_channel_close(ch);
  };
  // Spares building a channel and its worker in the plain case; the check under the lock below is
  // the one that decides.
  if (s->closing) {
    closeLate();
    return;
  }
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  auto c = std::make_shared<dataChannelState>(label ? label : "", s->log);
  g_free(label);
  c->ch.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
  c->verified = s->verified;
  connectWeak(ch, "on-open", G_CALLBACK(onChannelOpen), c);
  connectWeak(ch, "on-close", G_CALLBACK(onChannelClose), c);
  connectWeak(ch, "on-message-string", G_CALLBACK(onMessageString), c);
  connectWeak(ch, "on-message-data", G_CALLBACK(onMessageData), c);
  bool late = false;
  {
    std::lock_guard lock(s->mu);
    // close() sets closing and copies the channel list under this same lock. So a channel is
    // either in that copy and gets stopped, or it sees closing here and is closed as a late one;
    // it cannot slip between the two.
    late = s->closing;
    if (!late) s->channels.push_back(c);
  }
  if (late) {
    closeLate();
    return;
  }
  // The handler runs first on the channel's worker, so it has set its own
  // handlers before any message of the channel is handled.
  std::weak_ptr<peerState> weak = s;
  // The connection is held weakly, so a task that still waits does not keep it alive. c is held
  // strongly, because the DataChannel made here shares it with the application.
  c->post([weak, c] {
    auto s = weak.lock();
    if (!s || s->closing) return;
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard lock(s->mu);
      fn = s->onChannel;
    }
    if (fn) fn(std::make_shared<DataChannel>(c));
  });
  // The channel may have opened before on-open was connected above, so its state is read once as
  // well. If the signal also fires, two tasks are posted and openTold drops the second. Either
  // comes after the task above, which gives the application its chance to set OnOpen.
  GstWebRTCDataChannelState rs;
  g_object_get(ch, "ready-state", &rs, nullptr);
  if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) c->post([c] { c->tellOpen(); });
}

void onReceivingRTCP(GObject*, GstBuffer* buffer, gpointer box) {
  auto s = lockBox<peerState>(box);
  if (!s || !*s->verified) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  auto parsed = ParseRTCP(std::span<const uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (!parsed.has_value() || parsed.value().empty()) return;
  std::vector<std::shared_ptr<videoTrackState>> tracks;
  {
    // The list is copied so that mu is not held while sending. Each track gets the whole batch,
    // whichever stream its packets are about.
    std::lock_guard lock(s->mu);
    tracks = s->tracks;
  }
  for (auto& t : tracks) t->rtcp.TrySend(parsed.value());  // a full queue drops the batch
}

// Lives on the heap for as long as the pad probe it is given to, whose destroy callback deletes
// it. The pacer inside serves one track.
struct pacingProbe {
  StreamPacer pace;
};

void pacePacket(pacingProbe& p, GstBuffer* buf) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
  uint32_t ts = gst_rtp_buffer_get_timestamp(&rtp);
  size_t payload = gst_rtp_buffer_get_payload_len(&rtp);
  // Unmapped before the pacer is called, because that call may block for a while. A buffer that
  // cannot be mapped as RTP passes without a wait.
  gst_rtp_buffer_unmap(&rtp);
  p.pace(ts, payload);
}

// The thread that sleeps in here is the one that pushes the packets, so a wait holds back this
// packet and those behind it. Returning OK then lets the data go on unchanged.
GstPadProbeReturn onPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& p = *static_cast<pacingProbe*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    pacePacket(p, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); i++) pacePacket(p, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// Goes by factory because the names of webrtcbin's inner elements are its own affair. Nested bins
// are searched too. The caller owns the reference returned; null means that there is no such
// element.
GstElement* childByFactory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* child = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(child);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0) found = GST_ELEMENT(gst_object_ref(child));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// The kernel queues a socket's datagrams while the pipeline's threads are
// busy elsewhere. Its default buffer holds about 90 of them, which a file
// transfer overflows in a burst, and each drop halves SCTP's window. The
// kernel caps the size at net.core.rmem_max.
constexpr int kReceiveBuffer = 2 << 20;

// Called again when ICE moves to another pair, so the socket of the new pair gets the larger
// buffer as well.
void onSelectedPair(NiceAgent* agent, guint stream, guint component, gchar*, gchar*, gpointer) {
  GSocket* sock = nice_agent_get_selected_socket(agent, stream, component);
  if (sock == nullptr) return;  // relayed: the relay's connection is not ours to size
  int size = kReceiveBuffer;
  setsockopt(g_socket_get_fd(sock), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  g_object_unref(sock);
}

}  // namespace

const char* ToString(PeerConnectionState s) { return stateName(s); }

// Can be called from different threads: the filtering happens on the worker, so told needs no
// lock. Reports of Connecting, Connected, Connected, Failed and Closed reach the handler as
// Connecting, Connected and Failed, since a repeat and whatever follows a final state are dropped.
void peerState::report(PeerConnectionState st) {
  std::weak_ptr<peerState> weak = weak_from_this();
  events->Post([weak, st] {
    auto s = weak.lock();
    if (!s || *s->closed) return;
    if (s->told == st || s->told == PeerConnectionState::Failed || s->told == PeerConnectionState::Closed) return;
    // failed is set before its own report is queued. A Connected that was queued just ahead of it
    // must not be told in between.
    if (s->failed && st != PeerConnectionState::Failed) return;
    s->told = st;
    std::function<void(PeerConnectionState)> fn;
    {
      std::lock_guard lock(s->mu);
      fn = s->onState;
    }
    if (fn) fn(st);
  });
}

// Takes mu, which is not recursive, so findDecoders and hookTransports must be called without it.
// Objects are told apart by address, and no reference is held.
bool peerState::hookOnce(gpointer obj) {
  std::lock_guard lock(mu);
  for (gpointer h : hooked) {
    if (h == obj) return false;
  }
  hooked.push_back(obj);
  return true;
}

// Called after either description is applied, since the transport may not exist after the first;
// hookOnce keeps a second call from connecting the signal twice.
void peerState::hookTransports() {
  auto dtls = dtlsTransportOf(webrtc);
  if (dtls && hookOnce(dtls.get())) connectWeak(dtls.get(), "notify::state", G_CALLBACK(onDTLSState), shared_from_this());
}

void peerState::hookDecoder(GstElement* dec) {
  if (!hookOnce(dec)) return;
  connectWeak(dec, "notify::peer-pem", G_CALLBACK(onPeerPem), shared_from_this());
}

void peerState::checkPeerCertificate(GstElement* dec) {
  gchar* pem = nullptr;
  g_object_get(dec, "peer-pem", &pem, nullptr);
  // No certificate yet, so nothing is decided; the notification that brings one runs this again.
  if (!pem) return;
  auto got = certificateFingerprint(pem);
  g_free(pem);
  std::string expected;
  {
    std::lock_guard lock(mu);
    expected = expectedFingerprint;
  }
  // Everything short of an exact match counts as a mismatch, an unreadable certificate and a
  // missing expectation included. The texts are compared as they are, so both sides must use the
  // same form, upper case with colons.
  if (got.ok() && !expected.empty() && got.value() == expected) {
    // A mismatch is final: a later match does not make the connection verified again.
    if (!failed) *verified = true;
    if (stackConnected) report(PeerConnectionState::Connected);
    return;
  }
  // The viewer's certificate is not the one its offer announced: nothing it
  // sends is trusted, and the connection goes down. The network is cut here,
  // on the handshake's own thread, so that our last handshake message never
  // leaves: otherwise the viewer would finish the handshake and webrtcbin
  // would acknowledge its data channels before the teardown below.
  failed = true;
  *verified = false;
  cutNetwork();
  Log(log, "webrtc: the viewer's certificate does not match the offer's fingerprint");
  report(PeerConnectionState::Failed);
  std::weak_ptr<peerState> weak = weak_from_this();
  // Not done here, because stopping the pipeline waits for its streaming threads and this is one
  // of them. Being queued after the report, it also lets the handler hear of Failed before the
  // wait for the channels begins.
  events->Post([weak] {
    if (auto s = weak.lock()) s->teardown();
  });
}

void peerState::cutNetwork() {
  // The probes sit where packets meet ICE: on the input of each nicesink for what we send, and on
  // the output of each nicesrc for what arrives. The elements keep running and see no error; their
  // packets just vanish. The probes are not removed again.
  auto drop = [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; };
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    const char* name = f ? GST_OBJECT_NAME(f) : "";
    const char* padName = g_strcmp0(name, "nicesink") == 0 ? "sink" : g_strcmp0(name, "nicesrc") == 0 ? "src" : nullptr;
    if (padName) {
      GRef<GstPad> pad(gst_element_get_static_pad(e, padName));
      if (pad) {
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop,
                          nullptr, nullptr);
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

std::vector<int> peerState::viewerStreams() {
  // The SCTP decoder has a source pad for each stream that has carried data.
  std::vector<int> ids;
  GRef<GstElement> dec(childByFactory(webrtc, "sctpdec"));
  if (!dec) return ids;
  // The decoder adds pads from its streaming thread, so the list is walked under the object lock.
  GST_OBJECT_LOCK(dec.get());
  for (GList* l = dec->srcpads; l; l = l->next) {
    unsigned id = 0;
    // The pad's name carries the stream number: src_3 is stream 3. Pads with other names are
    // passed over.
    if (sscanf(GST_PAD_NAME(l->data), "src_%u", &id) == 1) ids.push_back(int(id));
  }
  GST_OBJECT_UNLOCK(dec.get());
  return ids;
}

void peerState::onPipelineError(GstObject* src, const std::string& text) {
  // Stopping can itself cause errors, and those say nothing about the viewer.
  if (closing || *closed) return;
  bool ours = false;
  {
    std::lock_guard lock(mu);
    for (const auto& t : tracks) {
      // Goes by ancestry because the error may be posted from something inside one of the branch's
      // elements.
      for (const auto& e : t->branch) ours = ours || gst_object_has_as_ancestor(src, GST_OBJECT(e.get()));
    }
  }
  if (ours) {
    // Our own sending branch broke: a fault here, not the viewer leaving.
    Log(log, "webrtc: local fault in the video sender: {}: {}", GST_OBJECT_NAME(src), text);
    report(PeerConnectionState::Failed);
    return;
  }
  Log(log, "webrtc: {}: {}", GST_OBJECT_NAME(src), text);
  // A write that fails (the SCTP encoder's, say) means the viewer is gone.
  report(PeerConnectionState::Closed);
}

// The order matters. Under mu, closing shuts out new channels and the application's handlers are
// taken away. Then the workers stop, the channels' first and the events worker after them, and
// only then does the pipeline go, on the calling thread. Later calls do nothing.
void peerState::close() {
  closeOnce.Do([&] {
    std::vector<std::shared_ptr<dataChannelState>> chans;
    std::function<void(PeerConnectionState)> state;
    std::function<void(std::shared_ptr<DataChannel>)> channel;
    {
      std::lock_guard lock(mu);
      closing = true;
      state.swap(onState);
      channel.swap(onChannel);
      chans = channels;
    }
    // No handler runs once this returns: the session may free what they use.
    for (auto& c : chans) c->stop();
    events->Stop();
    // The handlers and what they captured are released here: after the last one ran, and outside
    // the lock, in case their destructors call back into the connection.
    state = nullptr;
    channel = nullptr;
    // After a certificate mismatch the events worker may have torn everything down already; the
    // Once then makes this call do nothing.
    teardown();
    *closed = true;
    // DataChannel and VideoTrack objects that the session still holds keep their own state alive;
    // this gives up the connection's share.
    std::lock_guard lock(mu);
    channels.clear();
    tracks.clear();
  });
}

void peerState::teardown() {
  teardownOnce.Do([&] {
    std::vector<std::shared_ptr<dataChannelState>> chans;
    std::vector<std::shared_ptr<videoTrackState>> trks;
    {
      std::lock_guard lock(mu);
      chans = channels;
      trks = tracks;
    }
    // Stopping the pipeline tells the viewer nothing: close the channels
    // first and give the close a moment to leave. A channel the viewer has
    // just opened may not be announced yet; it is closed as it is (see
    // onDataChannel), so its stream is waited for too.
    for (auto& c : chans) gst_webrtc_data_channel_close(c->ch.get());
    auto deadline = std::chrono::steady_clock::now() + kChannelCloseWait;
    bool waited = false;
    for (;;) {
      std::vector<GstWebRTCDataChannel*> all;
      std::vector<std::shared_ptr<GstWebRTCDataChannel>> late;
      {
        // Read anew each round, because onDataChannel can add to it while this loop waits.
        std::lock_guard lock(mu);
        late = lateChannels;
      }
      for (auto& c : chans) all.push_back(c->ch.get());
      for (auto& ch : late) all.push_back(ch.get());
      bool done = true;
      std::vector<int> ids;
      for (auto* ch : all) {
        GstWebRTCDataChannelState rs;
        gint id = -1;
        g_object_get(ch, "ready-state", &rs, "id", &id, nullptr);
        done = done && rs == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        ids.push_back(id);
      }
      // A stream without a known channel also keeps the loop going. With channels 1 and 3 closed
      // and the decoder showing 1, 3 and 5, stream 5 has not been announced yet: the wait goes on
      // until it is listed and closed, or until the deadline.
      for (int id : viewerStreams()) done = done && std::find(ids.begin(), ids.end(), id) != ids.end();
      if (done || std::chrono::steady_clock::now() >= deadline) break;
      waited = true;
      std::this_thread::sleep_for(kChannelClosePoll);
    }
    // Skipped when the first look found all closed, as with a connection that had no channels, so
    // such a close costs no delay.
    if (waited) std::this_thread::sleep_for(kChannelCloseGrace);
    for (auto& t : trks) t->rtcp.Close();
    if (pipeline) {
      GstBus* bus = gst_element_get_bus(pipeline.get());
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      if (bus) {
        // Removing the handler also frees the weak reference that was given with it. It comes
        // after the pipeline has stopped, so messages posted on the way down still pass through
        // the handler.
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
      }
    }
  });
}

Result<std::shared_ptr<API>> newAPI(const SettingEngine* settings, PacingHook pace) {
  if (Error err = ensureGStreamer()) return err;
  return std::make_shared<API>(settings ? *settings : SettingEngine{}, std::move(pace));
}

Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration& config) const {
  if (Error err = ensureGStreamer()) return err;
  auto s = std::make_shared<peerState>();
  s->settings = settings_;
  s->pace = pace_;
  s->log = config.Log;
  s->pipeline.reset(gst_pipeline_new(nullptr));
  s->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!s->pipeline || !s->webrtc) return NewError("could not make webrtcbin");
  // A new pipeline has a floating reference; sinking it makes it the one that s->pipeline owns.
  // webrtcbin's floating reference goes to the bin on the next line, so s->webrtc is a plain
  // pointer that lives as long as the pipeline.
  g_object_ref_sink(s->pipeline.get());
  gst_bin_add(GST_BIN(s->pipeline.get()), s->webrtc);

  GstWebRTCBundlePolicy bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  if (config.Bundle == BundlePolicy::Balanced) bundle = GST_WEBRTC_BUNDLE_POLICY_BALANCED;
  if (config.Bundle == BundlePolicy::MaxCompat) bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
  g_object_set(s->webrtc, "bundle-policy", bundle, nullptr);
  if (config.Transport == ICETransportPolicy::Relay) {
    g_object_set(s->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }

  bool haveStun = false;
  for (const auto& server : config.ICEServers) {
    for (const auto& url : server.URLs) {
      std::string u = iceURL(url, server.Username, server.Credential);
      if (u.empty()) return Errorf("unsupported ice server url {}", url);
      // Matches stun and stuns alike. The first STUN server wins and further ones are only checked
      // for their form, while each TURN server is added.
      if (u.rfind("stun", 0) == 0) {
        if (!haveStun) g_object_set(s->webrtc, "stun-server", u.c_str(), nullptr);  // webrtcbin takes one
        haveStun = true;
      } else {
        gboolean ok = FALSE;
        g_signal_emit_by_name(s->webrtc, "add-turn-server", u.c_str(), &ok);
        if (!ok) return Errorf("turn server {} was refused", url);
      }
    }
  }

  GstWebRTCICE* ice = nullptr;
  g_object_get(s->webrtc, "ice-agent", &ice, nullptr);
  GRef<GstWebRTCICE> iceRef(ice);
  NiceAgent* agent = nullptr;
  if (ice) g_object_get(ice, "agent", &agent, nullptr);
  GRef<NiceAgent> agentRef(agent);
  if (agent) {
    // libnice takes these into account when gathering starts, so they are set while the connection
    // is being built. One malformed address fails the whole connection.
    for (const auto& addr : s->settings.ICEAddresses) {
      NiceAddress a;
      nice_address_init(&a);
      if (!nice_address_set_from_string(&a, addr.c_str())) return Errorf("bad ice address {}", addr);
      nice_agent_add_local_address(agent, &a);
    }
    // The handler works on the agent alone, so it gets no reference to the connection.
    g_signal_connect(agent, "new-selected-pair", G_CALLBACK(onSelectedPair), nullptr);
    // Keepalives that expect an answer: a viewer that went away without a
    // word (a closed tab, a lost network) fails the connection within about
    // half a minute, instead of leaving it "connected" for minutes.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    if (s->settings.STUNInitialTimeout.count() > 0) {
      g_object_set(agent, "stun-initial-timeout", guint(s->settings.STUNInitialTimeout.count()), nullptr);
    }
    if (s->settings.STUNMaxRetransmissions > 0) {
      g_object_set(agent, "stun-max-retransmissions", guint(s->settings.STUNMaxRetransmissions), nullptr);
    }
  } else if (!s->settings.ICEAddresses.empty()) {
    // Going on would gather from addresses that the caller left out. The timing settings, by
    // contrast, are simply not applied when there is no agent.
    return NewError("the ice agent does not allow choosing addresses");
  }

  // Connected before the pipeline starts, so that no change of state and no added element is
  // missed.
  connectWeak(s->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), s);
  connectWeak(s->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), s);
  connectWeak(s->webrtc, "on-data-channel", G_CALLBACK(onDataChannel), s);
  connectWeak(s->pipeline.get(), "deep-element-added", G_CALLBACK(onElementAdded), s);
  GstBus* bus = gst_element_get_bus(s->pipeline.get());
  gst_bus_set_sync_handler(bus, onBusMessage, new std::weak_ptr<peerState>(s),
                           [](gpointer p) { delete static_cast<std::weak_ptr<peerState>*>(p); });
  gst_object_unref(bus);

  if (gst_element_set_state(s->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    s->teardown();
    return NewError("could not start webrtcbin");
  }
  // Looks once for decoders that are already there; the signal connected above reports the later
  // ones.
  findDecoders(*s, s->webrtc);
  return std::make_shared<PeerConnection>(s);
}

// Close does its work once, so after an explicit Close this adds nothing.
PeerConnection::~PeerConnection() { Close(); }

// States are not replayed: one that comes up while no handler is set counts as told. Set the
// handler before the offer is applied to hear them all.
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lock(s_->mu);
  s_->onState = std::move(fn);
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lock(s_->mu);
  s_->onChannel = std::move(fn);
}

Error PeerConnection::SetRemoteDescription(const SessionDescription& offer) {
  if (*s_->closed) return NewError("peer connection is closed");
  if (offer.Type != "offer") return NewError("only an offer can be applied");
  std::string fp = SDPFingerprint(offer.SDP);
  // Without a fingerprint no certificate could ever match, so the offer is refused now instead of
  // failing at the handshake.
  if (fp.empty()) return NewError("the offer has no usable certificate fingerprint");
  auto desc = parseDescription(offer, GST_WEBRTC_SDP_TYPE_OFFER);
  if (!desc.ok()) return desc.error();
  {
    // Stored before webrtcbin gets the offer, because checkPeerCertificate treats a missing
    // fingerprint as a mismatch and AddVideoTrack needs the format.
    std::lock_guard lock(s_->mu);
    s_->expectedFingerprint = fp;
    s_->h264 = chooseH264(offer.SDP);
  }
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(s_->webrtc, "set-remote-description", desc.value(), promise.get());
  gst_webrtc_session_description_free(desc.value());
  auto reply = await(promise.get());
  if (!reply.ok()) return reply.error();
  s_->hookTransports();
  return {};
}

// Builds the chain appsrc, h264parse, rtph264pay, identity and links it to a pad requested from
// webrtcbin. Whatever can fail is done while the new elements are still stopped, and undo() takes
// the chain apart again. The pacing and RTCP hooks follow, and the elements start last.
Result<std::shared_ptr<VideoTrack>> PeerConnection::AddVideoTrack(const TrackInit& init) {
  if (*s_->closed) return NewError("peer connection is closed");
  if (init.MimeType != "video/H264" || init.ClockRate != 90000) return NewError("only H.264 video at 90 kHz is supported");
  std::optional<H264Choice> choice;
  {
    std::lock_guard lock(s_->mu);
    choice = s_->h264;
  }
  if (!choice) return NewError("the offer has no H.264 format that can be sent");

  // The SSRC goes into the caps: webrtcbin announces only what they carry,
  // and the viewer gives the track only the announced stream.
  const uint32_t ssrc = g_random_int();
  // Without profile-level-id: GStreamer's caps lose the level, and the
  // payload type already names the format. The answer pairs this
  // transceiver with the offer's video section only when these caps match
  // the offer's; otherwise webrtcbin silently adds an inactive one.
  std::string capsText = fmt::format(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},packetization-mode=(string)1,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
      "rtcp-fb-goog-remb=(boolean)true,ssrc=(uint){}",
      choice->PayloadType, ssrc);
  CapsRef caps(gst_caps_from_string(capsText.c_str()));
  if (!caps) return NewError("bad video caps");
  auto t = std::make_shared<videoTrackState>();
  t->init = init;
  t->payloadType = choice->PayloadType;
  t->ssrc = ssrc;
  t->verified = s_->verified;
  t->closed = s_->closed;
  t->pipeline.reset(GST_ELEMENT(gst_object_ref(s_->pipeline.get())));

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  // The payloader hands on the pieces of a large slice as one list; the
  // element after it takes them one by one, so that the pacer on its output
  // lets each piece go after its own wait instead of all after the last.
  GstElement* paced = gst_element_factory_make("identity", nullptr);
  if (!src || !parse || !pay || !paced) {
    // These are in no bin yet and still have a floating reference; sinking it first makes the
    // unref an ordinary release. Those that could not be made are null and skipped.
    for (GstElement* e : {src, parse, pay, paced}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return NewError("could not make the video elements");
  }
  // Each sample must be one whole access unit in the start-code format.
  CapsRef srcCaps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  // The pacer's waits slow the writer of the samples: a new sample waits
  // while one is still queued, instead of piling up behind a large one.
  g_object_set(src, "caps", srcCaps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
               TRUE, "max-bytes", guint64(1), nullptr);
  // A config interval of -1 repeats the SPS and PPS with every IDR frame, so that a viewer can
  // start decoding at any of them. The payload type and SSRC must be the ones in the caps above,
  // or the packets would not belong to the announced stream.
  g_object_set(pay, "config-interval", -1, "pt", guint(choice->PayloadType), "ssrc", guint(ssrc), nullptr);
  t->appsrc.reset(GST_ELEMENT(gst_object_ref(src)));
  // The bin takes over the floating references below; the ones taken here let undo() and
  // onPipelineError reach the elements.
  for (GstElement* e : {src, parse, pay, paced}) t->branch.emplace_back(GST_ELEMENT(gst_object_ref(e)));
  gst_bin_add_many(GST_BIN(s_->pipeline.get()), src, parse, pay, paced, nullptr);

  // On failure the branch leaves the running pipeline again, with the pad
  // it asked webrtcbin for; webrtcbin keeps the pad's transceiver, which
  // then must not announce a sender.
  GstPad* sink = nullptr;
  GRef<GstWebRTCRTPTransceiver> transRef;
  auto undo = [&](const char* why) -> Error {
    if (transRef) g_object_set(transRef.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    if (sink) {
      gst_element_release_request_pad(s_->webrtc, sink);
      gst_object_unref(sink);
    }
    for (auto& e : t->branch) {
      // An element has to be in the NULL state before its last reference goes, and once out of the
      // bin it no longer follows the pipeline's state.
      gst_element_set_state(e.get(), GST_STATE_NULL);
      gst_bin_remove(GST_BIN(s_->pipeline.get()), e.get());
    }
    return NewError(why);
  };
  if (!gst_element_link_many(src, parse, pay, paced, nullptr)) return undo("could not link the video elements");

  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(s_->webrtc), "sink_%u");
  sink = gst_element_request_pad(s_->webrtc, templ, nullptr, caps.get());
  if (!sink) return undo("webrtcbin refused the video pad");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (!trans) return undo("webrtcbin gave the video pad no transceiver");
  transRef.reset(trans);
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps.get(),
               "do-nack", TRUE, nullptr);
  GRef<GstPad> pacedSrc(gst_element_get_static_pad(paced, "src"));
  if (gst_pad_link(pacedSrc.get(), sink) != GST_PAD_LINK_OK) return undo("could not link the video pad");
  // Takes over the pad's reference only now, past the last use of undo(), which drops that
  // reference itself.
  GRef<GstPad> sinkRef(sink);

  // Installed while the chain is still stopped, so the first packet is paced too. Without a hook
  // there is no probe.
  if (s_->pace) {
    auto* probe = new pacingProbe{s_->pace()};
    gst_pad_add_probe(pacedSrc.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onPayloaded, probe, [](gpointer p) { delete static_cast<pacingProbe*>(p); });
  }

  GRef<GstElement> rtpbin(childByFactory(s_->webrtc, "rtpbin"));
  if (rtpbin) {
    // Session numbers that are not in use give null and are skipped. hookOnce matters when a
    // second track is added: a session connected twice would hand each batch of RTCP to the tracks
    // twice.
    for (guint id = 0; id < kMaxRTPSessions; id++) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
      if (!session) continue;
      GRef<GObject> sessionRef(session);
      if (s_->hookOnce(session)) connectWeak(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRTCP), s_);
    }
  }
  {
    std::lock_guard lock(s_->mu);
    s_->tracks.push_back(t);
  }
  // Started from the far end back to the source: a running source would push into elements that do
  // not accept data yet, and the push would fail.
  gst_element_sync_state_with_parent(paced);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(parse);
  gst_element_sync_state_with_parent(src);
  return std::make_shared<VideoTrack>(t);
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  if (*s_->closed) return NewError("peer connection is closed");
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(s_->webrtc, "create-answer", nullptr, promise.get());
  auto reply = await(promise.get());
  if (!reply.ok()) return reply.error();
  GstWebRTCSessionDescription* answer = nullptr;
  // gst_structure_get returns a copy, so the answer is ours to free, while the reply stays with
  // the promise.
  if (!reply.value() || !gst_structure_get(reply.value(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
      !answer) {
    return NewError("webrtcbin made no answer");
  }
  std::string text = descriptionText(answer);
  gst_webrtc_session_description_free(answer);
  AnswerVideo video;
  {
    std::lock_guard lock(s_->mu);
    // Needs both a track and an H.264 choice; otherwise video keeps its default values. With
    // several tracks, the first one's stream and track IDs are used.
    if (!s_->tracks.empty() && s_->h264) {
      video = AnswerVideo{s_->h264->MLine, s_->h264->PayloadType, s_->tracks.front()->init.StreamID,
                          s_->tracks.front()->init.ID};
    }
  }
  return SessionDescription{"answer", adjustAnswer(text, video)};
}

Chan<bool> PeerConnection::GatheringCompletePromise() { return s_->gathered; }

Error PeerConnection::SetLocalDescription(const SessionDescription& answer) {
  if (*s_->closed) return NewError("peer connection is closed");
  if (answer.Type != "answer") return NewError("only an answer can be set locally");
  auto desc = parseDescription(answer, GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!desc.ok()) return desc.error();
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(s_->webrtc, "set-local-description", desc.value(), promise.get());
  gst_webrtc_session_description_free(desc.value());
  auto reply = await(promise.get());
  if (!reply.ok()) return reply.error();
  // Applying the answer starts gathering and lets the handshake follow, so transports and decoders
  // made on the way are looked for once more.
  s_->hookTransports();
  findDecoders(*s_, s_->webrtc);
  return {};
}

std::optional<SessionDescription> PeerConnection::CurrentLocalDescription() const {
  if (*s_->closed) return std::nullopt;
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(s_->webrtc, "current-local-description", &d, nullptr);
  // Before the negotiation settles there is no current description, and this property gives the
  // pending one. The type is fixed because SetLocalDescription takes nothing but answers.
  if (!d) g_object_get(s_->webrtc, "local-description", &d, nullptr);
  if (!d) return std::nullopt;
  SessionDescription out{"answer", descriptionText(d)};
  gst_webrtc_session_description_free(d);
  return out;
}

// An error means that the connection is closed. An empty value means that there is no pair to show
// yet, or that the transport is not libnice's.
Result<std::optional<CandidatePair>> PeerConnection::SelectedCandidatePair() const {
  if (*s_->closed) return NewError("peer connection is closed");
  auto dtls = dtlsTransportOf(s_->webrtc);
  if (!dtls) return std::optional<CandidatePair>();
  GstWebRTCICETransport* iceTransport = nullptr;
  g_object_get(dtls.get(), "transport", &iceTransport, nullptr);
  GRef<GstWebRTCICETransport> iceRef(iceTransport);
  if (!iceTransport || !GST_IS_WEBRTC_NICE_TRANSPORT(iceTransport)) return std::optional<CandidatePair>();
  // The stream is a plain field of the libnice transport, not a property, so the type check above
  // must come before this cast.
  auto* stream = GST_WEBRTC_ICE_STREAM(reinterpret_cast<GstWebRTCNiceTransport*>(iceTransport)->stream);
  GstWebRTCICE* ice = nullptr;
  g_object_get(s_->webrtc, "ice-agent", &ice, nullptr);
  GRef<GstWebRTCICE> agentRef(ice);
  if (!ice || !stream) return std::optional<CandidatePair>();
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  // A call that yields only one side counts as no pair, and that side still has to be freed.
  if (!gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote) || !local || !remote) {
    if (local) gst_webrtc_ice_candidate_stats_free(local);
    if (remote) gst_webrtc_ice_candidate_stats_free(remote);
    return std::optional<CandidatePair>();
  }
  // Copies the texts, with "" for a missing one, so the pair outlives the statistics freed below.
  auto conv = [](const GstWebRTCICECandidateStats* c) {
    return Candidate{c->type ? c->type : "", c->ipaddr ? c->ipaddr : "", c->port};
  };
  CandidatePair pair{conv(local), conv(remote)};
  gst_webrtc_ice_candidate_stats_free(local);
  gst_webrtc_ice_candidate_stats_free(remote);
  return std::optional<CandidatePair>(pair);
}

// Asks the stack and not told, so it can be ahead of what the state handler has heard. A
// connection that the stack calls connected shows as Connecting until the certificate has matched,
// just as its report is held back.
PeerConnectionState PeerConnection::ConnectionState() const {
  if (*s_->closed) return PeerConnectionState::Closed;
  if (s_->failed) return PeerConnectionState::Failed;
  GstWebRTCPeerConnectionState gs;
  g_object_get(s_->webrtc, "connection-state", &gs, nullptr);
  auto st = fromGst(gs);
  if (st == PeerConnectionState::Connected && !*s_->verified) return PeerConnectionState::Connecting;
  return st;
}

void PeerConnection::Close() {
  if (s_) s_->close();
}

}  // namespace tendra
