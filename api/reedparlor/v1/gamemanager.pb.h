// Messages of reedparlor/v1/gamemanager.proto (package reedparlor.v1).
//
// Each message holds its field texts as public members, set directly; a text
// is only checked for UTF-8 when the message is encoded. The free Get*
// accessors take a pointer and give the empty text for an absent message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/proto/message.h"

namespace gamemanagerpb {

using reedrpc::proto::ProtoError;

class CreateGameRequest final : public reedrpc::proto::Message {
 public:
  static constexpr std::string_view kFullName = "reedparlor.v1.CreateGameRequest";

  std::string kind;  // field 1

  const std::string& GetKind() const { return kind; }
  const std::string& unknown_fields() const { return unknown_; }

  std::optional<ProtoError> EncodeTo(std::string& out) const override;
  std::optional<ProtoError> DecodeFrom(std::span<const uint8_t> bytes) override;
  void Reset() override;

 private:
  std::string unknown_;
};

class CreateGameResponse final : public reedrpc::proto::Message {
 public:
  static constexpr std::string_view kFullName = "reedparlor.v1.CreateGameResponse";

  std::string id;    // field 1
  std::string name;  // field 2

  const std::string& GetId() const { return id; }
  const std::string& GetName() const { return name; }
  const std::string& unknown_fields() const { return unknown_; }

  std::optional<ProtoError> EncodeTo(std::string& out) const override;
  std::optional<ProtoError> DecodeFrom(std::span<const uint8_t> bytes) override;
  void Reset() override;

 private:
  std::string unknown_;
};

class PlayOnceRequest final : public reedrpc::proto::Message {
 public:
  static constexpr std::string_view kFullName = "reedparlor.v1.PlayOnceRequest";

  std::string id;  // field 1

  const std::string& GetId() const { return id; }
  const std::string& unknown_fields() const { return unknown_; }

  std::optional<ProtoError> EncodeTo(std::string& out) const override;
  std::optional<ProtoError> DecodeFrom(std::span<const uint8_t> bytes) override;
  void Reset() override;

 private:
  std::string unknown_;
};

class PlayOnceResponse final : public reedrpc::proto::Message {
 public:
  static constexpr std::string_view kFullName = "reedparlor.v1.PlayOnceResponse";

  std::string outcome;  // field 1

  const std::string& GetOutcome() const { return outcome; }
  const std::string& unknown_fields() const { return unknown_; }

  std::optional<ProtoError> EncodeTo(std::string& out) const override;
  std::optional<ProtoError> DecodeFrom(std::span<const uint8_t> bytes) override;
  void Reset() override;

 private:
  std::string unknown_;
};

// Accessors that accept an absent message (nullptr).
std::string_view GetKind(const CreateGameRequest* m);
std::string_view GetId(const CreateGameResponse* m);
std::string_view GetName(const CreateGameResponse* m);
std::string_view GetId(const PlayOnceRequest* m);
std::string_view GetOutcome(const PlayOnceResponse* m);

// The wire form of a message, or of an absent one (zero bytes).
struct Encoded {
  std::string bytes;
  std::optional<ProtoError> error;
};
Encoded Encode(const reedrpc::proto::Message* m);

// The schema file's path and its serialized FileDescriptorProto, as entered in
// the process-wide schema table before main runs.
inline constexpr std::string_view kSchemaPath = "api/reedparlor/v1/gamemanager.proto";
std::span<const uint8_t> SchemaDescriptor();

}  // namespace gamemanagerpb
