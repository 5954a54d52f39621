// A DNS-over-QUIC server (RFC 9250) for the tests, on Debian's quic-go: it
// hands the bytes of each query to a DNS server over UDP (the test's
// unbound) and sends that server's answer back on the query's stream. It
// needs no DNS library: it reads only the two-byte ID of a message.
//
// Each line of its log (-log) is an event and its fields, "key=value" with
// the value percent-escaped, as tests/addresscheck/dns/fake_resolver.js
// writes them:
//
//	ready port=P
//	hello sni=localhost offered=doq              a ClientHello ("-": no SNI)
//	connection sni=localhost alpn=doq version=0x1  a handshake done
//	query id=0 size=N fin=true                   a query read; fin: the client ended the stream after it
//	closed by=client kind=application code=0 reason=  how a connection ended
//
// -mode makes it misbehave in one way (see the modes below); -code and
// -reason are the error code and reason it then uses.
package main

import (
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"

	"quicpeer"
)

// What the server does wrong, if anything.
const (
	modeAnswer         = "answer"          // answers as RFC 9250 says
	modeStallHandshake = "stall-handshake" // never chooses its certificate: the handshake never completes
	modeOtherALPN      = "alpn-other"      // speaks only "not-doq": TLS refuses the client's ALPN
	modeNoALPN         = "alpn-none"       // names no ALPN protocol: TLS goes on without one
	modeVersion        = "version"         // speaks only QUIC draft-29 and v2: version negotiation
	modeReset          = "reset"           // resets the stream (-code) after reading the query
	modeClose          = "close"           // closes the connection (-code, -reason) after reading the query
	modeLongPrefix     = "long-prefix"     // the length prefix promises 16 bytes more than follow before FIN
	modeTrailing       = "trailing"        // -code bytes (5 when 0) after the answer, before FIN
	modeLargest        = "largest"         // an answer of 65,535 bytes, the largest DNS message
	modeLargeTrailing  = "largest-trailing" // the largest answer and 5 bytes after it, before FIN
	modeNoCredit       = "no-credit"       // gives the query's stream one byte of room, and never reads it
	modeID             = "id"              // the answer carries ID 0x1234
	modeSilent         = "silent"          // reads the query, never answers
	modeNoFIN          = "no-fin"          // answers, never ends the stream
	modePieces         = "pieces"          // answers in pieces: the prefix's bytes apart, then the rest, then FIN alone
	modeNoStreams      = "no-streams"      // allows the client no stream at all
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to serve on")
	upstream := flag.String("upstream", "", "UDP address of the DNS server that answers")
	certFile := flag.String("cert", "", "certificate chain (PEM)")
	keyFile := flag.String("key", "", "key (PEM)")
	logPath := flag.String("log", "", "log file (JSON lines)")
	mode := flag.String("mode", modeAnswer, "how to misbehave")
	code := flag.Uint64("code", 0, "error code for -mode reset and close")
	reason := flag.String("reason", "", "reason for -mode close")
	alpn := flag.String("alpn", "doq", "the ALPN protocol served (\"h3\": a server an h3 client gets as far as its request with)")
	flag.Parse()

	quicpeer.OpenLog("doq_peer", *logPath)
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail(err)
	}
	protocols := []string{*alpn}
	switch *mode {
	case modeOtherALPN:
		protocols = []string{"not-doq"}
	case modeNoALPN:
		protocols = nil
	}
	stall := make(chan struct{}) // never closed
	tlsConfig := &tls.Config{
		MinVersion: tls.VersionTLS13,
		NextProtos: protocols,
		GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			quicpeer.Log("hello", map[string]any{"sni": quicpeer.OrDash(hello.ServerName), "offered": strings.Join(hello.SupportedProtos, ",")})
			return nil, nil
		},
		GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) {
			if *mode == modeStallHandshake {
				<-stall
			}
			return &cert, nil
		},
	}
	config := &quic.Config{MaxIdleTimeout: 30 * time.Second, Tracer: quicpeer.Tracer{}}
	if *mode == modeVersion {
		config.Versions = []quic.VersionNumber{quic.VersionDraft29, quic.Version2}
	}
	if *mode == modeNoCredit {
		config.InitialStreamReceiveWindow = 1
		config.MaxStreamReceiveWindow = 1
	}
	if *mode == modeNoStreams {
		config.MaxIncomingStreams = -1
		config.MaxIncomingUniStreams = -1
	}
	conn, err := net.ListenPacket("udp", *listen)
	if err != nil {
		fail(err)
	}
	listener, err := quic.Listen(conn, tlsConfig, config)
	if err != nil {
		fail(err)
	}
	quicpeer.Log("ready", map[string]any{"port": conn.LocalAddr().(*net.UDPAddr).Port})
	s := server{upstream: *upstream, mode: *mode, code: *code, reason: *reason}
	for {
		c, err := listener.Accept(context.Background())
		if err != nil {
			fail(err)
		}
		go s.serve(c)
	}
}

type server struct {
	upstream string
	mode     string
	code     uint64
	reason   string
}

func (s *server) serve(c quic.Connection) {
	state := c.ConnectionState()
	version := "-"
	if v, ok := c.(interface{ GetVersion() quic.VersionNumber }); ok {
		version = fmt.Sprintf("%#x", uint32(v.GetVersion()))
	}
	quicpeer.Log("connection", map[string]any{"sni": quicpeer.OrDash(state.TLS.ServerName),
		"alpn": quicpeer.OrDash(state.TLS.NegotiatedProtocol), "version": version})
	for {
		stream, err := c.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go s.answer(c, stream)
	}
}

func (s *server) answer(c quic.Connection, stream quic.Stream) {
	if s.mode == modeNoCredit {
		quicpeer.Log("stream", map[string]any{"id": uint64(stream.StreamID())})
		<-c.Context().Done()
		return
	}
	var prefix [2]byte
	if _, err := io.ReadFull(stream, prefix[:]); err != nil {
		quicpeer.Log("bad-query", map[string]any{"reason": err.Error()})
		return
	}
	query := make([]byte, binary.BigEndian.Uint16(prefix[:]))
	if _, err := io.ReadFull(stream, query); err != nil {
		quicpeer.Log("bad-query", map[string]any{"reason": err.Error()})
		return
	}
	// The client's FIN follows the query at once: wait a moment for it.
	stream.SetReadDeadline(time.Now().Add(time.Second))
	var more [1]byte
	n, err := stream.Read(more[:])
	fin := n == 0 && errors.Is(err, io.EOF)
	id := -1
	if len(query) >= 2 {
		id = int(binary.BigEndian.Uint16(query))
	}
	quicpeer.Log("query", map[string]any{"id": id, "size": len(query), "fin": fin})

	switch s.mode {
	case modeReset:
		stream.CancelWrite(quic.StreamErrorCode(s.code))
		return
	case modeClose:
		c.CloseWithError(quic.ApplicationErrorCode(s.code), s.reason)
		return
	case modeSilent:
		<-c.Context().Done()
		return
	}

	var answer []byte
	if s.mode == modeLargest || s.mode == modeLargeTrailing {
		answer = quicpeer.Largest(query)
	} else {
		var err error
		answer, err = quicpeer.Ask(s.upstream, query)
		if err != nil {
			quicpeer.Log("upstream-failed", map[string]any{"reason": err.Error()})
			stream.CancelWrite(0x2)
			return
		}
	}
	framed := make([]byte, 2, 2+len(answer)+5)
	binary.BigEndian.PutUint16(framed, uint16(len(answer)))
	framed = append(framed, answer...)
	switch s.mode {
	case modeLongPrefix:
		binary.BigEndian.PutUint16(framed, uint16(len(answer)+16))
	case modeTrailing:
		if s.code == 0 {
			framed = append(framed, "extra"...)
		} else {
			framed = append(framed, make([]byte, s.code)...)
		}
	case modeLargeTrailing:
		framed = append(framed, "extra"...)
	case modeID:
		binary.BigEndian.PutUint16(framed[2:], 0x1234)
	}
	if s.mode == modePieces {
		for _, piece := range [][]byte{framed[:1], framed[1:2], framed[2:7], framed[7:]} {
			stream.Write(piece)
			time.Sleep(20 * time.Millisecond)
		}
	} else {
		stream.Write(framed)
	}
	if s.mode == modeNoFIN {
		<-c.Context().Done()
		return
	}
	if s.mode == modePieces {
		time.Sleep(20 * time.Millisecond)
	}
	stream.Close()
}

func fail(err error) { quicpeer.Fail("doq_peer", err) }
