// interop-server-js: grpc.testing.TestService on grpc-js (its unary
// methods, StreamingOutputCall, StreamingInputCall and FullDuplexCall), an
// independent peer for interop-client.
//
//   node server.js --port=N   (0: any free port)
//   node server.js --port=N --use_tls=true --cert_file=PEM --key_file=PEM [--client_ca_file=PEM]
//
// Over TLS it serves the certificate chain and key given; with
// --client_ca_file it requires a client certificate that CA signed (mutual
// TLS).
//
// Prints "listening on PORT" once it accepts connections on 127.0.0.1, and
// serves until SIGINT or SIGTERM. Besides the standard behaviour it holds a
// call for the milliseconds that request metadata "x-interop-hold-ms" names
// (at most 60,000), or until the client gives up.
'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const protoDir = path.join(__dirname, '..', 'interop-client', 'proto');
const definition = protoLoader.loadSync('grpc/testing/test.proto', {
  includeDirs: [protoDir],
  keepCase: true,
  longs: String,
  enums: String,
  defaults: true,
});
const testing = grpc.loadPackageDefinition(definition).grpc.testing;

function first(metadata, key) {
  const values = metadata.get(key);
  return values.length > 0 ? values[0] : undefined;
}

// Echoes the test's metadata, then runs `answer` once the hold is over.
function prepare(call, answer) {
  const trailer = new grpc.Metadata();
  const initial = first(call.metadata, 'x-grpc-test-echo-initial');
  if (initial !== undefined) {
    const m = new grpc.Metadata();
    m.set('x-grpc-test-echo-initial', initial);
    call.sendMetadata(m);
  }
  const trailing = first(call.metadata, 'x-grpc-test-echo-trailing-bin');
  if (trailing !== undefined) trailer.set('x-grpc-test-echo-trailing-bin', trailing);
  const hold = Math.min(parseInt(first(call.metadata, 'x-interop-hold-ms') || '0', 10) || 0, 60000);
  if (hold > 0) {
    setTimeout(() => { if (!call.cancelled) answer(trailer); }, hold);
  } else {
    answer(trailer);
  }
}

// The response of one ResponseParameters, after its interval; `done` once
// it is written, or at once when the call is gone.
function reply(call, params, done) {
  const interval = Math.min(Math.floor((params.interval_us || 0) / 1000), 10000);
  setTimeout(() => {
    if (call.cancelled) {
      done(false);
      return;
    }
    call.write({payload: {body: Buffer.alloc(Math.max(params.size || 0, 0))}}, () => done(true));
  }, interval);
}

// Each of `params` in turn, then `done(ok)`.
function replyAll(call, params, done) {
  let i = 0;
  const next = (ok) => {
    if (!ok || i === params.length) {
      done(ok);
      return;
    }
    reply(call, params[i++], next);
  };
  next(true);
}

const service = {
  StreamingOutputCall(call) {
    prepare(call, (trailer) => {
      replyAll(call, call.request.response_parameters || [], () => call.end(trailer));
    });
  },
  // The sum of the request payloads' sizes, once the client half-closes.
  StreamingInputCall(call, callback) {
    let total = 0;
    call.on('data', (req) => { total += req.payload && req.payload.body ? req.payload.body.length : 0; });
    call.on('end', () => prepare(call, (trailer) => callback(null, {aggregated_payload_size: total}, trailer)));
    call.on('error', () => {});
  },
  // Each request's response parameters answered as it comes, in order; a
  // response status in a request ends the call with it.
  FullDuplexCall(call) {
    prepare(call, (trailer) => {
      let chain = Promise.resolve(true);
      let ended = false;
      call.on('data', (req) => {
        chain = chain.then((ok) => new Promise((resolve) => {
          if (!ok || ended) {
            resolve(false);
            return;
          }
          if (req.response_status && req.response_status.code !== 0) {
            ended = true;
            call.emit('error', {code: req.response_status.code, details: req.response_status.message,
                                metadata: trailer});
            resolve(false);
            return;
          }
          replyAll(call, req.response_parameters || [], resolve);
        }));
      });
      call.on('end', () => {
        chain.then(() => { if (!ended) call.end(trailer); });
      });
      call.on('error', () => {});
    });
  },
  EmptyCall(call, callback) {
    prepare(call, (trailer) => callback(null, {}, trailer));
  },
  UnaryCall(call, callback) {
    prepare(call, (trailer) => {
      const req = call.request;
      const encoding = first(call.metadata, 'grpc-encoding');
      const compressed = encoding !== undefined && encoding !== 'identity';
      if (req.expect_compressed && req.expect_compressed.value !== compressed) {
        callback({code: grpc.status.INVALID_ARGUMENT,
                  details: "the request's compression is not as expected"}, null, trailer);
        return;
      }
      if (req.response_status && req.response_status.code !== 0) {
        callback({code: req.response_status.code, details: req.response_status.message},
                 null, trailer);
        return;
      }
      const response = {};
      if (req.response_size > 0) {
        response.payload = {body: Buffer.alloc(req.response_size)};
      }
      callback(null, response, trailer);
    });
  },
};

const usage = 'usage: node server.js [--port=N] ' +
    '[--use_tls=true --cert_file=PEM --key_file=PEM [--client_ca_file=PEM]]\n';
const flags = {port: '0', use_tls: 'false', cert_file: '', key_file: '', client_ca_file: ''};
for (const arg of process.argv.slice(2)) {
  const m = /^--([a-z_]+)=(.*)$/.exec(arg);
  if (!m || !(m[1] in flags)) {
    process.stderr.write(usage);
    process.exit(2);
  }
  flags[m[1]] = m[2];
}
const port = parseInt(flags.port, 10);

// Insecure, or SSL with the files the flags name.
function credentials() {
  if (flags.use_tls !== 'true') return grpc.ServerCredentials.createInsecure();
  if (!flags.cert_file || !flags.key_file) {
    process.stderr.write(usage);
    process.exit(2);
  }
  const mutual = flags.client_ca_file !== '';
  return grpc.ServerCredentials.createSsl(
      mutual ? fs.readFileSync(flags.client_ca_file) : null,
      [{private_key: fs.readFileSync(flags.key_file), cert_chain: fs.readFileSync(flags.cert_file)}],
      mutual);
}

const server = new grpc.Server({
  'grpc.max_send_message_length': -1,
  'grpc.max_receive_message_length': -1,
});
server.addService(testing.TestService.service, service);
server.bindAsync('127.0.0.1:' + port, credentials(), (err, chosen) => {
  if (err) {
    process.stderr.write('interop-server-js: cannot listen on port ' + port + ': ' + err.message + '\n');
    process.exit(1);
  }
  process.stdout.write('listening on ' + chosen + '\n');
});
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => server.tryShutdown(() => process.exit(0)));
}
