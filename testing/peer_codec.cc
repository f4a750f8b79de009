/*
 * Gives libprotobuf's own reading of message bytes, for tests to compare with the generated code.
 * Both re-encoding entry points get an empty message, one from the linked-in schemas and the other
 * from a source file parsed at run time, and pass it to the same parse-and-serialize step. A null
 * message and refused bytes both come out as nullopt, so a misspelt name looks like a refusal.
 * Schemas read from source are kept between calls in a table behind a mutex.
 */
#include "testing/peer_codec.h"

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <map>
#include <memory>
#include <mutex>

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
  // Must come before the pool lookup: a schema file the linker dropped would not be registered in
  // the generated pool.
  LinkFiles();
  // libprotobuf logs each string it refuses for its UTF-8; the callers count
  // refusals themselves.
  static const bool quiet = [] {
    // Applies to the whole process, from the first message made here on.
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

std::optional<std::string> Reencode(std::unique_ptr<pb::Message> m, std::string_view bytes) {
  if (!m || !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  std::string out;
  {
    // The inner scope ends the coded stream before `out` is returned: its destructor gives back
    // unused buffer space, and until then `out` may carry trailing bytes that are not output.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m->SerializeToCodedStream(&coded);
  }
  return out;
}

// Reports nothing: a schema that does not parse shows as a missing message.
class QuietErrors final : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string&, int, int, const std::string&) override {}
};

// One schema file read from source, with the factory of its messages.
struct SourceSchema {
  // Member order matters. Destruction runs from the last member up, so the factory goes before the
  // importer whose pool holds its descriptors, and the importer before the tree and collector it
  // points to.
  pb::compiler::DiskSourceTree tree;
  QuietErrors errors;
  std::unique_ptr<pb::compiler::Importer> importer;
  pb::DynamicMessageFactory factory;
};

std::unique_ptr<pb::Message> NewSourceMessage(std::string_view root, std::string_view proto,
                                              std::string_view full_name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SourceSchema>> schemas;
  std::lock_guard<std::mutex> lock(mu);
  std::string key = std::string(root) + "\n" + std::string(proto);
  auto& schema = schemas[key];
  // A failed import stays in the table too, so later calls for that file find no descriptor and
  // return null without importing again.
  if (!schema) {
    schema = std::make_unique<SourceSchema>();
    // Mappings are tried in the order added, so a file under `root` hides one of the same path in
    // the include folder.
    schema->tree.MapPath("", std::string(root));
    schema->tree.MapPath("", RP_PROTOBUF_INCLUDE_DIR);
    schema->importer = std::make_unique<pb::compiler::Importer>(&schema->tree, &schema->errors);
    schema->importer->Import(std::string(proto));
  }
  const pb::Descriptor* d = schema->importer->pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(schema->factory.GetPrototype(d)->New());
}

}  // namespace

std::optional<std::string> PeerReencode(std::string_view name, std::string_view bytes) {
  return Reencode(NewMessage(name), bytes);
}

std::string PeerFileDescriptor(std::string_view path) {
  LinkFiles();
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
  if (file == nullptr) return "";
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto.SerializeAsString();
}

std::optional<std::string> PeerReencodeFromSource(std::string_view root, std::string_view proto,
                                                  std::string_view full_name,
                                                  std::string_view bytes) {
  return Reencode(NewSourceMessage(root, proto, full_name), bytes);
}

std::string PeerText(std::string_view name, std::string_view bytes) {
  auto m = NewMessage(name);
  // Unlike the re-encoding calls, the text tells an unknown name from refused bytes.
  if (!m) return "<no such message>";
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return "<refused>";
  std::string text;
  pb::TextFormat::PrintToString(*m, &text);
  return text;
}

}  // namespace reedrpc::testing
