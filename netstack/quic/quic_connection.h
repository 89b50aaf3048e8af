#pragma once
// One QUIC v1 connection with libp2p TLS on ngtcp2: the handshake, stream multiplexing with flow control,
// timers and the close. It implements netstack::Connection; QuicStream is its stream.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "netstack/core/connection.h"
#include "netstack/quic/config.h"
#include "netstack/quic/stream_state.h"
#include "netstack/quic/tls_session.h"
#include "netstack/quic/udp_socket.h"
#include "runtime/wake_event.h"

namespace netstack::quic {

class Endpoint;

// How many times a scheduled flush goes to the back of the thread's queue before it writes: enough for
// the handlers a receive batch wakes (stream accept, negotiation, the reader) to add their answers and
// ends to the same packets. Each round is a queued handler, no system call.
inline constexpr int FLUSH_QUEUE_ROUNDS = 3;

// The close cause's text of a handshake that ran out of `handshake_timeout`.
std::string handshake_timeout_text(std::chrono::milliseconds handshake_timeout);

// Runs on the transport's worker thread only.
class QuicConnection : public Connection, public std::enable_shared_from_this<QuicConnection> {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  // What the transport learns about the connection's life.
  struct Hooks {
    std::function<void(QuicConnection&)> established;
    std::function<void(QuicConnection&, const CloseCause&)> ended;  // before or after establishment
  };

  // A client connection to `remote`, sent from `endpoint`'s socket.
  static rt::Expected<std::shared_ptr<QuicConnection>, rt::Error> connect(
      std::shared_ptr<Endpoint> endpoint, const sockaddr_in& local, const sockaddr_in& remote,
      ConnectedPoint point, std::optional<PeerId> expected_peer, std::shared_ptr<const tls::CertifiedKey> certificate,
      const QuicConfig& config, Hooks hooks);
  // A server connection for the client Initial `header` that arrived as `datagram`; `original_dcid` is
  // set when the client came back with the token of our Retry.
  static rt::Expected<std::shared_ptr<QuicConnection>, rt::Error> accept(
      std::shared_ptr<Endpoint> endpoint, const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header,
      const ngtcp2_cid* original_dcid, ConnectedPoint point, std::shared_ptr<const tls::CertifiedKey> certificate,
      const QuicConfig& config, Hooks hooks);
  ~QuicConnection() override;

  // Connection
  ConnectionId id() const override { return id_; }
  const PeerId& remote_peer() const override { return *remote_peer_; }
  const ConnectedPoint& endpoint() const override { return point_; }
  asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> open_stream() override;
  asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> accept_stream() override;
  void close(uint64_t code = 0) override;
  asio::awaitable<CloseCause> closed() override;
  bool is_closed() const override { return state_ >= State::Closing; }
  std::shared_ptr<const CongestionGauge> congestion() const override { return congestion_; }

  State state() const { return state_; }
  // Streams still open in at least one direction (a diagnostic: every finished stream must leave).
  size_t open_streams() const { return streams_.size(); }
  // What the unread data of our streams holds in memory (the blocks, not the payload bytes).
  size_t held_receive_bytes() const { return held_; }
  // Whether connection credit is withheld because held_receive_bytes() reached the connection's budget.
  bool receive_credit_withheld() const { return owed_connection_credit_ > 0; }
  // The open stream whose unread data holds the most (stream_id -1 when none holds anything).
  struct ReceiveHolder {
    int64_t stream_id = -1;
    size_t held = 0;
  };
  ReceiveHolder largest_receive_holder() const;
  // Resets the open stream `stream_id`, dropping its unread data (the node is over its budget).
  void reset_receiving(int64_t stream_id);
  // Whether the handshake ever completed (stays true after the close).
  bool was_established() const { return established_once_; }
  // A client connection that heard nothing from its peer within dial_attempt_interval and gave up, so
  // that its dial can start over.
  bool dial_unanswered() const { return dial_unanswered_; }
  // Completes once the handshake finished or failed.
  asio::awaitable<void> wait_handshake();
  const std::optional<CloseCause>& close_cause() const { return cause_; }
  // Why we refused the peer's certificate, when we did.
  const std::optional<tls::CertificateError>& verify_failure() const { return verify_failure_; }
  // The largest UDP payload the path is known to carry: 1200 until path MTU probes have shown more.
  size_t path_max_udp_payload() const { return conn_ ? ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()) : 0; }
  // The transport parameters the peer announced; nullopt before they arrived or after the close.
  std::optional<ngtcp2_transport_params> remote_transport_params() const;

  // Called by the endpoint for every datagram routed here; send() happens in flush().
  void on_datagram(const ReceivedDatagram& datagram);
  // Writes whatever ngtcp2 has to send (acks, stream data, control frames) and re-arms the timer.
  void flush();
  // Flushes once the handlers queued so far, and those they queue in turn, have run: coalescing many
  // small changes into one write pass. A new stream's accept, its negotiation and its reader run as
  // handlers one behind the other, so a reader that has the whole stream ends it (whose flush() takes
  // the scheduled one's place) in the packet of its protocol answer.
  void schedule_flush();

  // Used by QuicStream.
  asio::awaitable<rt::Expected<rt::Bytes, StreamError>> stream_read(const std::shared_ptr<StreamState>& stream);
  asio::awaitable<rt::Expected<void, StreamError>> stream_write(const std::shared_ptr<StreamState>& stream,
                                                               rt::Bytes data);
  void stream_close_write(const std::shared_ptr<StreamState>& stream);
  void stream_send_after_earlier(StreamState& stream);
  void stream_reset(const std::shared_ptr<StreamState>& stream);
  // The handle is gone: data written before close_write still goes out; anything else is abandoned.
  void stream_release(const std::shared_ptr<StreamState>& stream);

 private:
  QuicConnection(std::shared_ptr<Endpoint> endpoint, ConnectedPoint point, const QuicConfig& config,
                 std::shared_ptr<const tls::CertifiedKey> certificate, Hooks hooks);
  rt::Expected<void, rt::Error> init_tls(bool server);
  void apply_common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  static ngtcp2_callbacks make_callbacks(bool server);

  std::unique_ptr<Stream> make_stream(std::shared_ptr<StreamState> state);
  StreamState* find_stream(int64_t stream_id);
  void queue_for_send(StreamState& stream);
  void drop_received(StreamState& stream);
  // A stream's unread data went from holding `before` bytes to `after`.
  void note_held(size_t before, size_t after);
  // Returns `bytes` of connection credit, or keeps them owed while the connection is over its budget.
  void return_connection_credit(size_t bytes);
  // Extends the owed connection credit once held_receive_bytes() is below the budget again.
  void settle_connection_credit();
  void requeue_unblocked();
  // A queued stream that has nothing to send now, or will never have: it leaves the send queue.
  static bool nothing_to_send(const StreamState& stream);
  // A stream with data to send but no flow-control credit for it, its own or the connection's.
  bool out_of_credit(const StreamState& stream) const;
  // The stream whose data the next packet carries, or null: on the way it drops streams with nothing
  // to send from the queue and parks those out of flow-control credit.
  std::shared_ptr<StreamState> next_stream();
  // The stream that takes `turn`, a sequential stream's turn: the earliest sequential stream that can
  // send now (`turn` itself when none before it can).
  std::shared_ptr<StreamState> earliest_sequential(std::shared_ptr<StreamState> turn) const;
  // Writes the next packet (stream data of next_stream(), acks, control frames) to `out`; returns its
  // size, 0 when ngtcp2 has nothing more, or a negative ngtcp2 error that ends the connection.
  ngtcp2_ssize write_packet(ngtcp2_path* path, uint8_t* out, size_t capacity, ngtcp2_tstamp now);
  // Packets in send_buffer_ that go out in one (GSO) send: `segment` bytes each, the last may be shorter;
  // behind them, `oversized` bytes of one larger packet (a path MTU probe) that is sent on its own.
  struct Batch {
    size_t used = 0;  // including `oversized`
    size_t segment = 0;
    size_t oversized = 0;
    bool complete = false;  // no further packet fits; more may be waiting in ngtcp2
    int error = 0;          // the ngtcp2 error that ended the filling, which ends the connection
  };
  // Fills send_buffer_ with packets until the batch is complete, ngtcp2 has nothing more, or it fails.
  Batch fill_batch(ngtcp2_path* path, ngtcp2_tstamp now);
  // Hands the batch to the socket; returns whether the socket is now full.
  bool send_batch(const ngtcp2_path& path, const Batch& batch);
  // Publishes the congestion state `stat` read at the end of a send pass.
  void publish_congestion(const ngtcp2_conn_stat& stat);
  void arm_timer();
  // Drops the pending wait, and any completion of it already queued.
  void cancel_timer();
  void on_timer();
  // When the peer's silence ends the connection (dial_attempt_interval while a dial has heard
  // nothing, unacknowledged_timeout once established), or UINT64_MAX.
  ngtcp2_tstamp silence_deadline() const;
  // Ends the connection when `now` is past silence_deadline(); returns whether it did.
  bool end_if_peer_silent(ngtcp2_tstamp now);
  // Sends an immediate CONNECTION_CLOSE with `error` and ends with `cause`.
  void close_with(const ngtcp2_connection_close_error& error, CloseCause cause);
  // Closes for the ngtcp2 error `error` as a transport error (a failed TLS handshake with its alert).
  void close_on_error(int error);
  void handle_read_error(int error);
  // Whether the datagram ends in one of the peer's stateless reset tokens.
  bool is_peer_reset(const ReceivedDatagram& datagram) const;
  // Ends the connection: every waiter wakes, streams fail, the endpoint forgets us after `linger`.
  void finish(CloseCause cause, std::chrono::nanoseconds linger, State next);
  // The handshake is over for us: the connection is established once we know who the peer is.
  int establish();
  void post_established();
  // An accepted connection leaves the endpoint's count of handshakes in progress (once).
  void end_half_open();
  // Queues the scheduled flush behind the thread's handlers `rounds` times, then flushes.
  void post_flush(int rounds);
  void send_packets(const ngtcp2_path& path, const uint8_t* data, size_t size, size_t segment);
  // The peer's stream closed: its stream credit goes back, in batches.
  void return_stream_credit();

  // ngtcp2 and GnuTLS callbacks
  static int on_verify(gnutls_session_t session);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t offset,
                                 const uint8_t* data, size_t length, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t length, void* user,
                                  void* stream_user);
  static int on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t final_size, uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t code, void* user, void* stream_user);
  static int on_extend_max_local_streams(ngtcp2_conn*, uint64_t max_streams, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t max_data, void* user,
                                       void* stream_user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user);
  static void on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* context);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset* reset, void* user);
  static int on_dcid_status(ngtcp2_conn*, int type, uint64_t sequence, const ngtcp2_cid* cid, const uint8_t* token,
                            void* user);

  struct ConnDelete {
    void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
  };

  std::shared_ptr<Endpoint> endpoint_;
  ConnectedPoint point_;
  QuicConfig config_;
  std::shared_ptr<const tls::CertifiedKey> certificate_;
  Hooks hooks_;
  ConnectionId id_;
  bool server_ = false;
  State state_ = State::Handshaking;
  bool established_once_ = false;
  bool half_open_ = false;  // counted by the endpoint as an inbound handshake in progress
  bool reset_by_peer_ = false;  // a stateless reset with one of the peer's tokens arrived
  bool heard_from_peer_ = false;  // a packet of the peer's was read
  bool dial_unanswered_ = false;
  // Since when sent data has been in flight with nothing heard from the peer (UINT64_MAX: not now).
  ngtcp2_tstamp unanswered_since_ = UINT64_MAX;
  std::optional<PeerId> expected_peer_;
  std::optional<PeerId> remote_peer_;
  std::string verify_error_;
  std::optional<tls::CertificateError> verify_failure_;
  std::optional<CloseCause> cause_;

  sockaddr_in local_{};
  sockaddr_in remote_{};
  std::unique_ptr<ngtcp2_conn, ConnDelete> conn_;
  SessionPtr tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::string> cids_;  // every id of ours the endpoint routes to us
  std::vector<std::string> reset_tokens_;  // the peer's tokens the endpoint watches for us

  asio::steady_timer timer_;
  // Counts the waits of timer_ replaced or cancelled: a wait whose completion was already queued when
  // it was replaced (a cancel cannot recall it) sees a newer count and does nothing.
  uint64_t timer_generation_ = 0;
  // When the pending wait of timer_ ends (UINT64_MAX: none pending). A wait ending no later than the
  // next expiry is left armed: it wakes on_timer early at worst, which arms again for the rest, and
  // every send pass is spared re-arming the kernel's timer.
  ngtcp2_tstamp timer_due_ = UINT64_MAX;
  // An on_timer for an expiry already due is queued on the executor.
  bool timer_posted_ = false;
  asio::steady_timer linger_timer_;
  rt::WakeEvent state_event_;   // the state changed
  rt::WakeEvent accept_event_;  // a stream arrived, or the connection ended
  rt::WakeEvent open_event_;    // the peer allows more streams, or the connection ended

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::vector<std::shared_ptr<StreamState>> blocked_;  // waiting for flow-control credit
  size_t held_ = 0;                    // see held_receive_bytes(); leaves the node's count at the close
  size_t owed_connection_credit_ = 0;  // consumed bytes whose MAX_DATA credit waits for held_ to fall
  uint64_t sequential_streams_ = 0;     // streams that asked to send after the earlier ones
  uint64_t closed_remote_streams_ = 0;  // the peer's closed streams whose MAX_STREAMS credit is not sent yet
  std::vector<uint8_t> send_buffer_;
  std::vector<uint8_t> close_packet_;  // resent while closing
  uint64_t datagrams_while_closing_ = 0;  // the peer's datagrams since we closed
  uint64_t next_close_repeat_ = 1;        // the count of them answered next with close_packet_
  std::shared_ptr<CongestionGauge> congestion_ = std::make_shared<CongestionGauge>();
  bool flushing_ = false;
  bool flush_again_ = false;
  bool flush_scheduled_ = false;
};

}  // namespace netstack::quic
