'use strict';
// A scripted DNS-over-TLS server for tests: connection i gets step i of the
// script (the last step repeats), and every connection is logged, one line
// each:
//   ready port=N
//   connection conn=N resumed=0|1 protocol=TLSv1.3
//   query conn=N id=N qname=a.test.
// Steps: "close" (closes right after the handshake), "answer" (answers every
// query with an A record for 198.51.100.9), "echo" (sends every query back
// as it came), "opcode" (the answer, with opcode 2 in place of the query's).
//
// Usage: node fake_dot.js CERT KEY PORT LOGFILE STEP[,STEP...]
const fs = require('fs');
const tls = require('tls');

const [certFile, keyFile, port, logFile, script] = process.argv.slice(2);
const steps = script.split(',');
let connections = 0;

function log(kind, fields) {
  const parts = [kind];
  for (const [k, v] of Object.entries(fields)) parts.push(`${k}=${encodeURIComponent(String(v))}`);
  fs.appendFileSync(logFile, parts.join(' ') + '\n');
}

function qname(buf) {
  const labels = [];
  let off = 12;
  while (off < buf.length && buf[off] !== 0) {
    labels.push(buf.subarray(off + 1, off + 1 + buf[off]).toString('latin1'));
    off += 1 + buf[off];
  }
  return {name: labels.join('.') + '.', end: off + 5};
}

function answer(query, step) {
  if (step === 'echo') return query;
  const {end} = qname(query);
  const head = Buffer.from(query.subarray(0, 12));
  head.writeUInt16BE(step === 'opcode' ? 0x9180 : 0x8180, 2);
  head.writeUInt16BE(1, 6);
  const record = Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 9]);
  return Buffer.concat([head, query.subarray(12, end), record]);
}

const server = tls.createServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)}, (socket) => {
  const conn = ++connections;
  const step = steps[Math.min(conn, steps.length) - 1];
  log('connection', {conn, resumed: socket.isSessionReused() ? 1 : 0, protocol: socket.getProtocol()});
  if (step === 'close') {
    // After the session tickets have gone out, so that the client can
    // resume this session on its next connection.
    setTimeout(() => socket.destroy(), 100);
    return;
  }
  let pending = Buffer.alloc(0);
  socket.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
      const query = pending.subarray(2, 2 + pending.readUInt16BE(0));
      pending = pending.subarray(2 + query.length);
      log('query', {conn, id: query.readUInt16BE(0), qname: qname(query).name});
      const reply = answer(query, step);
      const length = Buffer.alloc(2);
      length.writeUInt16BE(reply.length);
      socket.write(Buffer.concat([length, reply]));
    }
  });
  socket.on('error', () => {});
});
server.on('tlsClientError', () => {});
server.listen(Number(port), '127.0.0.1', () => log('ready', {port: server.address().port}));
process.on('SIGTERM', () => process.exit(0));
