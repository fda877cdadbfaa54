#include "queries/link/sample_decode.h"

namespace bp::link {
namespace {

const gob::RecordType kRuleResult{"RuleResult",
                                  {
                                      gob::String<&RuleResult::Id>("Id"),
                                      gob::String<&RuleResult::Message>("Message"),
                                  }};

const gob::RecordType kExplainError{"ExplainError",
                                    {
                                        gob::Int<&ExplainError::Code>("Code"),
                                        gob::String<&ExplainError::CodeStr>("CodeStr"),
                                        gob::String<&ExplainError::Message>("Message"),
                                    }};

gob::Field PlanText() {
  gob::Field f{"Plan", gob::Local::kText};
  f.set = [](void* r, const gob::Scalar& v) { static_cast<QuerySample*>(r)->Plan = std::string(v.text); };
  return f;
}

const gob::RecordType kQuerySample{"QuerySample",
                                   {
                                       gob::Uint<&QuerySample::Query>("Query"),
                                       gob::String<&QuerySample::Database>("Database"),
                                       gob::String<&QuerySample::User>("User"),
                                       gob::String<&QuerySample::Origin>("Origin"),
                                       gob::String<&QuerySample::ApplicationName>("ApplicationName"),
                                       gob::Uint<&QuerySample::Host>("Host"),
                                       gob::Uint<&QuerySample::Ts>("Ts"),
                                       gob::Float<&QuerySample::Latency>("Latency"),
                                       gob::Bytes<&QuerySample::Text>("Text"),
                                       gob::Bool<&QuerySample::Truncated>("Truncated"),
                                       gob::String<&QuerySample::SampleError>("SampleError"),
                                       gob::Uint<&QuerySample::SampleWarnings>("SampleWarnings"),
                                       PlanText(),
                                       gob::StructSlice<&QuerySample::FailedRules>("FailedRules", &kRuleResult),
                                       gob::Struct<&QuerySample::ExplainError>("ExplainError", &kExplainError),
                                       gob::String<&QuerySample::ConnectionId>("ConnectionId"),
                                       gob::BytesMap<&QuerySample::Internal>("Internal"),
                                       gob::String<&QuerySample::TextEmptyReason>("TextEmptyReason"),
                                   }};

}  // namespace

const gob::RecordType& QuerySampleType() { return kQuerySample; }

Error DecodeSample(gob::Decoder& stream, QuerySample& out) { return stream.Decode(kQuerySample, &out); }

}  // namespace bp::link
