#include "testing/peer_codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <memory>

#include "lpb/testing/proto/kinds.pb.h"
#include "lpb/testing/proto/kinds2.pb.h"
#include "lpb/testing/proto/kinds3.pb.h"

namespace reedrpc::testing {
namespace {

namespace pb = google::protobuf;

// Referencing one generated class of each file keeps the files linked in.
void LinkFiles() {
  static const bool linked = lpb::reedrpc::test::Everything::descriptor() != nullptr &&
                             lpb::reedrpc::test::p2::Everything2::descriptor() != nullptr &&
                             lpb::reedrpc::test::p3::UsesProto2::descriptor() != nullptr;
  (void)linked;
}

std::unique_ptr<pb::Message> NewMessage(std::string_view name) {
  LinkFiles();
  // libprotobuf logs each string it refuses for its UTF-8; the callers count
  // refusals themselves.
  static const bool quiet = [] {
    pb::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "lpb.reedrpc.test." + std::string(name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

}  // namespace

std::string PeerFileDescriptor(std::string_view path) {
  LinkFiles();
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
  if (file == nullptr) return "";
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto.SerializeAsString();
}

std::optional<std::string> PeerReencode(std::string_view name, std::string_view bytes) {
  auto m = NewMessage(name);
  if (!m || !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m->SerializeToCodedStream(&coded);
  }
  return out;
}

std::string PeerText(std::string_view name, std::string_view bytes) {
  auto m = NewMessage(name);
  if (!m) return "<no such message>";
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return "<refused>";
  std::string text;
  pb::TextFormat::PrintToString(*m, &text);
  return text;
}

}  // namespace reedrpc::testing
