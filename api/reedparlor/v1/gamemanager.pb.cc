/*
 * Turns the gamemanager messages into protobuf bytes and back, and registers their schema at
 * program start. EncodeTo and DecodeFrom pass pointers to a message's texts, with its unknown
 * bytes, through EncodeFrom or DecodeInto to the shared string-field codec. A pointer's place in
 * that list sets its field number, so both directions must list the same texts in the same order.
 */
#include "api/reedparlor/v1/gamemanager.pb.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "rpc/proto/schema.h"
#include "rpc/proto/wire.h"

namespace gamemanagerpb {
namespace {

using reedrpc::proto::DecodeStringFields;
using reedrpc::proto::EncodeStringFields;

constexpr uint8_t kDescriptor[] = {
#include "api/reedparlor/v1/gamemanager_descriptor.inc"
};

// Enters the schema in the process-wide table at program start. A conflict
// means two copies of this schema were linked into one program: a build
// fault that no run can recover from.
const bool kRegistered = [] {
  auto error = reedrpc::proto::SchemaRegistry::Global().Register(kDescriptor);
  if (error) {
    std::fprintf(stderr, "gamemanagerpb: %s\n", error->c_str());
    std::abort();
  }
  return true;
}();

// Decoding starts from an empty message: it replaces, never merges.
template <size_t N>
std::optional<ProtoError> DecodeInto(std::span<const uint8_t> bytes,
                                     std::array<std::string*, N> fields, std::string& unknown) {
  // The texts are emptied before bytes is read, so bytes must not view one of this message's own
  // strings.
  for (auto* f : fields) f->clear();
  unknown.clear();
  return DecodeStringFields(bytes, fields, unknown);
}

// Callers spell out N because it cannot be deduced from a braced list. A list shorter than N still
// compiles and leaves null pointers in the array.
template <size_t N>
std::optional<ProtoError> EncodeFrom(std::array<const std::string*, N> fields,
                                     const std::string& unknown, std::string& out) {
  return EncodeStringFields(fields, unknown, out);
}

}  // namespace

std::span<const uint8_t> SchemaDescriptor() { return kDescriptor; }

std::optional<ProtoError> CreateGameRequest::EncodeTo(std::string& out) const {
  return EncodeFrom<1>({&kind}, unknown_, out);
}
std::optional<ProtoError> CreateGameRequest::DecodeFrom(std::span<const uint8_t> bytes) {
  return DecodeInto<1>(bytes, {&kind}, unknown_);
}
void CreateGameRequest::Reset() {
  kind.clear();
  unknown_.clear();
}

// id comes first and gets key 0x0a (1 << 3 | 2), name second with 0x12 (2 << 3 | 2); swapping them
// would swap the texts on the wire.
std::optional<ProtoError> CreateGameResponse::EncodeTo(std::string& out) const {
  return EncodeFrom<2>({&id, &name}, unknown_, out);
}
std::optional<ProtoError> CreateGameResponse::DecodeFrom(std::span<const uint8_t> bytes) {
  return DecodeInto<2>(bytes, {&id, &name}, unknown_);
}
void CreateGameResponse::Reset() {
  id.clear();
  name.clear();
  unknown_.clear();
}

std::optional<ProtoError> PlayOnceRequest::EncodeTo(std::string& out) const {
  return EncodeFrom<1>({&id}, unknown_, out);
}
std::optional<ProtoError> PlayOnceRequest::DecodeFrom(std::span<const uint8_t> bytes) {
  return DecodeInto<1>(bytes, {&id}, unknown_);
}
void PlayOnceRequest::Reset() {
  id.clear();
  unknown_.clear();
}

std::optional<ProtoError> PlayOnceResponse::EncodeTo(std::string& out) const {
  return EncodeFrom<1>({&outcome}, unknown_, out);
}
std::optional<ProtoError> PlayOnceResponse::DecodeFrom(std::span<const uint8_t> bytes) {
  return DecodeInto<1>(bytes, {&outcome}, unknown_);
}
void PlayOnceResponse::Reset() {
  outcome.clear();
  unknown_.clear();
}

// The view points into the message and ends with it. The explicit string_view matters: with a bare
// m->kind the conditional would build a temporary std::string and the view would dangle.
std::string_view GetKind(const CreateGameRequest* m) { return m ? std::string_view(m->kind) : ""; }
std::string_view GetId(const CreateGameResponse* m) { return m ? std::string_view(m->id) : ""; }
std::string_view GetName(const CreateGameResponse* m) { return m ? std::string_view(m->name) : ""; }
std::string_view GetId(const PlayOnceRequest* m) { return m ? std::string_view(m->id) : ""; }
std::string_view GetOutcome(const PlayOnceResponse* m) {
  return m ? std::string_view(m->outcome) : "";
}

Encoded Encode(const reedrpc::proto::Message* m) {
  Encoded e;
  e.error = reedrpc::proto::Encode(m, e.bytes);
  // The caller gets either the whole message or an error with no bytes.
  if (e.error) e.bytes.clear();
  return e;
}

}  // namespace gamemanagerpb
