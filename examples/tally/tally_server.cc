// tally_server: the example Tally service on the C++ gRPC library, the peer
// of tally_client in the tests. Prints "listening on PORT" (any free port on
// 127.0.0.1) and serves until SIGTERM.
#include "examples/peer_server.h"
#include "examples/tally/tally.grpc.pb.h"

namespace {

using example::tally::v1::Number;
using example::tally::v1::Total;

class Tally final : public example::tally::v1::Tally::Service {
  grpc::Status CountUp(grpc::ServerContext*, const example::tally::v1::CountRequest* req,
                       grpc::ServerWriter<Number>* writer) override {
    for (int i = 1; i <= req->up_to(); ++i) {
      Number n;
      n.set_value(i);
      if (!writer->Write(n)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
    }
    return grpc::Status::OK;
  }

  grpc::Status Add(grpc::ServerContext*, grpc::ServerReader<Number>* reader,
                   Total* total) override {
    Number n;
    while (reader->Read(&n)) {
      total->set_sum(total->sum() + n.value());
      total->set_count(total->count() + 1);
    }
    return grpc::Status::OK;
  }

  grpc::Status RunningTotal(grpc::ServerContext*,
                            grpc::ServerReaderWriter<Total, Number>* stream) override {
    Total total;
    Number n;
    while (stream->Read(&n)) {
      total.set_sum(total.sum() + n.value());
      total.set_count(total.count() + 1);
      if (!stream->Write(total)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  Tally service;
  return example::ServeUntilSignal(service);
}
