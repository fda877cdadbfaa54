#include "queries/link/sample_decode.h"

#include <span>

namespace bp::link {
namespace {

// The quoted names are matched against the stream and the template arguments choose the member, so
// a member can be renamed freely while a quoted name has to stay as the sender writes it.
const gob::RecordType kRuleResult{"RuleResult",
                                  {
                                      gob::String<&api::RuleResult::Id>("Id"),
                                      gob::String<&api::RuleResult::Message>("Message"),
                                  }};

const gob::RecordType kExplainError{"ExplainError",
                                    {
                                        gob::Int<&api::ExplainError::Code>("Code"),
                                        gob::String<&api::ExplainError::CodeStr>("CodeStr"),
                                        gob::String<&api::ExplainError::Message>("Message"),
                                    }};

gob::Field PlanText() {
  gob::Field f{"Plan", gob::Local::kText};
  // The record arrives as an untyped pointer, so this field fits only in a table that is used with
  // a QuerySample. The text is copied, and the plan does not depend on the decoder's memory.
  f.set = [](void* r, const gob::Scalar& v) { static_cast<api::QuerySample*>(r)->Plan = std::string(v.text); };
  return f;
}

// The entries of Internal matter later: the explainer takes "bson", "find" and "collection" from
// it.
const gob::RecordType kQuerySample{"QuerySample",
                                   {
                                       gob::Uint<&api::QuerySample::Query>("Query"),
                                       gob::String<&api::QuerySample::Database>("Database"),
                                       gob::String<&api::QuerySample::User>("User"),
                                       gob::String<&api::QuerySample::Origin>("Origin"),
                                       gob::String<&api::QuerySample::ApplicationName>("ApplicationName"),
                                       gob::Uint<&api::QuerySample::Host>("Host"),
                                       gob::Uint<&api::QuerySample::Ts>("Ts"),
                                       gob::Float<&api::QuerySample::Latency>("Latency"),
                                       gob::Bytes<&api::QuerySample::Text>("Text"),
                                       gob::Bool<&api::QuerySample::Truncated>("Truncated"),
                                       gob::String<&api::QuerySample::SampleError>("SampleError"),
                                       gob::Uint<&api::QuerySample::SampleWarnings>("SampleWarnings"),
                                       PlanText(),
                                       gob::StructSlice<&api::QuerySample::FailedRules>("FailedRules", &kRuleResult),
                                       gob::Struct<&api::QuerySample::ExplainError>("ExplainError", &kExplainError),
                                       gob::String<&api::QuerySample::ConnectionId>("ConnectionId"),
                                       gob::BytesMap<&api::QuerySample::Internal>("Internal"),
                                       gob::String<&api::QuerySample::TextEmptyReason>("TextEmptyReason"),
                                   }};

}  // namespace

// The table is built during static initialisation, so initialisers in other source files must not
// rely on it being ready.
const gob::RecordType& QuerySampleType() { return kQuerySample; }

// The table and the type behind the pointer have to agree; taking a QuerySample here guarantees
// that.
Error DecodeSample(gob::Decoder& stream, api::QuerySample& out) { return stream.Decode(kQuerySample, &out); }

SampleSource GobSampleSource(const std::shared_ptr<net::LocalConn>& conn) {
  // The decoder reads a closed peer as the end of its input, and tells where the end fell.
  auto decoder = std::make_shared<gob::Decoder>([conn](char* buf, size_t len) -> Result<size_t> {
    Result<size_t> n = conn->Read(std::span<char>(buf, len));
    if (!n.ok() && n.error().Is(net::kCodeEOF)) return size_t{0};
    return n;
  });
  return [decoder]() -> Result<api::QuerySample> {
    api::QuerySample s;
    if (Error err = DecodeSample(*decoder, s)) return err;
    return s;
  };
}

}  // namespace bp::link
