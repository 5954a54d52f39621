// A DNS-over-HTTPS server on HTTP/3 (RFC 9114, RFC 8484's GET) for the
// tests, on the http3 package of Debian's quic-go: it hands the query of
// each request ("?dns=", base64url) to a DNS server over UDP (the test's
// unbound) and sends that server's answer back. It needs no DNS library: it
// reads and writes only the two-byte ID of a message.
//
// Each line of its log (-log) is an event and its fields, "key=value" with
// the value percent-escaped, as the DoQ peer writes them:
//
//	ready port=P
//	hello sni=localhost offered=h3                a ClientHello ("-": no SNI)
//	connection sni=localhost alpn=h3 version=0x1  a handshake done
//	request method=GET authority=127.0.0.1:P path=/tavri rawquery=dns=...
//	        accept=application/dns-message user-agent=- accept-encoding=- authorization=-
//	        headers=accept id=0                   as the https tests' fake resolver logs them
//	wrote bytes=N of=M                            -mode big-body: how much of the body went out
//	closed by=client kind=application code=256 reason=  how a connection ended
//
// -mode makes it misbehave in one way (see the modes below); -code,
// -reason and -status are what it then uses.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"net"
	"net/http"
	"sort"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"github.com/marten-seemann/qpack"

	"quicpeer"
)

// What the server does, right or wrong.
const (
	modeAnswer         = "answer"          // answers as RFC 8484 says
	modeStatus         = "status"          // answers with -status and a short text body (-page bytes of text when set)
	modeLargest        = "largest"         // 200 and an answer of 65,535 bytes, the largest DNS message
	modeContentType    = "content-type"    // the answer as "text/html"
	modeHTML           = "html"            // a page of HTML, 200, "text/html"
	modeBigBody        = "big-body"        // 200 and a body of -size bytes, written as fast as the client reads
	modeInterim        = "interim"         // a 103 (Early Hints) head, then the answer
	modeID             = "id"              // the answer carries ID 0x1234
	modePieces         = "pieces"          // the head and the body in pieces, the stream's end alone
	modeReset          = "reset"           // resets the request stream (-code) before any response
	modeResetBody      = "reset-body"      // the head and a part of the body, then resets the stream (-code)
	modeClose          = "close"           // closes the connection (-code, -reason) after reading the request
	modeGoaway         = "goaway"          // GOAWAY that leaves the request out, then nothing
	modeHeadNeverEnds  = "head-never-ends" // a HEADERS frame that promises more than it ever sends
	modeDataFirst      = "data-first"      // a DATA frame before any head, which HTTP/3 forbids
	modeBadField       = "bad-field"       // a head with "connection: close", which HTTP/3 forbids, then the answer
	modeBadStatus      = "bad-status"      // a head whose status is "2x0", then the answer
	modeBigHead        = "big-head"        // a head with a field of 20,000 bytes, then the answer
	modeBodyNeverEnds  = "body-never-ends" // the head and the whole answer, but never the stream's end
	modeSilent         = "silent"          // reads the request, never answers
	modeStallHandshake = "stall-handshake" // never chooses its certificate: the handshake never completes
)

type options struct {
	upstream string
	mode     string
	code     uint64
	reason   string
	status   int
	size     int
	page     int
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to serve on")
	certFile := flag.String("cert", "", "certificate chain (PEM)")
	keyFile := flag.String("key", "", "key (PEM)")
	logPath := flag.String("log", "", "log file")
	var o options
	flag.StringVar(&o.upstream, "upstream", "", "UDP address of the DNS server that answers")
	flag.StringVar(&o.mode, "mode", modeAnswer, "how to misbehave")
	flag.Uint64Var(&o.code, "code", 0, "error code for -mode reset, reset-body and close")
	flag.StringVar(&o.reason, "reason", "", "reason for -mode close")
	flag.IntVar(&o.status, "status", 404, "status for -mode status")
	flag.IntVar(&o.size, "size", 4<<20, "body size for -mode big-body")
	flag.IntVar(&o.page, "page", 0, "body size for -mode status (0: a short text)")
	flag.Parse()

	quicpeer.OpenLog("h3_peer", *logPath)
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail(err)
	}
	stall := make(chan struct{}) // never closed
	tlsConfig := &tls.Config{
		MinVersion: tls.VersionTLS13,
		NextProtos: []string{"h3"},
		GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			quicpeer.Log("hello", map[string]any{"sni": quicpeer.OrDash(hello.ServerName), "offered": strings.Join(hello.SupportedProtos, ",")})
			return nil, nil
		},
		GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) {
			if o.mode == modeStallHandshake {
				<-stall
			}
			return &cert, nil
		},
	}
	packets, err := net.ListenPacket("udp", *listen)
	if err != nil {
		fail(err)
	}
	config := &quic.Config{MaxIdleTimeout: 30 * time.Second, Tracer: quicpeer.Tracer{}}
	early, err := quic.ListenEarly(packets, tlsConfig, config)
	if err != nil {
		fail(err)
	}
	server := &http3.Server{Handler: &handler{o: o}}
	quicpeer.Log("ready", map[string]any{"port": packets.LocalAddr().(*net.UDPAddr).Port})
	fail(server.ServeListener(listener{early}))
}

// The listener hands the http3 server connections that keep what the
// misbehaving modes need: the server's control stream (GOAWAY goes there)
// and each request's QUIC stream, on which raw frames are written.
type listener struct{ quic.EarlyListener }

func (l listener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	return &connection{EarlyConnection: c, streams: map[quic.StreamID]quic.Stream{}}, nil
}

type connection struct {
	quic.EarlyConnection
	mu      sync.Mutex
	control quic.SendStream
	streams map[quic.StreamID]quic.Stream
	logged  bool
}

// The http3 server opens one unidirectional stream of its own: its control
// stream.
func (c *connection) OpenUniStream() (quic.SendStream, error) {
	s, err := c.EarlyConnection.OpenUniStream()
	if err == nil {
		c.mu.Lock()
		if c.control == nil {
			c.control = s
		}
		c.mu.Unlock()
	}
	return s, err
}

func (c *connection) AcceptStream(ctx context.Context) (quic.Stream, error) {
	s, err := c.EarlyConnection.AcceptStream(ctx)
	if err == nil {
		c.mu.Lock()
		c.streams[s.StreamID()] = s
		first := !c.logged
		c.logged = true
		c.mu.Unlock()
		if first {
			state := c.ConnectionState()
			version := "-"
			if v, ok := c.EarlyConnection.(interface{ GetVersion() quic.VersionNumber }); ok {
				version = fmt.Sprintf("%#x", uint32(v.GetVersion()))
			}
			quicpeer.Log("connection", map[string]any{"sni": quicpeer.OrDash(state.TLS.ServerName),
				"alpn": quicpeer.OrDash(state.TLS.NegotiatedProtocol), "version": version})
		}
	}
	return s, err
}

type handler struct{ o options }

func (h *handler) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	c := w.(http3.Hijacker).StreamCreator().(*connection)
	query, _ := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
	id := -1
	if len(query) >= 2 {
		id = int(binary.BigEndian.Uint16(query))
	}
	var names []string
	for name := range r.Header {
		names = append(names, strings.ToLower(name))
	}
	sort.Strings(names)
	quicpeer.Log("request", map[string]any{"method": r.Method, "authority": r.Host,
		"path": r.URL.EscapedPath(), "rawquery": r.URL.RawQuery, "accept": quicpeer.OrDash(r.Header.Get("Accept")),
		"user-agent": quicpeer.OrDash(r.Header.Get("User-Agent")), "accept-encoding": quicpeer.OrDash(r.Header.Get("Accept-Encoding")),
		"authorization": quicpeer.OrDash(r.Header.Get("Authorization")), "id": id, "headers": strings.Join(names, ",")})

	// The modes that write raw frames take the request's QUIC stream over.
	raw := func() quic.Stream {
		r.Body.(http3.HTTPStreamer).HTTPStream()
		streamID := r.Body.(interface{ StreamID() quic.StreamID }).StreamID()
		c.mu.Lock()
		defer c.mu.Unlock()
		return c.streams[streamID]
	}
	switch h.o.mode {
	case modeStatus:
		w.Header().Set("Content-Type", "text/plain")
		w.WriteHeader(h.o.status)
		if h.o.page == 0 {
			w.Write([]byte("not served here\n"))
			return
		}
		page := bytes.Repeat([]byte("not served here\n"), h.o.page/16+1)[:h.o.page]
		written, _ := w.Write(page)
		quicpeer.Log("wrote", map[string]any{"bytes": written, "of": h.o.page})
		return
	case modeHTML:
		w.Header().Set("Content-Type", "text/html")
		w.Write([]byte("<!DOCTYPE html>\n<html><body><h1>Welcome</h1></body></html>\n"))
		return
	case modeBigBody:
		w.Header().Set("Content-Type", "application/dns-message")
		chunk := bytes.Repeat([]byte{0}, 16384)
		written := 0
		for written < h.o.size {
			n, err := w.Write(chunk)
			written += n
			if err != nil {
				break
			}
			w.(http.Flusher).Flush()
		}
		quicpeer.Log("wrote", map[string]any{"bytes": written, "of": h.o.size})
		return
	case modeReset:
		raw().CancelWrite(quic.StreamErrorCode(h.o.code))
		return
	case modeClose:
		raw()
		c.CloseWithError(quic.ApplicationErrorCode(h.o.code), h.o.reason)
		return
	case modeGoaway:
		str := raw()
		c.mu.Lock()
		control := c.control
		c.mu.Unlock()
		// Stream ID of the request: GOAWAY names the first one the server
		// will not process.
		control.Write(frame(0x07, varint(uint64(str.StreamID()))))
		<-c.Context().Done()
		return
	case modeHeadNeverEnds:
		str := raw()
		head := headerBlock(200, "application/dns-message")
		header := frameHeader(0x01, uint64(len(head)+100))
		str.Write(append(header, head...))
		<-c.Context().Done()
		return
	case modeDataFirst:
		raw().Write(frame(0x00, []byte("early")))
		<-c.Context().Done()
		return
	case modeSilent:
		raw()
		<-c.Context().Done()
		return
	}

	answer, err := quicpeer.Ask(h.o.upstream, query)
	if err != nil {
		quicpeer.Log("upstream-failed", map[string]any{"reason": err.Error()})
		w.WriteHeader(http.StatusBadGateway)
		return
	}
	switch h.o.mode {
	case modeLargest:
		answer = quicpeer.Largest(query)
	case modeID:
		binary.BigEndian.PutUint16(answer, 0x1234)
	case modeInterim:
		w.Header().Set("Link", "</style.css>; rel=preload")
		w.WriteHeader(http.StatusEarlyHints)
		w.Header().Del("Link")
		time.Sleep(20 * time.Millisecond)
	case modePieces:
		str := raw()
		head := frame(0x01, headerBlock(200, "application/dns-message"))
		data := frame(0x00, answer)
		for _, piece := range [][]byte{head[:1], head[1:3], head[3:], data[:2], data[2:9], data[9:]} {
			str.Write(piece)
			time.Sleep(20 * time.Millisecond)
		}
		str.Close()
		return
	case modeResetBody:
		str := raw()
		str.Write(frame(0x01, headerBlock(200, "application/dns-message")))
		str.Write(frame(0x00, answer[:len(answer)/2]))
		time.Sleep(50 * time.Millisecond)
		str.CancelWrite(quic.StreamErrorCode(h.o.code))
		return
	case modeBadField, modeBadStatus, modeBigHead:
		str := raw()
		var head []byte
		switch h.o.mode {
		case modeBadField:
			head = headerBlock(200, "application/dns-message", qpack.HeaderField{Name: "connection", Value: "close"})
		case modeBadStatus:
			head = headerBlock(0, "application/dns-message", qpack.HeaderField{Name: ":status", Value: "2x0"})
		case modeBigHead:
			head = headerBlock(200, "application/dns-message",
				qpack.HeaderField{Name: "x-padding", Value: strings.Repeat("p", 20000)})
		}
		str.Write(frame(0x01, head))
		str.Write(frame(0x00, answer))
		str.Close()
		return
	case modeBodyNeverEnds:
		str := raw()
		str.Write(frame(0x01, headerBlock(200, "application/dns-message")))
		str.Write(frame(0x00, answer))
		<-c.Context().Done()
		return
	}
	if h.o.mode == modeContentType {
		w.Header().Set("Content-Type", "text/html")
	} else {
		w.Header().Set("Content-Type", "application/dns-message")
	}
	w.Header().Set("Content-Length", fmt.Sprint(len(answer)))
	w.Write(answer)
}

// The header block (QPACK, static table and literals only) of a response
// head: the status (none when 0; then `extra` may bring its own), the
// content type and `extra` fields as they are.
func headerBlock(status int, contentType string, extra ...qpack.HeaderField) []byte {
	var b bytes.Buffer
	e := qpack.NewEncoder(&b)
	for _, f := range extra {
		if strings.HasPrefix(f.Name, ":") {
			e.WriteField(f)
		}
	}
	if status != 0 {
		e.WriteField(qpack.HeaderField{Name: ":status", Value: fmt.Sprint(status)})
	}
	e.WriteField(qpack.HeaderField{Name: "content-type", Value: contentType})
	for _, f := range extra {
		if !strings.HasPrefix(f.Name, ":") {
			e.WriteField(f)
		}
	}
	return b.Bytes()
}

func varint(v uint64) []byte {
	var b bytes.Buffer
	quicvarint.Write(&b, v)
	return b.Bytes()
}

// An HTTP/3 frame's type and length, and one with its payload.
func frameHeader(kind uint64, length uint64) []byte {
	return append(varint(kind), varint(length)...)
}

func frame(kind uint64, payload []byte) []byte {
	return append(frameHeader(kind, uint64(len(payload))), payload...)
}

func fail(err error) { quicpeer.Fail("h3_peer", err) }
