// The independent side of the message tests: libprotobuf, reached by
// message name so that callers need none of its headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reedrpc::testing {

// Parses `bytes` as the test schema's message `name` (for example
// "Everything", or "p2.Everything2" for the proto2 file) with libprotobuf and gives its
// deterministic encoding (map entries by key, unknown fields last), or nullopt when libprotobuf
// refuses the bytes.
std::optional<std::string> PeerReencode(std::string_view name, std::string_view bytes);

// libprotobuf's text form of the parsed message, for failure messages.
std::string PeerText(std::string_view name, std::string_view bytes);

// The same as PeerReencode for the message `full_name` of the schema file
// `proto` (a path below `root`; Google's well-known files come from protoc's
// own folder), which libprotobuf reads at run time: for schemas whose names
// its own generated C++ could not hold.
std::optional<std::string> PeerReencodeFromSource(std::string_view root, std::string_view proto,
                                                  std::string_view full_name,
                                                  std::string_view bytes);

// The serialized FileDescriptorProto of a file libprotobuf was built with
// (such as "google/protobuf/descriptor.proto"), or "" for an unknown file.
std::string PeerFileDescriptor(std::string_view path);

}  // namespace reedrpc::testing
