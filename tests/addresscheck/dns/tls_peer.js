'use strict';
// A DNS-over-TLS server for the tests of the client's TLS: what it sends and
// accepts is set by a JSON file, and every connection is logged, one line
// each, with the server name the client sent ("-" for none):
//   ready port=N
//   connection conn=N servername=localhost protocol=TLSv1.3
//   refused reason=...
// Every query gets an A record for 198.51.100.9.
//
// Usage: node tls_peer.js SETTINGS.json
// Settings: port (0: any), log (file), cert (PEM file: the leaf, then every
// other certificate to send, in that order, whatever they are), key;
// optional: names ({"host": {cert, key}}: served to a client whose server
// name is that host; any other server name gets `otherNames` if set),
// otherNames ({cert, key}), minVersion, maxVersion, ciphers (OpenSSL's
// syntax), requestCert (true: a client certificate is demanded and no
// handshake without one completes).
const fs = require('fs');
const tls = require('tls');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let connections = 0;

function log(kind, fields) {
  const parts = [kind];
  for (const [k, v] of Object.entries(fields)) parts.push(`${k}=${encodeURIComponent(String(v))}`);
  fs.appendFileSync(settings.log, parts.join(' ') + '\n');
}

function pair(p) {
  return {cert: fs.readFileSync(p.cert), key: fs.readFileSync(p.key)};
}

function answer(query) {
  let off = 12;
  while (off < query.length && query[off] !== 0) off += 1 + query[off];
  const end = off + 5;
  const head = Buffer.from(query.subarray(0, 12));
  head.writeUInt16BE(0x8180, 2);
  head.writeUInt16BE(1, 6);
  const record = Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 9]);
  return Buffer.concat([head, query.subarray(12, end), record]);
}

const versions = {};
if (settings.minVersion) versions.minVersion = settings.minVersion;
if (settings.maxVersion) versions.maxVersion = settings.maxVersion;
if (settings.ciphers) versions.ciphers = settings.ciphers;
const contextOf = (p) => tls.createSecureContext({...pair(p), ...versions});
const named = Object.fromEntries(Object.entries(settings.names || {}).map(([name, p]) => [name, contextOf(p)]));
const otherNames = settings.otherNames ? contextOf(settings.otherNames) : null;

const options = {...pair(settings), ...versions};
if (settings.requestCert) Object.assign(options, {requestCert: true, rejectUnauthorized: true});
if (settings.names) {
  options.SNICallback = (name, done) => done(null, named[name] || otherNames || undefined);
}

const server = tls.createServer(options, (socket) => {
  const conn = ++connections;
  log('connection', {conn, servername: socket.servername || '-', protocol: socket.getProtocol()});
  let pending = Buffer.alloc(0);
  socket.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
      const query = pending.subarray(2, 2 + pending.readUInt16BE(0));
      pending = pending.subarray(2 + query.length);
      const reply = answer(query);
      const length = Buffer.alloc(2);
      length.writeUInt16BE(reply.length);
      socket.write(Buffer.concat([length, reply]));
    }
  });
  socket.on('error', () => {});
});
server.on('tlsClientError', (e) => log('refused', {reason: e.code || e.message}));
server.listen(Number(settings.port || 0), '127.0.0.1', () => log('ready', {port: server.address().port}));
process.on('SIGTERM', () => process.exit(0));
