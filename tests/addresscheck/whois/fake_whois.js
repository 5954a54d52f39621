// Scripted whois servers for the tests: node fake_whois.js CONFIG LOG
//
// CONFIG is a JSON file {"servers": [SERVER, ...]}; each SERVER listens on
// its own address:
//   host, port       where to listen
//   replyHex         the reply's bytes in hex (default: none)
//   repliesHex       {"query line without its line end": hex, ...}: replies
//                    for particular queries; others get replyHex
//   replyFile, repliesFiles
//                    the same, read from files
//   delayMs          wait this long after the query line before replying
//   intervalMs       send the reply one byte at a time, this far apart
//   loop             start the reply again when it is done (never ends)
//   close            close after the reply (default true); false keeps the
//                    connection open until the client goes
//   hangup           close at once on connecting, before reading anything
//   reset            reset the connection once the query line has arrived
//   floodBytes       reply with this many bytes of "x" instead, as fast as
//                    the client reads them, then close
//   padBytes         this many bytes of "." and a line feed after every reply
// Each query line that arrives is appended to LOG as one line:
//   host:port JSON-string-of-the-line-with-its-end
// "ready" goes to standard output once every server listens.
'use strict';
const fs = require('fs');
const net = require('net');

const [configPath, logPath] = process.argv.slice(2);
const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));

function serve(server) {
  const pad = server.padBytes ? Buffer.concat([Buffer.alloc(server.padBytes, '.'), Buffer.from('\n')]) : null;
  const padded = (reply) => (pad ? Buffer.concat([reply, pad]) : reply);
  const defaultReply = padded(server.replyFile ? fs.readFileSync(server.replyFile) : Buffer.from(server.replyHex || '', 'hex'));
  const replies = new Map([
    ...Object.entries(server.repliesHex || {}).map(([q, h]) => [q, padded(Buffer.from(h, 'hex'))]),
    ...Object.entries(server.repliesFiles || {}).map(([q, f]) => [q, padded(fs.readFileSync(f))]),
  ]);
  const name = server.host.includes(':') ? `[${server.host}]:${server.port}` : `${server.host}:${server.port}`;
  const listener = net.createServer((socket) => {
    const timers = [];
    socket.on('error', () => {});
    socket.on('close', () => timers.forEach(clearTimeout));
    if (server.hangup) {
      socket.destroy();
      return;
    }
    let received = Buffer.alloc(0);
    let answered = false;
    socket.on('end', () => { if (!answered) socket.end(); });
    socket.on('data', (chunk) => {
      if (answered) return;
      received = Buffer.concat([received, chunk]);
      const lf = received.indexOf(0x0a);
      if (lf < 0) return;
      answered = true;
      const query = received.subarray(0, lf + 1).toString('latin1').replace(/\r?\n$/, '');
      const reply = replies.has(query) ? replies.get(query) : defaultReply;
      fs.appendFileSync(logPath, `${name} ${JSON.stringify(received.subarray(0, lf + 1).toString('latin1'))}\n`);
      if (server.reset) {
        socket.resetAndDestroy();
        return;
      }
      const finish = () => { if (server.close !== false) socket.end(); };
      if (server.floodBytes) {
        const chunk = Buffer.alloc(64 * 1024, 'x');
        let left = server.floodBytes;
        const pump = () => {
          while (left > 0 && !socket.destroyed) {
            const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
            left -= piece.length;
            if (!socket.write(piece)) { socket.once('drain', pump); return; }
          }
          finish();
        };
        pump();
        return;
      }
      const start = () => {
        if (!server.intervalMs) {
          socket.write(reply);
          if (server.loop) {
            timers.push(setInterval(() => socket.write(reply), 10));
            return;
          }
          finish();
          return;
        }
        let i = 0;
        const step = () => {
          if (socket.destroyed) return;
          if (i >= reply.length) {
            if (!server.loop || reply.length === 0) { finish(); return; }
            i = 0;
          }
          socket.write(reply.subarray(i, i + 1));
          i += 1;
          timers.push(setTimeout(step, server.intervalMs));
        };
        step();
      };
      timers.push(setTimeout(start, server.delayMs || 0));
    });
  });
  return new Promise((resolve, reject) => {
    listener.once('error', reject);
    listener.listen({ host: server.host, port: server.port, exclusive: true }, resolve);
  });
}

Promise.all(config.servers.map(serve)).then(
  () => process.stdout.write('ready\n'),
  (err) => { process.stderr.write(`cannot listen: ${err.message}\n`); process.exit(1); });
