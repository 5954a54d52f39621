// Package quicpeer holds what the QUIC test peers (the DoQ peer and the
// HTTP/3 peer, each a program of its own) share: their log of events, how a
// connection ended as they saw it, and the plain DNS server they ask.
//
// Each line of a peer's log is an event and its fields, "key=value" with the
// value percent-escaped and the fields in the order of their names, as the
// tests' scripted peers write them (tests/support: readEvents).
package quicpeer

import (
	"context"
	"errors"
	"fmt"
	"net"
	"net/url"
	"os"
	"sort"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

var (
	logMu   sync.Mutex
	logFile *os.File
)

// OpenLog makes `path` the log (appended to), or ends the program.
func OpenLog(program, path string) {
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		Fail(program, err)
	}
	logFile = f
}

// Log writes one line: the event, then its fields. Each line is one write,
// so a reader never takes half of one for a whole.
func Log(event string, fields map[string]any) {
	names := make([]string, 0, len(fields))
	for name := range fields {
		names = append(names, name)
	}
	sort.Strings(names)
	line := event
	for _, name := range names {
		line += " " + name + "=" + url.PathEscape(fmt.Sprint(fields[name]))
	}
	logMu.Lock()
	defer logMu.Unlock()
	logFile.WriteString(line + "\n")
}

// Tracer logs what the client announced of its limits (its transport
// parameters) and how each connection ended, also one whose handshake never
// completed (and so was never accepted):
//
//	params bidi_local=65537 bidi_remote=65537 uni=65537 data=65537 streams_bidi=0 streams_uni=0
//	closed by=client kind=application code=0 reason= packet=1rtt
//
// by: who closed it; kind: application, transport, idle or other; packet:
// the kind of packet that carried the client's CONNECTION_CLOSE (initial,
// handshake, 1rtt; "-" when none came). A client that closes before its
// handshake is confirmed sends the close in a Handshake packet too, where an
// application's code cannot travel (RFC 9000 section 10.2.3): the server
// then reads only APPLICATION_ERROR (0xc).
type Tracer struct{ logging.NullTracer }

func (Tracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return &connectionTracer{closePacket: "-"}
}

type connectionTracer struct {
	logging.NullConnectionTracer
	mu          sync.Mutex
	closePacket string
}

func (t *connectionTracer) ReceivedTransportParameters(p *logging.TransportParameters) {
	Log("params", map[string]any{
		"bidi_local": uint64(p.InitialMaxStreamDataBidiLocal), "bidi_remote": uint64(p.InitialMaxStreamDataBidiRemote),
		"uni": uint64(p.InitialMaxStreamDataUni), "data": uint64(p.InitialMaxData),
		"streams_bidi": uint64(p.MaxBidiStreamNum), "streams_uni": uint64(p.MaxUniStreamNum)})
}

func (t *connectionTracer) ReceivedPacket(hdr *logging.ExtendedHeader, _ logging.ByteCount, frames []logging.Frame) {
	for _, f := range frames {
		switch f.(type) {
		case *logging.ConnectionCloseFrame, logging.ConnectionCloseFrame:
			packet := "other"
			switch logging.PacketTypeFromHeader(&hdr.Header) {
			case logging.PacketTypeInitial:
				packet = "initial"
			case logging.PacketTypeHandshake:
				packet = "handshake"
			case logging.PacketType1RTT:
				packet = "1rtt"
			}
			t.mu.Lock()
			if t.closePacket == "-" {
				t.closePacket = packet
			}
			t.mu.Unlock()
		}
	}
}

func (t *connectionTracer) ClosedConnection(err error) {
	t.mu.Lock()
	fields := map[string]any{"by": "server", "packet": t.closePacket}
	t.mu.Unlock()
	var app *quic.ApplicationError
	var transport *quic.TransportError
	var idle *quic.IdleTimeoutError
	switch {
	case errors.As(err, &app):
		fields["kind"], fields["code"], fields["reason"] = "application", uint64(app.ErrorCode), app.ErrorMessage
		if app.Remote {
			fields["by"] = "client"
		}
	case errors.As(err, &transport):
		fields["kind"], fields["code"], fields["reason"] = "transport", uint64(transport.ErrorCode), transport.ErrorMessage
		if transport.Remote {
			fields["by"] = "client"
		}
	case errors.As(err, &idle):
		fields["kind"] = "idle"
	default:
		fields["kind"], fields["reason"] = "other", err.Error()
	}
	Log("closed", fields)
}

// Largest is an answer to `query` of 65,535 bytes, the most a DNS message
// holds: its question, and one TXT record whose strings fill the rest.
func Largest(query []byte) []byte {
	const size = 65535
	// The question ends after its name (labels up to the root's empty one)
	// and its type and class.
	end := 12
	for end < len(query) && query[end] != 0 {
		end += int(query[end]) + 1
	}
	end += 5
	if end > len(query) {
		end = len(query)
	}
	answer := make([]byte, 0, size)
	answer = append(answer, query[:12]...)
	answer[2] |= 0x80                                            // QR: a response
	answer[6], answer[7], answer[8], answer[9], answer[10], answer[11] = 0, 1, 0, 0, 0, 0 // one answer
	answer = append(answer, query[12:end]...)
	rdata := size - len(answer) - 12
	answer = append(answer, 0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60, byte(rdata>>8), byte(rdata))
	for left := rdata; left > 0; {
		n := left - 1
		if n > 255 {
			n = 255
		}
		answer = append(answer, byte(n))
		answer = append(answer, make([]byte, n)...)
		left -= n + 1
	}
	return answer
}

// Ask sends `query` to the DNS server at `upstream` over UDP and returns
// its answer as it came.
func Ask(upstream string, query []byte) ([]byte, error) {
	conn, err := net.Dial("udp", upstream)
	if err != nil {
		return nil, err
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(2 * time.Second))
	if _, err := conn.Write(query); err != nil {
		return nil, err
	}
	buffer := make([]byte, 65535)
	n, err := conn.Read(buffer)
	if err != nil {
		return nil, err
	}
	return buffer[:n], nil
}

// OrDash is `s`, or "-" for an empty one.
func OrDash(s string) string {
	if s == "" {
		return "-"
	}
	return s
}

// Fail ends the program with `err` on standard error.
func Fail(program string, err error) {
	fmt.Fprintln(os.Stderr, program+":", err)
	os.Exit(1)
}
