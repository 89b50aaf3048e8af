#pragma once
// What a data link handler and its module tell each other: the module's commands to a handler, the
// handler's reports, and the handler's errors.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "p2p/src/data_link/frame.h"
#include "runtime/error.h"

namespace p2p::data_link {

// A data link handler's failure, as reported to the module. A plain value; any thread.
class DataLinkError {
 public:
  enum class Kind {
    MaxSubstreamsReached,         // an inbound stream arrived while the stream task set was full
    OutboundTimeout,              // an outbound stream was not negotiated within the stack's limit
    OutboundUnsupportedProtocol,  // the peer refused our protocol for an outbound stream
    Other,                        // a stream reader or writer failed
    Io,                           // an outbound stream request failed with an input/output error
  };

  static DataLinkError max_substreams_reached(size_t running) { return DataLinkError(Kind::MaxSubstreamsReached, running); }
  static DataLinkError outbound_timeout() { return DataLinkError(Kind::OutboundTimeout, 0); }
  static DataLinkError outbound_unsupported_protocol() { return DataLinkError(Kind::OutboundUnsupportedProtocol, 0); }
  // `error` carries the FrameCodecError or input/output error as its cause.
  static DataLinkError other(rt::Error error) {
    DataLinkError made(Kind::Other, 0);
    made.other_ = std::move(error);
    return made;
  }
  static DataLinkError io(IoError error) {
    DataLinkError made(Kind::Io, 0);
    made.io_ = std::move(error);
    return made;
  }

  Kind kind() const { return kind_; }
  // Stream tasks running when the inbound stream was refused (MaxSubstreamsReached only).
  size_t count() const { return count_; }
  const rt::Error* other() const { return other_ ? &*other_ : nullptr; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // The variant with what it carries: "MaxSubstreamsReached(50)", "OutboundTimeout",
  // "Other(inbound stream failed: unknown frame header: 3)", "Io(stream failed)".
  std::string to_string() const;

 private:
  DataLinkError(Kind kind, size_t count) : kind_(kind), count_(count) {}

  Kind kind_;
  size_t count_;
  std::optional<rt::Error> other_;
  std::optional<IoError> io_;
};
std::string_view describe(DataLinkError::Kind kind);
// The display text: the variant's name, then what it carries after ": ".
std::string describe(const DataLinkError& error);

// What a handler reports to its module, one per step. Drained answers Drain, once.
enum class ReportKind { StreamAllowed, NoMatchingProtocol, WaitingPermissionToStream, Error, Drained };
std::string_view describe(ReportKind kind);

struct HandlerReport {
  ReportKind kind;
  std::optional<DataLinkError> error;  // for Error only
};

// The module's commands to one connection's handler.
// The connection is admitted: read the peer's frame streams, and send from now on unless another
// connection to the same peer sends already (a peer gets each frame once).
struct AllowStream {
  bool send = true;
};
// The connection that sent to this peer has closed: this one sends from now on, starting with the
// frames published next.
struct StartSending {};
// The connection's authentication failed: drop the peer's frame streams that wait for admission.
struct DenyStream {};
// The node is stopping: send what the outgoing channel holds now, and report Drained once the peer has
// read every frame taken (at once when there is nothing to send).
struct Drain {};
using HandlerCommand = std::variant<AllowStream, DenyStream, StartSending, Drain>;

}  // namespace p2p::data_link
