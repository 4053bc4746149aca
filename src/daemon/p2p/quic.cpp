#include "daemon/p2p/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "daemon/p2p/tls_identity.hpp"
#include "support/log.hpp"
#include "support/rt/group.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/strand.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"

namespace qz::p2p {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kQuicLog = "qz::p2p";
constexpr std::size_t kCidLen = 18;
// Bytes a stream keeps unacknowledged before it stops reading its local end.
constexpr std::uint64_t kSendWindow = 1 << 20;
// What one read of a stream's local end takes at most.
constexpr std::size_t kReadChunk = 64 * 1024;
// Asked of the kernel for the send buffer of the user's end of a stream's socket pair.
constexpr int kPairBuffer = 1 << 20;
// Packets one flush writes before other connections get their turn (the run under way still goes whole).
constexpr std::size_t kPacketsPerFlush = 64;
// Room for one packet; ngtcp2 keeps to the path's size within it.
constexpr std::size_t kPacketRoom = 1500;
// Packets to one address that leave in one system call: the kernel's limit on segments, and an IP
// datagram's on their total.
constexpr std::size_t kSegmentsPerSend = 64;
constexpr std::size_t kBytesPerSend = 65000;
// Packets taken from the socket in one go before the connections they touched send (ACKs, credit, data).
constexpr std::size_t kPacketsPerRound = 64;
// Asked of the kernel for the UDP socket (it caps this at net.core.rmem_max / wmem_max).
constexpr int kSocketBuffer = 4 << 20;
// Peers one relay's stand-in addresses name at most.
constexpr std::size_t kMaxRelayPeers = 1 << 16;
// How much longer than ngtcp2 asks an acknowledgement may wait, while nothing of ours is in flight, for
// the answer it can ride on. ngtcp2 asks for it at once (ack_thresh, in init): a request answered later
// than that would cost an ACK-only packet and a wake-up on both sides. Far below the 25 ms we promise the
// peer (max_ack_delay); the ACK reports its true delay.
constexpr ngtcp2_duration kAckGrace = NGTCP2_MILLISECONDS;
// TLS 1.3 without its middlebox compatibility mode, which QUIC leaves out. The suites of GnuTLS's defaults,
// AES-128-GCM offered before AES-256-GCM: the keys are agreed with X25519 and the peer is an Ed25519 key,
// each about 128 bits strong, so the longer key adds no strength, only four more AES rounds on every packet
// (a bulk stream's sender spends about a third of its time encrypting). The other side may pick any of them.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"
    ":-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) {
    // The random source failing leaves no secure way on; the handshake would fail anyway.
    std::abort();
  }
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

}  // namespace

std::string CloseInfo::text() const {
  std::string out = application ? "application close " + std::to_string(code) : reason.empty() ? "closed" : "";
  if (!reason.empty()) out += application ? ": " + reason : reason;
  if (by_peer) out += " (by the peer)";
  return out;
}

// What one read of our end took, kept until the peer acknowledges it: ngtcp2 sends from it in place.
struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// One QUIC stream and our end of it: bytes from our end go to the peer, bytes from the peer to our end. Our
// end is a local socket pair once handed over as a descriptor (`bridged`), or read and written in place
// (`direct`); until it is claimed, what the peer sends waits in `received`.
struct StreamState {
  enum class Mode { unclaimed, direct, bridged };
  std::int64_t id = -1;
  Mode mode = Mode::unclaimed;
  std::shared_ptr<sys::UnixStream> local;  // bridged only
  // Toward the peer: chunks from `base`; `handed` bytes given to QUIC, `acked` acknowledged, `total` read.
  std::deque<Chunk> chunks;
  std::uint64_t base = 0, handed = 0, acked = 0, total = 0;
  bool local_eof = false, fin_sent = false;
  // From the peer: `received` from byte `delivered` on is still to be written to our end; both are
  // emptied once it all is, so an empty `received` means nothing waits.
  std::string received;
  std::size_t delivered = 0;
  bool peer_fin = false;
  bool reader_gone = false;  // our end stopped taking bytes: what still comes is dropped
  bool writing = false;      // the pump is writing to our end: later bytes queue behind it
  bool dead = false;         // the stream or its connection is gone
  rt::Notify to_peer_room;
  rt::Notify from_peer;
  // Direct only: a read and a write waiting for bytes or room.
  std::optional<StreamEnd::Op> reading, writing_op;
  bool wake_queued = false;  // serve_waiting posted, not yet run: a round of ACKed packets posts it once

  bool has_pending() const { return !dead && (handed < total || (local_eof && !fin_sent)); }
  // Bytes from our end, kept until the peer acknowledges them.
  void keep(Chunk c) {
    total += c.size;
    chunks.push_back(std::move(c));
  }
  // What our end may still hand over before the peer acknowledges more: the send window less what it holds.
  std::uint64_t send_room() const { return total - acked >= kSendWindow ? 0 : kSendWindow - (total - acked); }
  void kill() {
    dead = true;
    to_peer_room.notify_one();
    from_peer.notify_one();
  }
};

// A direct stream: its connection and state.
struct StreamEnd::Core {
  std::shared_ptr<Connection::Impl> impl;
  std::shared_ptr<StreamState> s;
};

// A client's first Initial that may have a connection: the id it first dialled, and, when it came back
// with our Retry's token, that its address is proven.
struct Admitted {
  ngtcp2_cid original_dcid{};
  const ngtcp2_pkt_hd* retried = nullptr;  // the Initial carrying the token
};

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  rt::Executor ex;
  rt::Executor strand;
  EndpointOptions opt;
  std::shared_ptr<TlsCredentials> creds;
  udp::socket socket;
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  // Looked up at every datagram by a view of its id: no string is made per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::shared_ptr<Connection::Impl>, CidHash, std::equal_to<>> by_cid;
  std::size_t live = 0;
  std::size_t handshaking = 0;
  bool closing = false;
  // Keys the tokens of our Retry packets; never leaves the process.
  std::array<std::uint8_t, 32> token_secret{};
  rt::UnboundedSender<std::shared_ptr<Connection>> incoming_tx;
  std::optional<rt::Receiver<std::shared_ptr<Connection>>> incoming_rx;
  std::shared_ptr<rt::TaskGroup> tasks = std::make_shared<rt::TaskGroup>();
  std::atomic<std::size_t> live_count{0};
  // While a round of datagrams is read: the connections that got one flush once at its end.
  bool receiving = false;
  std::vector<std::shared_ptr<Connection::Impl>> received;
  // Where a flush writes its packets before they are sent.
  std::vector<std::uint8_t> tx_buffer = std::vector<std::uint8_t>(kBytesPerSend + kPacketRoom);
  // The kernel segments a run of equal packets (UDP GSO): one system call sends them all. Off once it
  // refuses, for a kernel or a device without it, or from the start with the test switch
  // QZ_P2P_NO_SEGMENTATION=1, which also leaves the socket taking every packet on its own (no GRO).
  bool segmentation = true;

  Impl(rt::Executor e, EndpointOptions o) : ex(e), strand(rt::make_strand(e)), opt(std::move(o)), socket(strand) {}

  template <class F>
  void spawn_here(F make) {
    auto strand_copy = strand;
    tasks->spawn(ex, [strand_copy, make = std::move(make)]() mutable -> rt::awaitable<void> {
      return rt::on_strand(strand_copy, make());
    });
  }

  rt::awaitable<void> recv_loop();
  // `at`: the local address the datagram arrived at, when not the socket's (a relay's stand-in); `ts`: when
  // it was read.
  void on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from, const udp::endpoint* at,
                   ngtcp2_tstamp ts);
  std::optional<Admitted> admit_initial(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void refuse_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void send(const std::uint8_t* data, std::size_t n, const ngtcp2_addr& to);
  // `n` bytes of packets of `segment` bytes each (the last may be shorter), all to `to`.
  void send_packets(const std::uint8_t* data, std::size_t n, std::size_t segment, const ngtcp2_addr& to);
  void close_all();

  // Relay paths. Each (relay, peer) pair has a stand-in address in the discard prefix 100::/64, so QUIC
  // sees an ordinary path; what is sent to one goes through its relay.
  struct RelayLink {
    std::string url;
    std::shared_ptr<RelayClient> client;
    udp::endpoint local;         // this endpoint's stand-in address on the relay's paths
    std::vector<PeerKey> peers;  // the peer of stand-in n is peers[n - 1]
    std::map<PeerKey, std::uint32_t> index;
    std::optional<std::string> observed;  // our UDP address as the relay saw it
    std::vector<PeerKey> owed;            // peers we dialled before `observed` came: they get it when it does
  };
  std::vector<RelayLink> relay_links;
  std::size_t relay_link(const RelayUrl& url);
  udp::endpoint standin(std::size_t relay, const PeerKey& peer);
  std::optional<std::pair<std::size_t, PeerKey>> relay_peer(const sockaddr* addr, std::size_t len) const;
  std::optional<std::string> relay_url_of(const sockaddr_storage& addr, socklen_t len) const;
  // Both ends may dial each other through one relay: several connections can share a stand-in.
  std::vector<std::shared_ptr<Connection::Impl>> connections_at(const udp::endpoint& remote) const;
  void on_relay_datagram(std::size_t relay, const PeerKey& from, const std::string& datagram);
  void on_peer_addrs(std::size_t relay, const PeerKey& from, const std::vector<std::string>& addrs);
  void on_observed(std::size_t relay, std::string address);
  void answer_addrs(std::size_t relay, const PeerKey& peer, Connection::Impl& c);
  void on_no_peer(std::size_t relay, const PeerKey& peer);
  void send_probe(const std::string& host, std::uint16_t port, const std::string& datagram);
  void send_raw(const udp::endpoint& to, std::string_view datagram);
  rt::awaitable<Result<std::shared_ptr<Connection>>> start_client(udp::endpoint remote,
                                                                  std::optional<udp::endpoint> local, PeerKey expected);
};

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  enum class Phase { handshaking, established, ended };

  std::shared_ptr<Endpoint::Impl> ep;
  bool server = true;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::optional<PeerKey> expected;
  std::vector<std::string> cids;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  std::optional<PathInfo> reported;
  std::optional<udp::endpoint> direct_pending;  // the peer's address, tried once the handshake is confirmed
  bool direct_tried = false;
  bool addrs_answered = false;            // a listener answers a peer's addresses once, so two answers never echo
  bool addrs_heard = false;               // a listener: the peer sent its addresses, answered once ours is known
  std::optional<udp::endpoint> punch_to;  // a listener: the dialler's address, punched toward once
  bool punched = false;
  asio::steady_timer timer;
  std::optional<ngtcp2_tstamp> armed_for;  // the expiry the timer waits for now
  bool expiring = false;                   // handling an expiry that was due when the timer was set
  bool flush_posted = false;               // a flush is posted, and none has run since
  bool flush_after_round = false;
  bool confirmed = false;      // the handshake is confirmed: its own timers are done
  std::size_t unacked_rx = 0;  // packets with stream data read since we last sent one
  bool rx_stream = false;      // the packet being read carries stream data
  bool rx_other = false;       // a packet without stream data came since the last flush
  bool answered = true;        // we sent stream data since an ACK last waited for an answer
  bool ack_waits = false;      // an ACK waits for our answer, within the grace
  std::string failure;         // why a callback refused the handshake
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::shared_ptr<StreamState>> to_deliver;  // got bytes in this round, nothing queued before
  rt::UnboundedSender<std::shared_ptr<StreamState>> streams_tx;
  std::optional<rt::Receiver<std::shared_ptr<StreamState>>> streams_rx;
  rt::Mutex accept_mu;
  rt::Notify stream_credit;  // the peer allowed more streams, or the connection ended
  rt::WatchSender<int> phase_tx;
  rt::WatchSender<PathInfo> paths_tx;
  mutable std::mutex mu;  // peer_ and info_, read from other tasks
  std::optional<PeerKey> peer_;
  std::optional<CloseInfo> info_;
  Phase phase = Phase::handshaking;

  explicit Impl(std::shared_ptr<Endpoint::Impl> e) : ep(std::move(e)), timer(ep->strand) {
    local = ep->local_addr;
    local_len = ep->local_len;
    auto [tx, rx] = rt::Unbounded<std::shared_ptr<StreamState>>::channel();
    streams_tx = std::move(tx);
    streams_rx.emplace(std::move(rx));
    auto [ptx, prx] = rt::Watch<int>::channel(0);
    phase_tx = std::move(ptx);
    auto [pathtx, pathrx] = rt::Watch<PathInfo>::channel(PathInfo{});
    paths_tx = std::move(pathtx);
  }
  ~Impl() { release(); }

  void release() {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
  }

  Result<void> init(bool is_server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* original_dcid,
                    std::uint32_t version, const ngtcp2_pkt_hd* retried = nullptr);
  void on_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& from, const udp::endpoint* at,
                 ngtcp2_tstamp ts);
  void follow_path();
  void try_direct(const udp::endpoint& to);
  void flush();
  void schedule_flush();
  void deliver();
  bool quiet() const;
  ngtcp2_tstamp deadline(ngtcp2_tstamp now);
  void arm_timer();
  void after_receive();
  void on_expiry(ngtcp2_tstamp now);
  void fail_with(int liberr);
  void finish(CloseInfo info);
  void app_close(std::uint64_t code, const std::string& reason);
  void send_close(const ngtcp2_connection_close_error& cc);
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  bool bridge(const std::shared_ptr<StreamState>& s, sys::UnixStream& user_end);
  std::optional<std::size_t> read_in_place(StreamState& s, char* data, std::size_t size);
  std::size_t write_in_place(StreamState& s, const char* data, std::size_t size, boost::system::error_code& ec);
  bool give_in_place(StreamState& s, std::unique_ptr<char[]>& data, std::size_t size, boost::system::error_code& ec);
  void serve_waiting(const std::shared_ptr<StreamState>& s);
  void wake(const std::shared_ptr<StreamState>& s);
  rt::awaitable<void> pump_to_peer(std::shared_ptr<StreamState> s);
  rt::awaitable<void> pump_from_peer(std::shared_ptr<StreamState> s);
  Result<std::shared_ptr<StreamState>> open_bidi();
  std::optional<sys::UnixStream> bridge_accepted(std::shared_ptr<StreamState> s);
  void give_back(std::size_t len);
  void set_phase(Phase p) {
    phase = p;
    phase_tx.send(static_cast<int>(p));
  }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }

  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  // ngtcp2 callbacks: they run inside ngtcp2's calls, on the strand, and never write packets themselves.
  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    of(user_data)->confirmed = true;
    return 0;
  }
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user_data, void* stream_user_data);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data,
                      void* stream_user_data);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*);
  static int on_more_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data)->stream_credit.notify_one();
    return 0;
  }
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }
};

namespace {

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  using C = Connection::Impl;
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = C::on_handshake_completed;
  cb.handshake_confirmed = C::on_handshake_confirmed;
  cb.recv_stream_data = C::on_recv_stream_data;
  cb.acked_stream_data_offset = C::on_acked;
  cb.stream_open = C::on_stream_open;
  cb.stream_close = C::on_stream_close;
  cb.stream_reset = C::on_stream_reset;
  cb.extend_max_stream_data = C::on_extend_stream_data;
  cb.extend_max_local_streams_bidi = C::on_more_streams;
  cb.rand = C::on_rand;
  cb.get_new_connection_id = C::on_new_cid;
  cb.remove_connection_id = C::on_remove_cid;
  return cb;
}

Error tls_failure(std::string_view what, int rc) {
  return Error(ErrorKind::other, std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

Result<void> Connection::Impl::init(bool is_server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                    const ngtcp2_cid* original_dcid, std::uint32_t version,
                                    const ngtcp2_pkt_hd* retried) {
  server = is_server;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // Cubic halves its window at every lost datagram and grows it back by a packet per round trip, so on a
  // fast path a few drops in the socket's buffer hold a stream to a fraction of what the path carries; BBR
  // paces at the bandwidth it measures. Its second version, which later ngtcp2 releases keep as their only
  // BBR: with the first, a bulk stream's sender found its window full at about every other flush and sat
  // idle until ACKs came (a receiver that reads its socket in rounds sends them a round at a time). The
  // second's window held about twice as much, and was full at fewer than one flush in ten.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(ep->opt.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // A packet carries an ACK only once the ACK is due. ngtcp2 would let the ACK of a lone packet wait an
  // eighth of the round trip: an answer written sooner (ours to a request, usually) leaves without it, and
  // an ACK-only packet and a wake-up on both sides follow a few microseconds later. Due at once, it rides on
  // the answer; while nothing of ours is ready, after_receive holds it within kAckGrace as before.
  settings.ack_thresh = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ep->opt.stream_window;
  params.initial_max_stream_data_bidi_remote = ep->opt.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = ep->opt.conn_window;
  params.initial_max_streams_bidi = server ? ep->opt.max_streams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(ep->opt.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  if (original_dcid) params.original_dcid = *original_dcid;
  if (retried) {
    // The client dialled our Retry's id with its token: both are part of what the handshake proves.
    params.retry_scid = retried->dcid;
    params.retry_scid_present = 1;
    settings.token = retried->token;
  }

  const ngtcp2_callbacks cb = callbacks(server);
  ngtcp2_path p = path();
  int rv = server ? ngtcp2_conn_server_new(&conn, dcid, scid, &p, version, &cb, &settings, &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, dcid, scid, &p, version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return Error(ErrorKind::other, std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv));
  }
  if (ep->opt.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn,
                                       static_cast<ngtcp2_duration>(ep->opt.keep_alive.count()) * NGTCP2_MILLISECONDS);

  int rc = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) {
    tls = nullptr;
    return tls_failure("making the TLS session", rc);
  }
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rc != 0) return Error(ErrorKind::other, "configuring TLS for QUIC");
  QZ_TRY_VOID(configure_session(tls, *ep->creds, server));
  rc = gnutls_priority_set_direct(tls, kPriorities, nullptr);
  if (rc < 0) return tls_failure("setting TLS priorities", rc);
  if (ep->opt.alpn != ALPN) {
    const gnutls_datum_t other{reinterpret_cast<unsigned char*>(ep->opt.alpn.data()),
                               static_cast<unsigned>(ep->opt.alpn.size())};
    rc = gnutls_alpn_set_protocols(tls, &other, 1, 0);
    if (rc < 0) return tls_failure("setting the application protocol", rc);
  }
  conn_ref.get_conn = &Impl::get_conn;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(tls, &conn_ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

int Connection::Impl::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  Impl* self = of(user_data);
  if (!alpn_agreed(self->tls)) {
    self->failure = "the peer did not agree on the application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = peer_key(self->tls);
  if (!key.ok()) {
    self->failure = key.error().to_string();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (self->expected && (!*key || **key != *self->expected)) {
    self->failure = "the peer's key is not the endpoint id dialled";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  {
    std::lock_guard lock(self->mu);
    self->peer_ = *key;
  }
  if (self->ep->handshaking > 0 && self->server) --self->ep->handshaking;
  // A server's handshake is confirmed once complete; a client's when the server says so.
  if (self->server) self->confirmed = true;
  self->set_phase(Phase::established);
  return 0;
}

int Connection::Impl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                          const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  Impl* self = of(user_data);
  self->rx_stream = true;
  auto it = self->streams.find(id);
  if (it == self->streams.end() || it->second->reader_gone) {
    self->give_back(len);
    return 0;
  }
  auto& s = *it->second;
  if (!s.writing && s.received.empty()) self->to_deliver.push_back(it->second);
  s.received.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.peer_fin = true;
  // Only a bridged stream's pump waits for it (a stream bridged later looks at `received` first); a direct
  // one is woken by deliver().
  if (s.mode == StreamState::Mode::bridged) s.from_peer.notify_one();
  return 0;
}

int Connection::Impl::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data,
                               void*) {
  Impl* self = of(user_data);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.base + s.chunks.front().size <= s.acked) {
    s.base += s.chunks.front().size;
    s.chunks.pop_front();
  }
  s.to_peer_room.notify_one();
  if (s.writing_op) self->wake(it->second);
  return 0;
}

int Connection::Impl::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  Impl* self = of(user_data);
  // Only the peer's bidirectional streams are served; the transport parameters allow no others.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  self->streams_tx.send(self->add_stream(id));
  return 0;
}

int Connection::Impl::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                                      void*) {
  Impl* self = of(user_data);
  // The peer may open another in its place: the limit is on streams open at once, not over a lifetime.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(self->conn, id)) {
    ngtcp2_conn_extend_max_streams_bidi(self->conn, 1);
    self->schedule_flush();
  }
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  auto s = it->second;
  self->streams.erase(it);
  // What the peer sent is still written out; then our end learns the stream is over.
  s->peer_fin = true;
  s->fin_sent = true;
  s->local_eof = true;
  s->from_peer.notify_one();
  s->to_peer_room.notify_one();
  if (s->reading || s->writing_op) self->wake(s);
  return 0;
}

int Connection::Impl::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data,
                                      void*) {
  Impl* self = of(user_data);
  auto it = self->streams.find(id);
  if (it != self->streams.end()) {
    it->second->peer_fin = true;
    it->second->from_peer.notify_one();
    if (it->second->reading) self->wake(it->second);
  }
  return 0;
}

int Connection::Impl::on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  of(user_data)->schedule_flush();
  return 0;
}

int Connection::Impl::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                 void* user_data) {
  Impl* self = of(user_data);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key = cid_key(cid->data, cid->datalen);
  self->cids.push_back(key);
  self->ep->by_cid[key] = self->shared_from_this();
  return 0;
}

int Connection::Impl::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Impl* self = of(user_data);
  std::string key = cid_key(cid->data, cid->datalen);
  self->ep->by_cid.erase(key);
  std::erase(self->cids, key);
  return 0;
}

std::shared_ptr<StreamState> Connection::Impl::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams[id] = s;
  return s;
}

bool Connection::Impl::bridge(const std::shared_ptr<StreamState>& s, sys::UnixStream& user_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    log::warn(kQuicLog, "p2p: no socket pair for a stream", {log::kv("error", std::strerror(errno))});
    return false;
  }
  // Room for a window's worth toward the peer: a bulk writer on the user's end then blocks, and wakes the
  // pump, once per window instead of once per default buffer (the kernel caps it at net.core.wmem_max).
  // The other way keeps the default: what the peer sends and nobody reads stays bounded as it was.
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
  s->mode = StreamState::Mode::bridged;
  s->local = std::make_shared<sys::UnixStream>(ep->strand);
  boost::system::error_code ec;
  s->local->assign(asio::local::stream_protocol(), fds[0], ec);
  user_end.assign(asio::local::stream_protocol(), fds[1], ec);
  // A stream whose connection ended before it was claimed reads as ended at once.
  if (s->dead) {
    s->local->close(ec);
    return true;
  }
  auto self = shared_from_this();
  ep->spawn_here([self, s] { return self->pump_to_peer(s); });
  ep->spawn_here([self, s] { return self->pump_from_peer(s); });
  return true;
}

std::optional<sys::UnixStream> Connection::Impl::bridge_accepted(std::shared_ptr<StreamState> s) {
  sys::UnixStream user_end(ep->ex);
  if (bridge(s, user_end)) return user_end;
  if (conn && !s->dead) ngtcp2_conn_shutdown_stream(conn, s->id, 0);
  schedule_flush();
  return std::nullopt;
}

// The peer's bytes taken in place, their credit given back as with the pair's writes.
std::optional<std::size_t> Connection::Impl::read_in_place(StreamState& s, char* data, std::size_t size) {
  const std::size_t avail = s.received.size() - s.delivered;
  if (avail == 0) {
    if (s.peer_fin || s.dead) return 0;
    return std::nullopt;
  }
  const std::size_t n = std::min(avail, size);
  std::memcpy(data, s.received.data() + s.delivered, n);
  s.delivered += n;
  if (s.delivered == s.received.size()) {
    s.received.clear();
    s.delivered = 0;
  }
  if (conn && !s.dead && phase != Phase::ended) {
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
  }
  return n;
}

// Bytes for the peer kept until it acknowledges them, as much as the stream's send window has room for.
std::size_t Connection::Impl::write_in_place(StreamState& s, const char* data, std::size_t size,
                                             boost::system::error_code& ec) {
  if (s.dead || s.local_eof) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.send_room()));
  if (n == 0) return 0;
  Chunk c{std::make_unique_for_overwrite<char[]>(n), n};
  std::memcpy(c.data.get(), data, n);
  s.keep(std::move(c));
  schedule_flush();
  return n;
}

// A chunk kept as it is, once the window has any room: a relay's reads are sent from where they landed.
bool Connection::Impl::give_in_place(StreamState& s, std::unique_ptr<char[]>& data, std::size_t size,
                                     boost::system::error_code& ec) {
  if (s.dead || s.local_eof) {
    ec = asio::error::broken_pipe;
    return false;
  }
  if (size == 0) return true;
  if (s.send_room() == 0) return false;
  s.keep(Chunk{std::move(data), size});
  schedule_flush();
  return true;
}

namespace {

// Whether serve_waiting would complete a read or write of a direct stream now.
bool op_ready(const StreamState& s, const StreamEnd::Op& op) {
  if (s.dead) return true;
  if (op.read) return op.into.size() == 0 || s.received.size() > s.delivered || s.peer_fin;
  return op.from.size() == 0 || s.local_eof || s.send_room() > 0;
}

}  // namespace

// A waiting read or write of a direct stream completes once there are bytes, room, an end or a failure.
void Connection::Impl::serve_waiting(const std::shared_ptr<StreamState>& s) {
  s->wake_queued = false;
  if (s->reading) {
    auto got = read_in_place(*s, static_cast<char*>(s->reading->into.data()), s->reading->into.size());
    if (s->reading->into.size() == 0) got = 0;
    if (got) {
      StreamEnd::Op op = std::move(*s->reading);
      s->reading.reset();
      op.slot.clear();
      op.done(*got == 0 && op.into.size() > 0 ? asio::error::eof : boost::system::error_code(), *got);
    }
  }
  if (s->writing_op) {
    boost::system::error_code ec;
    auto& w = *s->writing_op;
    std::size_t n = 0;
    if (!w.owned) n = write_in_place(*s, static_cast<const char*>(w.from.data()), w.from.size(), ec);
    else if (give_in_place(*s, w.owned, w.from.size(), ec)) n = w.from.size();
    if (n > 0 || ec || w.from.size() == 0) {
      StreamEnd::Op op = std::move(*s->writing_op);
      s->writing_op.reset();
      op.slot.clear();
      op.done(ec, n);
    }
  }
}

// From inside ngtcp2's calls: the waiting operation completes right after, on the strand.
void Connection::Impl::wake(const std::shared_ptr<StreamState>& s) {
  if (std::exchange(s->wake_queued, true)) return;
  rt::post_to(ep->strand, [self = shared_from_this(), s] { self->serve_waiting(s); });
}

rt::awaitable<void> Connection::Impl::pump_to_peer(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  for (;;) {
    while (!s->dead && !s->local_eof && s->send_room() == 0) co_await s->to_peer_room.notified();
    if (s->dead || s->local_eof) break;
    Chunk first{std::make_unique_for_overwrite<char[]>(kReadChunk), 0};
    boost::system::error_code ec;
    first.size = co_await s->local->async_read_some(asio::buffer(first.data.get(), kReadChunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (s->dead || s->local_eof) break;
    if (ec || first.size == 0) {
      s->local_eof = true;
      flush();
      break;
    }
    // A short read (a request, an answer) keeps only its bytes until acknowledged, not the whole buffer.
    auto keep_read = [&s](Chunk c) {
      if (c.size < kReadChunk / 2) {
        Chunk exact{std::make_unique_for_overwrite<char[]>(c.size), c.size};
        std::memcpy(exact.data.get(), c.data.get(), c.size);
        c = std::move(exact);
      }
      s->keep(std::move(c));
    };
    // A full read may have more behind it: what our end wrote is taken now, up to the window, and all of it
    // goes out in one flush instead of one trip through the runtime and one flush per read.
    bool more = first.size == kReadChunk;
    keep_read(std::move(first));
    while (more && s->send_room() > 0) {
      Chunk next{std::make_unique_for_overwrite<char[]>(kReadChunk), 0};
      const ssize_t n = ::recv(s->local->native_handle(), next.data.get(), kReadChunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        s->local_eof = true;
        break;
      }
      next.size = static_cast<std::size_t>(n);
      more = next.size == kReadChunk;
      keep_read(std::move(next));
    }
    // This runs on the strand already: the bytes go out now, not one more trip through the runtime later.
    flush();
    if (s->local_eof) break;
  }
}

rt::awaitable<void> Connection::Impl::pump_from_peer(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  for (;;) {
    while (!s->dead && s->received.empty() && !s->peer_fin) co_await s->from_peer.notified();
    if (s->dead) break;
    if (!s->received.empty()) {
      std::string data = std::move(s->received);
      const std::size_t from = std::exchange(s->delivered, 0);
      const std::size_t size = data.size() - from;
      s->received.clear();
      boost::system::error_code ec;
      s->writing = true;
      co_await asio::async_write(*s->local, asio::buffer(data.data() + from, size),
                                 asio::redirect_error(asio::use_awaitable, ec));
      s->writing = false;
      if (ec) {
        // Our end stopped reading: the peer is told to stop sending, and nothing it sent is kept.
        s->reader_gone = true;
        give_back(size + s->received.size());
        s->received.clear();
        if (conn && !s->dead) ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
        schedule_flush();
        break;
      }
      if (conn && !s->dead) {
        ngtcp2_conn_extend_max_stream_offset(conn, s->id, size);
        ngtcp2_conn_extend_max_offset(conn, size);
        schedule_flush();
      }
      continue;
    }
    // Everything the peer sent is out: our end reads end-of-stream.
    boost::system::error_code ignored;
    s->local->shutdown(asio::socket_base::shutdown_send, ignored);
    // A stream that is over both ways wakes its other pump, which may be waiting to read.
    if (s->local_eof) s->local->cancel(ignored);
    break;
  }
}

// Bytes of the peer that nobody will read still took the connection's credit: give it back, or once such
// bytes add up to the connection's window, every other stream of the connection stalls.
void Connection::Impl::give_back(std::size_t len) {
  if (!conn || len == 0 || phase == Phase::ended) return;
  ngtcp2_conn_extend_max_offset(conn, len);
  schedule_flush();
}

// Once the datagrams at hand are read, what they brought goes to our ends before the acknowledgements are
// sent, one write per stream; what a socket pair cannot take now waits for its pump.
void Connection::Impl::deliver() {
  auto ready = std::move(to_deliver);
  to_deliver.clear();
  for (auto& s : ready) {
    if (s->mode == StreamState::Mode::direct) {
      if (s->reading) serve_waiting(s);
      continue;
    }
    if (s->mode != StreamState::Mode::bridged) continue;
    if (s->dead || s->writing || s->reader_gone || s->received.empty() || !conn) continue;
    const ssize_t n = ::send(s->local->native_handle(), s->received.data() + s->delivered,
                             s->received.size() - s->delivered, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) continue;
    const auto taken = static_cast<std::size_t>(n);
    // What the socket pair took stays in place, not moved out of the buffer's front: the pump writes the
    // rest from where it begins.
    s->delivered += taken;
    if (s->delivered == s->received.size()) {
      s->received.clear();
      s->delivered = 0;
    }
    ngtcp2_conn_extend_max_stream_offset(conn, s->id, taken);
    ngtcp2_conn_extend_max_offset(conn, taken);
  }
}

void Connection::Impl::schedule_flush() {
  if (flush_posted || !conn) return;
  flush_posted = true;
  rt::post_to(ep->strand, [self = shared_from_this()] {
    // A flush since took along whatever asked for this one.
    if (!self->flush_posted) return;
    self->flush();
  });
}

void Connection::Impl::flush() {
  flush_posted = false;
  if (!conn || phase == Phase::ended) return;
  std::uint8_t* const buf = ep->tx_buffer.data();
  const ngtcp2_tstamp ts = now_ts();
  std::vector<std::int64_t> blocked;
  std::size_t packets = 0;
  // Packets written and not sent yet: `used` bytes to `run`'s address, each `segment` bytes but the last.
  std::size_t used = 0, segment = 0;
  ngtcp2_path_storage run;
  ngtcp2_path_storage_zero(&run);
  auto send_run = [&] {
    if (used > 0) ep->send_packets(buf, used, segment, run.path.remote);
    used = 0;
  };
  for (;;) {
    std::shared_ptr<StreamState> s;
    for (auto& [id, st] : streams)
      if (st->has_pending() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        s = st;
        break;
      }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t off = s->base;
      for (auto& c : s->chunks) {
        const std::uint64_t end = off + c.size;
        if (end > s->handed && nvec < vecs.size()) {
          const std::uint64_t skip = s->handed > off ? s->handed - off : 0;
          vecs[nvec].base = reinterpret_cast<std::uint8_t*>(c.data.get()) + skip;
          vecs[nvec].len = c.size - skip;
          ++nvec;
        }
        off = end;
      }
      if (s->local_eof && nvec < vecs.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + used, kPacketRoom, &written, flags, sid,
                                               nvec ? vecs.data() : nullptr, nvec, ts);
    if (s && written > 0) answered = true;
    if (s && written >= 0) {
      s->handed += static_cast<std::uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed == s->total) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED && s) s->fin_sent = true, s->handed = s->total;
        blocked.push_back(sid);
        continue;
      }
      send_run();
      fail_with(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (used > 0 && (len > segment || !ngtcp2_path_eq(&run.path, &ps.path))) {
      // A larger packet, or one to another address, starts a run of its own.
      ep->send_packets(buf, used, segment, run.path.remote);
      std::memmove(buf, buf + used, len);
      used = 0;
    }
    if (used == 0) {
      segment = len;
      ngtcp2_path_copy(&run.path, &ps.path);
    }
    used += len;
    // A shorter packet can only end a run.
    if (len < segment || used / segment >= kSegmentsPerSend || used + segment > kBytesPerSend) send_run();
    // Once a run has gone: ending with the start of one would send it short, a system call for a few.
    if (++packets >= kPacketsPerFlush && used == 0) {
      // Other connections get their turn; this one carries on right after.
      schedule_flush();
      break;
    }
  }
  send_run();
  if (packets > 0) unacked_rx = 0, ack_waits = false;
  rx_other = false;
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// What a round of datagrams brought goes to our ends, then packets go out. A lone packet of stream data
// while we are quiet sends nothing yet: its ACK waits (within the grace) for our answer, usually on its
// way from our end already. Two or more since we last sent are acknowledged at once; and after any other
// packet (an ACK may have declared one of ours lost) whatever ngtcp2 has goes now. Only while we answer: a
// stream that only comes in (a bulk upload) has its round of packets acknowledged at the round's end.
void Connection::Impl::after_receive() {
  deliver();
  if (unacked_rx == 1 && !rx_other && answered && quiet()) {
    answered = false;
    ack_waits = true;
    arm_timer();
  } else {
    flush();
  }
}

// Nothing of ours awaits an acknowledgement or waits to be sent, after the handshake: the only expiry
// that can be near is the delayed ACK's (the loss timer is off, idle and keep-alive ones are far), so it
// may wait for our answer to carry it. A stream whose bytes are not all acknowledged, or whose end we
// sent, is not quiet: ngtcp2 may hold some of it to send again.
bool Connection::Impl::quiet() const {
  if (!confirmed) return false;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.bytes_in_flight != 0) return false;
  return std::none_of(streams.begin(), streams.end(), [](const auto& e) {
    const StreamState& s = *e.second;
    return s.has_pending() || s.acked < s.total || s.local_eof;
  });
}

// When the timer is due: ngtcp2's expiry, or that of an ACK waiting for our answer with its grace.
ngtcp2_tstamp Connection::Impl::deadline(ngtcp2_tstamp now) {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  return ack_waits && expiry < now + kAckGrace && quiet() ? expiry + kAckGrace : expiry;
}

void Connection::Impl::arm_timer() {
  if (!conn) return;
  const ngtcp2_tstamp now = now_ts();
  const ngtcp2_tstamp expiry = deadline(now);
  // Due already (mostly the pacer's next slot, right after a flush): handled here, not after a trip through
  // the runtime's timer. Once: whatever that leaves due goes to the timer.
  if (expiry <= now && !expiring) {
    expiring = true;
    on_expiry(now);
    expiring = false;
    return;
  }
  // Most flushes leave the expiry as it was or move it later (an acknowledgement pushes the loss timer
  // on): the timer then stays, and if it fires early it only sets itself again. Setting it anew would
  // cost a system call and a cancelled wait at almost every flush.
  if (armed_for && *armed_for <= expiry) return;
  armed_for = expiry;
  std::uint64_t delay_ns = expiry > now ? expiry - now : 0;
  delay_ns = std::min<std::uint64_t>(delay_ns, 3600ULL * 1000000000ULL);
  timer.expires_after(std::chrono::nanoseconds(delay_ns));
  timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || !self->conn) return;
    self->armed_for.reset();
    const ngtcp2_tstamp now = now_ts();
    // Set for an earlier deadline, or for an ACK that went with an answer meanwhile.
    if (self->deadline(now) > now) {
      self->arm_timer();
      return;
    }
    self->on_expiry(now);
  });
}

void Connection::Impl::on_expiry(ngtcp2_tstamp now) {
  const int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(CloseInfo{false, 0, "idle timeout", false});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(CloseInfo{false, 0, "handshake timed out", false});
    return;
  }
  if (rv != 0) {
    fail_with(rv);
    return;
  }
  flush();
}

void Connection::Impl::fail_with(int liberr) {
  if (!conn) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  send_close(cc);
  std::string text = failure;
  if (text.empty()) {
    text = ngtcp2_strerror(liberr);
    if (liberr == NGTCP2_ERR_CRYPTO) text += " (TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn)) + ")";
  }
  finish(CloseInfo{false, 0, std::move(text), false});
}

// One CONNECTION_CLOSE datagram to the peer, best effort: the connection ends here whatever becomes of it.
void Connection::Impl::send_close(const ngtcp2_connection_close_error& cc) {
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ts());
  if (n > 0) ep->send(buf.data(), static_cast<std::size_t>(n), ps.path.remote);
}

void Connection::Impl::app_close(std::uint64_t code, const std::string& reason) {
  if (!conn || phase == Phase::ended) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(cc);
  finish(CloseInfo{true, code, reason, false});
}

void Connection::Impl::finish(CloseInfo info) {
  if (phase == Phase::ended) return;
  if (phase == Phase::handshaking && server && ep->handshaking > 0) --ep->handshaking;
  {
    std::lock_guard lock(mu);
    info_ = std::move(info);
  }
  boost::system::error_code ignored;
  timer.cancel();
  armed_for.reset();
  for (auto& [id, s] : streams) {
    s->kill();
    if (s->local) s->local->close(ignored);
    if (s->reading || s->writing_op) wake(s);
  }
  streams.clear();
  for (auto& key : cids) ep->by_cid.erase(key);
  cids.clear();
  if (ep->live > 0) --ep->live;
  ep->live_count.store(ep->live);
  streams_tx = {};
  stream_credit.notify_one();
  paths_tx.send(PathInfo{std::nullopt, true});
  set_phase(Phase::ended);
  // The connection object goes once nothing on the strand holds it.
  rt::post_to(ep->strand, [self = shared_from_this()] { self->release(); });
}

// The path may have moved (a new address of the peer, or from a relay to a direct path); later packets go
// where ngtcp2 says, and watchers of the path hear of a change.
void Connection::Impl::follow_path() {
  const ngtcp2_path* cur = ngtcp2_conn_get_path(conn);
  // Called for every packet: a path that stayed where it was reported costs a comparison, nothing more.
  if (reported && cur && cur->remote.addrlen == remote_len && cur->local.addrlen == local_len &&
      std::memcmp(cur->remote.addr, &remote, remote_len) == 0 && std::memcmp(cur->local.addr, &local, local_len) == 0)
    return;
  if (cur && cur->remote.addrlen <= sizeof remote && cur->local.addrlen <= sizeof local) {
    std::memcpy(&remote, cur->remote.addr, cur->remote.addrlen);
    remote_len = cur->remote.addrlen;
    std::memcpy(&local, cur->local.addr, cur->local.addrlen);
    local_len = cur->local.addrlen;
  }
  PathInfo now{ep->relay_url_of(remote, remote_len), false};
  if (reported && *reported == now) return;
  if (reported) log::debug(kQuicLog, "p2p path changed", {log::kv("relay", now.relay.value_or("direct"))});
  reported = now;
  paths_tx.send(std::move(now));
}

// The dialler moves a relayed connection to the peer's own address once a path check there is answered;
// until then, and if it never is, the relay carries on.
void Connection::Impl::try_direct(const udp::endpoint& to) {
  if (server || !conn || phase != Phase::established || direct_tried) return;
  sockaddr_storage to_addr{};
  std::memcpy(&to_addr, to.data(), to.size());
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ep->local_addr);
  p.local.addrlen = ep->local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&to_addr);
  p.remote.addrlen = static_cast<ngtcp2_socklen>(to.size());
  const int rv = ngtcp2_conn_initiate_migration(conn, &p, now_ts());
  if (rv == NGTCP2_ERR_INVALID_STATE || rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
    // Not confirmed yet, or no spare connection id yet: the next packet tries again.
    direct_pending = to;
    return;
  }
  direct_tried = true;
  direct_pending.reset();
  if (rv != 0) {
    log::debug(kQuicLog, std::string("p2p direct path not tried: ") + ngtcp2_strerror(rv));
    return;
  }
  schedule_flush();
}

void Connection::Impl::on_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                                 const udp::endpoint* at, ngtcp2_tstamp ts) {
  if (!conn || phase == Phase::ended) return;
  sockaddr_storage from_addr{};
  std::memcpy(&from_addr, from.data(), from.size());
  ngtcp2_path p = path();
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_addr);
  p.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  // Arrived at a relay's stand-in address, or at the socket.
  sockaddr_storage at_addr = ep->local_addr;
  socklen_t at_len = ep->local_len;
  if (at) {
    std::memcpy(&at_addr, at->data(), at->size());
    at_len = static_cast<socklen_t>(at->size());
  }
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&at_addr);
  p.local.addrlen = at_len;
  ngtcp2_pkt_info pi{};
  rx_stream = false;
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, n, ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      CloseInfo info;
      info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = cc.error_code;
      info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      if (!info.application && info.reason.empty()) info.reason = "transport error " + std::to_string(cc.error_code);
      info.by_peer = true;
      finish(std::move(info));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      finish(CloseInfo{false, 0, "connection dropped", false});
      return;
    }
    fail_with(rv);
    return;
  }
  if (rx_stream) ++unacked_rx;
  else rx_other = true;
  follow_path();
  if (direct_pending && !direct_tried) try_direct(*direct_pending);
  if (!ep->receiving) {
    after_receive();
  } else if (!flush_after_round) {
    flush_after_round = true;
    ep->received.push_back(shared_from_this());
  }
}

Result<std::shared_ptr<StreamState>> Connection::Impl::open_bidi() {
  if (!conn || phase != Phase::established) return Error(ErrorKind::closed, "the connection has ended");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Error(ErrorKind::unavailable, "the peer allows no more streams now");
  if (rv != 0) return Error(ErrorKind::other, std::string("opening a stream: ") + ngtcp2_strerror(rv));
  return add_stream(id);
}

// Endpoint

void Endpoint::Impl::send(const std::uint8_t* data, std::size_t n, const ngtcp2_addr& to) {
  if (auto via = relay_peer(to.addr, to.addrlen)) {
    relay_links[via->first].client->send_datagram(via->second, std::span(data, n));
    return;
  }
  if (!socket.is_open() || to.addrlen == 0) return;
  udp::endpoint dest;
  if (to.addrlen > dest.capacity()) return;
  std::memcpy(dest.data(), to.addr, to.addrlen);
  dest.resize(to.addrlen);
  boost::system::error_code ec;
  // Non-blocking: a datagram the kernel cannot take now is lost, and QUIC sends it again.
  socket.send_to(asio::buffer(data, n), dest, 0, ec);
}

void Endpoint::Impl::send_packets(const std::uint8_t* data, std::size_t n, std::size_t segment, const ngtcp2_addr& to) {
  if (n <= segment || relay_peer(to.addr, to.addrlen) || !socket.is_open() || to.addrlen > sizeof(sockaddr_storage)) {
    for (std::size_t at = 0; at < n; at += segment) send(data + at, std::min(segment, n - at), to);
    return;
  }
  sockaddr_storage dest{};
  std::memcpy(&dest, to.addr, to.addrlen);
  const int fd = socket.native_handle();
  if (segmentation) {
    iovec iov{const_cast<std::uint8_t*>(data), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = to.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    // A full socket buffer loses the packets as a single datagram would be lost. A kernel or device
    // without segmentation gets each packet in a datagram of its own from now on; a run it refuses for
    // its size (a path with a smaller MTU), this time only.
    if (errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      log::debug(kQuicLog, std::string("p2p: no UDP segmentation offload: ") + std::strerror(errno));
      segmentation = false;
    } else if (errno != EINVAL) {
      return;
    }
  }
  std::array<mmsghdr, kSegmentsPerSend> msgs{};
  std::array<iovec, kSegmentsPerSend> iovs{};
  std::size_t count = 0;
  for (std::size_t at = 0; at < n && count < kSegmentsPerSend; at += segment, ++count) {
    iovs[count] = iovec{const_cast<std::uint8_t*>(data + at), std::min(segment, n - at)};
    msgs[count].msg_hdr.msg_name = &dest;
    msgs[count].msg_hdr.msg_namelen = to.addrlen;
    msgs[count].msg_hdr.msg_iov = &iovs[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  // Non-blocking like a single send: what the kernel cannot take now is lost, and QUIC sends it again.
  for (std::size_t sent = 0; sent < count;) {
    const int r = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += static_cast<std::size_t>(r);
  }
}

rt::awaitable<void> Endpoint::Impl::recv_loop() {
  auto self = shared_from_this();
  // Datagrams are read several to a system call, each into a slot that holds any datagram, with room for
  // what the kernel says of it. Left uninitialised: only the pages datagrams land on are ever touched.
  constexpr std::size_t kPerCall = 16, kSlot = 65536;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  const std::unique_ptr<std::uint8_t[]> slots(new std::uint8_t[kPerCall * kSlot]);
  std::array<mmsghdr, kPerCall> msgs{};
  std::array<iovec, kPerCall> iovs{};
  std::array<sockaddr_storage, kPerCall> names{};
  std::array<std::array<char, kControl>, kPerCall> controls{};
  while (!closing && socket.is_open()) {
    udp::endpoint from;
    boost::system::error_code ec;
    // Waits until a datagram is there, which is read below with the rest, where the kernel also says how
    // many packets it joined into it. A wait tries no read first: the socket was read empty a moment ago
    // (or, after a full round, the wait sees at once that more is there).
    co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (closing || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // What else is queued is read at once: each waiting datagram costs no trip through the runtime, and a
    // connection answers a whole round with one flush instead of one per packet.
    receiving = true;
    for (std::size_t taken = 0; taken < kPacketsPerRound && socket.is_open();) {
      const std::size_t want = std::min(kPerCall, kPacketsPerRound - taken);
      for (std::size_t i = 0; i < want; ++i) {
        iovs[i] = iovec{slots.get() + i * kSlot, kSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i].data();
        msgs[i].msg_hdr.msg_controllen = kControl;
      }
      const int got =
          ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      // One reading of the clock for what one call brought: they all arrived by now.
      const ngtcp2_tstamp ts = now_ts();
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const socklen_t len = msgs[i].msg_hdr.msg_namelen;
        if (len > from.capacity()) continue;
        std::memcpy(from.data(), &names[i], len);
        from.resize(len);
        const std::uint8_t* data = slots.get() + i * kSlot;
        const std::size_t size = msgs[i].msg_len;
        // Packets the kernel joined (UDP GRO) come as one datagram of equal segments, the last maybe shorter.
        std::size_t segment = size;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int gso = 0;
            std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
            if (gso > 0) segment = static_cast<std::size_t>(gso);
          }
        }
        std::size_t at = 0;
        do {
          const std::size_t n = std::min(segment, size - at);
          on_datagram(data + at, n, from, nullptr, ts);
          at += n;
          ++taken;
        } while (at < size && socket.is_open());
      }
      // Fewer than asked: the queue was empty a moment ago, and the next wait sees what came since.
      if (static_cast<std::size_t>(got) < want) break;
    }
    receiving = false;
    auto round = std::move(received);
    received.clear();
    for (auto& c : round) {
      c->flush_after_round = false;
      c->after_receive();
    }
  }
}

void Endpoint::Impl::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                                 const udp::endpoint* at, ngtcp2_tstamp ts) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  if (auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != by_cid.end()) {
    auto conn = it->second;
    conn->on_packet(data, n, from, at, ts);
    return;
  }
  if (!opt.accept_incoming || closing) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  const auto admitted = admit_initial(hd, from);
  if (!admitted) return;

  auto c = std::make_shared<Connection::Impl>(shared_from_this());
  std::memcpy(&c->remote, from.data(), from.size());
  c->remote_len = static_cast<socklen_t>(from.size());
  if (at) {
    std::memcpy(&c->local, at->data(), at->size());
    c->local_len = static_cast<socklen_t>(at->size());
  }
  const ngtcp2_cid scid = random_cid();
  auto made = c->init(true, &hd.scid, &scid, &admitted->original_dcid, hd.version, admitted->retried);
  if (!made.ok()) {
    log::debug(kQuicLog, "p2p incoming rejected: " + made.error().to_string());
    return;
  }
  for (const ngtcp2_cid* id : {&scid, static_cast<const ngtcp2_cid*>(&hd.dcid)}) {
    std::string key = cid_key(id->data, id->datalen);
    c->cids.push_back(key);
    by_cid[key] = c;
  }
  ++handshaking;
  ++live;
  live_count.store(live);
  c->follow_path();
  incoming_tx.send(std::make_shared<Connection>(c));
  c->on_packet(data, n, from, at, ts);
}

namespace {

ngtcp2_addr addr_of(const udp::endpoint& e) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(e.data())),
                     static_cast<ngtcp2_socklen>(e.size())};
}

}  // namespace

// Decides on an Initial from a client we hold nothing for, before any state is made for it. Up to
// `retry_above` handshakes are taken as they come; beyond, a client must come back with the token of our
// Retry, which only reaches a client at the address it claims. A token proves the address, not the client:
// the hard cap on handshakes still holds.
std::optional<Admitted> Endpoint::Impl::admit_initial(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    Admitted out;
    const ngtcp2_addr a = addr_of(from);
    const auto lifetime = static_cast<ngtcp2_duration>(opt.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS;
    if (ngtcp2_crypto_verify_retry_token(&out.original_dcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, a.addr, a.addrlen, &hd.dcid, lifetime,
                                         now_ts()) != 0) {
      refuse_token(hd, from);
      return std::nullopt;
    }
    if (handshaking >= opt.max_handshaking) return std::nullopt;
    out.retried = &hd;
    return out;
  }
  // Any other token is not ours to honour: the client is treated as new.
  if (handshaking >= opt.retry_above) {
    send_retry(hd, from);
    return std::nullopt;
  }
  if (handshaking >= opt.max_handshaking) return std::nullopt;
  Admitted out;
  out.original_dcid = hd.dcid;
  return out;
}

// A Retry carries a token sealed with our secret over the client's address, the id it dialled and the time;
// we keep nothing. It is smaller than the Initial that asked for it, so it amplifies nothing.
void Endpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  const ngtcp2_cid retry_scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_addr a = addr_of(from);
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(), hd.version, a.addr,
                                         a.addrlen, &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 1500> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send(buf.data(), static_cast<std::size_t>(n), a);
}

// A token that is not one of ours, has expired or comes from another address: the client is told at once
// (INVALID_TOKEN) instead of waiting out its handshake.
void Endpoint::Impl::refuse_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  std::array<std::uint8_t, 1500> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                              NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send(buf.data(), static_cast<std::size_t>(n), addr_of(from));
}

void Endpoint::Impl::close_all() {
  closing = true;
  std::vector<std::shared_ptr<Connection::Impl>> all;
  for (auto& [key, c] : by_cid)
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  for (auto& c : all) c->app_close(0, "");
  incoming_tx = {};
  boost::system::error_code ignored;
  socket.close(ignored);
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(rt::Executor ex, EndpointOptions options) {
  auto impl = std::make_shared<Impl>(ex, std::move(options));
  random_bytes(impl->token_secret.data(), impl->token_secret.size());
  if (const char* off = std::getenv("QZ_P2P_NO_SEGMENTATION"); off && std::string_view(off) == "1")
    impl->segmentation = false;
  auto creds = TlsCredentials::make(impl->opt.key);
  if (!creds.ok()) return std::move(creds).error();
  impl->creds = std::move(*creds);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(impl->opt.host, ec);
  if (ec) return Error(ErrorKind::invalid_params, "invalid bind address " + impl->opt.host);
  const udp::endpoint at(addr, impl->opt.port);
  impl->socket.open(at.protocol(), ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (!ec) ::fcntl(impl->socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) impl->socket.bind(at, ec);
  if (!ec) {
    boost::system::error_code ignored;
    impl->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    impl->socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    // Runs of packets from one sender may arrive joined (UDP GRO): one datagram to read and queue instead
    // of one per packet. A kernel without it hands each packet on its own, as with the test switch.
    const int gro = impl->segmentation ? 1 : 0;
    if (gro) ::setsockopt(impl->socket.native_handle(), SOL_UDP, UDP_GRO, &gro, sizeof gro);
  }
  if (ec) return Error::from_errno("binding UDP " + impl->opt.host + ":" + std::to_string(impl->opt.port), ec.value());
  const udp::endpoint local = impl->socket.local_endpoint(ec);
  std::memcpy(&impl->local_addr, local.data(), local.size());
  impl->local_len = static_cast<socklen_t>(local.size());
  auto [tx, rx] = rt::Unbounded<std::shared_ptr<Connection>>::channel();
  impl->incoming_tx = std::move(tx);
  impl->incoming_rx.emplace(std::move(rx));
  impl->spawn_here([impl] { return impl->recv_loop(); });
  if (!impl->opt.relays.empty()) {
    auto relays = parse_relays(impl->opt.relays);
    if (!relays.ok()) return std::move(relays).error();
    // Nothing else runs on the strand yet.
    for (const auto& r : *relays) impl->relay_link(r);
  }
  return std::shared_ptr<Endpoint>(new Endpoint(impl));
}

Endpoint::~Endpoint() {
  rt::post_to(impl_->strand, [impl = impl_] { impl->close_all(); });
}

std::uint16_t Endpoint::port() const {
  udp::endpoint local;
  std::memcpy(local.data(), &impl_->local_addr, impl_->local_len);
  local.resize(impl_->local_len);
  return local.port();
}

std::string Endpoint::endpoint_id() const { return impl_->opt.key.endpoint_id(); }

std::size_t Endpoint::connections() const { return impl_->live_count.load(); }

rt::awaitable<std::optional<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto impl = impl_;
  auto next = co_await impl->incoming_rx->recv();
  co_return next;
}

// A client connection to `remote`, its first packets sent; runs on the strand.
rt::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::Impl::start_client(udp::endpoint to,
                                                                                std::optional<udp::endpoint> at,
                                                                                PeerKey expected) {
  if (closing) co_return Error(ErrorKind::closed, "the endpoint is closed");
  auto c = std::make_shared<Connection::Impl>(shared_from_this());
  std::memcpy(&c->remote, to.data(), to.size());
  c->remote_len = static_cast<socklen_t>(to.size());
  if (at) {
    std::memcpy(&c->local, at->data(), at->size());
    c->local_len = static_cast<socklen_t>(at->size());
  }
  c->expected = expected;
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  auto made = c->init(false, &dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1);
  if (!made.ok()) co_return std::move(made).error();
  std::string key = cid_key(scid.data, scid.datalen);
  c->cids.push_back(key);
  by_cid[key] = c;
  ++live;
  live_count.store(live);
  c->follow_path();
  c->flush();
  co_return std::make_shared<Connection>(c);
}

rt::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::dial(std::string host, std::uint16_t port,
                                                                  PeerKey expected) {
  auto impl = impl_;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return Error(ErrorKind::invalid_params, "invalid address " + host);
  auto made =
      co_await rt::on_strand(impl->strand, impl->start_client(udp::endpoint(addr, port), std::nullopt, expected));
  if (!made.ok()) co_return made;
  auto conn = *made;
  auto done = co_await conn->handshake();
  if (!done.ok()) co_return std::move(done).error();
  co_return conn;
}

rt::awaitable<void> Endpoint::close() {
  auto impl = impl_;
  auto closing = [impl]() -> rt::awaitable<std::vector<std::shared_ptr<RelayClient>>> {
    impl->close_all();
    std::vector<std::shared_ptr<RelayClient>> relays;
    for (auto& link : impl->relay_links) relays.push_back(link.client);
    co_return relays;
  };
  auto relays = co_await rt::on_strand(impl->strand, closing());
  for (auto& relay : relays) {
    auto stopping = relay->close();
    co_await std::move(stopping);
  }
  // With the socket and every connection closed, each task ends on its own. They are not aborted: a task
  // cancelled from outside its strand could be told so after it ended.
  auto tasks = impl->tasks;
  co_await tasks->drain();
}

// Relay paths

namespace {

// 100::/64 is the discard prefix: no real peer has an address there.
bool in_standin_prefix(const asio::ip::address_v6::bytes_type& b) {
  return b[0] == 0x01 && std::all_of(b.begin() + 1, b.begin() + 8, [](std::uint8_t x) { return x == 0; });
}

udp::endpoint standin_address(std::size_t relay, std::uint32_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  b[8] = static_cast<std::uint8_t>(relay >> 8);
  b[9] = static_cast<std::uint8_t>(relay);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return udp::endpoint(asio::ip::address_v6(b), 1);
}

std::optional<std::pair<std::size_t, std::uint32_t>> standin_parts(const sockaddr* addr, std::size_t len) {
  if (addr == nullptr || addr->sa_family != AF_INET6 || len < sizeof(sockaddr_in6)) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, b.size());
  if (!in_standin_prefix(b)) return std::nullopt;
  const std::size_t relay = (std::size_t{b[8]} << 8) | b[9];
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | b[12 + i];
  return std::pair<std::size_t, std::uint32_t>{relay, n};
}

}  // namespace

std::size_t Endpoint::Impl::relay_link(const RelayUrl& url) {
  for (std::size_t i = 0; i < relay_links.size(); ++i)
    if (relay_links[i].url == url.text) return i;
  const std::size_t index = relay_links.size();
  std::weak_ptr<Impl> weak = shared_from_this();
  // Events come on the relay client's strand; the work they cause runs on ours.
  auto later = [weak, s = strand](auto fn) {
    rt::post_to(s, [weak, fn = std::move(fn)]() mutable {
      if (auto self = weak.lock(); self && !self->closing) fn(*self);
    });
  };
  RelayEvents events;
  events.datagram = [later, index](const PeerKey& from, std::string datagram) {
    later([index, from, d = std::move(datagram)](Impl& self) { self.on_relay_datagram(index, from, d); });
  };
  events.peer_addrs = [later, index](const PeerKey& from, std::vector<std::string> addrs) {
    later([index, from, a = std::move(addrs)](Impl& self) { self.on_peer_addrs(index, from, a); });
  };
  events.no_peer = [later, index](const PeerKey& peer) {
    later([index, peer](Impl& self) { self.on_no_peer(index, peer); });
  };
  events.observed = [later, index](std::string address) {
    later([index, a = std::move(address)](Impl& self) { self.on_observed(index, a); });
  };
  events.probe = [later](std::string host, std::uint16_t port, std::string datagram) {
    later([host = std::move(host), port, d = std::move(datagram)](Impl& self) { self.send_probe(host, port, d); });
  };
  RelayLink link;
  link.url = url.text;
  link.local = standin_address(index, 0);
  link.client = RelayClient::start(ex, url, opt.key, opt.relay_timing, std::move(events));
  relay_links.push_back(std::move(link));
  return index;
}

udp::endpoint Endpoint::Impl::standin(std::size_t relay, const PeerKey& peer) {
  auto& link = relay_links[relay];
  auto [it, added] = link.index.try_emplace(peer, static_cast<std::uint32_t>(link.peers.size() + 1));
  if (added) link.peers.push_back(peer);
  return standin_address(relay, it->second);
}

std::optional<std::pair<std::size_t, PeerKey>> Endpoint::Impl::relay_peer(const sockaddr* addr, std::size_t len) const {
  auto parts = standin_parts(addr, len);
  if (!parts || parts->first >= relay_links.size()) return std::nullopt;
  const auto& link = relay_links[parts->first];
  if (parts->second == 0 || parts->second > link.peers.size()) return std::nullopt;
  return std::pair<std::size_t, PeerKey>{parts->first, link.peers[parts->second - 1]};
}

std::optional<std::string> Endpoint::Impl::relay_url_of(const sockaddr_storage& addr, socklen_t len) const {
  auto parts = standin_parts(reinterpret_cast<const sockaddr*>(&addr), len);
  if (!parts || parts->first >= relay_links.size()) return std::nullopt;
  return relay_links[parts->first].url;
}

std::vector<std::shared_ptr<Connection::Impl>> Endpoint::Impl::connections_at(const udp::endpoint& remote) const {
  std::vector<std::shared_ptr<Connection::Impl>> out;
  for (const auto& [key, c] : by_cid)
    if (c->remote_len == remote.size() && std::memcmp(&c->remote, remote.data(), remote.size()) == 0 &&
        std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  return out;
}

void Endpoint::Impl::on_relay_datagram(std::size_t relay, const PeerKey& from, const std::string& datagram) {
  // Every sender gets a stand-in address for good: their number is bounded.
  if (relay_links[relay].peers.size() >= kMaxRelayPeers && !relay_links[relay].index.contains(from)) return;
  const udp::endpoint at = relay_links[relay].local;
  on_datagram(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size(), standin(relay, from), &at,
              now_ts());
}

namespace {

// "host:port" or "[v6]:port", as ADDRS carries them.
std::optional<udp::endpoint> parse_udp_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  const auto port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  if (ec || port == 0 || port > 65535) return std::nullopt;
  return udp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace

// The dialler sends its addresses once connected through the relay; the listener answers with its own, and
// the dialler then tries them. Only a peer connected through that relay is answered. The listener also sends
// one punch datagram toward the dialler's address, so that a NAT in front of the listener lets the dialler's
// path check in. The relay may tell either end its address only after that: the dialler then sends it
// again, and the listener answers and punches when it learns what it lacked (`on_observed`).
void Endpoint::Impl::on_peer_addrs(std::size_t relay, const PeerKey& from, const std::vector<std::string>& addrs) {
  std::optional<udp::endpoint> theirs;
  for (const auto& text : addrs) {
    if ((theirs = parse_udp_address(text))) break;
  }
  for (auto& c : connections_at(standin(relay, from))) {
    if (!c->server) {
      if (theirs) c->try_direct(*theirs);
      continue;
    }
    c->addrs_heard = true;
    if (!c->punch_to) c->punch_to = theirs;
    answer_addrs(relay, from, *c);
  }
}

void Endpoint::Impl::answer_addrs(std::size_t relay, const PeerKey& peer, Connection::Impl& c) {
  auto& link = relay_links[relay];
  if (!c.addrs_answered && link.observed) {
    c.addrs_answered = true;
    link.client->send_addrs(peer, {*link.observed});
  }
  if (c.addrs_answered && c.punch_to && !c.punched) {
    c.punched = true;
    send_raw(*c.punch_to, kPunchMagic);
  }
}

// A later probe's answer stands for later dials; what was owed waits only for the first.
void Endpoint::Impl::on_observed(std::size_t relay, std::string address) {
  auto& link = relay_links[relay];
  const bool first = !link.observed;
  link.observed = std::move(address);
  if (!first) return;
  for (const auto& peer : std::exchange(link.owed, {})) link.client->send_addrs(peer, {*link.observed});
  // A connection has several ids here; answering again is a no-op.
  for (const auto& [cid, c] : by_cid) {
    if (!c->server || !c->addrs_heard) continue;
    auto at = relay_peer(reinterpret_cast<const sockaddr*>(&c->remote), c->remote_len);
    if (at && at->first == relay) answer_addrs(relay, at->second, *c);
  }
}

void Endpoint::Impl::on_no_peer(std::size_t relay, const PeerKey& peer) {
  for (auto& c : connections_at(standin(relay, peer))) {
    if (c->server || c->phase != Connection::Impl::Phase::handshaking) continue;
    c->failure = "the peer is not registered at the relay " + relay_links[relay].url;
    c->finish(CloseInfo{false, 0, c->failure, false});
  }
}

void Endpoint::Impl::send_probe(const std::string& host, std::uint16_t port, const std::string& datagram) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return;
  send_raw(udp::endpoint(addr, port), datagram);
}

void Endpoint::Impl::send_raw(const udp::endpoint& to, std::string_view datagram) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  // A socket of the other family cannot reach it: no direct path then.
  if (to.protocol() != socket.local_endpoint(ec).protocol()) return;
  socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
}

namespace {

// Until `relay` is registered, has failed, or `limit` has passed.
rt::awaitable<Result<void>> registered(std::shared_ptr<RelayClient> relay, std::chrono::milliseconds limit) {
  auto waiting = [](rt::WatchReceiver<RelayState> rx) -> rt::awaitable<Result<void>> {
    for (;;) {
      const RelayState st = rx.get_and_update();
      if (st.phase == RelayState::Phase::registered) co_return Result<void>();
      if (st.phase == RelayState::Phase::failed || (st.attempt > 0 && !st.error.empty()))
        co_return Error(ErrorKind::unavailable, st.error);
      const bool more = co_await rx.changed();
      if (!more) co_return Error(ErrorKind::closed, "the relay client stopped");
    }
  };
  auto waited = co_await rt::with_timeout(limit, waiting(relay->state()));
  if (!waited.ok())
    co_return Error(ErrorKind::timeout, "no registration within " + std::to_string(limit.count()) + " ms");
  co_return *waited;
}

}  // namespace

rt::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::dial(PeerKey expected, std::vector<std::string> relays) {
  auto impl = impl_;
  auto parsed = parse_relays(relays);
  if (!parsed.ok()) co_return std::move(parsed).error();
  if (parsed->empty()) co_return Error(ErrorKind::invalid_params, "no relay to reach the peer through");
  std::string failures;
  for (const auto& url : *parsed) {
    auto linking = [impl, url]() -> rt::awaitable<std::optional<std::pair<std::size_t, std::shared_ptr<RelayClient>>>> {
      if (impl->closing) co_return std::nullopt;
      const std::size_t i = impl->relay_link(url);
      co_return std::pair<std::size_t, std::shared_ptr<RelayClient>>{i, impl->relay_links[i].client};
    };
    auto link = co_await rt::on_strand(impl->strand, linking());
    if (!link) co_return Error(ErrorKind::closed, "the endpoint is closed");
    const auto [index, client] = *link;
    auto ready = co_await registered(client, impl->opt.relay_timing.connect_timeout);
    std::optional<Error> failed;
    if (ready.ok()) {
      auto starting = [impl, index, expected]() -> rt::awaitable<Result<std::shared_ptr<Connection>>> {
        const udp::endpoint at = impl->relay_links[index].local;
        co_return co_await impl->start_client(impl->standin(index, expected), at, expected);
      };
      auto made = co_await rt::on_strand(impl->strand, starting());
      if (!made.ok()) co_return made;
      auto conn = *made;
      auto done = co_await conn->handshake();
      if (done.ok()) {
        // Our address as the relay saw it goes to the peer, which answers with its own.
        rt::post_to(impl->strand, [impl, index, expected] {
          auto& link = impl->relay_links[index];
          std::vector<std::string> mine;
          if (link.observed) mine.push_back(*link.observed);
          else if (std::find(link.owed.begin(), link.owed.end(), expected) == link.owed.end())
            link.owed.push_back(expected);
          link.client->send_addrs(expected, mine);
        });
        co_return conn;
      }
      failed = std::move(done).error();
    } else {
      failed = std::move(ready).error();
    }
    if (!failures.empty()) failures += "; ";
    failures += url.text + ": " + failed->to_string();
  }
  co_return Error(ErrorKind::unavailable, "reaching the peer through its relays: " + failures);
}

// Connection

rt::awaitable<Result<void>> Connection::handshake() {
  auto impl = impl_;
  auto rx = impl->phase_tx.subscribe();
  for (;;) {
    const int phase = rx.get_and_update();
    if (phase == static_cast<int>(Impl::Phase::established)) co_return Result<void>();
    if (phase == static_cast<int>(Impl::Phase::ended)) break;
    const bool more = co_await rx.changed();
    if (!more) break;
  }
  auto info = close_info();
  co_return Error(ErrorKind::closed, info ? info->text() : "the connection ended");
}

std::optional<PeerKey> Connection::peer() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peer_;
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(impl_->mu);
  return impl_->info_;
}

rt::awaitable<std::optional<sys::UnixStream>> Connection::accept_stream() {
  auto impl = impl_;
  for (;;) {
    std::optional<std::shared_ptr<StreamState>> next;
    {
      auto guard = co_await impl->accept_mu.lock();
      next = co_await impl->streams_rx->recv();
    }
    if (!next) co_return std::nullopt;
    auto bridging = [impl, s = std::move(*next)]() -> rt::awaitable<std::optional<sys::UnixStream>> {
      co_return impl->bridge_accepted(s);
    };
    auto user_end = co_await rt::on_strand(impl->ep->strand, bridging());
    if (user_end) co_return user_end;
  }
}

namespace {

// A stream claimed to be read and written in place; on the strand.
StreamHalves halves_of(std::shared_ptr<Connection::Impl> impl, std::shared_ptr<StreamState> s) {
  s->mode = StreamState::Mode::direct;
  auto end = std::make_shared<StreamEnd>(std::make_shared<StreamEnd::Core>(StreamEnd::Core{std::move(impl), s}));
  return StreamHalves{StreamReadHalf(end), StreamWriteHalf(end)};
}

// A stream of ours handed over by `claim` on the strand, once the peer allows one more open at once (or the
// connection has ended).
template <class T, class Claim>
rt::awaitable<Result<T>> open_claimed(std::shared_ptr<Connection::Impl> impl, Claim claim) {
  for (;;) {
    auto open = [impl, claim]() -> rt::awaitable<Result<T>> {
      auto s = impl->open_bidi();
      if (!s.ok()) co_return std::move(s).error();
      co_return claim(impl, std::move(*s));
    };
    auto opening = rt::on_strand(impl->ep->strand, open());
    auto out = co_await std::move(opening);
    // As many streams as the peer allows are open: wait until it allows another (or the connection ends).
    if (!out.ok() && out.error().kind() == ErrorKind::unavailable) {
      co_await impl->stream_credit.notified();
      continue;
    }
    co_return out;
  }
}

}  // namespace

rt::awaitable<std::optional<StreamHalves>> Connection::accept_stream_end() {
  auto impl = impl_;
  std::optional<std::shared_ptr<StreamState>> next;
  {
    auto guard = co_await impl->accept_mu.lock();
    next = co_await impl->streams_rx->recv();
  }
  if (!next) co_return std::nullopt;
  // What came before the claim is there to read at once; a later arrival completes a waiting read.
  auto claiming = [impl, s = *next]() -> rt::awaitable<StreamHalves> { co_return halves_of(impl, s); };
  auto halves = co_await rt::on_strand(impl->ep->strand, claiming());
  co_return std::move(halves);
}

// StreamEnd

StreamEnd::executor_type StreamEnd::get_executor() const { return core_->impl->ep->strand; }

std::optional<std::size_t> StreamEnd::read_now(char* data, std::size_t size, boost::system::error_code& ec) {
  ec.clear();
  return core_->impl->read_in_place(*core_->s, data, size);
}

std::size_t StreamEnd::write_now(std::string_view bytes, boost::system::error_code& ec) {
  ec.clear();
  return core_->impl->write_in_place(*core_->s, bytes.data(), bytes.size(), ec);
}

bool StreamEnd::give_now(std::unique_ptr<char[]>& data, std::size_t size, boost::system::error_code& ec) {
  ec.clear();
  return core_->impl->give_in_place(*core_->s, data, size, ec);
}

void StreamEnd::shutdown(asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
  ec.clear();
  if (what == asio::socket_base::shutdown_receive) return;
  auto& s = *core_->s;
  if (s.mode != StreamState::Mode::direct || s.local_eof) return;
  s.local_eof = true;
  core_->impl->schedule_flush();
}

void StreamEnd::start(Op op) {
  auto core = core_;
  auto& s = core->s;
  std::optional<Op>& slot_of_kind = op.read ? s->reading : s->writing_op;
  if (slot_of_kind) {
    // One read and one write at a time, as on a socket's halves.
    rt::post_to(core->impl->ep->strand, [done = std::move(op.done)] { done(asio::error::in_progress, 0); });
    return;
  }
  if (op.slot.is_connected()) {
    const bool read = op.read;
    op.slot.assign([core, read](asio::cancellation_type) {
      rt::post_to(core->impl->ep->strand, [core, read] {
        std::optional<Op>& waiting = read ? core->s->reading : core->s->writing_op;
        if (!waiting) return;
        Op cancelled = std::move(*waiting);
        waiting.reset();
        cancelled.done(asio::error::operation_aborted, 0);
      });
    });
  }
  slot_of_kind.emplace(std::move(op));
  // Completions never run inside the call that started them: one that can complete now does so right after.
  // One that cannot waits for what completes it (bytes, room, an end), which serves it: no trip through the
  // strand only to find nothing.
  if (op_ready(*s, *slot_of_kind)) core->impl->wake(s);
}

void StreamEnd::drop_reader() {
  rt::post_to(core_->impl->ep->strand, [core = core_] {
    auto& s = *core->s;
    auto& impl = *core->impl;
    if (s.mode != StreamState::Mode::direct || s.reader_gone) return;
    // Nobody takes what the peer still sends: it is told to stop, and what came is given back.
    s.reader_gone = true;
    if (!s.dead) impl.give_back(s.received.size() - s.delivered);
    if (!s.peer_fin && !s.dead && impl.conn && impl.streams.count(s.id)) {
      ngtcp2_conn_shutdown_stream_read(impl.conn, s.id, 0);
      impl.schedule_flush();
    }
    s.received.clear();
    s.delivered = 0;
  });
}

void StreamEnd::drop_writer() {
  rt::post_to(core_->impl->ep->strand, [core = core_] {
    auto& s = *core->s;
    if (s.mode != StreamState::Mode::direct || s.local_eof) return;
    s.local_eof = true;
    core->impl->schedule_flush();
  });
}

std::optional<std::pair<sys::UnixStream, std::string>> StreamEnd::to_socket_pair(std::string held) {
  auto& impl = *core_->impl;
  // From here the endpoint serves the stream through the pair; the halves' ends leave it alone.
  core_->s->mode = StreamState::Mode::unclaimed;
  auto user_end = impl.bridge_accepted(core_->s);
  if (!user_end) return std::nullopt;
  return std::pair<sys::UnixStream, std::string>(std::move(*user_end), std::move(held));
}

rt::awaitable<Result<sys::UnixStream>> Connection::open_stream() {
  auto bridged = [](std::shared_ptr<Impl> impl, std::shared_ptr<StreamState> s) -> Result<sys::UnixStream> {
    auto user_end = impl->bridge_accepted(std::move(s));
    if (!user_end) return Error(ErrorKind::io, "no socket pair for the stream");
    return std::move(*user_end);
  };
  return open_claimed<sys::UnixStream>(impl_, bridged);
}

rt::awaitable<Result<StreamHalves>> Connection::open_stream_end() {
  return open_claimed<StreamHalves>(impl_, halves_of);
}

void Connection::close(std::uint64_t code, std::string reason) {
  rt::post_to(impl_->ep->strand, [impl = impl_, code, reason = std::move(reason)] { impl->app_close(code, reason); });
}

rt::awaitable<CloseInfo> Connection::closed() {
  auto impl = impl_;
  auto rx = impl->phase_tx.subscribe();
  for (;;) {
    if (rx.get_and_update() == static_cast<int>(Impl::Phase::ended)) break;
    const bool more = co_await rx.changed();
    if (!more) break;
  }
  auto info = close_info();
  co_return info ? *info : CloseInfo{};
}

rt::WatchReceiver<PathInfo> Connection::paths() { return impl_->paths_tx.subscribe(); }

}  // namespace qz::p2p
