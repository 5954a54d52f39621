'use strict';
// A scripted DNS-over-HTTPS resolver for tests. It answers each query by
// the behaviour configured for the question's name and records every
// connection and request in a log file, one line each:
//   ready port=N
//   connection conn=N alpn=h2 resumed=0 protocol=TLSv1.3 servername=localhost
//   request conn=N version=2.0 method=GET path=/tavri dns=... authority=...
//           accept=... user-agent=- accept-encoding=- authorization=-
//           id=0 flags=256 qd=1 an=0 ns=0 ar=0 qname=a.test. qtype=1
// Values are percent-encoded; "-" stands for an absent header.
//
// Usage: node fake_resolver.js CERT KEY HOST PORT LOGFILE BEHAVIOURS.json [http1]
// (PORT 0: any free port)
//
// Behaviours, by fully qualified lower-case name ("*" for any other name):
//   {"action": "answer", "A": [...], "AAAA": [...], "cname": "x.test.", "rcode": 0, "status": 200}
//   {"action": "status", "status": 404, "body": "..."}
//   {"action": "html"}                       200 with an HTML page
//   {"action": "body", "hex": "...", "repeat": N, "status": 200}
//                                            those bytes N times (default 1)
//   {"action": "wrongid"}                    an answer with ID 0x1234
//   {"action": "hang"}                       never answers
//   {"action": "stall"}                      sends the head and part of the
//                                            body, then nothing more
//   {"action": "close"}                      closes the connection, no answer
//   {"action": "redirect", "to": "/moved", "status": 302, "loop": false}
//                                            the same query again at "to"
//                                            (with "loop", "to" redirects again)
//   {"action": "sequence", "steps": [b1, b2, ...]}
//                                            request i of that name gets step i
//                                            (the last step repeats)
// Requests to a redirect target get the name's "then" behaviour when there
// is one, else a plain answer.
const fs = require('fs');
const http2 = require('http2');
const https = require('https');

const [certFile, keyFile, host, port, logFile, behavioursFile, mode] = process.argv.slice(2);
const behaviours = JSON.parse(fs.readFileSync(behavioursFile, 'utf8'));
const seen = new Map();
let connections = 0;

function log(kind, fields) {
  const parts = [kind];
  for (const [k, v] of Object.entries(fields)) {
    parts.push(`${k}=${v === undefined || v === null ? '-' : encodeURIComponent(String(v))}`);
  }
  fs.appendFileSync(logFile, parts.join(' ') + '\n');
}

function parseQuery(buf) {
  const q = {id: buf.readUInt16BE(0), flags: buf.readUInt16BE(2), qd: buf.readUInt16BE(4),
             an: buf.readUInt16BE(6), ns: buf.readUInt16BE(8), ar: buf.readUInt16BE(10)};
  let off = 12;
  const labels = [];
  while (buf[off] !== 0) {
    const len = buf[off];
    labels.push(buf.subarray(off + 1, off + 1 + len).toString('latin1'));
    off += 1 + len;
  }
  off += 1;
  q.qname = labels.join('.') + '.';
  q.qtype = buf.readUInt16BE(off);
  q.question = buf.subarray(12, off + 4);
  return q;
}

function encodeName(name) {
  const parts = name.replace(/\.$/, '').split('.').filter((l) => l.length > 0);
  const bufs = parts.map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l, 'latin1')]));
  return Buffer.concat([...bufs, Buffer.from([0])]);
}

function record(owner, type, rdata) {
  const head = Buffer.alloc(10);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(1, 2);
  head.writeUInt32BE(60, 4);
  head.writeUInt16BE(rdata.length, 8);
  return Buffer.concat([encodeName(owner), head, rdata]);
}

function ipv4(text) { return Buffer.from(text.split('.').map(Number)); }

function ipv6(text) {
  const [headText, tailText] = text.includes('::') ? text.split('::') : [text, null];
  const head = headText ? headText.split(':') : [];
  const tail = tailText ? tailText.split(':') : [];
  const groups = tailText === null ? head : [...head, ...Array(8 - head.length - tail.length).fill('0'), ...tail];
  const out = Buffer.alloc(16);
  groups.forEach((g, i) => out.writeUInt16BE(parseInt(g, 16), i * 2));
  return out;
}

function answer(q, b, id) {
  const records = [];
  let owner = q.qname;
  if (b.cname) {
    records.push(record(owner, 5, encodeName(b.cname)));
    owner = b.cname;
  }
  for (const a of b.A || []) records.push(record(owner, 1, ipv4(a)));
  for (const a of b.AAAA || []) records.push(record(owner, 28, ipv6(a)));
  const head = Buffer.alloc(12);
  head.writeUInt16BE(id, 0);
  head.writeUInt16BE(0x8180 | (b.rcode || 0), 2);
  head.writeUInt16BE(1, 4);
  head.writeUInt16BE(records.length, 6);
  return Buffer.concat([head, q.question, ...records]);
}

function send(res, status, type, body) {
  res.writeHead(status, {'content-type': type, 'content-length': body.length});
  res.end(body);
}

function connectionOf(req) {
  const socket = req.stream ? req.stream.session.socket : req.socket;
  return socket.hostedbyConn;
}

function handle(req, res) {
  const url = new URL(req.url, 'https://fake');
  const dnsParam = url.searchParams.get('dns');
  let q = null;
  try {
    q = parseQuery(Buffer.from(dnsParam || '', 'base64url'));
  } catch (e) {
    q = null;
  }
  const h = req.headers;
  log('request', {
    conn: connectionOf(req), version: req.httpVersion, method: req.method, path: url.pathname,
    rawquery: url.search.slice(1), dns: dnsParam,
    authority: h[':authority'], host: h.host, accept: h.accept, 'user-agent': h['user-agent'],
    'accept-encoding': h['accept-encoding'], authorization: h.authorization,
    headers: Object.keys(h).filter((k) => !k.startsWith(':')).sort().join(','),
    id: q && q.id, flags: q && q.flags, qd: q && q.qd, an: q && q.an, ns: q && q.ns, ar: q && q.ar,
    qname: q && q.qname, qtype: q && q.qtype,
  });
  if (!q) return send(res, 400, 'text/plain', Buffer.from('bad query'));

  const name = q.qname.toLowerCase();
  let b = behaviours[name] || behaviours['*'] || {action: 'answer', rcode: 3};
  if (b.action === 'redirect' && !b.loop && url.pathname === b.to) b = b.then || {action: 'answer', A: ['198.51.100.1']};
  if (b.action === 'sequence') {
    const n = seen.get(name) || 0;
    seen.set(name, n + 1);
    b = b.steps[Math.min(n, b.steps.length - 1)];
  }
  switch (b.action) {
    case 'answer': return send(res, b.status || 200, 'application/dns-message', answer(q, b, q.id));
    case 'wrongid': return send(res, 200, 'application/dns-message', answer(q, b, 0x1234));
    case 'status': return send(res, b.status, 'text/plain', Buffer.from(b.body || ''));
    case 'html': return send(res, 200, 'text/html',
                             Buffer.from('<html><body><h1>Welcome</h1>\n<p>No DNS here</p></body></html>\n'));
    case 'body': {
      const piece = Buffer.from(b.hex || '', 'hex');
      const body = piece.length ? Buffer.alloc(piece.length * (b.repeat || 1), piece) : Buffer.alloc(0);
      return send(res, b.status || 200, 'application/dns-message', body);
    }
    case 'hang': return;
    case 'stall': {
      const body = answer(q, {A: ['198.51.100.1']}, q.id);
      res.writeHead(200, {'content-type': 'application/dns-message', 'content-length': body.length});
      res.write(body.subarray(0, 5));
      return;
    }
    case 'close': {
      const socket = req.stream ? req.stream.session.socket : req.socket;
      if (req.stream) req.stream.session.destroy(); else socket.destroy();
      return;
    }
    case 'redirect': {
      res.writeHead(b.status || 302, {location: `${b.to}?${url.search.slice(1)}`, 'content-length': 0});
      return res.end();
    }
    default: return send(res, 500, 'text/plain', Buffer.from('unknown behaviour'));
  }
}

const tlsOptions = {cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)};
const server = mode === 'http1'
  ? https.createServer({...tlsOptions, ALPNProtocols: ['http/1.1']}, handle)
  : http2.createSecureServer({...tlsOptions, allowHTTP1: true}, handle);
server.on('secureConnection', (socket) => {
  socket.hostedbyConn = ++connections;
  log('connection', {conn: socket.hostedbyConn, alpn: socket.alpnProtocol || 'none',
                     resumed: socket.isSessionReused() ? 1 : 0, protocol: socket.getProtocol(),
                     servername: socket.servername || '-'});
});
server.on('sessionError', () => {});
server.on('tlsClientError', () => {});
server.listen(Number(port), host, () => log('ready', {port: server.address().port}));
process.on('SIGTERM', () => process.exit(0));
