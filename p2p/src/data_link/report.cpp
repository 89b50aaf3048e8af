/*
 * Turns link errors and report kinds into text. Both renderings of an error start from the bare
 * variant name and append what the error carries, in parentheses or after a colon.
 */
#include "p2p/src/data_link/report.h"

namespace p2p::data_link {

std::string_view describe(DataLinkError::Kind kind) {
  switch (kind) {
    case DataLinkError::Kind::MaxSubstreamsReached: return "MaxSubstreamsReached";
    case DataLinkError::Kind::OutboundTimeout: return "OutboundTimeout";
    case DataLinkError::Kind::OutboundUnsupportedProtocol: return "OutboundUnsupportedProtocol";
    case DataLinkError::Kind::Other: return "Other";
    case DataLinkError::Kind::Io: return "Io";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler's switch
  // warning can point out a newly added kind.
  return "unknown";
}

std::string DataLinkError::to_string() const {
  std::string text(describe(kind_));
  // The dereferences below rely on the factories, which fill other_ or io_ whenever they set the
  // matching kind.
  switch (kind_) {
    case Kind::MaxSubstreamsReached: return text + "(" + std::to_string(count_) + ")";
    case Kind::Other: return text + "(" + rt::describe(*other_) + ")";
    case Kind::Io: return text + "(" + io_->message + ")";
    case Kind::OutboundTimeout:
    case Kind::OutboundUnsupportedProtocol: return text;
  }
  return text;
}

std::string describe(const DataLinkError& error) {
  // For 50 running tasks this yields "MaxSubstreamsReached: 50", where to_string yields
  // "MaxSubstreamsReached(50)".
  std::string text(describe(error.kind()));
  switch (error.kind()) {
    case DataLinkError::Kind::MaxSubstreamsReached: return text + ": " + std::to_string(error.count());
    case DataLinkError::Kind::Other: return text + ": " + rt::describe(*error.other());
    case DataLinkError::Kind::Io: return text + ": " + error.io_error()->message;
    case DataLinkError::Kind::OutboundTimeout:
    case DataLinkError::Kind::OutboundUnsupportedProtocol: return text;
  }
  return text;
}

std::string_view describe(ReportKind kind) {
  switch (kind) {
    case ReportKind::StreamAllowed: return "StreamAllowed";
    case ReportKind::NoMatchingProtocol: return "NoMatchingProtocol";
    case ReportKind::WaitingPermissionToStream: return "WaitingPermissionToStream";
    case ReportKind::Error: return "Error";
    case ReportKind::Drained: return "Drained";
  }
  return "unknown";
}

}  // namespace p2p::data_link
