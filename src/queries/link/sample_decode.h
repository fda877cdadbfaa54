#pragma once
// The capture agent's sample records, read from its gob stream into the service's
// QuerySample: fields are matched by their Go names (Query, Database, ..., TextEmptyReason,
// RuleResult{Id, Message}, ExplainError{Code, CodeStr, Message}). A Plan arrives as an
// interface: a concrete string or []byte becomes the plan text (a JSON string); any other
// concrete value is passed over and leaves the sample without a plan.
#include <memory>

#include "core/error.h"
#include "platform/gob/decoder.h"
#include "platform/net/local_socket.h"
#include "queries/link/sample_intake.h"
#include "service/api/records.h"

namespace bp::link {

// The description of QuerySample for the gob decoder; one shared constant.
const gob::RecordType& QuerySampleType();

// Decodes the next record of `stream` into `out`, which should be a fresh sample. Errors as
// gob::Decoder::Decode ("EOF" at the end between records).
Error DecodeSample(gob::Decoder& stream, api::QuerySample& out);

// The intake's record source over one connection of the capture agent, with a decoder of its
// own: every encoder sends its type definitions once per stream. The peer closing between
// records ends the source with "EOF"; closing inside a record is an error of its own.
SampleSource GobSampleSource(const std::shared_ptr<net::LocalConn>& conn);

}  // namespace bp::link
